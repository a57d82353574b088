// The desktop proxy setting through the daemon: gsettings of the calling
// user on that user's private session bus, the proxy script served for the
// Intelligent mode, and the old setting back after a stop, and after a
// kill of the daemon with "-clear". What the desktop makes of the setting
// is asked of its own resolver (libproxy). Inside scripts/netns-run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/daemon_components.h"
#include "common/helper_config.h"
#include "platform/proc_table.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/relay_load.h"
#include "tests/daemon/test_servers.h"
#include "tests/support/temp_dir.h"

namespace vandrel::daemon {
namespace {

using namespace testing_support;
using helper::testing_support::eventually;
using helper::testing_support::requireRootNamespace;
using ::testing::HasSubstr;

constexpr int kPort = 50051;
constexpr uid_t kDesktopUid = 4242;
constexpr uid_t kStrangerUid = 4343;

// A process of another user that takes a TCP port of 127.0.0.1 once it is
// free, and counts the connections it gets. Ended when the object goes.
class Squatter {
 public:
  explicit Squatter(int port) {
    int news[2];
    if (::pipe2(news, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls: the test process has threads.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kStrangerUid, kStrangerUid, kStrangerUid) ||
          ::setresuid(kStrangerUid, kStrangerUid, kStrangerUid) != 0) {
        ::_exit(1);
      }
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_port = htons(static_cast<std::uint16_t>(port));
      where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      const bool bound =
          ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
          ::listen(listener, 16) == 0;
      (void)!::write(news[1], bound ? "L" : "X", 1);
      for (;;) {
        if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0)
          (void)!::write(news[1], "C", 1);
      }
    }
    ::close(news[1]);
    news_.reset(news[0]);
    char held = 0;
    listening_ = pid_ > 0 && ::read(news_.get(), &held, 1) == 1 && held == 'L';
    ::fcntl(news_.get(), F_SETFL, O_NONBLOCK);
  }
  ~Squatter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool listening() const { return listening_; }
  std::size_t connections() {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(news_.get(), buffer, sizeof(buffer))) > 0) connections_ += n;
    return connections_;
  }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd news_;
  bool listening_ = false;
  std::size_t connections_ = 0;
};

// A TCP connection to 127.0.0.1:`port` of the test process itself, with
// the smallest receive buffer (so that nothing much is taken off the
// server unless it is read). Made without waiting when `wait` is false;
// else empty when it is not up within 5 s.
platform::UniqueFd connectTo(int port, bool wait) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int small = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 &&
      errno != EINPROGRESS) {
    return {};
  }
  if (!wait) return fd;
  pollfd up{fd.get(), POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof(error);
  if (::poll(&up, 1, 5000) != 1 ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return {};
  }
  return fd;
}

// Whether a connection to 127.0.0.1:`port` is refused at once (nothing
// listens, and nobody can take it either: the port is held).
bool refused(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 &&
         errno == ECONNREFUSED;
}

// The program below the daemon that listens on TCP `port`.
pid_t listenerOn(int port) {
  const auto holders = platform::proc::socketHolders(platform::proc::listeningSocketInodes(port));
  return holders.size() == 1 ? holders.front() : -1;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({kDesktopUid}, kPort);
    session_ = std::make_unique<DesktopSession>(sandbox_.addUser("vandrel-desk", kDesktopUid));
    sandbox_.addUser("vandrel-other", kStrangerUid);
    ASSERT_TRUE(session_->start());
    // The user's own setting before the application connects.
    for (const auto& [schema, key, value] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"org.gnome.system.proxy.http", "host", "old-proxy.example"},
             {"org.gnome.system.proxy.http", "port", "3128"},
             {"org.gnome.system.proxy.socks", "host", "old-socks.example"},
             {"org.gnome.system.proxy.socks", "port", "1080"},
             {"org.gnome.system.proxy", "mode", "none"}}) {
      ASSERT_EQ("", session_->gsettings({"set", schema, key, value}));
    }
    before_ = session_->proxySettings();
    ASSERT_THAT(before_, HasSubstr("org.gnome.system.proxy.http host 'old-proxy.example'"));
    daemon_ = std::make_unique<DaemonProcess>(kPort);
    ASSERT_TRUE(daemon_->start());
    client_ = AccelClient::connectAs(kDesktopUid, kDesktopUid, kPort);
    ASSERT_NE(nullptr, client_);
  }

  // A web mode connected as the application connects it, with the page at
  // 192.0.2.1 sent through the proxy.
  void connectWebMode(accel::SystemProxyMode mode, const std::string& url) {
    auto request = systemProxyRequest(mode, {});
    request.add_nets("192.0.2.0/24");
    ASSERT_TRUE(client_->setSystemProxy(request).success) << DaemonProcess::log();
    ASSERT_TRUE(client_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
    ASSERT_TRUE(client_->startSs(ssRequest("127.0.0.1", 8388, "pw")).success)
        << DaemonProcess::log();
    ASSERT_EQ("http://127.0.0.1:9099", session_->proxyFor(url));
  }

  SystemSandbox sandbox_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<AccelClient> client_;
  std::string before_;
};

