// The daemon executable as the helper runs it, called over gRPC on its
// port: who may call, which requests it refuses, and the Shadowsocks client
// and HTTP proxy it supervises, against the packaged server on loopback.
// Runs inside the private namespaces of scripts/netns-run.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/helper_config.h"
#include "daemon/accel_server.h"
#include "platform/proc_table.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/relay_load.h"
#include "tests/daemon/test_servers.h"
#include "tests/helper/helper_tool_fixture.h"
#include "tests/support/as_user.h"
#include "tests/support/run_queue.h"
#include "tests/support/sanitizers.h"

namespace vandrel::daemon {
namespace {

using namespace testing_support;
using helper::testing_support::eventually;
using helper::testing_support::requireRootNamespace;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPort = 50051;
constexpr uid_t kAllowedUid = 4242;
constexpr uid_t kStrangerUid = 4343;
constexpr int kSsPort = 8388;
constexpr char kPassword[] = "line password";

class DaemonServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({kAllowedUid}, kPort);
    sandbox_.addUser("vandrel-desk", kAllowedUid);
    sandbox_.addUser("vandrel-other", kStrangerUid);
    daemon_ = std::make_unique<DaemonProcess>(kPort);
    ASSERT_TRUE(daemon_->start());
    root_ = AccelClient::connect(kPort);
  }

  void TearDown() override {
    root_.reset();
    daemon_.reset();
  }

  // The packaged server on loopback, and a web server to reach through it.
  void startLine(const std::string& method = "aes-128-cfb") {
    server_ = startSsServer("127.0.0.1", kSsPort, kPassword, method,
                            (sandbox_.scratch() / "ss-server.log").string());
    ASSERT_TRUE(eventually([&] { return acceptsConnections("127.0.0.1", kSsPort); }, 10s,
                           "ss-server to listen"));
  }

  // The body a curl with `proxyArguments` gets from the web server.
  std::string fetch(const std::vector<std::string>& proxyArguments) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), proxyArguments.begin(), proxyArguments.end());
    argv.push_back(web_.url());
    auto out = runProgram(argv);
    if (!out) return "curl did not run: " + out.error().message;
    return out.value().standardOutput + out.value().standardError;
  }

  SystemSandbox sandbox_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<AccelClient> root_;
  std::unique_ptr<ChildProgram> server_;
  WebServer web_{"127.0.0.1", "hello through the line"};
};

// A daemon kept off the CPU (in the lowest scheduling class, on one core
// where a thread spins from its start on for longer than the start's
// bound) starts once it gets the CPU: the wait for one is not counted
// against it, as an instrumented daemon on a loaded machine waits ten
// times longer for a CPU than it runs. Then every thread of the test and
// of the daemon goes back to the normal class on every core.
TEST_F(DaemonServiceTest, ADaemonKeptOffTheCpuStartsOnceItGetsOne) {
  root_.reset();
  daemon_.reset();
  cpu_set_t allowed;
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof(allowed), &allowed));
  int core = 0;
  while (!CPU_ISSET(core, &allowed)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  const sched_param none{};
  std::atomic<pid_t> starter{0};
  const auto daemonPid = [&] {
    pid_t child = 0;
    std::ifstream("/proc/self/task/" + std::to_string(starter.load()) + "/children") >> child;
    return child;
  };
  std::thread spinner([&] {
    ASSERT_EQ(0, ::sched_setaffinity(0, sizeof(one), &one));
    ASSERT_TRUE(eventually([&] { return starter.load() != 0 && daemonPid() > 0; }, 60s,
                           "the daemon to be forked"));
    const pid_t daemon = daemonPid();
    const auto until = std::chrono::steady_clock::now() + kDaemonStartTime + 2s;
    while (std::chrono::steady_clock::now() < until) {
    }
    for (const pid_t tid : test_support::threadsOf(daemon)) {
      ::sched_setscheduler(tid, SCHED_OTHER, &none);
      ::sched_setaffinity(tid, sizeof(allowed), &allowed);
    }
    ::sched_setscheduler(starter.load(), SCHED_OTHER, &none);
    ::sched_setaffinity(starter.load(), sizeof(allowed), &allowed);
  });
  testing::AssertionResult started = testing::AssertionFailure();
  std::thread([&] {
    // The daemon is forked from this thread: it inherits its class and core.
    ASSERT_EQ(0, ::sched_setaffinity(0, sizeof(one), &one));
    ASSERT_EQ(0, ::sched_setscheduler(0, SCHED_IDLE, &none));
    starter = static_cast<pid_t>(::gettid());
    daemon_ = std::make_unique<DaemonProcess>(kPort);
    started = daemon_->start();
  }).join();
  spinner.join();
  ASSERT_TRUE(started);
  root_ = AccelClient::connect(kPort);
  EXPECT_TRUE(root_->getExcludeRoute().rpcOk);
}

