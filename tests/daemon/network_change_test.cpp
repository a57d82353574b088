// A running whole-system tunnel across network changes, in namespaces the
// test made (topology.h): the line's server sits behind the client's
// gateway, off its own network, and a plain request of the client goes
// to a web server behind the line every half second while the network
// changes under the tunnel: its link down and up again, the default
// route restored as a network manager does; the default route moved to
// another gateway on another link in one step; a LAN with a DNS server
// on it going down and up; the line's own traffic sent into the tunnel.
// Each ends within ten seconds with the requests going through the line
// again (or the connection failed), none ever reaching the web server
// directly, and nothing but the excluded hosts reached outside the line.
// For SS lines and SSW lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/route_watch.h"
#include "platform/file_io.h"
#include "platform/proc_table.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/relay_load.h"
#include "tests/daemon/test_servers.h"
#include "tests/daemon/topology.h"
#include "tests/support/temp_dir.h"

namespace vandrel::daemon {
namespace {

using namespace testing_support;
using helper::testing_support::eventually;
using helper::testing_support::requireRootNamespace;
using A = Addresses;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr int kPort = 50051;
constexpr int kSsPort = 8388;
constexpr char kPassword[] = "line password";
constexpr char kWebSocketPath[] = "/ws";
constexpr char kTunName[] = "vandrel-tun";
// Within this long after a change the requests go through the line again,
// or the connection has failed.
constexpr auto kHealed = 10s;

// Whether one plain request of the client was answered through the line.
bool throughTheLine(const std::string& address, int port) {
  return plainRequest(address, port).find("through the line") != std::string::npos;
}

// A request every half second, from the test's own thread of requests;
// when each one that came through the line began.
class Requests {
 public:
  Requests(std::string address, int port) : address_(std::move(address)), port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~Requests() {
    stop_ = true;
    thread_.join();
  }
  // Whether a request begun within `within` after `since` came through
  // the line.
  testing::AssertionResult throughTheLineAfter(Clock::time_point since,
                                               std::chrono::milliseconds within) {
    const auto first = [&]() -> std::optional<Clock::time_point> {
      std::lock_guard lock(mutex_);
      for (const auto& at : through_) {
        if (at > since) return at;
      }
      return std::nullopt;
    };
    (void)eventually([&] { return first() || Clock::now() > since + within; }, within + 5s,
                     "a request through the line");
    const auto at = first();
    if (at && *at - since <= within) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << "no request through the line began within "
                                               << within.count() << " ms of the change";
    if (at) failure << " (the first one "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(*at - since).count()
                    << " ms after it)";
    return failure;
  }