TEST_F(SystemProxyTest, GlobalPointsTheCallersDesktopAtTheHttpProxyAndStopPutsTheOldSettingBack) {
  const Reply set = client_->setSystemProxy(systemProxyRequest(accel::Global, {""}));
  ASSERT_TRUE(set.success) << set << "\n" << DaemonProcess::log();
  const std::string during = session_->proxySettings();
  EXPECT_THAT(during, HasSubstr("org.gnome.system.proxy mode 'manual'"));
  EXPECT_THAT(during, HasSubstr("org.gnome.system.proxy.http host '127.0.0.1'"));
  EXPECT_THAT(during, HasSubstr("org.gnome.system.proxy.http port 9099"));
  EXPECT_THAT(during, HasSubstr("org.gnome.system.proxy.https host '127.0.0.1'"));
  EXPECT_THAT(during, HasSubstr("org.gnome.system.proxy.socks host ''"));
  EXPECT_EQ("http://127.0.0.1:9099", session_->proxyFor("http://any.example/"));
  EXPECT_EQ("system proxy already running",
            client_->setSystemProxy(systemProxyRequest(accel::Global, {""})).error);

  const Reply stop = client_->stopSystemProxy(stopSystemProxyRequest(accel::Global));
  ASSERT_TRUE(stop.success) << stop;
  EXPECT_EQ(before_, session_->proxySettings());
  EXPECT_EQ("direct://", session_->proxyFor("http://any.example/"));
  EXPECT_EQ("system proxy not running",
            client_->stopSystemProxy(stopSystemProxyRequest(accel::Global)).error);
}