// A not-allowed caller's connection is closed before any byte of it is
// read: no method runs, nothing of its request reaches the parser.
TEST_F(DaemonServiceTest, ACallerWhoseUidIsNotAllowedIsRefusedOnEveryMethod) {
  for (const auto& method : accelMethods()) {
    SCOPED_TRACE(method);
    auto stranger = AccelClient::connectAs(kStrangerUid, kStrangerUid, kPort);
    ASSERT_NE(nullptr, stranger);
    const Reply reply = stranger->callEmpty(method);
    EXPECT_FALSE(reply.rpcOk) << reply;
    EXPECT_FALSE(reply.success);
  }
  EXPECT_TRUE(DaemonProcess::waitForLog(
      "refused a connection of uid 4343: uid 4343 may not use the tunnelling daemon"));
  // A stop refused is no stop: the application must not read it as one.
  auto stranger = AccelClient::connectAs(kStrangerUid, kStrangerUid, kPort);
  EXPECT_THAT(stranger->stopSs().error, ::testing::Not(HasSubstr("not running")));

  // The allowed user and root are served.
  auto allowed = AccelClient::connectAs(kAllowedUid, kAllowedUid, kPort);
  ASSERT_NE(nullptr, allowed);
  EXPECT_TRUE(allowed->getExcludeRoute().success) << allowed->getExcludeRoute();
  EXPECT_TRUE(root_->getExcludeRoute().success);
  EXPECT_THAT(DaemonProcess::log(), Not(HasSubstr("from uid 4343")));
  EXPECT_TRUE(DaemonProcess::waitForLog("GetExcludeRoute from uid 4242: ok"));
}

// All refusals of one period, from the log: the first line of each caller
// and the summaries written when the daemon stops.
std::size_t refusalsIn(const std::string& log) {
  std::size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("refused a connection of") == std::string::npos) continue;
    const auto tail = line.rfind(" more like it)");
    if (tail == std::string::npos) {
      ++count;
    } else {
      const auto open = line.rfind('(', tail);
      count += std::stoul(line.substr(open + 1, tail - open - 1));
    }
  }
  return count;
}

// A client that sends its request and closes at once leaves a socket that
// the kernel may report as root's; every such try is refused unread.
TEST_F(DaemonServiceTest, RequestsSentRightBeforeTheCloseAreNeverServed) {
  constexpr int kTries = 300;
  const std::string call = recordedCall("/accel.Accel/StopTun2socks");
  ASSERT_GT(call.size(), 40u);
  ConnectionFlood flood({.uid = kStrangerUid, .port = kPort, .connections = kTries,
                         .payload = call});
  ASSERT_TRUE(flood.waitUntilDone());
  EXPECT_EQ(0, flood.release());
  // The door takes connections in order: once root is answered, every try
  // before it has been judged.
  const Reply rootReply = root_->getExcludeRoute();
  EXPECT_TRUE(rootReply.success) << rootReply;
  daemon_->kill(SIGTERM);
  const std::string log = DaemonProcess::log();
  EXPECT_THAT(log, Not(HasSubstr("StopTun2socks from")));
  EXPECT_EQ(static_cast<std::size_t>(kTries), refusalsIn(log)) << log;
}