 private:
  void run() {
    while (!stop_) {
      const auto begun = Clock::now();
      if (throughTheLine(address_, port_)) {
        std::lock_guard lock(mutex_);
        through_.push_back(begun);
      }
      std::this_thread::sleep_until(begun + 500ms);
    }
  }
  std::string address_;
  int port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> through_;
  std::thread thread_;
};

testing::AssertionResult ip(const std::vector<std::string>& arguments,
                            std::chrono::seconds limit = 30s) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto out = runProgram(argv, limit);
  if (!out || out.value().exitCode != 0) {
    return testing::AssertionFailure() << "ip " << arguments.back() << ": "
                                       << (out ? out.value().standardError : out.error().message);
  }
  return testing::AssertionSuccess();
}

// The client's route to `address` now, as ip shows it ("" when none).
std::string routeTo(const std::string& address) {
  auto out = runProgram({"ip", "-4", "route", "show", address});
  if (!out) return "ip did not run";
  std::string text = out.value().standardOutput;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A program of `uid` holding one TCP connection to `address`:`port`,
// made along the client's route of the moment, that sends `opening` on it
// first (what the server must hear to keep the connection). Given `pid`,
// it takes that pid (the namespace's last pid is set just below it until it
// does), as a program that starts after a process has ended and been
// reaped may.
class HeldConnection {
 public:
  HeldConnection(uid_t uid, const char* address, int port, std::string_view opening,
                 pid_t pid = 0) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &where.sin_addr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    platform::UniqueFd reading(report[0]);
    platform::UniqueFd writing(report[1]);
    for (int attempt = 0; attempt < 100 && pid_ <= 0; ++attempt) {
      if (pid > 0) std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
      const pid_t child = ::fork();
      if (child == 0) hold(uid, where, opening, pid, writing.get());
      if (child < 0) return;
      if (pid > 0 && child != pid) {
        ::waitpid(child, nullptr, 0);
        continue;
      }
      pid_ = child;
    }
    writing.reset();
    pollfd ready{reading.get(), POLLIN, 0};
    char said = 0;
    connected_ = ::poll(&ready, 1, 10000) == 1 && ::read(reading.get(), &said, 1) == 1 &&
                 said == 'c';
  }
  ~HeldConnection() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  pid_t pid() const { return pid_; }
  bool connected() const { return connected_; }

 private:
  // In the child: system calls only, then it waits on the connection.
  [[noreturn]] static void hold(uid_t uid, const sockaddr_in& where, std::string_view opening,
                                pid_t pid, int report) {
    if (pid > 0 && ::getpid() != pid) ::_exit(3);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
      ::_exit(1);
    }
    if (::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(opening.size())) {
      ::_exit(1);
    }
    (void)!::write(report, "c", 1);
    for (;;) {
      char byte;
      if (::recv(fd, &byte, 1, 0) <= 0) ::_exit(0);
    }
  }

  pid_t pid_ = -1;
  bool connected_ = false;
};

// The TCP connections to the line's server established now, with the
// uid of each ("uid:N"; none shown for root's).
std::string connectionsToTheLine() {
  auto out = runProgram({"ss", "-Htne", "state", "established", "dst", A::kLine4});
  return out ? out.value().standardOutput : "ss did not run";
}

class NetworkChangeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({}, kPort);
    ASSERT_TRUE(outside_.create());
    ASSERT_TRUE(outside_.addSecondNetwork());
    const int ns = outside_.netnsFd();
    line_ = startSsServer(A::kLine4, kSsPort, kPassword, "aes-128-cfb",
                          (sandbox_.scratch() / "ss-server.log").string(), ns,
                          GetParam() == "ssw" ? kWebSocketPath : "");
    ASSERT_TRUE(eventually([&] { return acceptsConnections(A::kLine4, kSsPort, ns); }, 10s,
                           "ss-server to listen"));
    web_ = std::make_unique<WebServer>(A::kWeb4, "through the line", ns);
    web_->onlyFrom(A::isOutside);
    echo_ = std::make_unique<UdpEcho>(A::kWeb4, ns);
    echo_->onlyFrom(A::isOutside);
    dns_ = std::make_unique<UdpEcho>(A::kLanDns4, ns);
    daemon_ = std::make_unique<DaemonProcess>(kPort);
    ASSERT_TRUE(daemon_->start());
    client_ = AccelClient::connect(kPort);
    const Reply started = client_->startSs(lineRequest());
    ASSERT_TRUE(started.success) << started << "\n" << DaemonProcess::log();
    const Reply tunnel = client_->startTun2socks(tunRequest(exclude()));
    ASSERT_TRUE(tunnel.success) << tunnel << "\n" << DaemonProcess::log();
    ASSERT_EQ(lineRouteVia(A::kGateway4, "vc0"), routeTo(A::kLine4));
    capture0_ = std::make_unique<Capture>(ns, "vo0");
    capture1_ = std::make_unique<Capture>(ns, "vo1");
    requests_ = std::make_unique<Requests>(A::kWeb4, web_->port());
    ASSERT_TRUE(requests_->throughTheLineAfter(Clock::now(), 10s));
  }

  void TearDown() override {
    endRequests();
    if (!client_) return;
    // Whatever the tunnel went through, its stop leaves nothing of it. The
    // stop comes on a connection of its own: the daemon closes one that
    // made no call for DoorLimits::kIdleTimeout, and a test's load (a
    // flood of route changes on a busy machine) may outlast that.
    client_ = AccelClient::connect(kPort);
    ASSERT_TRUE(client_) << "no connection to the daemon for the stop";
    const Reply stopped = client_->stopTun2socks();
    for (const char* address : {A::kLine4, A::kLanDns4, A::kExcluded4}) {
      EXPECT_EQ("", routeTo(address)) << address << ", the stop's answer: " << stopped;
    }
    // No request ever reached the web server but through the line, and
    // nothing but the line's server and the excluded hosts left the client.
    for (const auto& peer : web_->peers()) EXPECT_TRUE(A::isOutside(peer)) << peer;
    for (auto* capture : {capture0_.get(), capture1_.get()}) {
      if (!capture) continue;
      EXPECT_THAT(capture->destinations(), ::testing::IsSubsetOf({A::kLine4, A::kLanDns4,
                                                                  A::kExcluded4, A::kExcluded6}));
    }
    if (HasFailure()) std::printf("the daemon's log:\n%s\n", DaemonProcess::log().c_str());
  }

  // Ends the requests, and the client's connections to the web server
  // with them: one whose end the line has not yet acknowledged would
  // otherwise send it again, directly, after the tunnel's stop (and into
  // the next test's network).
  void endRequests() {
    if (!requests_) return;
    requests_.reset();
    EXPECT_TRUE(runProgram({"ss", "-K", "dst", A::kWeb4}));
  }

  // What a program must send first for the line's server to keep its
  // connection: the websocket plugin's server closes one whose request
  // head has not come within 4 s (a plain one keeps it, silent).
  std::string lineServersOpening() const {
    if (GetParam() != "ssw") return "";
    return std::string("GET ") + kWebSocketPath +
           " HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  accel::SSConfig lineRequest() const {
    auto ss = ssRequest(A::kLine4, kSsPort, kPassword);
    if (GetParam() == "ssw") {
      ss.set_type(accel::SSW);
      ss.set_url(std::string("ws://ws.test") + kWebSocketPath);
      ss.set_username("None");
    }
    return ss;
  }

  // As the client sends it: the line's server, the device's DNS servers
  // (one on the second network's LAN), an excluded host.
  virtual std::vector<std::string> exclude() const {
    return {A::kLine4, A::kLanDns4, A::kExcluded4, A::kExcluded6};
  }

  static std::string lineRouteVia(const std::string& gateway, const std::string& device) {
    return std::string(A::kLine4) + " via " + gateway + " dev " + device + " proto 86";
  }

  // Takes the client's first link down for `outage`, then up again with
  // what a network manager puts back: the addresses the kernel dropped
  // (IPv6 ones go with the link), the default routes.
  void linkDownFor(std::chrono::seconds outage, const std::function<void()>& meanwhile = {}) {
    ASSERT_TRUE(ip({"link", "set", "vc0", "down"}));
    const auto back = Clock::now() + outage;
    if (meanwhile) meanwhile();
    std::this_thread::sleep_until(back);
    ASSERT_TRUE(ip({"link", "set", "vc0", "up"}));
    ASSERT_TRUE(ip({"route", "add", "default", "via", A::kGateway4}));
    (void)ip({"-6", "address", "add", std::string(A::kClient6) + "/64", "dev", "vc0", "nodad"});
    (void)ip({"-6", "route", "add", "default", "via", A::kGateway6});
  }

  SystemSandbox sandbox_;
  Outside outside_;
  std::unique_ptr<ChildProgram> line_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<UdpEcho> echo_, dns_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<AccelClient> client_;
  std::unique_ptr<Capture> capture0_, capture1_;
  std::unique_ptr<Requests> requests_;
};

constexpr char kFailed[] = "the connection failed: the line's server 203.0.113.10 has had no route "
                           "outside the tunnel for 5 s";