TEST_F(SystemProxyTest, IntelligentServesAScriptThatProxiesTheListedDomainsOnly) {
  const Reply set = client_->setSystemProxy(
      systemProxyRequest(accel::Intelligent, {"video.example", "", "*.music.example"}));
  ASSERT_TRUE(set.success) << set << "\n" << DaemonProcess::log();
  const std::string during = session_->proxySettings();
  EXPECT_THAT(during, HasSubstr("org.gnome.system.proxy mode 'auto'"));
  EXPECT_THAT(during, HasSubstr("autoconfig-url 'http://127.0.0.1:50453/proxy.pac'"));
  auto script = runProgram({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:50453/proxy.pac"});
  ASSERT_TRUE(script);
  EXPECT_THAT(script.value().standardOutput, HasSubstr("function FindProxyForURL(url, host)"));

  struct Case {
    std::string url;
    std::string proxy;
  };
  for (const auto& c : std::vector<Case>{{"http://video.example/a", "http://127.0.0.1:9099"},
                                         {"https://cdn.video.example/", "http://127.0.0.1:9099"},
                                         {"http://x.music.example/", "http://127.0.0.1:9099"},
                                         {"http://music.example/", "http://127.0.0.1:9099"},
                                         {"http://unlisted.example/", "direct://"},
                                         {"http://notvideo.example/", "direct://"}}) {
    EXPECT_EQ(c.proxy, session_->proxyFor(c.url)) << c.url;
  }

  const Reply stop = client_->stopSystemProxy(stopSystemProxyRequest(accel::Intelligent));
  ASSERT_TRUE(stop.success) << stop << "\n" << DaemonProcess::log();
  EXPECT_EQ(before_, session_->proxySettings());
  EXPECT_FALSE(listening(50453));
}

TEST_F(SystemProxyTest, AfterTheDaemonIsKilledClearPutsTheOldSettingBack) {
  ASSERT_TRUE(
      client_->setSystemProxy(systemProxyRequest(accel::Intelligent, {"video.example"})).success);
  daemon_->kill(SIGKILL);
  EXPECT_THAT(session_->proxySettings(), HasSubstr("org.gnome.system.proxy mode 'auto'"));

  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
  EXPECT_EQ(before_, session_->proxySettings());
  EXPECT_THAT(DaemonProcess::log(), HasSubstr("-clear: desktop proxy restored for uid 4242"));
  // Nothing left to do: the second run changes nothing.
  ASSERT_EQ("", session_->gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"}));
  EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
  EXPECT_THAT(session_->proxySettings(), HasSubstr("org.gnome.system.proxy mode 'manual'"));

  // A new daemon starts from a clean slate.
  ASSERT_TRUE(daemon_->start());
  client_ = AccelClient::connectAs(kDesktopUid, kDesktopUid, kPort);
  EXPECT_EQ("system proxy not running",
            client_->stopSystemProxy(stopSystemProxyRequest(accel::Global)).error);
}

// The user's own manual proxy before a connect in the global mode: the
// clear after a kill takes the desktop off every proxy with its first
// write, puts the user's values back, and their mode last, so the desktop
// never uses a set that is half the daemon's.
TEST_F(SystemProxyTest, AClearTakesTheDesktopOffTheProxyFirstAndPutsTheModeBackLast) {
  ASSERT_EQ("", session_->gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"}));
  const std::string own = session_->proxySettings();
  ASSERT_TRUE(client_->setSystemProxy(systemProxyRequest(accel::Global, {})).success);
  daemon_->kill(SIGKILL);
  // Every call of the clear's, in order (gsettings runs as the user).
  const test_support::TempDir dir("vandrel-gsettings", test_support::reachableTempBase());
  ::chmod(dir.path().c_str(), 0755);
  const fs::path calls = dir.path() / "calls";
  const fs::path real = dir.path() / "real-gsettings";
  const fs::path logging = dir.path() / "gsettings";
  fs::copy_file(helper::kGsettingsPath, real);
  std::ofstream(logging) << "#!/bin/sh\necho \"$*\" >> " << calls << "\nexec " << real
                         << " \"$@\"\n";
  std::ofstream{calls};
  ::chmod(logging.c_str(), 0755);
  ::chmod(calls.c_str(), 0666);
  const std::string gsettings(helper::kGsettingsPath);
  ASSERT_EQ(0, ::mount(logging.c_str(), gsettings.c_str(), nullptr, MS_BIND, nullptr));
  const int cleared = DaemonProcess::runOnce({"-clear"});
  ::umount2(gsettings.c_str(), MNT_DETACH);
  EXPECT_EQ(0, cleared);
  EXPECT_EQ(own, session_->proxySettings());
  std::vector<std::string> sets;
  std::istringstream lines(test_support::readFile(calls));
  for (std::string line; std::getline(lines, line);) sets.push_back(line);
  ASSERT_GE(sets.size(), 2u);
  EXPECT_EQ("set org.gnome.system.proxy mode 'none'", sets.front());
  EXPECT_EQ("set org.gnome.system.proxy mode 'manual'", sets.back());
  EXPECT_THAT(DaemonProcess::log(),
              HasSubstr("-clear: the desktop no longer uses the daemon's proxy (uid 4242)"));
}

// The desktop's resolver sends nothing of the loopback network through a
// proxy: a page on an address of its own, at 192.0.2.1.
std::unique_ptr<WebServer> pageServer() {
  EXPECT_TRUE(runProgram({"ip", "address", "add", "192.0.2.1/32", "dev", "lo"}));
  return std::make_unique<WebServer>("192.0.2.1", "reached");
}

// Once the HTTP proxy, or the SOCKS5 client behind it, is stopped while the
// desktop still points at it, the setting is put back at once: a stranger
// who takes the freed port gets none of the desktop's traffic, and the
// next stop says what happened.
TEST_F(SystemProxyTest, WhenTheProxyIsStoppedTheDesktopIsPutBackAndAStrangerOnItsPortGetsNothing) {
  struct Case {
    std::string name;
    accel::SystemProxyMode mode;
    int port;  // what goes away
    std::function<void(AccelClient&)> end;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"http proxy stopped", accel::Global, 9099,
       [](AccelClient& client) { ASSERT_TRUE(client.stopHttpProxy().success); },
       "the http proxy was stopped"},
      {"ss stopped", accel::Intelligent, 9090,
       [](AccelClient& client) { ASSERT_TRUE(client.stopSs().success); }, "ss was stopped"},
  };
  const auto web = pageServer();
  const std::string url = web->url() + "page";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connectWebMode(c.mode, url));

    c.end(*client_);
    EXPECT_EQ(before_, session_->proxySettings()) << DaemonProcess::log();
    Squatter squatter(c.port);
    EXPECT_EQ("reached", session_->fetch(url, 5));
    EXPECT_EQ(0u, squatter.connections());

    EXPECT_THAT(
        client_->stopSystemProxy(stopSystemProxyRequest(c.mode)).error,
        ::testing::StartsWith(
            "system proxy not running (the desktop proxy setting was put back when " + c.why));
    (void)client_->stopHttpProxy();
    (void)client_->stopSs();
  }
}

// A part of the proxy chain that dies leaves the desktop's setting as it
// is: the desktop keeps naming the endpoint, which stays held, so its
// requests fail meanwhile; none goes direct, none reaches another user
// racing for the freed port; the part is started again on the same
// endpoint.
// A change of line in the web modes as the application makes it: the
// stops with the next line following, then the next line's starts. In
// between the desktop keeps naming the daemon's endpoints, which stay held
// and refuse or answer 503 (no request goes direct, none to another
// account); the next line's starts take them over, and a plain stop puts
// the user's own setting back.
TEST_F(SystemProxyTest, ASwitchOfLineKeepsTheDesktopOnHeldEndpointsUntilTheNextLineServes) {
  const auto web = pageServer();
  const std::string url = web->url() + "page";
  for (const auto mode : {accel::Global, accel::Intelligent}) {
    SCOPED_TRACE(mode == accel::Global ? "global" : "intelligent");
    ASSERT_NO_FATAL_FAILURE(connectWebMode(mode, url));
    const std::string during = session_->proxySettings();
    const std::size_t reached = web->peers().size();
    // The endpoints the desktop and the chain name: the proxy script's too
    // when the desktop reads one.
    std::vector<std::unique_ptr<PortSquatter>> racers;
    for (const int port : {9099, 9090, 50453}) {
      if (port == 50453 && mode == accel::Global) continue;
      racers.push_back(std::make_unique<PortSquatter>(kStrangerUid, kStrangerUid, port,
                                                      PortSquatter::Racing{}));
    }

    EXPECT_EQ("tun2socks not running", client_->stopTun2socks(true).error);
    for (const auto& [item, stop] : std::vector<std::pair<std::string, Reply>>{
             {"ss", client_->stopSs(true)},
             {"http proxy", client_->stopHttpProxy(true)},
             {"system proxy", client_->stopSystemProxy(stopSystemProxyRequest(mode), true)}}) {
      EXPECT_TRUE(stop.success) << item << ": " << stop << "\n" << DaemonProcess::log();
    }
    EXPECT_EQ(during, session_->proxySettings());
    EXPECT_EQ("http://127.0.0.1:9099", session_->proxyFor(url));
    EXPECT_THAT(session_->fetch(url, 3), HasSubstr("The line's HTTP proxy is not running"));
    EXPECT_EQ(reached, web->peers().size());

    ASSERT_NO_FATAL_FAILURE(connectWebMode(mode, url));
    EXPECT_EQ(during, session_->proxySettings());
    for (auto& racer : racers) {
      EXPECT_FALSE(racer->listening());
      EXPECT_EQ(0u, racer->connections());
    }

    // The application's plain stops: the first puts the setting back.
    ASSERT_TRUE(client_->stopSs().success);
    EXPECT_EQ(before_, session_->proxySettings());
    (void)client_->stopHttpProxy();
    (void)client_->stopSystemProxy(stopSystemProxyRequest(mode));
    EXPECT_EQ("reached", session_->fetch(url, 5));
  }
}

// The next line does not come (its connect failed, or the user stopped):
// the plain stops put the user's setting back at once; nobody's stops, the
// daemon itself once the bound has passed.
TEST_F(SystemProxyTest, ASwitchThatNoLineFollowsIsPutBack) {
  const auto web = pageServer();
  const std::string url = web->url() + "page";
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped plainly" : "left to the bound");
    ASSERT_NO_FATAL_FAILURE(connectWebMode(accel::Global, url));
    ASSERT_TRUE(client_->stopSs(true).success);
    ASSERT_TRUE(client_->stopHttpProxy(true).success);
    ASSERT_TRUE(client_->stopSystemProxy(stopSystemProxyRequest(accel::Global), true).success);
    if (stopped) {
      EXPECT_EQ("ss not running", client_->stopSs().error);
      EXPECT_EQ(before_, session_->proxySettings()) << DaemonProcess::log();
      (void)client_->stopHttpProxy();
      (void)client_->stopSystemProxy(stopSystemProxyRequest(accel::Global));
    } else {
      const auto parked = std::chrono::steady_clock::now();
      ASSERT_TRUE(DaemonProcess::waitForLog("no line followed within 60 s", 75s));
      EXPECT_GE(std::chrono::steady_clock::now() - parked, 59s);
      EXPECT_TRUE(eventually([&] { return session_->proxySettings() == before_; }, 10s,
                             "the user's own setting back"))
          << DaemonProcess::log();
      EXPECT_TRUE(eventually([] { return !listening(9099); }, 5s, "nothing on 9099"));
    }
    EXPECT_EQ("reached", session_->fetch(url, 5));
  }
}