// Held connections of a not-allowed user, and of an allowed one beyond its
// share, lock nobody out, and the log stays a few lines long.
TEST_F(DaemonServiceTest, ThousandsOfHeldConnectionsLockOutNoAllowedCaller) {
  const std::size_t logBefore = DaemonProcess::log().size();
  ConnectionFlood stranger({.uid = kStrangerUid, .port = kPort, .connections = 2000, .payload = "",
                            .hold = true});
  ConnectionFlood greedy({.uid = kAllowedUid, .port = kPort, .connections = 50, .payload = "", .hold = true});
  ASSERT_TRUE(stranger.waitUntilDone());
  ASSERT_TRUE(greedy.waitUntilDone());

  auto answered = [] { return AccelClient::connect(kPort)->getExcludeRoute(5s); };
  const Reply whileHeld = answered();
  EXPECT_TRUE(whileHeld.rpcOk && whileHeld.success) << whileHeld;
  const std::string log = DaemonProcess::log().substr(logBefore);
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 10) << log;
  EXPECT_THAT(log, HasSubstr("its user already holds 8 connections"));

  EXPECT_EQ(0, stranger.release());
  EXPECT_EQ(0, greedy.release());
  const Reply after = answered();
  EXPECT_TRUE(after.rpcOk && after.success) << after;
  auto allowed = AccelClient::connectAs(kAllowedUid, kAllowedUid, kPort);
  ASSERT_NE(nullptr, allowed);
  EXPECT_TRUE(allowed->getExcludeRoute(5s).success);
}

// The daemon never reads a not-allowed caller's message: 64 MiB sent at it
// do not show in its memory.
TEST_F(DaemonServiceTest, AnOversizedMessageOfANotAllowedCallerIsNeverRead) {
  if (test_support::kUnderThreadSanitizer) {
    GTEST_SKIP() << "measures the daemon's memory peak; ThreadSanitizer's own memory (shadow, "
                    "per-thread state) grows by tens of MB while the connections come and go";
  }
  const MemoryUse before = memoryOf(daemon_->pid());
  const auto huge = systemProxyRequest(accel::Intelligent,
                                       std::vector<std::string>(1024, std::string(64 << 10, 'a')));
  for (int round = 0; round < 4; ++round) {
    auto stranger = AccelClient::connectAs(kStrangerUid, kStrangerUid, kPort);
    ASSERT_NE(nullptr, stranger);
    EXPECT_FALSE(stranger->setSystemProxy(huge).rpcOk);
  }
  EXPECT_TRUE(root_->getExcludeRoute().success);
  const MemoryUse after = memoryOf(daemon_->pid());
  EXPECT_LT(after.peak, before.peak + (4u << 20))
      << "peak " << before.peak << " -> " << after.peak;
}

