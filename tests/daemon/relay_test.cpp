// The TUN relay's own pieces without a TUN interface: packets read and
// rewritten with checksums the kernel accepts, the flow table's rules, and
// the SOCKS5 UDP header.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "daemon/relay_flows.h"
#include "daemon/relay_limits.h"
#include "daemon/relay_packet.h"
#include "daemon/relay_socks.h"
#include "daemon/relay_udp.h"

namespace vandrel::daemon::relay {
namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(RelayPacketTest, OnlyWholeTcpAndUdpPacketsAreRead) {
  auto udp = buildUdp(ip("10.0.0.1"), 5353, ip("10.0.0.2"), 53, nullptr, 0);
  ASSERT_TRUE(parsePacket(udp.data(), udp.size(), false));

  auto fragment = udp;
  fragment[6] = 0x20;  // more fragments
  EXPECT_FALSE(parsePacket(fragment.data(), fragment.size(), false));
  auto icmp = udp;
  icmp[9] = 1;
  EXPECT_FALSE(parsePacket(icmp.data(), icmp.size(), false));
  EXPECT_FALSE(parsePacket(udp.data(), udp.size() - 1, false));  // cut short
  auto lying = udp;
  lying[25] = 200;  // UDP length past the packet
  EXPECT_FALSE(parsePacket(lying.data(), lying.size(), false));
  auto v6 = buildUdp(ip("2001:db8::1"), 1, ip("2001:db8::2"), 2, nullptr, 0);
  v6[6] = 0;  // a hop-by-hop extension header
  EXPECT_FALSE(parsePacket(v6.data(), v6.size(), false));
  const std::uint8_t garbage[] = {0x50, 1, 2, 3};
  EXPECT_FALSE(parsePacket(garbage, sizeof(garbage), false));
}

TEST(RelayFlowsTest, FlowsOpenOnASynAreClaimedOnceAndLingerAfterTheClose) {
  TcpFlows flows;
  const auto now = Clock::now();
  const FlowEnds ends{ip("172.20.0.2"), 40000, ip("203.0.113.20"), 80};
  EXPECT_FALSE(flows.outbound(AF_INET, ends, false, now, 0, 7001));  // no flow without a SYN
  const auto to = flows.outbound(AF_INET, ends, true, now, 0, 7001);
  ASSERT_TRUE(to);
  EXPECT_EQ(7001, to->listenerPort);
  // The same flow, to the listener its SYN went to, whichever queue's
  // listener the packet would go to otherwise.
  EXPECT_EQ(to, flows.outbound(AF_INET, ends, false, now, 0, 7002));
  const auto port = std::optional<std::uint16_t>(to->fakePort);
  EXPECT_FALSE(flows.inbound(AF_INET6, *port, now));  // per family
  ASSERT_TRUE(flows.claim(AF_INET, *port));
  EXPECT_FALSE(flows.claim(AF_INET, *port));  // once
  // Carried connections never expire, however quiet.
  EXPECT_EQ(1u, flows.expire(now + std::chrono::hours(5)));
  flows.closed(AF_INET, *port, now);
  EXPECT_TRUE(flows.inbound(AF_INET, *port, now));  // the close's last packets
  EXPECT_EQ(0u, flows.expire(now + TcpFlows::kLinger + std::chrono::seconds(1)));
  EXPECT_FALSE(flows.inbound(AF_INET, *port, now));

  // A flow the listener never took goes too; a new SYN on the ends of a
  // closed flow gets a new port.
  const auto unclaimed = flows.outbound(AF_INET, ends, true, now, 0);
  ASSERT_TRUE(unclaimed);
  EXPECT_EQ(0u, flows.expire(now + TcpFlows::kLinger + std::chrono::seconds(1)));
  const auto first = flows.outbound(AF_INET, ends, true, now, 0);
  flows.claim(AF_INET, first->fakePort);
  flows.closed(AF_INET, first->fakePort, now);
  const auto second = flows.outbound(AF_INET, ends, true, now, 0);
  ASSERT_TRUE(second);
  EXPECT_NE(first->fakePort, second->fakePort);
}

TEST(RelayFlowsTest, EveryPortTakenMeansNoNewFlow) {
  TcpFlows flows;
  const auto now = Clock::now();
  for (int i = TcpFlows::kFirstPort; i <= 65535; ++i) {
    const FlowEnds ends{ip("172.20.0.2"), static_cast<std::uint16_t>(i), ip("203.0.113.20"), 80};
    ASSERT_TRUE(flows.outbound(AF_INET, ends, true, now, 0)) << i;
  }
  const FlowEnds one{ip("172.20.0.3"), 1, ip("203.0.113.20"), 80};
  EXPECT_FALSE(flows.outbound(AF_INET, one, true, now, 0));
  EXPECT_TRUE(flows.outbound(AF_INET6, FlowEnds{ip("::2"), 1, ip("::3"), 80}, true, now, 0));
}

TEST(RelayFlowsTest, AnAccountHoldsAShareOfThePortsAndRootAlwaysFindsOne) {
  TcpFlows flows;
  const auto now = Clock::now();
  const auto ends = [](int i) {
    return FlowEnds{ip("172.20.0.2"), static_cast<std::uint16_t>(i), ip("203.0.113.20"), 80};
  };
  const int share = (65536 - TcpFlows::kFirstPort) / 4;
  int i = 0;
  for (; i < share; ++i) ASSERT_TRUE(flows.outbound(AF_INET, ends(i), true, now, 1000)) << i;
  EXPECT_FALSE(flows.outbound(AF_INET, ends(i), true, now, 1000));
  EXPECT_FALSE(flows.fits(AF_INET, 1000));
  EXPECT_TRUE(flows.fits(AF_INET6, 1000));  // per family
  EXPECT_TRUE(flows.outbound(AF_INET, ends(i), true, now, 1001));
  EXPECT_TRUE(flows.outbound(AF_INET, ends(i + 1), true, now, 0));
  // Its flows that end (none was taken by the listener) give it room again.
  EXPECT_EQ(0u, flows.expire(now + TcpFlows::kLinger + std::chrono::seconds(1)));
  EXPECT_TRUE(flows.outbound(AF_INET, ends(0), true, now, 1000));
}

TEST(RelaySocksTest, UdpHeadersRoundTripAndFragmentsAreRefused) {
  for (const char* address : {"203.0.113.20", "2001:db8:2::20"}) {
    SCOPED_TRACE(address);
    auto header = udpHeader(ip(address), 5353);
    header.push_back('x');
    const auto source = parseUdpHeader(header.data(), header.size());
    ASSERT_TRUE(source);
    EXPECT_EQ(ip(address), source->address);
    EXPECT_EQ(5353, source->port);
    EXPECT_EQ(header.size() - 1, source->payloadOffset);
    header[2] = 1;  // a fragment
    EXPECT_FALSE(parseUdpHeader(header.data(), header.size()));
    header[2] = 0;
    EXPECT_FALSE(parseUdpHeader(header.data(), 5));  // cut short
  }
  const std::uint8_t name[] = {0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 53};
  EXPECT_FALSE(parseUdpHeader(name, sizeof(name)));  // names are never answered
}

// The relay sends a flow's datagrams only to the line's client's own
// endpoint, which the daemon holds for its account: whatever else the
// SOCKS5 server names as its UDP relay (another port, another address)
// could be anyone's, and the association is refused.
TEST(RelaySocksTest, AUdpRelayAnywhereButTheServersOwnEndpointIsRefused) {
  struct Case {
    const char* announced;
    int portOffset;  // from the server's own port
    bool taken;
  };
  const Case cases[] = {{"127.0.0.1", 0, true},
                        {"0.0.0.0", 0, true},  // a server bound to every address
                        {"127.0.0.1", 1, false},
                        {"127.0.0.2", 0, false},
                        {"203.0.113.9", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.announced) + " +" + std::to_string(c.portOffset));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(end);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&end), sizeof(end)));
    ASSERT_EQ(0, ::listen(listener, 1));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&end), &length));
    const int port = ntohs(end.sin_port);
    // The server: greeting and request in, its answer out, then it keeps
    // the association open until the test is done with it.
    std::thread server([&] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::uint8_t request[13];
      std::size_t got = 0;
      while (got < sizeof(request)) {
        const ssize_t n = ::recv(fd, request + got, sizeof(request) - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::uint8_t answer[12] = {5, 0, 5, 0, 0, 1};
      ::inet_pton(AF_INET, c.announced, answer + 6);
      const int relay = port + c.portOffset;
      answer[10] = static_cast<std::uint8_t>(relay >> 8);
      answer[11] = static_cast<std::uint8_t>(relay);
      (void)::send(fd, answer, sizeof(answer), MSG_NOSIGNAL);
      char byte;
      (void)::recv(fd, &byte, 1, 0);
      ::close(fd);
    });
    SocksServer socks{{ip("127.0.0.1"), port}, ::geteuid()};
    auto association = socksAssociate(socks, std::chrono::seconds(5));
    EXPECT_EQ(c.taken, association.ok())
        << (association.ok() ? std::string("taken") : association.error().message);
    if (!association.ok()) {
      EXPECT_EQ(kSocksStranger, association.error().code);
      EXPECT_THAT(association.error().message, ::testing::HasSubstr("not its own endpoint"));
    }
    association = platform::Error{};  // closes the association's connection
    server.join();
    ::close(listener);
  }
}