TEST_P(NetworkChangeTest, AShortOutageOfTheLinkIsHealedAndTheLineCarriesTheRequestsAgain) {
  linkDownFor(2s);
  const auto restored = Clock::now();
  EXPECT_TRUE(requests_->throughTheLineAfter(restored, kHealed));
  EXPECT_EQ(lineRouteVia(A::kGateway4, "vc0"), routeTo(A::kLine4));
  EXPECT_THAT(DaemonProcess::log(), ::testing::Not(HasSubstr("the connection failed")));
}

TEST_P(NetworkChangeTest, ALongOutageFailsTheConnectionInTimeAndThenIsHealedAllTheSame) {
  linkDownFor(12s, [] {
    // Told within ten seconds of the change, while the link is still down.
    EXPECT_TRUE(DaemonProcess::waitForLog(kFailed, kHealed));
    EXPECT_EQ(std::string("unreachable ") + A::kLine4 + " proto 86", routeTo(A::kLine4));
  });
  const auto restored = Clock::now();
  // Until the application stops it, the tunnel is kept whole.
  EXPECT_TRUE(requests_->throughTheLineAfter(restored, kHealed));
  EXPECT_EQ(lineRouteVia(A::kGateway4, "vc0"), routeTo(A::kLine4));

  // The application's next start (its line's client first) hears why,
  // never "already running", which would have it carry on as if nothing
  // had failed; what was left of the connection ends with that answer.
  endRequests();
  const Reply next = client_->startSs(lineRequest());
  EXPECT_FALSE(next.success);
  EXPECT_THAT(next.error, HasSubstr(kFailed + std::strlen("the connection failed: ")));
  EXPECT_THAT(next.error, ::testing::Not(HasSubstr("already running")));
  EXPECT_EQ("", routeTo(A::kLine4));
  // The start after it begins a new connection, which carries the
  // requests again.
  ASSERT_TRUE(client_->startSs(lineRequest()).success) << DaemonProcess::log();
  ASSERT_TRUE(client_->startTun2socks(tunRequest(exclude())).success) << DaemonProcess::log();
  requests_ = std::make_unique<Requests>(A::kWeb4, web_->port());
  EXPECT_TRUE(requests_->throughTheLineAfter(Clock::now(), kHealed));
}

TEST_P(NetworkChangeTest, AMoveToAnotherGatewayInOneStepTakesTheLinesRouteAlong) {
  const auto moved = Clock::now();
  ASSERT_TRUE(ip({"route", "replace", "default", "via", A::kSecondGateway4, "dev", "vc1"}));
  // The old network goes away behind the client's back.
  ASSERT_TRUE(ip({"-n", outside_.name(), "link", "set", "vo0", "down"}));
  EXPECT_TRUE(requests_->throughTheLineAfter(moved, kHealed));
  // A request may have gone along the old path just before it went away:
  // the heal and the line's traffic on the new path are awaited.
  EXPECT_TRUE(eventually(
      [&] { return routeTo(A::kLine4) == lineRouteVia(A::kSecondGateway4, "vc1"); }, kHealed,
      "the line's route through the new gateway"))
      << routeTo(A::kLine4);
  EXPECT_TRUE(eventually(
      [&] {
        return capture1_->destinations().count(A::kLine4) != 0;
      },
      kHealed, "the line's traffic on the new path"));
  EXPECT_THAT(DaemonProcess::log(), ::testing::Not(HasSubstr("the connection failed")));
}

