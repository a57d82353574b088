// The TUN interface end to end, in namespaces the test made (see
// topology.h): after StartSS and StartTun2socks a plain request of any
// program of the client, TCP or UDP, IPv4 or IPv6, reaches the outside
// only through the line's server, excluded hosts are reached directly,
// and nothing else leaves the client; after a stop, or a kill of the
// daemon and "-clear", the interface and its routes are gone and the
// direct path is back. For SS lines and SSW lines (the packaged websocket
// transport on both sides).

#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/proc_table.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/relay_load.h"
#include "tests/daemon/test_servers.h"
#include "tests/daemon/topology.h"

namespace vandrel::daemon {
namespace {

using namespace testing_support;
using helper::testing_support::eventually;
using helper::testing_support::requireRootNamespace;
using A = Addresses;
using ::testing::HasSubstr;

constexpr int kPort = 50051;
constexpr int kSsPort = 8388;
constexpr char kPassword[] = "line password";
constexpr char kWebSocketPath[] = "/ws";
constexpr char kTunName[] = "vandrel-tun";  // what "zeridevaz_tunnel" becomes

class TunnelTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({}, kPort);
    ASSERT_TRUE(outside_.create());
    const int ns = outside_.netnsFd();
    line_ = startSsServer(A::kLine4, kSsPort, kPassword, "aes-128-cfb",
                          (sandbox_.scratch() / "ss-server.log").string(), ns,
                          sswMode() ? kWebSocketPath : "");
    ASSERT_TRUE(eventually([&] { return acceptsConnections(A::kLine4, kSsPort, ns); }, 10s,
                           "ss-server to listen"));
    web4_ = std::make_unique<WebServer>(A::kWeb4, "through the line", ns);
    web6_ = std::make_unique<WebServer>(A::kWeb6, "through the line", ns);
    echo4_ = std::make_unique<UdpEcho>(A::kWeb4, ns);
    echo6_ = std::make_unique<UdpEcho>(A::kWeb6, ns);
    excluded4_ = std::make_unique<WebServer>(A::kExcluded4, "directly", ns);
    excluded6_ = std::make_unique<WebServer>(A::kExcluded6, "directly", ns);
    // The servers behind the line answer only what came out of it.
    for (auto* web : {web4_.get(), web6_.get()}) web->onlyFrom(A::isOutside);
    for (auto* echo : {echo4_.get(), echo6_.get()}) echo->onlyFrom(A::isOutside);
    daemon_ = std::make_unique<DaemonProcess>(kPort);
    ASSERT_TRUE(daemon_->start());
    client_ = AccelClient::connect(kPort);
  }

  bool sswMode() const { return GetParam() == "ssw"; }

  accel::SSConfig lineRequest() const {
    auto request = ssRequest(A::kLine4, kSsPort, kPassword);
    if (sswMode()) {
      request.set_type(accel::SSW);
      request.set_url(std::string("ws://ws.test") + kWebSocketPath);
      request.set_username("None");
    }
    return request;
  }

  // The exclude list as the client builds it: API hosts (names, one that
  // does not resolve), the line's server, empty entries, DNS servers.
  accel::StartTun2socksReq tunnelRequest() const {
    return tunRequest({"api.vandrel.invalid", A::kLine4, "", A::kExcluded4, A::kExcluded6});
  }

  void connect(std::optional<accel::StartTun2socksReq> request = std::nullopt) {
    const Reply ss = client_->startSs(lineRequest());
    ASSERT_TRUE(ss.success) << ss << "\n" << DaemonProcess::log();
    const Reply tun = client_->startTun2socks(request ? *request : tunnelRequest());
    ASSERT_TRUE(tun.success) << tun << "\n" << DaemonProcess::log();
  }