TEST_F(SystemProxyTest, WhenAPartOfTheProxyChainDiesNoRequestGoesDirectOrToAnotherUser) {
  struct Case {
    std::string name;
    accel::SystemProxyMode mode;
    std::string child;
    int port;  // the endpoint the chain names
  };
  const std::vector<Case> cases = {
      {"privoxy killed, global", accel::Global, "privoxy", 9099},
      {"privoxy killed, intelligent", accel::Intelligent, "privoxy", 9099},
      {"ss-local killed", accel::Global, "ss-local", 9090},
  };
  const auto web = pageServer();
  const std::string url = web->url() + "page";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connectWebMode(c.mode, url));
    const std::string during = session_->proxySettings();

    PortSquatter racer(kStrangerUid, kStrangerUid, c.port, PortSquatter::Racing{});
    const pid_t child = childOf(daemon_->pid(), c.child);
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    EXPECT_NE("reached", session_->fetch(url, 5));
    ASSERT_TRUE(eventually(
        [&] {
          const pid_t now = childOf(daemon_->pid(), c.child);
          return now > 0 && now != child;
        },
        10s, c.child + " to be started again"))
        << DaemonProcess::log();
    EXPECT_NE("reached", session_->fetch(url, 5));
    EXPECT_EQ(during, session_->proxySettings());
    EXPECT_FALSE(racer.listening());
    EXPECT_EQ(0u, racer.connections());
    EXPECT_EQ(0u, web->peers().size());

    ASSERT_TRUE(client_->stopSystemProxy(stopSystemProxyRequest(c.mode)).success);
    EXPECT_EQ(before_, session_->proxySettings());
    (void)client_->stopHttpProxy();
    (void)client_->stopSs();
  }
}