// Thousands of route changes a second (none of them touching the
// tunnel's paths) wake the daemon's route watch about once for each wait
// of a burst, not once for each announcement, and change nothing.
TEST_P(NetworkChangeTest, AFloodOfRouteChangesWakesTheWatchOncePerBurst) {
  const fs::path batch = sandbox_.scratch() / "flood";
  {
    std::ofstream out(batch);
    for (int i = 0; i < 20000; ++i) {
      const std::string host =
          "10.99." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
      out << "route add " << host << "/32 dev vc0\nroute del " << host << "/32 dev vc0\n";
    }
  }
  const auto wakes = [&]() -> long {
    const fs::path tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
    for (const auto& task : fs::directory_iterator(tasks)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != "route watch") continue;
      std::ifstream status(task.path() / "status");
      long switches = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          switches += std::stol(line.substr(line.find(':') + 1));
        }
      }
      return switches;
    }
    return -1;
  };
  const std::size_t logBefore = DaemonProcess::log().size();
  const long before = wakes();
  ASSERT_GE(before, 0) << "no route watch thread in the daemon";
  const auto start = Clock::now();
  // 40,000 changes take what the machine gives them (seconds when quiet,
  // over half a minute with every core busy): the batch is the load, not a
  // wait for the daemon, and what is held to a bound is the wakes per burst.
  ASSERT_TRUE(ip({"-batch", batch.string()}, 600s));
  const auto took = Clock::now() - start;
  const long woken = wakes() - before;
  // Each wait of a burst: the wake that begins it, and the few the job's
  // own reads of the kernel's tables take.
  const long bursts = took / RouteWatch::kSettle + 1;
  EXPECT_LT(woken, 20 * bursts + 50)
      << "40,000 changes in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_THAT(DaemonProcess::log().substr(logBefore), ::testing::Not(HasSubstr("exclude ")));
  EXPECT_TRUE(requests_->throughTheLineAfter(Clock::now(), kHealed));
}

TEST_P(NetworkChangeTest, ADnsServerOnALanOfItsOwnKeepsThatLanAcrossItsOutage) {
  const std::string onItsLan = std::string(A::kLanDns4) + " dev vc1 proto 86 scope link";
  ASSERT_EQ(onItsLan, routeTo(A::kLanDns4));
  ASSERT_TRUE(ip({"link", "set", "vc1", "down"}));
  // Meanwhile the table's path to it is the default route's.
  const std::string throughTheGateway =
      std::string(A::kLanDns4) + " via " + A::kGateway4 + " dev vc0 proto 86";
  EXPECT_TRUE(eventually([&] { return routeTo(A::kLanDns4) == throughTheGateway; }, kHealed,
                         "the DNS server's route through the default gateway"))
      << routeTo(A::kLanDns4);
  ASSERT_TRUE(ip({"link", "set", "vc1", "up"}));
  EXPECT_TRUE(eventually([&] { return routeTo(A::kLanDns4) == onItsLan; }, kHealed,
                         "the DNS server's route on its LAN again"))
      << routeTo(A::kLanDns4);
  // Reached from the client's own address on that LAN.
  const auto before = dns_->peers().size();
  EXPECT_EQ("echo query", udpExchange(A::kLanDns4, dns_->port(), "query").value_or("none"));
  ASSERT_GT(dns_->peers().size(), before);
  EXPECT_EQ(A::kSecondClient4, dns_->peers().back());
}

TEST_P(NetworkChangeTest, TheLinesOwnTrafficInTheTunnelIsDroppedNeverSentRound) {
  // The children's account (the line's client's) routed into the tunnel
  // ahead of the main table, as if its exclusion were missing.
  const std::string uid = std::to_string(sandbox_.childrenUser().uid);
  ASSERT_TRUE(ip({"route", "add", "default", "dev", kTunName, "table", "100"}));
  ASSERT_TRUE(ip({"rule", "add", "uidrange", uid + "-" + uid, "lookup", "100", "priority", "100"}));
  // A connection the line's client keeps (the websocket transport's) is
  // made again, now into the tunnel.
  ASSERT_TRUE(runProgram({"ss", "-K", "dst", A::kLine4}));
  EXPECT_TRUE(DaemonProcess::waitForLog(
      "tun relay: the line's own TCP connection to 203.0.113.10:8388 dropped", kHealed));
  // A datagram through the line makes its client send one to the line.
  EXPECT_FALSE(udpExchange(A::kWeb4, echo_->port(), "lost", 1s));
  EXPECT_TRUE(DaemonProcess::waitForLog("tun relay: the line's own UDP to 203.0.113.10:8388 dropped",
                                        kHealed));
  ASSERT_TRUE(ip({"rule", "del", "priority", "100"}));
  const auto back = Clock::now();
  EXPECT_TRUE(requests_->throughTheLineAfter(back, kHealed));
  EXPECT_THAT(DaemonProcess::log(), ::testing::Not(HasSubstr("of uid " + uid + " refused")));
}