  // The tunnel, its SOCKS5 endpoint 127.0.0.1:9092, which nothing holds
  // yet: the account of the relay (and of the line's client), for a
  // server there of the line's own.
  std::optional<Credentials> connectToEmptyEndpoint() {
    auto request = tunnelRequest();
    request.set_socksaddr("127.0.0.1:9092");
    connect(request);
    const pid_t relay = relayPidOf(daemon_->pid());
    if (HasFatalFailure() || relay <= 0) return std::nullopt;
    return credentialsOf(relay);
  }

  // A plain curl of the client namespace: no proxy of any kind.
  std::string fetch(const std::string& url, int seconds = 15) {
    auto out = runProgram(
        {"curl", "-sS", "--noproxy", "*", "--max-time", std::to_string(seconds), url});
    if (!out) return "curl did not run: " + out.error().message;
    return out.value().standardOutput + out.value().standardError;
  }

  static bool routeTo(const std::string& address) {
    auto out = runProgram({"ip", address.find(':') == std::string::npos ? "-4" : "-6", "route",
                           "show", address});
    return out && !out.value().standardOutput.empty();
  }

  // What a stop or a clear must leave: no interface, no routes of ours,
  // and the servers behind the line reached directly again (they see the
  // client's own address, and turn it down).
  void expectDirectAgain() {
    auto links = runProgram({"ip", "link", "show"});
    ASSERT_TRUE(links);
    EXPECT_THAT(links.value().standardOutput, ::testing::Not(HasSubstr(kTunName)));
    EXPECT_FALSE(routeTo(A::kExcluded4));
    EXPECT_FALSE(routeTo(A::kExcluded6));
    EXPECT_FALSE(routeTo(A::kLine4));
    const std::size_t before = web4_->peers().size();
    EXPECT_THAT(fetch(web4_->url()), ::testing::Not(HasSubstr("through the line")));
    ASSERT_TRUE(eventually([&] { return web4_->peers().size() > before; }, 5s, "a direct request"));
    EXPECT_EQ(A::kClient4, web4_->peers().back());
  }

  SystemSandbox sandbox_;
  Outside outside_;
  std::unique_ptr<ChildProgram> line_;
  std::unique_ptr<WebServer> web4_, web6_, excluded4_, excluded6_;
  std::unique_ptr<UdpEcho> echo4_, echo6_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<AccelClient> client_;
};

TEST_P(TunnelTest, EverythingGoesThroughTheLineExceptTheExcludedHostsAndStopTakesItAllBack) {
  connect();
  Capture capture(outside_.netnsFd());
  EXPECT_EQ("through the line", fetch(web4_->url()));
  EXPECT_EQ("through the line", fetch(web6_->url()));
  for (const auto& peer : web4_->peers()) EXPECT_TRUE(A::isOutside(peer)) << peer;
  for (const auto& peer : web6_->peers()) EXPECT_TRUE(A::isOutside(peer)) << peer;
  EXPECT_EQ("echo over udp", udpExchange(A::kWeb4, echo4_->port(), "over udp").value_or("none"));
  EXPECT_EQ("echo over udp6", udpExchange(A::kWeb6, echo6_->port(), "over udp6").value_or("none"));

  EXPECT_EQ("directly", fetch(excluded4_->url()));
  EXPECT_EQ("directly", fetch(excluded6_->url()));
  EXPECT_THAT(excluded4_->peers(), ::testing::Each(A::kClient4));
  EXPECT_THAT(excluded6_->peers(), ::testing::Each(A::kClient6));

  // On the wire: only the line's server and the excluded hosts.
  EXPECT_THAT(capture.destinations(),
              ::testing::IsSubsetOf({A::kLine4, A::kExcluded4, A::kExcluded6}));
  EXPECT_THAT(capture.destinations(), ::testing::Contains(A::kLine4));

  const Reply routes = client_->getExcludeRoute();
  ASSERT_TRUE(routes.success) << routes;
  EXPECT_THAT(routes.exclude, ::testing::UnorderedElementsAre(
                                  std::string(A::kLine4) + "/32", std::string(A::kExcluded4) + "/32",
                                  std::string(A::kExcluded6) + "/128"));
  EXPECT_EQ("tun2socks already running", client_->startTun2socks(tunnelRequest()).error);

  ASSERT_TRUE(client_->stopTun2socks().success);
  ASSERT_TRUE(client_->stopSs().success);
  EXPECT_EQ("tun2socks not running", client_->stopTun2socks().error);
  EXPECT_TRUE(client_->getExcludeRoute().exclude.empty());
  expectDirectAgain();
}