// While the setting cannot be put back (the user's session bus is away),
// the endpoint it names stays the daemon's, and the next stop tries again.
TEST_F(SystemProxyTest, ASettingThatCannotBePutBackKeepsItsEndpointHeld) {
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"http proxy stopped", [&] { ASSERT_TRUE(client_->stopHttpProxy().success); }},
      {"ss stopped", [&] { ASSERT_TRUE(client_->stopSs().success); }},
  };
  const fs::path bus = "/run/user/" + std::to_string(kDesktopUid) + "/bus";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->setSystemProxy(systemProxyRequest(accel::Global, {""})).success);
    ASSERT_TRUE(client_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
    ASSERT_TRUE(client_->startSs(ssRequest("127.0.0.1", 8388, "pw")).success);
    fs::rename(bus, bus.string() + ".away");
    c.end();
    ASSERT_TRUE(DaemonProcess::waitForLog("could not be put back"));
    EXPECT_FALSE(Squatter(9099).listening());
    EXPECT_FALSE(client_->stopSystemProxy(stopSystemProxyRequest(accel::Global)).success);
    EXPECT_FALSE(Squatter(9099).listening());

    fs::rename(bus.string() + ".away", bus);
    EXPECT_TRUE(client_->stopSystemProxy(stopSystemProxyRequest(accel::Global)).success);
    EXPECT_EQ(before_, session_->proxySettings());
    // Free once nothing names it: neither the desktop nor a started proxy.
    (void)client_->stopHttpProxy();
    (void)client_->stopSs();
    EXPECT_TRUE(Squatter(9099).listening());
  }
}

