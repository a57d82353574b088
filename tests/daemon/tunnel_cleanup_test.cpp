// What the tunnel leaves and what "-clear" takes: the line's server kept
// out of the tunnel whatever form it is given in (or no tunnel), nothing
// of a look-up left running after the start, the relay started however
// private the daemon's directory, and after a kill "-clear" removing only
// what the daemon made and failing, keeping the record, when it cannot.
// In namespaces the test made (topology.h), inside scripts/netns-run.

#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/proc_table.h"
#include "tests/daemon/daemon_fixture.h"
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
constexpr char kTunName[] = "vandrel-tun";
constexpr char kLineName[] = "line.test";

class TunnelCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({}, kPort);
    std::ofstream("/etc/hosts", std::ios::app) << A::kLine4 << " " << kLineName << "\n";
    ASSERT_TRUE(outside_.create());
    const int ns = outside_.netnsFd();
    line_ = startSsServer(A::kLine4, kSsPort, kPassword, "aes-128-cfb",
                          (sandbox_.scratch() / "ss-server.log").string(), ns);
    ASSERT_TRUE(eventually([&] { return acceptsConnections(A::kLine4, kSsPort, ns); }, 10s,
                           "ss-server to listen"));
    web_ = std::make_unique<WebServer>(A::kWeb4, "through the line", ns);
    web_->onlyFrom(A::isOutside);
    excluded_ = std::make_unique<WebServer>(A::kExcluded4, "directly", ns);
  }

  void TearDown() override {
    client_.reset();
    daemon_.reset();
    // A persistent interface outlives the test's other pieces.
    if (linkExists(kTunName)) (void)runProgram({"ip", "link", "delete", kTunName});
  }

  void startDaemon(const fs::path& program = daemonProgram()) {
    daemon_ = std::make_unique<DaemonProcess>(kPort, program);
    ASSERT_TRUE(daemon_->start());
    client_ = AccelClient::connect(kPort);
  }

  // StartSS for the line by `server` (its address or its name), then the
  // tunnel with `exclude`.
  Reply connect(const std::string& server, const std::vector<std::string>& exclude) {
    const Reply ss = client_->startSs(ssRequest(server, kSsPort, kPassword));
    if (!ss.success) return ss;
    return client_->startTun2socks(tunRequest(exclude));
  }

  std::string fetch(const std::string& url) {
    auto out = runProgram({"curl", "-sS", "--noproxy", "*", "--max-time", "10", url});
    if (!out) return "curl did not run: " + out.error().message;
    return out.value().standardOutput + out.value().standardError;
  }

  static std::string routes(const std::string& address) {
    auto out = runProgram(
        {"ip", address.find(':') == std::string::npos ? "-4" : "-6", "route", "show", address});
    return out ? out.value().standardOutput : "ip did not run";
  }

  static bool linkExists(const std::string& name) {
    return runProgram({"ip", "link", "show", "dev", name}).value().exitCode == 0;
  }

  static std::string record() { return readFile("/run/vandrel/tunnel"); }
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The daemon killed, its children and interface gone with it.
  void killDaemon() {
    daemon_->kill(SIGKILL);
    ASSERT_TRUE(eventually([] { return !linkExists(kTunName); }, 10s, "the interface to go"));
  }

  SystemSandbox sandbox_;
  Outside outside_;
  std::unique_ptr<ChildProgram> line_;
  std::unique_ptr<WebServer> web_, excluded_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<AccelClient> client_;
};

TEST_F(TunnelCleanupTest, ALineGivenByNameIsKeptOutOfTheTunnel) {
  startDaemon();
  // The request leaves the line's server out; the daemon adds it itself.
  const Reply tun = connect(kLineName, {A::kExcluded4});
  ASSERT_TRUE(tun.success) << tun << "\n" << DaemonProcess::log();
  EXPECT_THAT(client_->getExcludeRoute().exclude,
              ::testing::UnorderedElementsAre(std::string(A::kLine4) + "/32",
                                              std::string(A::kExcluded4) + "/32"));
  EXPECT_EQ("through the line", fetch(web_->url()));
  EXPECT_THAT(routes(A::kLine4), HasSubstr("via " + std::string(A::kGateway4) + " dev vc0"));
}

