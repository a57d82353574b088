// The main table as the daemon reads it from the kernel, and the lookup
// it makes there with the tunnel's routes left out: against a table the
// test sets up in its own network namespace (two links, gateways of both
// families, a multipath route, an on-link gateway, special routes, a
// route for a type of service, another table), before and after one of
// the links goes down.

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/route_table.h"
#include "daemon/routes.h"
#include "platform/process.h"

namespace vandrel::daemon {
namespace {

bool inRootNamespace() {
  const char* netns = std::getenv("VANDREL_IN_NETNS");
  return ::geteuid() == 0 && netns && std::string(netns) == "1";
}

// "NETWORK type via GATEWAY dev DEVICE" of a route, for a readable match.
std::string describe(const std::optional<KernelRoute>& route) {
  if (!route) return "none";
  std::string text = route->destination.text();
  if (route->type == RTN_UNREACHABLE) text += " unreachable";
  if (route->type == RTN_BLACKHOLE) text += " blackhole";
  if (route->gateway) text += " via " + route->gateway->text();
  char name[IF_NAMESIZE] = {};
  if (route->type == RTN_UNICAST && ::if_indextoname(route->device, name)) {
    text += " dev " + std::string(name);
  }
  if (route->onlink) text += " onlink";
  return text;
}

bool tunnelRoute(const KernelRoute& route) { return route.protocol == kRouteProtocol; }

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "rt-a", "type", "veth", "peer", "name", "rt-a-peer"},
        {"link", "add", "rt-b", "type", "veth", "peer", "name", "rt-b-peer"},
        {"link", "set", "rt-a", "up"},
        {"link", "set", "rt-a-peer", "up"},
        {"link", "set", "rt-b", "up"},
        {"link", "set", "rt-b-peer", "up"},
        {"address", "add", "198.51.100.2/24", "dev", "rt-a"},
        {"address", "add", "192.0.2.2/24", "dev", "rt-b"},
        {"-6", "address", "add", "2001:db8:1::2/64", "dev", "rt-a", "nodad"},
        {"route", "add", "default", "via", "198.51.100.1", "metric", "100"},
        {"route", "add", "default", "via", "192.0.2.1", "metric", "200"},
        {"route", "add", "203.0.113.0/24", "nexthop", "via", "198.51.100.1", "dev", "rt-a",
         "nexthop", "via", "192.0.2.1", "dev", "rt-b"},
        // The tunnel's: an exclude route, an unreachable one, a half of
        // the address space.
        {"route", "add", "203.0.113.10", "proto", "86", "via", "198.51.100.1", "dev", "rt-a"},
        {"route", "add", "unreachable", "203.0.113.99", "proto", "86"},
        {"route", "add", "0.0.0.0/1", "proto", "86", "dev", "rt-b"},
        {"route", "add", "10.9.0.0/16", "via", "10.1.1.1", "dev", "rt-b", "onlink"},
        {"route", "add", "10.8.0.0/16", "via", "192.0.2.9", "table", "100"},
        {"route", "add", "blackhole", "10.7.0.0/16"},
        {"route", "add", "10.6.0.0/16", "tos", "0x10", "via", "192.0.2.1"},
        {"-6", "route", "add", "default", "via", "fe80::1", "dev", "rt-a"},
        {"-6", "route", "add", "unreachable", "2001:db8:2::10", "proto", "86"},
    };
    for (const auto& step : steps) ASSERT_TRUE(ip(step)) << step[0] << " " << step[1];
  }

  void TearDown() override {
    if (!inRootNamespace()) return;
    for (const char* link : {"rt-a", "rt-b"}) (void)ip({"link", "delete", link});
    // What no link takes with it.
    (void)ip({"route", "del", "unreachable", "203.0.113.99"});
    (void)ip({"route", "del", "blackhole", "10.7.0.0/16"});
    (void)ip({"-6", "route", "del", "unreachable", "2001:db8:2::10"});
  }

  static bool ip(const std::vector<std::string>& arguments) {
    auto out = runIp(platform::ProcessRunner::system(), arguments);
    if (!out) ADD_FAILURE() << out.error().message;
    return out.ok();
  }

  static std::optional<KernelRoute> lookUp(const std::vector<KernelRoute>& table,
                                           const char* address, bool skipTunnel) {
    return lookUpRoute(table, *IpAddress::parse(address),
                       skipTunnel ? tunnelRoute : std::function<bool(const KernelRoute&)>());
  }
};