// Until the HTTP proxy serves it, the endpoint the desktop is pointed at
// is the daemon's: nobody else can take it in between.
TEST_F(SystemProxyTest, TheDesktopsProxyEndpointIsHeldUntilTheProxyServesIt) {
  ASSERT_TRUE(client_->setSystemProxy(systemProxyRequest(accel::Global, {""})).success);
  EXPECT_FALSE(Squatter(9099).listening());
  ASSERT_TRUE(client_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
  ASSERT_TRUE(client_->stopSystemProxy(stopSystemProxyRequest(accel::Global)).success);

  // Taken before the desktop is pointed at it: the desktop is left alone.
  ASSERT_TRUE(client_->stopHttpProxy().success);
  Squatter squatter(9099);
  ASSERT_TRUE(squatter.listening());
  const Reply refused = client_->setSystemProxy(systemProxyRequest(accel::Global, {""}));
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.error,
              ::testing::MatchesRegex("127.0.0.1:9099 is held by another program \\(pid [0-9]+ "
                                      "\\(uid 4343\\) listens there\\): the desktop is not "
                                      "pointed at it"));
  EXPECT_EQ(before_, session_->proxySettings());
}

// Connections that the server's side closed linger in TIME_WAIT on the
// port for a minute; a plain bind fails while they do. The endpoint is
// held all the same, and said to be another program's only when one
// listens there.
TEST_F(SystemProxyTest, TheDesktopsEndpointIsHeldWhileClosedConnectionsLingerOnIt) {
  {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(9099);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)));
    ASSERT_EQ(0, ::listen(listener.get(), 8));
    for (int i = 0; i < 3; ++i) {
      platform::UniqueFd client = connectTo(9099, true);
      ASSERT_TRUE(client);
      // The server's side closes first: its end lingers.
      platform::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      served.reset();
      char byte;
      pollfd closed{client.get(), POLLIN, 0};
      ASSERT_EQ(1, ::poll(&closed, 1, 5000));
      ASSERT_EQ(0, ::recv(client.get(), &byte, 1, 0));
    }
  }
  auto lingering = runProgram({"ss", "-Htn", "state", "time-wait", "sport", "= :9099"});
  ASSERT_TRUE(lingering);
  ASSERT_THAT(lingering.value().standardOutput, HasSubstr("127.0.0.1:9099"));

  const Reply set = client_->setSystemProxy(systemProxyRequest(accel::Global, {""}));
  ASSERT_TRUE(set.success) << set << "\n" << DaemonProcess::log();
  EXPECT_FALSE(Squatter(9099).listening());
  EXPECT_TRUE(refused(9099));
  ASSERT_TRUE(client_->stopSystemProxy(stopSystemProxyRequest(accel::Global)).success);
  EXPECT_TRUE(Squatter(9099).listening());
}