// The largest request the daemon's checks let through fits the message
// limit; one beyond the limit is refused by the RPC layer.
TEST_F(DaemonServiceTest, TheLargestValidRequestFitsTheMessageLimit) {
  const std::string label(63, 'a');
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(253u, longest.size());
  auto largest = systemProxyRequest(accel::Intelligent,
                                    std::vector<std::string>(20000, longest), /*pacPort=*/0);
  for (int i = 0; i < 4096; ++i) largest.add_nets("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
  ASSERT_LT(largest.ByteSizeLong(), static_cast<std::size_t>(kMaxRequestBytes));
  auto allowed = AccelClient::connectAs(kAllowedUid, kAllowedUid, kPort);
  ASSERT_NE(nullptr, allowed);
  const Reply taken = allowed->setSystemProxy(largest);
  ASSERT_TRUE(taken.rpcOk) << taken;
  EXPECT_THAT(taken.error, HasSubstr("PacServerPort must be a port number"));

  auto over = systemProxyRequest(accel::Intelligent, {std::string(kMaxRequestBytes, 'a')});
  auto again = AccelClient::connectAs(kAllowedUid, kAllowedUid, kPort);
  ASSERT_NE(nullptr, again);
  const Reply refused = again->setSystemProxy(over);
  EXPECT_FALSE(refused.rpcOk);
  EXPECT_THAT(refused.rpcError, HasSubstr("Received message larger than max"));
}

TEST_F(DaemonServiceTest, TheSevenMethodsTheApplicationNeverCallsAnswerNotSupported) {
  auto allowed = AccelClient::connectAs(kAllowedUid, kAllowedUid, kPort);
  ASSERT_NE(nullptr, allowed);
  for (const std::string method :
       {"RunGTS", "StopGTS", "StartLSPProxy", "StopLSPProxy", "PingServers", "GetUUID",
        "DelRoutes"}) {
    SCOPED_TRACE(method);
    const Reply reply = allowed->callEmpty(method);
    ASSERT_TRUE(reply.rpcOk) << reply;
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(method + " is not supported by this daemon", reply.error);
  }
}

// Every request that cannot be turned into settings is refused with its
// reason, and nothing starts.
TEST_F(DaemonServiceTest, BadRequestsAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    std::function<Reply(AccelClient&)> call;
    std::string error;
  };
  const auto ss = [](auto change) {
    return [change](AccelClient& client) {
      auto request = ssRequest("127.0.0.1", kSsPort, kPassword);
      change(request);
      return client.startSs(request);
    };
  };
  const auto http = [](auto change) {
    return [change](AccelClient& client) {
      auto request = httpProxyRequest();
      change(request);
      return client.startHttpProxy(request);
    };
  };
  const auto proxy = [](auto change) {
    return [change](AccelClient& client) {
      auto request = systemProxyRequest(accel::Intelligent, {"example.com"});
      change(request);
      return client.setSystemProxy(request);
    };
  };
  const auto tun = [](auto change) {
    return [change](AccelClient& client) {
      auto request = tunRequest({"198.51.100.9", ""});
      change(request);
      return client.startTun2socks(request);
    };
  };
  const std::vector<Case> cases = {
      {"port out of range", ss([](auto& r) { r.set_port(70000); }),
       "Port must be a port number from 1 to 65535, not 70000"},
      {"negative port", ss([](auto& r) { r.set_port(-1); }), "Port must be a port number"},
      {"unknown cipher", ss([](auto& r) { r.set_method("rot13"); }),
       "Method \"rot13\" is not a known cipher"},
      {"server with a space", ss([](auto& r) { r.set_server("a host"); }),
       "Server must be a host name or address, not \"a host\""},
      {"server with an option", ss([](auto& r) { r.set_server("-v"); }),
       "Server must be a host name or address"},
      {"empty password", ss([](auto& r) { r.set_password(""); }), "Password must be 1 to 512"},
      {"password with a line end", ss([](auto& r) { r.set_password("pw\nmode=x"); }),
       "without control characters"},
      {"privileged local port", ss([](auto& r) { r.set_localport(80); }),
       "LocalPort must be a port number from 1024 to 65535, not 80"},
      {"unknown type", ss([](auto& r) { r.set_type(static_cast<accel::SSType>(7)); }),
       "Type must be SS or SSW, not 7"},
      {"SSW line without a host", ss([](auto& r) {
         r.set_type(accel::SSW);
         r.set_server("None");
         r.set_url("ws://ws.test/ws");
       }),
       "Server is missing: the SSW line has no host"},
      {"SSW line without a URL", ss([](auto& r) {
         r.set_type(accel::SSW);
         r.set_url("None");
       }),
       "URL is missing"},
      {"SSW URL with options", ss([](auto& r) {
         r.set_type(accel::SSW);
         r.set_url("ws://ws.test/p;tls;cert=/etc/shadow");
       }),
       "URL must be a ws:// or wss:// URL"},
      {"proxy facing the network", http([](auto& r) { r.set_server("0.0.0.0"); }),
       "Server must be a loopback address (127.0.0.1 or ::1), not \"0.0.0.0\""},
      {"socks endpoint elsewhere", http([](auto& r) { r.set_s5addr("192.0.2.1"); }),
       "S5Addr must be a loopback address"},
      {"proxy on its own socks port", http([](auto& r) { r.set_port(9090); }),
       "Port and S5Port name the same endpoint"},
      {"unknown proxy mode", proxy([](auto& r) { r.set_mode(static_cast<accel::SystemProxyMode>(5)); }),
       "Mode must be Global or Intelligent, not 5"},
      {"domain with script", proxy([](auto& r) { r.add_domains("a\"+alert(1)+\""); }),
       "which is not a domain name"},
      {"pac port zero", proxy([](auto& r) { r.set_pacserverport(0); }),
       "PacServerPort must be a port number from 1024"},
      {"bad net", proxy([](auto& r) { r.add_nets("10.0.0.0/33"); }), "which is not a network"},
      {"tun name with a slash", tun([](auto& r) { r.set_tunname("../x"); }),
       "TunName must be an interface name"},
      {"tun name like an option", tun([](auto& r) { r.set_tunname("-nnel"); }),
       "TunName must be an interface name"},
      {"tun mask with holes", tun([](auto& r) { r.set_tunmask("255.0.255.0"); }),
       "TunMask must be an IPv4 netmask"},
      {"gateway in another network", tun([](auto& r) { r.set_tungateway("10.9.0.1"); }),
       "TunAddr and TunGateway must be two host addresses of one network"},
      {"tiny MTU", tun([](auto& r) { r.set_mtu(500); }), "MTU must be from 1280 to 9000, not 500"},
      {"socks facing the network", tun([](auto& r) { r.set_socksaddr("192.0.2.1:9090"); }),
       "SocksAddr must be a loopback address and port"},
      {"exclude with a shell word", tun([](auto& r) { r.add_exclude("$(reboot)"); }),
       "neither an address nor a host name"},
      {"too many excludes", tun([](auto& r) {
         for (int i = 0; i < 300; ++i) r.add_exclude("198.51.100.1");
       }),
       "at most 256 are taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = c.call(*root_);
    ASSERT_TRUE(reply.rpcOk) << reply;
    EXPECT_FALSE(reply.success);
    EXPECT_THAT(reply.error, HasSubstr(c.error));
  }
  EXPECT_FALSE(listening(9090));
  EXPECT_FALSE(listening(9099));
  EXPECT_FALSE(listening(50453));
  EXPECT_THAT(root_->stopSs().error, HasSubstr("ss not running"));
}

TEST_F(DaemonServiceTest, TheShadowsocksClientCarriesTrafficAsAnUnprivilegedUser) {
  startLine();
  const Reply started = root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword));
  ASSERT_TRUE(started.success) << started << "\n" << DaemonProcess::log();
  EXPECT_EQ("hello through the line", fetch({"--socks5-hostname", "127.0.0.1:9090"}));

  const auto holders = platform::proc::socketHolders(platform::proc::listeningSocketInodes(9090));
  ASSERT_EQ(1u, holders.size());
  EXPECT_NE(0u, platform::proc::processUid(holders.front()).value_or(0));
  EXPECT_THAT(platform::proc::commandLine(holders.front()), ::testing::Not(HasSubstr(kPassword)));

  EXPECT_EQ("ss already running", root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).error);
  EXPECT_TRUE(root_->stopSs().success);
  EXPECT_FALSE(listening(9090));
  EXPECT_EQ("ss not running", root_->stopSs().error);
}