// The tunnel's relay ended for good, and its pid went to a program of
// another account that holds a connection to the line's server along the
// path the client then had. After a move to another network the
// connections of the line's client made along the old path are ended,
// never that one.
TEST_P(NetworkChangeTest, AfterAMoveOnlyTheLinesClientsConnectionsAlongTheOldPathAreEnded) {
  endRequests();
  // A relay that dies is started again three times a minute; the fourth
  // death stays.
  for (int restart = 1; restart <= 3; ++restart) {
    const pid_t relay = relayPidOf(daemon_->pid());
    ASSERT_GT(relay, 0);
    ASSERT_EQ(0, ::kill(relay, SIGKILL));
    ASSERT_TRUE(eventually(
        [&] {
          const pid_t now = relayPidOf(daemon_->pid());
          return now > 0 && now != relay;
        },
        kHealed, "the relay to be started again"));
  }
  const pid_t relay = relayPidOf(daemon_->pid());
  ASSERT_GT(relay, 0);
  // The daemon's child is the init process of the relay's namespace.
  const pid_t child = platform::proc::readStat(relay).value().ppid;
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  ASSERT_TRUE(DaemonProcess::waitForLog("(started again 3 times within 60 s)", kHealed));
  ASSERT_TRUE(eventually([&] { return !platform::proc::readStat(child); }, kHealed,
                         "the daemon to reap its relay"));
  const uid_t stranger = unusedUid();
  // Both held past the checks below, however long they take: the line's
  // server keeps them.
  const std::string opening = lineServersOpening();
  HeldConnection strangers(stranger, A::kLine4, kSsPort, opening, child);
  ASSERT_EQ(strangers.pid(), child) << "the relay's pid was not taken again";
  ASSERT_TRUE(strangers.connected());
  const uid_t lineClient = sandbox_.childrenUser().uid;
  HeldConnection lineClients(lineClient, A::kLine4, kSsPort, opening);
  ASSERT_TRUE(lineClients.connected());
  const std::string strangersConnection = "uid:" + std::to_string(stranger);
  const std::string lineClientsConnection = "uid:" + std::to_string(lineClient);
  ASSERT_THAT(connectionsToTheLine(), HasSubstr(strangersConnection));
  ASSERT_THAT(connectionsToTheLine(), HasSubstr(lineClientsConnection));

  const std::size_t before = DaemonProcess::log().size();
  ASSERT_TRUE(ip({"route", "replace", "default", "via", A::kSecondGateway4, "dev", "vc1"}));
  EXPECT_TRUE(eventually(
      [&] {
        return DaemonProcess::log().find("connections of the line's client made along another "
                                         "path",
                                         before) != std::string::npos;
      },
      kHealed, "the line's client's connections to be ended"))
      << DaemonProcess::log().substr(before);
  EXPECT_THAT(connectionsToTheLine(), ::testing::Not(HasSubstr(lineClientsConnection)));
  EXPECT_THAT(connectionsToTheLine(), HasSubstr(strangersConnection));
}

// The application's own exclusions, 40 more hosts among them, all reached
// through the default gateway, and the line's server left for the daemon
// to add after them.
class ManyExclusionsTest : public NetworkChangeTest {
 protected:
  std::vector<std::string> exclude() const override {
    std::vector<std::string> exclude = {A::kLanDns4, A::kExcluded4, A::kExcluded6};
    for (int i = 100; i < 140; ++i) exclude.push_back("203.0.113." + std::to_string(i));
    return exclude;
  }
};