TEST_P(TunnelTest, AfterTheDaemonIsKilledClearTakesTheTunnelAway) {
  connect();
  ASSERT_EQ("through the line", fetch(web4_->url()));
  ASSERT_TRUE(routeTo(A::kExcluded4));
  daemon_->kill(SIGKILL);
  // Its children went with it.
  EXPECT_TRUE(eventually([] { return !listening(9090); }, 5s, "ss-local to end"));

  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
  expectDirectAgain();
  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));

  // A new daemon can set it all up again.
  ASSERT_TRUE(daemon_->start());
  client_ = AccelClient::connect(kPort);
  connect();
  EXPECT_EQ("through the line", fetch(web4_->url()));
}

TEST_P(TunnelTest, WhatCannotBeRelayedIsDroppedNeverSentAround) {
  // Even with the line's server left out of the request, the line's own
  // traffic keeps the physical path.
  connect(tunRequest({A::kExcluded4}));
  EXPECT_THAT(client_->getExcludeRoute().exclude,
              ::testing::UnorderedElementsAre(std::string(A::kExcluded4) + "/32",
                                              std::string(A::kLine4) + "/32"));
  ASSERT_EQ("through the line", fetch(web4_->url()));
  const auto reached = web4_->peers().size();
  Capture capture(outside_.netnsFd());
  // Without the line's client nothing can be relayed: requests fail.
  ASSERT_TRUE(client_->stopSs().success);
  EXPECT_THAT(fetch(web4_->url()), ::testing::Not(HasSubstr("through the line")));
  EXPECT_FALSE(udpExchange(A::kWeb4, echo4_->port(), "lost", 1s));
  // ICMP is not relayed either.
  auto ping = runProgram({"fping", "-c", "1", "-t", "500", A::kWeb4});
  ASSERT_TRUE(ping);
  EXPECT_NE(0, ping.value().exitCode);
  // The relay itself gone: started again three times a minute, then the
  // connection fails, and the interface stays and swallows everything.
  // This daemon's relay only: other tests may run relays of their own.
  for (int restart = 1; restart <= 3; ++restart) {
    const pid_t relay = relayPidOf(daemon_->pid());
    ASSERT_GT(relay, 0);
    ::kill(relay, SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
          const pid_t now = relayPidOf(daemon_->pid());
          return now > 0 && now != relay;
        },
        10s, "the relay to be started again"))
        << DaemonProcess::log();
    EXPECT_THAT(fetch(web4_->url(), 2), ::testing::Not(HasSubstr("through the line")));
  }
  const pid_t last = relayPidOf(daemon_->pid());
  ASSERT_GT(last, 0);
  ::kill(last, SIGKILL);
  ASSERT_TRUE(DaemonProcess::waitForLog(
      "the connection failed: tun relay was killed by signal 9 (started again 3 times within 60 s)"));
  // Dropped, not refused: the request can only time out.
  EXPECT_THAT(fetch(web4_->url(), 2), HasSubstr("timed out"));
  EXPECT_EQ(reached, web4_->peers().size());
  EXPECT_TRUE(echo4_->peers().empty());
  EXPECT_THAT(capture.destinations(), ::testing::IsSubsetOf({A::kLine4}));

  const Reply stop = client_->stopTun2socks();
  EXPECT_FALSE(stop.success);
  EXPECT_THAT(stop.error, HasSubstr("tun2socks not running (tun relay was killed by signal 9"));
  expectDirectAgain();
}