TEST(RelayLimitsTest, NoAccountTakesAnothersPlaceAndRootAlwaysHasRoom) {
  UidShares shares(64);
  // Any other account: a quarter of the table.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(shares.fits(1000));
    shares.add(1000);
  }
  EXPECT_FALSE(shares.fits(1000));
  EXPECT_TRUE(shares.fits(1001));
  // The unknown owner is one more account, not a way around the shares.
  for (int i = 0; i < 16; ++i) shares.add(UidShares::kUnknown);
  EXPECT_FALSE(shares.fits(UidShares::kUnknown));
  // Together the others stop short of the last eighth.
  for (int i = 0; i < 16; ++i) shares.add(1001);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(shares.fits(1002));
    shares.add(1002);
  }
  EXPECT_FALSE(shares.fits(1002));
  EXPECT_FALSE(shares.fits(1003));
  // What is kept is root's, to the last entry.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(shares.fits(0));
    shares.add(0);
  }
  EXPECT_FALSE(shares.fits(0));
  // An entry given back is room again, for its own account first.
  shares.remove(1000);
  EXPECT_TRUE(shares.fits(1000));
  EXPECT_EQ(15u, shares.held(1000));
  shares.remove(0);
  EXPECT_TRUE(shares.fits(0));
}

// The relay's refusals under the one rule, with the count written once
// its period is over even when nothing more is refused; the line's client
// gone is reported to the daemon as well.
TEST(RelayLimitsTest, RefusalsAreToldOnceThenCountedWhenTheirPeriodEnds) {
  platform::Mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logged, reported;
  const auto keep = [&](std::vector<std::string>& into) {
    return [&](std::string_view line) {
      {
        platform::MutexLock lock(mutex);
        into.emplace_back(line);
      }
      changed.notify_all();
    };
  };
  RelayRefusals refusals(keep(logged), keep(reported), std::chrono::milliseconds(200));
  refusals.start();
  for (int i = 0; i < 3; ++i) refusals.refused("UDP flows", 1000, "uid 1000 refused");
  refusals.refused("UDP flows", UidShares::kUnknown, "unknown refused");
  refusals.refused(kLineTakenTcpKind, std::nullopt, "dropped: held by uid 4301", true);
  refusals.refused(kLineTakenTcpKind, std::nullopt, "dropped: held by uid 4302", true);

  platform::MutexLock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock.native(), std::chrono::seconds(10),
                               [&] { return logged.size() == 3 && reported.size() == 2; }))
      << ::testing::PrintToString(logged) << ::testing::PrintToString(reported);
  EXPECT_THAT(logged, ::testing::ElementsAre(
                          "uid 1000 refused (further ones like it are counted for 0 s)",
                          "unknown refused (further ones like it are counted for 0 s)",
                          "uid 1000 refused (2 more like it)"));
  EXPECT_THAT(reported, ::testing::ElementsAre(
                            "dropped: held by uid 4301 (further ones like it are counted for 0 s)",
                            "dropped: held by uid 4302 (1 more like it)"));
}