// When the line's server cannot be kept out of the tunnel, its own
// traffic would go round inside it: the tunnel does not start, and
// nothing of it stays.
TEST_F(TunnelCleanupTest, ATunnelThatCannotKeepTheLinesServerOutDoesNotStart) {
  struct Case {
    std::string name;
    std::string server;
    std::function<void()> before;
    std::function<void()> after;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name that does not resolve", kLineName,
       [] {
         // Gone from the names after the line's client started.
         std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.1 localhost\n";
       },
       [] {},
       "the line's server line.test cannot be kept out of the tunnel: the name did not "
       "resolve within 5 s"},
      {"no path outside the tunnel", A::kLine4,
       [] {
         ASSERT_TRUE(runProgram({"ip", "route", "del", "default"}));
       },
       [] {
         ASSERT_TRUE(runProgram({"ip", "route", "add", "default", "via", A::kGateway4}));
       },
       "the line's server cannot be kept out of the tunnel: no address of it has a route "
       "outside the tunnel"},
  };
  startDaemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->startSs(ssRequest(c.server, kSsPort, kPassword)).success);
    c.before();
    const Reply tun = client_->startTun2socks(tunRequest({A::kExcluded4}));
    c.after();
    EXPECT_FALSE(tun.success);
    EXPECT_THAT(tun.error, HasSubstr(c.error));
    EXPECT_FALSE(linkExists(kTunName));
    EXPECT_EQ("", routes(A::kExcluded4));
    EXPECT_EQ("", routes(A::kLine4));
    EXPECT_EQ("", record());
    EXPECT_TRUE(client_->stopSs().success);
  }
}

// Names that never resolve (their DNS server never answers) hold the start
// for its time limit, and nothing of their look-ups runs on afterwards.
TEST_F(TunnelCleanupTest, NoLookUpOutlivesTheStart) {
  // A DNS server that takes every question and never answers.
  const platform::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  where.sin_addr.s_addr = htonl(0x7f000035);  // 127.0.0.53
  ASSERT_EQ(0, ::bind(silent.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)));
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver 127.0.0.53\n";
  startDaemon();
  std::vector<std::string> exclude = {A::kExcluded4};
  for (int i = 0; i < 200; ++i) exclude.push_back("slow-" + std::to_string(i) + ".test");
  const auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(daemon_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0ul;
  };
  const auto before = threads();
  const Reply tun = connect(A::kLine4, exclude);
  ASSERT_TRUE(tun.success) << tun << "\n" << DaemonProcess::log();
  // Some of gRPC's own threads come and go; a look-up each would be 200.
  EXPECT_LT(threads(), before + 20);
  for (const pid_t pid : platform::proc::listPids()) {
    EXPECT_THAT(platform::proc::commandLine(pid), ::testing::Not(HasSubstr("--resolve")));
  }
  EXPECT_THAT(client_->getExcludeRoute().exclude,
              ::testing::UnorderedElementsAre(std::string(A::kLine4) + "/32",
                                              std::string(A::kExcluded4) + "/32"));
}

TEST_F(TunnelCleanupTest, TheRelayStartsFromADaemonInAPrivateDirectory) {
  const fs::path hidden = sandbox_.scratch() / "private";
  fs::create_directories(hidden);
  ::chmod(hidden.c_str(), 0700);
  fs::copy_file(daemonProgram(), hidden / "Vandrel-server-daemon");
  startDaemon(hidden / "Vandrel-server-daemon");
  const Reply tun = connect(A::kLine4, {});
  ASSERT_TRUE(tun.success) << tun << "\n" << DaemonProcess::log();
  EXPECT_EQ("through the line", fetch(web_->url()));
}