// A change of line as the application makes it: the stops with the next
// line following, then the next line's starts. In between the interface
// and its routes stay and swallow everything (the line's client is gone);
// nothing leaves the client but toward a line's server, and no other
// account takes the SOCKS5 endpoint. The next line takes the tunnel over
// with its own exclusions, and a plain stop puts it all back.
TEST_P(TunnelTest, ASwitchOfLineKeepsEverythingInTheTunnelUntilTheNextLineCarries) {
  connect();
  ASSERT_EQ("through the line", fetch(web4_->url()));
  // The next line's server, on the address that was excluded so far.
  const auto next = startSsServer(A::kExcluded4, kSsPort, kPassword, "aes-128-cfb",
                                  (sandbox_.scratch() / "ss-server-2.log").string(),
                                  outside_.netnsFd(), sswMode() ? kWebSocketPath : "");
  ASSERT_TRUE(eventually([&] { return acceptsConnections(A::kExcluded4, kSsPort, outside_.netnsFd()); },
                         10s, "the next line's ss-server to listen"));
  const TestUser stranger = sandbox_.addUser("squatter", 4301);
  PortSquatter racer(stranger.uid, stranger.gid, 9090, PortSquatter::Racing{});
  const std::size_t reached = web4_->peers().size();
  Capture capture(outside_.netnsFd());

  const Reply stopTun = client_->stopTun2socks(true);
  ASSERT_TRUE(stopTun.success) << stopTun << "\n" << DaemonProcess::log();
  const Reply stopSs = client_->stopSs(true);
  ASSERT_TRUE(stopSs.success) << stopSs << "\n" << DaemonProcess::log();

  auto links = runProgram({"ip", "link", "show"});
  ASSERT_TRUE(links);
  EXPECT_THAT(links.value().standardOutput, HasSubstr(kTunName));
  EXPECT_TRUE(routeTo(A::kLine4));
  EXPECT_THAT(fetch(web4_->url(), 2), ::testing::Not(HasSubstr("through the line")));
  EXPECT_THAT(fetch(web6_->url(), 2), ::testing::Not(HasSubstr("through the line")));
  EXPECT_FALSE(udpExchange(A::kWeb4, echo4_->port(), "between the lines", 1s));
  EXPECT_EQ(reached, web4_->peers().size());
  EXPECT_TRUE(web6_->peers().empty());
  EXPECT_TRUE(echo4_->peers().empty());
  EXPECT_THAT(capture.destinations(), ::testing::IsSubsetOf({A::kLine4}));
  EXPECT_FALSE(racer.listening());

  auto nextLine = lineRequest();
  nextLine.set_server(A::kExcluded4);
  const Reply ss = client_->startSs(nextLine);
  ASSERT_TRUE(ss.success) << ss << "\n" << DaemonProcess::log();
  const Reply tun = client_->startTun2socks(tunRequest({A::kExcluded4, A::kExcluded6}));
  ASSERT_TRUE(tun.success) << tun << "\n" << DaemonProcess::log();
  EXPECT_EQ("through the line", fetch(web4_->url()));
  for (const auto& peer : web4_->peers()) EXPECT_TRUE(A::isOutside(peer)) << peer;
  EXPECT_THAT(capture.destinations(), ::testing::Contains(A::kExcluded4));
  // The last line's server is no longer kept outside.
  EXPECT_THAT(client_->getExcludeRoute().exclude,
              ::testing::UnorderedElementsAre(std::string(A::kExcluded4) + "/32",
                                              std::string(A::kExcluded6) + "/128"));
  EXPECT_FALSE(racer.listening());
  EXPECT_EQ(0u, racer.connections());

  ASSERT_TRUE(client_->stopTun2socks().success);
  ASSERT_TRUE(client_->stopSs().success);
  expectDirectAgain();
}