// Refusals counted in a running period wake the thread that writes the
// counts only when a count begins: the relay's reader refuses a flood of
// datagrams one by one, and a wake for each would be a switch of threads
// for every datagram it drops.
TEST(RelayLimitsTest, RefusalsWakeTheWriterOnlyWhenACountBegins) {
  const auto tasks = [] {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      ids.insert(entry.path().filename().string());
    }
    return ids;
  };
  const auto before = tasks();
  const auto quiet = [](std::string_view) {};
  RelayRefusals refusals(quiet, quiet);
  refusals.start();
  std::vector<std::string> started;
  std::ranges::set_difference(tasks(), before, std::back_inserter(started));
  ASSERT_EQ(1u, started.size());
  const auto field = [path = "/proc/self/task/" + started[0] + "/status"](std::string_view name) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name)) return line.substr(name.size());
    }
    return std::string();
  };
  const auto waits = [&]() -> ::testing::AssertionResult {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (field("State:").find("sleeping") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "the writer never waits:" << field("State:");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(waits());
  const long start = std::stol(field("voluntary_ctxt_switches:"));
  // Paced as a reader takes datagrams, so that the writer waits again
  // between two of them.
  for (int i = 0; i < 200; ++i) {
    refusals.refused("UDP flows", 1000, "uid 1000 refused");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(std::stol(field("voluntary_ctxt_switches:")) - start, 2);
}

TEST(RelayUdpTest, NoDescriptorsLeftMeansAClearFailureNotARelayThatSpins) {
  // The lowest free descriptor number as the limit: nothing new can open.
  const int free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(free, 0);
  ::close(free);
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  const rlimit none{static_cast<rlim_t>(free), saved.rlim_max};
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none));
  platform::Result<void> started = platform::success();
  {
    const auto quiet = [](std::string_view) {};
    RelayRefusals refusals(quiet, quiet);
    UdpRelay relay(SocksServer{LoopbackEndpoint{ip("127.0.0.1"), 9}, ::geteuid()},
                   [](const std::vector<std::uint8_t>&) {}, quiet, refusals);
    started = relay.start();
  }
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message, ::testing::HasSubstr("epoll_create1 failed"));
}

}  // namespace
}  // namespace vandrel::daemon::relay