TEST_F(DaemonServiceTest, TheHttpProxyForwardsPlainRequestsAndConnectThroughTheLine) {
  startLine("chacha20-ietf-poly1305");
  ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword, "chacha20-ietf-poly1305"))
                  .success);
  const Reply started = root_->startHttpProxy(httpProxyRequest());
  ASSERT_TRUE(started.success) << started << "\n" << DaemonProcess::log();
  EXPECT_EQ("hello through the line", fetch({"--proxy", "http://127.0.0.1:9099"}));
  // CONNECT, as for HTTPS.
  EXPECT_EQ("hello through the line",
            fetch({"--proxytunnel", "--proxy", "http://127.0.0.1:9099"}));

  EXPECT_EQ("http proxy already running", root_->startHttpProxy(httpProxyRequest()).error);
  EXPECT_TRUE(root_->stopHttpProxy().success);
  EXPECT_FALSE(listening(9099));
  EXPECT_EQ("http proxy not running", root_->stopHttpProxy().error);
  EXPECT_TRUE(root_->stopSs().success);
}

// A child that ends by itself is started again on its endpoint, with the
// settings it had, at most three times a minute. Its fourth end within the
// minute fails the connection: the next start of anything answers how the
// child ended (never "already running", which would only have the
// application stop and start it again), a stop of what is gone answers
// "not running" with the reason, and either ends what is left.
TEST_F(DaemonServiceTest, AChildThatDiesIsStartedAgainThreeTimesAMinuteThenTheConnectionFails) {
  startLine();
  const std::string reason = "ss-local was killed by signal 9 (started again 3 times within 60 s)";
  const auto failures = [&] {
    const std::string log = DaemonProcess::log();
    std::size_t count = 0;
    for (auto at = log.find("the connection failed: " + reason); at != std::string::npos;
         at = log.find("the connection failed: " + reason, at + 1)) {
      ++count;
    }
    return count;
  };
  for (const bool thenStart : {true, false}) {
    SCOPED_TRACE(thenStart ? "then a start" : "then a stop");
    const std::size_t failedBefore = failures();
    ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success);
    ASSERT_TRUE(root_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
    for (int restart = 1; restart <= 3; ++restart) {
      const pid_t before = childOf(daemon_->pid(), "ss-local");
      ASSERT_GT(before, 0);
      ::kill(before, SIGKILL);
      ASSERT_TRUE(eventually(
          [&] {
            const pid_t now = childOf(daemon_->pid(), "ss-local");
            return now > 0 && now != before && listening(9090);
          },
          10s, "ss-local to be started again"))
          << DaemonProcess::log();
      EXPECT_EQ("hello through the line", fetch({"--proxy", "http://127.0.0.1:9099"}));
    }
    const pid_t last = childOf(daemon_->pid(), "ss-local");
    ASSERT_GT(last, 0);
    ::kill(last, SIGKILL);
    ASSERT_TRUE(eventually([&] { return failures() == failedBefore + 1; }, 10s,
                           "the connection to fail"))
        << DaemonProcess::log();
    EXPECT_FALSE(listening(9090));
    EXPECT_THAT(fetch({"--proxy", "http://127.0.0.1:9099"}), Not(HasSubstr("hello")));
    if (thenStart) {
      const Reply start = root_->startHttpProxy(httpProxyRequest());
      EXPECT_FALSE(start.success);
      EXPECT_EQ(reason, start.error);
      EXPECT_FALSE(listening(9099));
      EXPECT_EQ("http proxy not running", root_->stopHttpProxy().error);
      EXPECT_EQ("ss not running", root_->stopSs().error);
    } else {
      EXPECT_EQ("ss not running (" + reason + ")", root_->stopSs().error);
      EXPECT_FALSE(listening(9099));
      EXPECT_EQ("http proxy not running", root_->stopHttpProxy().error);
    }
  }
  // A new story.
  ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success);
  EXPECT_EQ("hello through the line", fetch({"--socks5-hostname", "127.0.0.1:9090"}));
}