// The proxy script server serves the desktop whatever other local programs
// do to it: connections that never send a request, and clients that ask
// for a large script and never read it, neither keep a fetch waiting nor
// hold up the stop (which the daemon's other calls wait for).
TEST_F(SystemProxyTest, ClientsThatSendOrReadNothingNeitherStallTheScriptNorTheStop) {
  std::vector<std::string> domains;
  for (int i = 0; i < 15000; ++i) {
    domains.push_back("host-" + std::to_string(i) + "." + std::string(60, 'd') + "." +
                      std::string(60, 'e') + ".example");
  }
  ASSERT_TRUE(client_->setSystemProxy(systemProxyRequest(accel::Intelligent, domains)).success)
      << DaemonProcess::log();
  std::vector<platform::UniqueFd> idle, stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(connectTo(50453, true));
    ASSERT_TRUE(stalled.back()) << "connection " << i << " was not taken";
    const std::string request = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              ::send(stalled.back().get(), request.data(), request.size(), MSG_NOSIGNAL));
  }
  for (int i = 0; i < 200; ++i) idle.push_back(connectTo(50453, false));

  auto script = runProgram({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:50453/proxy.pac"});
  ASSERT_TRUE(script);
  EXPECT_THAT(script.value().standardOutput, HasSubstr("host-14999."));
  EXPECT_THAT(script.value().standardOutput, ::testing::EndsWith("}\n"));

  const Reply stop = client_->stopSystemProxy(stopSystemProxyRequest(accel::Intelligent));
  ASSERT_TRUE(stop.rpcOk) << stop;
  EXPECT_TRUE(stop.success) << stop;
  EXPECT_FALSE(listening(50453));
  EXPECT_EQ(before_, session_->proxySettings());
}

// A client that asks at once keeps its place however many connections come
// in behind it before the server looks at it (on a busy machine, a flood
// that overflowed the listen queue comes in late, all at once): the server
// is held still while one client asks and a hundred connect after it.
TEST_F(SystemProxyTest, AClientThatAskedKeepsItsPlaceBeforeAFloodBehindIt) {
  ASSERT_TRUE(
      client_->setSystemProxy(systemProxyRequest(accel::Intelligent, {"asked.example"})).success)
      << DaemonProcess::log();
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 63; ++i) idle.push_back(connectTo(50453, true));
  // Answered only once the server has taken every connection made before.
  auto first = runProgram({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:50453/proxy.pac"});
  ASSERT_TRUE(first);
  ASSERT_THAT(first.value().standardOutput, HasSubstr("asked.example"));

  const pid_t server = listenerOn(50453);
  ASSERT_GT(server, 0);
  ASSERT_EQ(0, ::kill(server, SIGSTOP));
  platform::UniqueFd asking = connectTo(50453, true);
  const std::string request = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const bool sent = asking && ::send(asking.get(), request.data(), request.size(),
                                     MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  for (int i = 0; i < 100; ++i) idle.push_back(connectTo(50453, true));
  ASSERT_EQ(0, ::kill(server, SIGCONT));
  ASSERT_TRUE(sent);

  std::string answer;
  char buffer[4096];
  pollfd readable{asking.get(), POLLIN, 0};
  while (::poll(&readable, 1, 10000) == 1) {
    const ssize_t n = ::recv(asking.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(answer, HasSubstr("asked.example"));
}

// The daemon as the helper runs it: the helper holds the web modes'
// endpoints for as long as it runs.
class SystemProxyUnderHelperTest : public SystemProxyTest {
 protected:
  void SetUp() override {
    SystemProxyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_.reset();
    daemon_.reset();
    const fs::path program = dir_.path() / "Vandrel-server-daemon";
    fs::copy_file(daemonProgram(), program);
    ::chmod(program.c_str(), 0755);
    helper::HelperConfig config;
    config.allowedUids = {kDesktopUid};
    config.daemonPath = program.string();
    config.daemonPort = kPort;
    config.childrenUser = sandbox_.childrenUser().name;
    daemonPath_ = program.string();
    helper_ = std::make_unique<helper::testing_support::HelperProcess>(dir_.path(), config);
    ASSERT_TRUE(helper_->start());
    wire_ = helper::testing_support::WireClient::connect(helper_->socketPath());
    ASSERT_NE(nullptr, wire_);
  }

  void TearDown() override {
    wire_.reset();
    if (helper_) helper_->stop();
    for (const pid_t pid : helper::testing_support::processesRunning(daemonPath_)) {
      ::kill(pid, SIGKILL);
    }
  }

  // The daemon (again), started by the helper as the application has it.
  testing::AssertionResult startDaemon() {
    auto reply = wire_->call(helper::testing_support::checkAndRunServerRequest(daemonPath_, true));
    if (!reply) return testing::AssertionFailure() << "no answer from the helper";
    if (reply->reply.text().has_value()) {
      return testing::AssertionFailure() << reply->reply.text().value();
    }
    client_ = AccelClient::connectAs(kDesktopUid, kDesktopUid, kPort);
    return testing::AssertionSuccess();
  }

  // The pids killed.
  std::vector<pid_t> killDaemon() {
    const auto pids = helper::testing_support::processesRunning(daemonPath_);
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    return pids;
  }

  TempDir dir_;
  std::string daemonPath_;
  std::unique_ptr<helper::testing_support::HelperProcess> helper_;
  std::unique_ptr<helper::testing_support::WireClient> wire_;
};

// The daemon killed in either web mode: its children go with it and free
// every endpoint the desktop and the proxy chain name; another user racing
// for them from before the death gets none, and a connection to them is
// refused rather than served by anyone.
TEST_F(SystemProxyUnderHelperTest, AfterTheDaemonDiesNoOtherUserGetsTheEndpointsTheDesktopNames) {
  for (const auto mode : {accel::Global, accel::Intelligent}) {
    SCOPED_TRACE(accel::SystemProxyMode_Name(mode));
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(client_->setSystemProxy(systemProxyRequest(mode, {"video.example"})).success)
        << DaemonProcess::log();
    ASSERT_TRUE(client_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
    ASSERT_TRUE(client_->startSs(ssRequest("127.0.0.1", 8388, "pw")).success)
        << DaemonProcess::log();
    std::vector<std::unique_ptr<PortSquatter>> racers;
    for (const int port : {9099, 50453, 9090}) {
      racers.push_back(std::make_unique<PortSquatter>(kStrangerUid, kStrangerUid, port,
                                                      PortSquatter::Racing{}));
    }

    const auto killed = killDaemon();
    const uid_t children = sandbox_.childrenUser().uid;
    ASSERT_TRUE(eventually(
        [&] {
          const auto pids = platform::proc::listPids();
          // Reaped (by the helper), not only a zombie: a killed process's
          // other threads may still hold its sockets after its first
          // thread has ended.
          return std::all_of(killed.begin(), killed.end(),
                             [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }) &&
                 std::none_of(pids.begin(), pids.end(), [&](pid_t pid) {
                   return platform::proc::processUid(pid) == children;
                 });
        },
        10s, "the daemon and its children to be gone"));
    for (const int port : {9099, 50453, 9090}) {
      SCOPED_TRACE(port);
      EXPECT_TRUE(refused(port));
      EXPECT_FALSE(Squatter(port).listening());
    }
    for (auto& racer : racers) {
      EXPECT_FALSE(racer->listening());
      EXPECT_EQ(0u, racer->connections());
    }
  }
}

TEST_F(SystemProxyTest, ACallerWithoutADesktopSessionChangesNothing) {
  // Root has no session bus in the sandbox.
  auto root = AccelClient::connect(kPort);
  const Reply set = root->setSystemProxy(systemProxyRequest(accel::Global, {}));
  EXPECT_FALSE(set.success);
  EXPECT_THAT(set.error, HasSubstr("uid 0 has no session bus at /run/user/0/bus"));
  EXPECT_EQ("system proxy not running",
            root->stopSystemProxy(stopSystemProxyRequest(accel::Global)).error);
  EXPECT_EQ(before_, session_->proxySettings());
  EXPECT_FALSE(listening(50453));
}

}  // namespace
}  // namespace vandrel::daemon