// The next line does not come (its connect failed, or the user stopped):
// the plain stops put everything back at once; nobody's stops, the daemon
// itself once the bound has passed.
TEST_P(TunnelTest, ASwitchThatNoLineFollowsIsPutBack) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped plainly" : "left to the bound");
    connect();
    ASSERT_EQ("through the line", fetch(web4_->url()));
    ASSERT_TRUE(client_->stopTun2socks(true).success);
    ASSERT_TRUE(client_->stopSs(true).success);
    if (stopped) {
      ASSERT_TRUE(client_->stopTun2socks().success) << DaemonProcess::log();
      EXPECT_EQ("ss not running", client_->stopSs().error);
    } else {
      const auto parked = std::chrono::steady_clock::now();
      ASSERT_TRUE(DaemonProcess::waitForLog("no line followed within 60 s", 75s));
      EXPECT_GE(std::chrono::steady_clock::now() - parked, 59s);
      EXPECT_EQ("tun2socks not running", client_->stopTun2socks().error);
    }
    expectDirectAgain();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, TunnelTest, ::testing::Values("app", "ssw"),
                         [](const auto& info) { return info.param; });

// What slow or hostile local programs do to the relay; one kind of line
// is enough.
using RelayUnderLoadTest = TunnelTest;

TEST_P(RelayUnderLoadTest, ReceiversThatNeverReadCostNoCpuWithTheSmallestPipes) {
  // Small socket buffers on every hop keep the bytes parked along 200
  // stalled paths to a few hundred kilobytes each.
  TcpBufferLimit clientBuffers(64 * 1024);
  TcpBufferLimit outsideBuffers(64 * 1024, outside_.netnsFd());
  connect();
  const pid_t relay = relayPidOf(daemon_->pid());
  ASSERT_GT(relay, 0);
  const Credentials children = credentialsOf(relay);
  ASSERT_NE(0u, children.uid);
  PipeAllowanceTaker allowance(children.uid, children.gid);
  ASSERT_TRUE(allowance.taken());
  EXPECT_EQ(8192, allowance.smallestPipe());

  SilentListener receivers(A::kWeb4, outside_.netnsFd());
  FastSender sender(A::kWeb4, receivers.port(), 200);
  ASSERT_EQ(200u, sender.connected());
  ASSERT_TRUE(sender.waitUntilStalled(1500ms, 60s));
  EXPECT_GT(sender.bytesSent(), 200u * 64 * 1024);

  const double before = treeCpuSeconds(daemon_->pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double used = treeCpuSeconds(daemon_->pid()) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(used / wall, 0.06) << used << " s of CPU in " << wall << " s";
}

// The line's client killed: its port stays the daemon's, held for the
// line's client, which is started again there; another user racing for it
// from before gets nothing.
TEST_P(RelayUnderLoadTest, WithTheLinesClientKilledNoOtherUserTakesItsPort) {
  connect();
  ASSERT_EQ("through the line", fetch(web4_->url()));
  const TestUser stranger = sandbox_.addUser("squatter", 4301);
  PortSquatter racer(stranger.uid, stranger.gid, 9090, PortSquatter::Racing{});
  const pid_t ssLocal = childOf(daemon_->pid(), "ss-local");
  ASSERT_GT(ssLocal, 0);
  ::kill(ssLocal, SIGKILL);
  ASSERT_TRUE(DaemonProcess::waitForLog("ss-local was killed by signal 9"));
  // Started again on its endpoint: the line carries again.
  ASSERT_TRUE(eventually([&] { return fetch(web4_->url(), 3) == "through the line"; }, 15s,
                         "the line to carry again"));
  EXPECT_FALSE(racer.listening());
  EXPECT_EQ(0u, racer.connections());
  for (const auto& peer : web4_->peers()) EXPECT_TRUE(A::isOutside(peer)) << peer;
}

// The relay stopped while the tunnel runs: nothing reads the interface, so
// every request fails and none goes around it; the connection fails soon
// enough for the application to show it off within 10 s, and a stop then
// puts everything back.
TEST_P(RelayUnderLoadTest, AStoppedRelayFailsTheConnection) {
  connect();
  ASSERT_EQ("through the line", fetch(web4_->url()));
  const auto reached = web4_->peers().size();
  const pid_t relay = relayPidOf(daemon_->pid());
  ASSERT_GT(relay, 0);
  ASSERT_EQ(0, ::kill(relay, SIGSTOP));
  EXPECT_TRUE(DaemonProcess::waitForLog(
      "the connection failed: tun relay stopped serving (its process " + std::to_string(relay),
      8s));
  EXPECT_THAT(fetch(web4_->url(), 2), HasSubstr("timed out"));
  EXPECT_EQ(reached, web4_->peers().size());
  ::kill(relay, SIGCONT);
  (void)client_->stopTun2socks();
  expectDirectAgain();
}

// A SOCKS5 endpoint that another user holds (one nothing of the daemon's
// holds, such as a line's client stopped while the tunnel runs): the relay
// asks the kernel who took each connection and sends it nothing.
TEST_P(RelayUnderLoadTest, ASocksEndpointOfAnotherUserGetsNothingFromTheRelay) {
  const TestUser stranger = sandbox_.addUser("squatter", 4301);
  PortSquatter squatter(stranger.uid, stranger.gid, 9091);
  ASSERT_TRUE(squatter.listening());
  auto request = tunnelRequest();
  request.set_socksaddr("127.0.0.1:9091");
  connect(request);

  EXPECT_THAT(fetch(web4_->url(), 3), ::testing::Not(HasSubstr("through the line")));
  EXPECT_FALSE(udpExchange(A::kWeb4, echo4_->port(), "lost", 2s));
  EXPECT_TRUE(web4_->peers().empty());
  // Connections reach it (the port is its), never a byte.
  EXPECT_GT(squatter.connections(), 0u);
  EXPECT_EQ(0u, squatter.bytes());
  EXPECT_TRUE(DaemonProcess::waitForLog(
      "tun relay: new connections dropped: the SOCKS5 endpoint 127.0.0.1:9091 is held by uid 4301"));

  const Reply stop = client_->stopTun2socks();
  EXPECT_FALSE(stop.success);
  EXPECT_THAT(stop.error, HasSubstr("tun2socks stopped, but it had failed closed: "));
  EXPECT_THAT(stop.error, HasSubstr("held by uid 4301, not by the line's client"));
  EXPECT_EQ(0u, squatter.bytes());
}

// What an application sends first goes to the line's client behind the
// CONNECT, without waiting for its answer: a server that answers only once
// those bytes are in still carries the connection (and one round trip to
// the line's client is saved on every connection that speaks first).
TEST_P(RelayUnderLoadTest, AnApplicationsFirstBytesGoOnBeforeTheLinesClientAnswers) {
  const auto children = connectToEmptyEndpoint();
  ASSERT_TRUE(children);
  LateSocksServer server(children->uid, children->gid, 9092);
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(LateSocksServer::kAnsweredLate, plainRequest(A::kWeb4, 80, 5s));
}

// Once a flow has reached the line's client, the relay keeps connections
// to it made ahead, and the next flows go out on them; one that the line's
// client closed in the meantime (it ended, or started again) is never
// taken.
TEST_P(RelayUnderLoadTest, FlowsGoOutOnConnectionsMadeAheadWhileTheLinesClientHoldsThem) {
  const auto children = connectToEmptyEndpoint();
  ASSERT_TRUE(children);
  {
    LateSocksServer server(children->uid, children->gid, 9092);
    ASSERT_TRUE(server.listening());
    const std::size_t before = establishedTo(9092);
    ASSERT_EQ(LateSocksServer::kAnsweredLate, plainRequest(A::kWeb4, 80, 5s));
    // The flow's own connection ends; besides the UDP association (one
    // connection, which the relay may have made meanwhile), what stands
    // was made ahead.
    ASSERT_TRUE(eventually([&] { return establishedTo(9092) >= before + 2; }, 5s,
                           "connections to the SOCKS5 endpoint made ahead"));
    EXPECT_EQ(LateSocksServer::kAnsweredLate, plainRequest(A::kWeb4, 80, 5s));
  }
  // The server and every connection it held are gone: a new one on the
  // port gets the next flow, none of the closed ones.
  ASSERT_TRUE(eventually([] { return establishedTo(9092) == 0; }, 5s,
                         "the old server's connections to end"));
  LateSocksServer again(children->uid, children->gid, 9092);
  ASSERT_TRUE(again.listening());
  EXPECT_EQ(LateSocksServer::kAnsweredLate, plainRequest(A::kWeb4, 80, 5s));
}

TEST_P(RelayUnderLoadTest, AnotherAccountsFlowsNeverTakeRootsPlace) {
  connect();
  SilentListener held(A::kWeb4, outside_.netnsFd());
  const TestUser other = sandbox_.addUser("loader", 4302);
  const auto loadStart = std::chrono::steady_clock::now();
  AccountLoad load({other.uid, other.gid, A::kWeb4, echo4_->port(), 1100, A::kWeb4, held.port(),
                    300});
  ASSERT_EQ("ready", load.status());

  // While all of it is held and the datagrams keep coming: root's query
  // and a new connection of root's are answered.
  EXPECT_EQ("echo query", udpExchange(A::kWeb4, echo4_->port(), "query").value_or("none"))
      << DaemonProcess::log();
  EXPECT_EQ("through the line", fetch(web4_->url()));
  EXPECT_EQ("echo again", udpExchange(A::kWeb4, echo4_->port(), "again").value_or("none"));
  // The other account's flows past its share are refused: told once, then
  // counted, at most a line a minute, thousands of refusals.
  ASSERT_TRUE(DaemonProcess::waitForLog("tun relay: UDP flows of uid 4302 refused"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - loadStart).count();
  std::istringstream log(DaemonProcess::log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    if (line.find("UDP flows of uid 4302") != std::string::npos) lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  // A minute's first line and its count.
  EXPECT_LE(lines.size(), 1u + 2 * (static_cast<std::size_t>(seconds) / 60)) << seconds << " s";
  EXPECT_THAT(lines[0], HasSubstr("(further ones like it are counted for 60 s)"));
}

// The daemon started as a service starts: a soft limit of 1,024
// descriptors (the hard limit far above).
class RelayAtServiceLimitsTest : public RelayUnderLoadTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved_));
    const rlimit service{std::min<rlim_t>(1024, saved_.rlim_max), saved_.rlim_max};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &service));
    RelayUnderLoadTest::SetUp();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  rlimit saved_{};
};

// Six descriptors for each TCP connection: at 1,024, a few hundred held
// connections of anyone would stop everyone's new ones.
TEST_P(RelayAtServiceLimitsTest, TheRelayTakesItsWholeDescriptorAllowance) {
  connect();
  const pid_t relay = relayPidOf(daemon_->pid());
  ASSERT_GT(relay, 0);
  // Said once its limits are set.
  ASSERT_TRUE(DaemonProcess::waitForLog("tun relay: relaying to SOCKS5 at"));
  const std::string hard = std::to_string(saved_.rlim_max);
  std::ifstream limits("/proc/" + std::to_string(relay) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  EXPECT_THAT(line, ::testing::MatchesRegex("Max open files +" + hard + " +" + hard + " +files *"));
}

INSTANTIATE_TEST_SUITE_P(Lines, RelayAtServiceLimitsTest, ::testing::Values("app"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Lines, RelayUnderLoadTest, ::testing::Values("app"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vandrel::daemon