// After a move, the line's server is put on the new path first, however
// many others wait.
TEST_P(ManyExclusionsTest, AfterAMoveTheLinesServerIsPutOnTheNewPathBeforeTheOthers) {
  const std::size_t before = DaemonProcess::log().size();
  const auto moved = Clock::now();
  ASSERT_TRUE(ip({"route", "replace", "default", "via", A::kSecondGateway4, "dev", "vc1"}));
  EXPECT_TRUE(requests_->throughTheLineAfter(moved, kHealed));
  // Each route is logged once it is in place: traffic may take it before
  // its line is written.
  EXPECT_TRUE(eventually(
      [&] { return DaemonProcess::log().find(" -> dev vc1", before) != std::string::npos; },
      kHealed, "a route on the new path in the daemon's log"));
  const std::string log = DaemonProcess::log().substr(before);
  const auto first = log.find(" -> dev vc1");
  ASSERT_NE(std::string::npos, first) << log;
  const auto start = log.rfind("exclude ", first);
  EXPECT_EQ(std::string("exclude ") + A::kLine4 + "/32:",
            log.substr(start, log.find(' ', start + 8) - start))
      << log;
}

// A stop that comes while a change is being healed ends the heal after
// the route under way rather than wait for all of them, and takes away
// only the routes that are in place. The other hosts' new routes wait at a
// gate until the daemon has heard the stop: then the one under way goes
// on, and none after it.
TEST_P(ManyExclusionsTest, AStopDuringAHealOfManyRoutesDoesNotWaitForThemAll) {
  endRequests();
  const fs::path realIp = sandbox_.scratch() / "real-ip";
  const fs::path gatedIp = sandbox_.scratch() / "gated-ip";
  const fs::path calls = sandbox_.scratch() / "ip-calls";
  const fs::path gate = sandbox_.scratch() / "gate";
  fs::copy_file("/usr/bin/ip", realIp);
  // Every call written down; a route added for one of the 40 hosts waits
  // for the gate (a minute at most).
  std::ofstream(gatedIp) << "#!/bin/sh\necho \"$*\" >> " << calls << "\n"
                         << "case \" $* \" in *\" route add 203.0.113.1\"[0-9][0-9]/*)\n"
                         << "  i=0; while [ ! -e " << gate << " ] && [ $i -lt 600 ]; do\n"
                         << "    sleep 0.1; i=$((i + 1)); done;;\nesac\n"
                         << "exec " << realIp << " \"$@\"\n";
  ::chmod(gatedIp.c_str(), 0755);
  struct Gate {
    fs::path file;
    void open() const { std::ofstream{file}; }
    ~Gate() { open(); }  // whatever fails, nothing waits for it
  } opener{gate};
  ASSERT_EQ(0, ::mount(gatedIp.c_str(), "/usr/bin/ip", nullptr, MS_BIND, nullptr));
  const auto count = [&](const std::string& pattern) {
    std::istringstream lines(test_support::readFile(calls));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += std::regex_search(line, std::regex(pattern)) ? 1 : 0;
    }
    return n;
  };
  const std::string otherAdded = "^route add 203\\.0\\.113\\.1[0-9][0-9]/";
  ASSERT_TRUE(ip({"route", "replace", "default", "via", A::kSecondGateway4, "dev", "vc1"}));
  ASSERT_TRUE(eventually([&] { return count(otherAdded) == 1; }, kHealed,
                         "the heal at the first of the other hosts"));
  auto stopped = std::async(std::launch::async, [&] { return client_->stopTun2socks(); });
  EXPECT_TRUE(DaemonProcess::waitForLog("the stop waits for the change under way", kHealed));
  opener.open();
  EXPECT_TRUE(stopped.get().success);
  ::umount2("/usr/bin/ip", MNT_DETACH);
  EXPECT_EQ(1, count(otherAdded)) << test_support::readFile(calls);
  // Of the new path's routes only the one added was taken away again.
  EXPECT_EQ(1, count(std::string("^route del 203\\.0\\.113\\.1[0-9][0-9]/.* via ") +
                     A::kSecondGateway4 + " "))
      << test_support::readFile(calls);
}

INSTANTIATE_TEST_SUITE_P(Lines, NetworkChangeTest, ::testing::Values("app", "ssw"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Lines, ManyExclusionsTest, ::testing::Values("app", "ssw"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vandrel::daemon