// The endpoints of the proxy chain stay the daemon's when a child that
// serves one dies: another user racing for the freed port from before the
// death never gets it, and a request sent through the chain meanwhile
// reaches nobody else. privoxy's own port may be anyone's once it is gone;
// the daemon checks who took its connection before it sends a byte there.
TEST_F(DaemonServiceTest, WhenAChildOfTheProxyChainDiesNoOtherUserTakesItsPlace) {
  struct Case {
    std::string child;
    int port;  // the endpoint the chain names
  };
  startLine();
  for (const auto& c : std::vector<Case>{{"ss-local", 9090}, {"privoxy", 9099}}) {
    SCOPED_TRACE(c.child);
    ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success);
    ASSERT_TRUE(root_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
    ASSERT_EQ("hello through the line", fetch({"--proxy", "http://127.0.0.1:9099"}));
    std::smatch found;
    const std::string log = DaemonProcess::log();
    EXPECT_TRUE(
        std::regex_search(log, found, std::regex("handed on to privoxy at 127.0.0.1:([0-9]+)")));
    const int privoxyPort = found.empty() ? 0 : std::stoi(found[1].str());

    PortSquatter racer(kStrangerUid, kStrangerUid, c.port, PortSquatter::Racing{});
    const pid_t child = childOf(daemon_->pid(), c.child);
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    ASSERT_TRUE(DaemonProcess::waitForLog(c.child + " was killed by signal 9"));
    std::optional<PortSquatter> behind;
    if (privoxyPort != 0) behind.emplace(kStrangerUid, kStrangerUid, privoxyPort, PortSquatter::Racing{});
    // Started again, on the same endpoint: the chain serves again.
    ASSERT_TRUE(eventually(
        [&] { return fetch({"--proxy", "http://127.0.0.1:9099"}) == "hello through the line"; },
        10s, "the chain to serve again"));
    EXPECT_FALSE(racer.listening());
    EXPECT_EQ(0u, racer.bytes());
    if (behind) {
      EXPECT_EQ(0u, behind->bytes());
    }
    (void)root_->stopHttpProxy();
    (void)root_->stopSs();
  }
}