// Asked in a namespace whose /sys is another's: the answer must be this
// namespace's, or a clear after a kill leaves the tunnel standing.
TEST_F(RouteTableTest, OnlyATunInterfaceOfThisNamespaceIsTakenForOne) {
  ASSERT_TRUE(ip({"tuntap", "add", "dev", "rt-tun", "mode", "tun"}));
  EXPECT_TRUE(isTunInterface("rt-tun"));
  for (const char* other : {"rt-a", "lo", "rt-none", "", "../lo"}) {
    EXPECT_FALSE(isTunInterface(other)) << other;
  }
  EXPECT_TRUE(ip({"link", "delete", "rt-tun"}));
}

TEST_F(RouteTableTest, TheLookupLeavesTheTunnelsRoutesOutAndOtherwiseChoosesAsTheKernelDoes) {
  const auto table = readMainTable();
  ASSERT_TRUE(table) << table.error().message;
  struct Case {
    const char* address;
    bool skipTunnel;
    std::string expected;
  };
  const Case cases[] = {
      // The exclude route itself, and under it the multipath route's
      // first next hop.
      {"203.0.113.10", false, "203.0.113.10/32 via 198.51.100.1 dev rt-a"},
      {"203.0.113.10", true, "203.0.113.0/24 via 198.51.100.1 dev rt-a"},
      {"203.0.113.99", false, "203.0.113.99/32 unreachable"},
      // Past the tunnel's half: the default route of the lower metric.
      {"8.8.8.8", false, "0.0.0.0/1 dev rt-b"},
      {"8.8.8.8", true, "0.0.0.0/0 via 198.51.100.1 dev rt-a"},
      // A LAN keeps its more specific path.
      {"192.0.2.77", true, "192.0.2.0/24 dev rt-b"},
      {"10.9.1.1", true, "10.9.0.0/16 via 10.1.1.1 dev rt-b onlink"},
      {"10.7.1.1", true, "10.7.0.0/16 blackhole"},
      // Another table's route, and a type of service's, are not the path.
      {"10.8.1.1", true, "0.0.0.0/0 via 198.51.100.1 dev rt-a"},
      {"10.6.1.1", true, "0.0.0.0/0 via 198.51.100.1 dev rt-a"},
      {"2001:db8:2::10", false, "2001:db8:2::10/128 unreachable"},
      {"2001:db8:2::10", true, "::/0 via fe80::1 dev rt-a"},
      {"2001:db8:1::9", true, "2001:db8:1::/64 dev rt-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.skipTunnel ? " without the tunnel's routes" : ""));
    EXPECT_EQ(c.expected, describe(lookUp(table.value(), c.address, c.skipTunnel)));
  }
}

TEST_F(RouteTableTest, ALinkThatGoesDownTakesItsPathsAndAMultipathRouteKeepsItsLiveHop) {
  ASSERT_TRUE(ip({"link", "set", "rt-a", "down"}));
  const auto table = readMainTable();
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ("203.0.113.0/24 via 192.0.2.1 dev rt-b", describe(lookUp(table.value(), "203.0.113.10", true)));
  EXPECT_EQ("0.0.0.0/0 via 192.0.2.1 dev rt-b", describe(lookUp(table.value(), "8.8.8.8", true)));
  EXPECT_EQ("none", describe(lookUp(table.value(), "2001:db8:2::10", true)));
  // The kernel took the exclude route through it away.
  EXPECT_EQ("203.0.113.0/24 via 192.0.2.1 dev rt-b",
            describe(lookUp(table.value(), "203.0.113.10", false)));
}

}  // namespace
}  // namespace vandrel::daemon