// After a kill, another program may take the interface's name, or put a
// route of its own where the daemon's was: "-clear" leaves both alone.
TEST_F(TunnelCleanupTest, ClearRemovesOnlyWhatTheDaemonMade) {
  startDaemon();
  ASSERT_TRUE(connect(A::kLine4, {A::kExcluded4}).success) << DaemonProcess::log();
  killDaemon();
  ASSERT_TRUE(runProgram({"ip", "tuntap", "add", "dev", kTunName, "mode", "tun"}));
  ASSERT_TRUE(runProgram(
      {"ip", "route", "replace", std::string(A::kExcluded4) + "/32", "via", A::kGateway4}));

  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
  EXPECT_TRUE(linkExists(kTunName));
  EXPECT_NE("", routes(A::kExcluded4));
  EXPECT_EQ("", routes(A::kLine4));
  EXPECT_EQ("", record());
  const std::string log = DaemonProcess::log();
  EXPECT_THAT(log, HasSubstr("-clear: left the interface vandrel-tun"));
  EXPECT_THAT(log, HasSubstr("-clear: left the route " + std::string(A::kExcluded4) +
                             "/32 alone: it is not the daemon's"));
  EXPECT_THAT(log, HasSubstr("-clear: removed the route " + std::string(A::kLine4) + "/32"));
}

// A route through a device that went away while the daemon was gone
// (a network card unplugged) went with it: "-clear" finds nothing of it
// left, and succeeds, rather than failing every network reset after.
TEST_F(TunnelCleanupTest, ClearTakesARouteThroughAVanishedDeviceAsRemoved) {
  ASSERT_TRUE(outside_.addSecondNetwork());
  startDaemon();
  ASSERT_TRUE(connect(A::kLine4, {A::kLanDns4}).success) << DaemonProcess::log();
  ASSERT_THAT(record(), HasSubstr("route " + std::string(A::kLanDns4) + "/32 dev vc1"));
  killDaemon();
  ASSERT_TRUE(runProgram({"ip", "link", "delete", "vc1"}));

  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"})) << DaemonProcess::log();
  EXPECT_EQ("", record());
  EXPECT_EQ("", routes(A::kLine4));
}

// A route that cannot be removed fails "-clear" and stays in the record,
// so that the next one (the helper runs one before every start) removes it.
TEST_F(TunnelCleanupTest, AClearThatCannotRemoveARouteFailsAndKeepsItForTheNext) {
  startDaemon();
  ASSERT_TRUE(connect(A::kLine4, {}).success) << DaemonProcess::log();
  killDaemon();
  // An ip that refuses to delete routes, in this test's mount namespace.
  const fs::path realIp = sandbox_.scratch() / "real-ip";
  const fs::path refusing = sandbox_.scratch() / "refusing-ip";
  fs::copy_file("/usr/bin/ip", realIp);
  std::ofstream(refusing) << "#!/bin/sh\ncase \" $* \" in *\" route del \"*)\n"
                          << "  echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2;;\n"
                          << "esac\nexec " << realIp.string() << " \"$@\"\n";
  ::chmod(refusing.c_str(), 0755);
  ASSERT_EQ(0, ::mount(refusing.c_str(), "/usr/bin/ip", nullptr, MS_BIND, nullptr));

  EXPECT_EQ(1, DaemonProcess::runOnce({"-clear"}));
  ::umount2("/usr/bin/ip", MNT_DETACH);
  EXPECT_NE("", routes(A::kLine4));
  EXPECT_THAT(record(),
              HasSubstr("route " + std::string(A::kLine4) + "/32 dev vc0 via " + A::kGateway4));
  // Its last word, which the helper passes on: what it kept, and why.
  EXPECT_THAT(
      DaemonProcess::log(),
      HasSubstr("-clear: not everything could be undone (kept for the next clear): the "
                "route " +
                std::string(A::kLine4) +
                "/32 is still there: ip route del 203.0.113.10/32 proto 86 via " + A::kGateway4 +
                " dev vc0 failed: RTNETLINK answers: Operation not permitted"));

  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
  EXPECT_EQ("", routes(A::kLine4));
  EXPECT_EQ("", record());
}

}  // namespace
}  // namespace vandrel::daemon