TEST_F(DaemonServiceTest, AComponentThatCannotStartFailsTheStartWithItsReason) {
  // The port is taken: ss-local could not listen; the answer says who has it.
  WebServer squatter("127.0.0.1", "");
  const Reply reply = root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword, "aes-128-cfb",
                                               squatter.port()));
  EXPECT_FALSE(reply.success);
  EXPECT_THAT(reply.error, HasSubstr("127.0.0.1:" + std::to_string(squatter.port()) +
                                     " is held by another program (pid " +
                                     std::to_string(::getpid()) + " (uid 0) listens there)"));
  EXPECT_EQ("ss not running", root_->stopSs().error);
}

TEST_F(DaemonServiceTest, ClearIsHarmlessWithNothingStarted) {
  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
  EXPECT_TRUE(root_->getExcludeRoute().success);
}

}  // namespace
}  // namespace vandrel::daemon

namespace vandrel::daemon {
namespace {

using namespace testing_support;
using helper::testing_support::HelperProcess;
using helper::testing_support::WireClient;
using helper::testing_support::requireRootNamespace;

// Whether a socket of `uid` can bind 127.0.0.1:`port`; the errno if not.
int bindAs(uid_t uid, int port) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = test_support::becomeUser(uid) ? 0 : EPERM;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = test_support::loopbackV4(port);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (error == 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      error = errno;
    }
    (void)::write(result[1], &error, sizeof(error));
    ::_exit(0);
  }
  ::close(result[1]);
  int error = -1;
  (void)::read(result[0], &error, sizeof(error));
  ::close(result[0]);
  ::waitpid(pid, nullptr, 0);
  return error;
}

// The daemon as the helper runs it: the helper's own configuration (not
// the fixed path, which lists nobody here), and the port the helper holds.
class DaemonUnderHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({}, kPort);
    const fs::path daemon = dir_.path() / "Vandrel-server-daemon";
    fs::copy_file(daemonProgram(), daemon);
    ::chmod(daemon.c_str(), 0755);
    config_.allowedUids = {kAllowedUid};
    config_.daemonPath = daemon.string();
    config_.daemonPort = kPort;
    daemonPath_ = daemon.string();
  }

  void startHelper() {
    helper_ = std::make_unique<HelperProcess>(dir_.path(), config_);
    ASSERT_TRUE(helper_->start());
    client_ = WireClient::connect(helper_->socketPath());
    ASSERT_NE(nullptr, client_);
  }

  std::string startDaemon() {
    auto reply = client_->call(helper::testing_support::checkAndRunServerRequest(daemonPath_, true));
    if (!reply) return "<no reply>";
    return reply->reply.text().has_value() ? reply->reply.text().value() : "<nil>";
  }

  void TearDown() override {
    client_.reset();
    if (helper_) helper_->stop();
    for (const pid_t pid : helper::testing_support::processesRunning(daemonPath_)) {
      ::kill(pid, SIGKILL);
    }
    // A killed daemon holds the port until its last thread is gone: the
    // next test's helper (or squatter) must find it free.
    EXPECT_TRUE(helper::testing_support::eventually([] { return bindAs(0, kPort) == 0; }, 10s,
                                                    "the daemon's port to be free"));
  }

  SystemSandbox sandbox_;
  TempDir dir_;
  std::unique_ptr<HelperProcess> helper_;
  std::unique_ptr<WireClient> client_;
  helper::HelperConfig config_;
  std::string daemonPath_;
};

TEST_F(DaemonUnderHelperTest, TheDaemonServesTheUsersOfTheHelpersConfiguration) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  auto allowed = AccelClient::connectAs(kAllowedUid, kAllowedUid, kPort);
  ASSERT_NE(nullptr, allowed);
  const Reply reply = allowed->getExcludeRoute(10s);
  EXPECT_TRUE(reply.rpcOk && reply.success) << reply << "\n" << DaemonProcess::log();
}

// No other user can take the daemon's port while the helper runs: not
// before the first daemon, not while one serves, not after it is gone.
TEST_F(DaemonUnderHelperTest, ANotAllowedUserCannotBindTheDaemonPort) {
  startHelper();
  EXPECT_EQ(EADDRINUSE, bindAs(kStrangerUid, kPort));
  ASSERT_EQ("<nil>", startDaemon());
  EXPECT_EQ(EADDRINUSE, bindAs(kStrangerUid, kPort));
  for (const pid_t pid : helper::testing_support::processesRunning(daemonPath_)) {
    ::kill(pid, SIGKILL);
  }
  ASSERT_TRUE(helper::testing_support::eventually(
      [&] { return helper::testing_support::processesRunning(daemonPath_).empty(); }, 10s,
      "the daemon to end"));
  EXPECT_EQ(EADDRINUSE, bindAs(kStrangerUid, kPort));
  // And the next daemon takes the port over from the helper.
  EXPECT_EQ("<nil>", startDaemon());
  EXPECT_TRUE(AccelClient::connect(kPort)->getExcludeRoute(10s).success);
}

// A program that took the port before the helper could (the product's
// socket unit closes this gap; a helper started by hand has it): the
// helper's answer names it, and no daemon is started beside it.
TEST_F(DaemonUnderHelperTest, AProgramHoldingThePortFirstIsNamedInTheStartAnswer) {
  helper::testing_support::Child squatter([] {
    if (!test_support::becomeUser(kStrangerUid)) return false;
    const sockaddr_in address = test_support::loopbackV4(kPort);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;  // as any program that binds a port would
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
           ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
           ::listen(fd, 8) == 0;
  });
  ASSERT_TRUE(squatter.ready());

  startHelper();
  const std::string answer = startDaemon();
  EXPECT_EQ(0u, answer.rfind("run goServer failed:\nrun service failed: port 50051 is held by pid " +
                                 std::to_string(squatter.pid()),
                             0))
      << answer;
  EXPECT_NE(std::string::npos, answer.find("uid 4343)")) << answer;
  EXPECT_TRUE(helper::testing_support::processesRunning(daemonPath_).empty());
}

}  // namespace
}  // namespace vandrel::daemon
