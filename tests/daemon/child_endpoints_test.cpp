// The loopback endpoints of the daemon's children (ss-local's SOCKS5 port
// and UDP relay, privoxy's own port) are the daemon's and the children's
// alone: another local account can neither bind beside them, nor reach
// them, nor take them before a start. The daemon executable as the helper
// runs it, attacked from real other accounts, inside the private
// namespaces of scripts/netns-run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/relay_load.h"
#include "tests/daemon/test_servers.h"
#include "tests/helper/helper_tool_fixture.h"
#include "tests/support/as_user.h"

namespace vandrel::daemon {
namespace {

using namespace testing_support;
using helper::testing_support::Child;
using helper::testing_support::eventually;
using helper::testing_support::requireRootNamespace;
using test_support::becomeUser;
using ::testing::HasSubstr;

constexpr int kPort = 50051;
constexpr uid_t kDesktopUid = 4242;
constexpr uid_t kStrangerUid = 4343;
constexpr int kSsPort = 8388;
constexpr int kSocksPort = 9090;
constexpr char kPassword[] = "line password";

// A socket of `type` bound to `port` on `address` (IPv4, or IPv6's
// any-address with both stacks when `address` is empty), with SO_REUSEADDR
// (bit 1) and SO_REUSEPORT (bit 2) as `options` says; -1 when the bind
// fails. Async-signal-safe.
int bindTo(int type, const char* address, int port, int options) {
  const bool six = address[0] == '\0';
  const int fd = ::socket(six ? AF_INET6 : AF_INET, type, 0);
  if (fd < 0) return -1;
  const int one = 1, zero = 0;
  if (options & 1) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (options & 2) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  int bound;
  if (six) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    sockaddr_in6 end{};
    end.sin6_family = AF_INET6;
    end.sin6_port = htons(static_cast<std::uint16_t>(port));
    end.sin6_addr = in6addr_any;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&end), sizeof(end));
  } else {
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &end.sin_addr);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&end), sizeof(end));
  }
  if (bound != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What `attempt` answers when run as `uid` in a child of this process (it
// returns an errno, or 0); EPERM when the child cannot become `uid`.
int errnoAs(uid_t uid, const std::function<int()>& attempt) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int error = becomeUser(uid) ? attempt() : EPERM;
    (void)::write(answer[1], &error, sizeof(error));
    ::_exit(0);
  }
  ::close(answer[1]);
  int error = -1;
  (void)::read(answer[0], &error, sizeof(error));
  ::close(answer[0]);
  ::waitpid(pid, nullptr, 0);
  return error;
}

// What a connection of `uid` to 127.0.0.1:`port` meets: 0 when it is
// taken, else the errno (ECONNREFUSED when refused, ETIMEDOUT when nothing
// answers in 3 s).
int connectAs(uid_t uid, int port) {
  return errnoAs(uid, [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in end = test_support::loopbackV4(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&end), sizeof(end)) == 0) return 0;
    int error = errno;
    if (error != EINPROGRESS) return error;
    pollfd ready{fd, POLLOUT, 0};
    socklen_t size = sizeof(error);
    return ::poll(&ready, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0
               ? error
               : ETIMEDOUT;
  });
}

// What a datagram of `uid` to 127.0.0.1:`port` meets: EPERM when the
// kernel refused to send it, ECONNREFUSED when the port said it is closed,
// 0 when nothing said so within a second.
int sendDatagramAs(uid_t uid, int port) {
  return errnoAs(uid, [port] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in end = test_support::loopbackV4(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&end), sizeof(end)) != 0 ||
        ::send(fd, "\0\0\0\1\1\1\1\0\1x", 10, 0) < 0) {
      return errno;
    }
    pollfd ready{fd, POLLIN, 0};
    char byte;
    if (::poll(&ready, 1, 1000) == 1 && ::recv(fd, &byte, 1, 0) < 0) return errno;
    return 0;
  });
}

class ChildEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({kDesktopUid}, kPort);
    sandbox_.addUser("vandrel-desk", kDesktopUid);
    sandbox_.addUser("vandrel-other", kStrangerUid);
    daemon_ = std::make_unique<DaemonProcess>(kPort);
    ASSERT_TRUE(daemon_->start());
    root_ = AccelClient::connect(kPort);
    server_ = startSsServer("127.0.0.1", kSsPort, kPassword, "aes-128-cfb",
                            (sandbox_.scratch() / "ss-server.log").string());
    ASSERT_TRUE(eventually([&] { return acceptsConnections("127.0.0.1", kSsPort); }, 10s,
                           "ss-server to listen"));
  }

  void TearDown() override {
    root_.reset();
    daemon_.reset();
  }

  std::string fetch(const std::string& proxy) {
    auto out = runProgram({"curl", "-sS", "--max-time", "20", "--proxy", proxy, web_.url()});
    if (!out) return "curl did not run: " + out.error().message;
    return out.value().standardOutput + out.value().standardError;
  }

  // Where the daemon handed its HTTP proxy on to privoxy last, from its log.
  static int privoxyPort() {
    const std::string log = DaemonProcess::log();
    const std::regex handed("handed on to privoxy at 127.0.0.1:([0-9]+)");
    int latest = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), handed);
         it != std::sregex_iterator(); ++it) {
      latest = std::stoi((*it)[1].str());
    }
    return latest;
  }

  SystemSandbox sandbox_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<AccelClient> root_;
  std::unique_ptr<ChildProgram> server_;
  WebServer web_{"127.0.0.1", "hello through the line"};
};

// Two UDP sockets that both set SO_REUSEADDR may share a port whoever owns
// them, and the one bound last takes every datagram: beside ss-local's
// relay it would read the tunnel's datagrams (its DNS queries) and answer
// them. No bind of another account succeeds while the line runs: any
// options, the loopback address, the any-address, IPv6's dual stack.
TEST_F(ChildEndpointsTest, NoOtherAccountBindsBesideTheLinesUdpRelay) {
  ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success)
      << DaemonProcess::log();
  for (const char* address : {"127.0.0.1", "0.0.0.0", ""}) {
    for (int options = 0; options < 4; ++options) {
      SCOPED_TRACE(std::string("address \"") + address + "\", options " + std::to_string(options));
      Child stranger([&] {
        return becomeUser(kStrangerUid) && bindTo(SOCK_DGRAM, address, kSocksPort, options) >= 0;
      });
      EXPECT_FALSE(stranger.ready());
    }
  }
  // The line's own relay still binds beside the holds: a restart of
  // ss-local takes it again.
  const pid_t child = childOf(daemon_->pid(), "ss-local");
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  ASSERT_TRUE(DaemonProcess::waitForLog("ss-local was killed by signal 9"));
  EXPECT_TRUE(eventually([&]() -> bool { return childOf(daemon_->pid(), "ss-local") > 0; }, 10s,
                         "ss-local to run again"));
  EXPECT_TRUE(DaemonProcess::waitForLog("starting it again"));
  EXPECT_EQ(std::string::npos, DaemonProcess::log().find("the connection failed"))
      << DaemonProcess::log();
}

// Another account that holds the relay's UDP port before the start fails
// the start, named; never a Success whose tunnel's datagrams go to it.
TEST_F(ChildEndpointsTest, AUdpRelayPortTakenBeforeTheStartFailsItNamingTheHolder) {
  auto squatter = std::make_unique<Child>([] {
    return becomeUser(kStrangerUid) && bindTo(SOCK_DGRAM, "127.0.0.1", kSocksPort, 0) >= 0;
  });
  ASSERT_TRUE(squatter->ready());
  const Reply refused = root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword));
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.error, HasSubstr("127.0.0.1:9090/udp is held by pid " +
                                       std::to_string(squatter->pid()) + " (uid 4343)"));
  EXPECT_EQ("ss not running", root_->stopSs().error);
  squatter.reset();
  EXPECT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success)
      << DaemonProcess::log();
}

// ss-local's and privoxy's own ports are for the daemon and the children:
// a connection of any other account (the desktop's user too, whose way in
// is the daemon's proxy endpoint) is refused at once, so no account can
// fill privoxy's clients or use up ss-local's descriptors, and a datagram
// of theirs never reaches the relay. The chain itself works.
TEST_F(ChildEndpointsTest, NoOtherAccountReachesAChildsOwnPort) {
  ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success);
  ASSERT_TRUE(root_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
  const int privoxy = privoxyPort();
  ASSERT_GT(privoxy, 0);
  for (const uid_t uid : {kStrangerUid, kDesktopUid}) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    EXPECT_EQ(ECONNREFUSED, connectAs(uid, kSocksPort));
    EXPECT_EQ(ECONNREFUSED, connectAs(uid, privoxy));
    EXPECT_EQ(EPERM, sendDatagramAs(uid, kSocksPort));
    // The daemon's own endpoint is theirs to use.
    EXPECT_EQ(0, connectAs(uid, 9099));
  }
  EXPECT_EQ("hello through the line", fetch("http://127.0.0.1:9099"));
  EXPECT_EQ(0, connectAs(0, kSocksPort));
  // After a restart privoxy listens on a new port: guarded too.
  const pid_t child = childOf(daemon_->pid(), "privoxy");
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  ASSERT_TRUE(eventually([&] { return privoxyPort() != privoxy && privoxyPort() != 0; }, 10s,
                         "privoxy on a new port"));
  ASSERT_TRUE(eventually([&] { return fetch("http://127.0.0.1:9099") == "hello through the line"; },
                         10s, "the chain to serve again"));
  EXPECT_EQ(ECONNREFUSED, connectAs(kStrangerUid, privoxyPort()));
}

// Should a child still stop serving while its process runs (stopped
// here), the connection fails with what it did, as when it dies past its
// restarts, soon enough for the application to show it off within 10 s:
// it is never left showing a connection whose every request fails.
TEST_F(ChildEndpointsTest, AChildThatStopsServingFailsTheConnection) {
  ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success);
  const pid_t child = childOf(daemon_->pid(), "ss-local");
  ASSERT_GT(child, 0);
  ASSERT_EQ(0, ::kill(child, SIGSTOP));
  EXPECT_TRUE(DaemonProcess::waitForLog(
      "the connection failed: ss-local stopped serving on 127.0.0.1:9090 (its process " +
          std::to_string(child) + " (ss-local) is stopped",
      8s));
  ::kill(child, SIGCONT);
  EXPECT_THAT(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).error,
              HasSubstr("ss-local stopped serving on 127.0.0.1:9090"));
}

// Another account cannot stop a child, nor trace it (which would stop it
// too), and so cannot fail someone's connection that way: neither a
// stranger nor the desktop's own account. Past three looks of the probe
// the connection stands.
TEST_F(ChildEndpointsTest, NoOtherAccountCanStopAChildToFailTheConnection) {
  ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success);
  const pid_t child = childOf(daemon_->pid(), "ss-local");
  ASSERT_GT(child, 0);
  for (const uid_t uid : {kStrangerUid, kDesktopUid}) {
    ASSERT_EQ(0, errnoAs(uid, [uid] { return ::getuid() == uid ? 0 : EINVAL; })) << uid;
    EXPECT_EQ(EPERM, errnoAs(uid, [child] { return ::kill(child, SIGSTOP) == 0 ? 0 : errno; }))
        << uid;
    EXPECT_EQ(EPERM, errnoAs(uid, [child] {
                return ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0 ? 0 : errno;
              }))
        << uid;
  }
  std::this_thread::sleep_for(8s);
  EXPECT_THAT(DaemonProcess::log(), ::testing::Not(HasSubstr("stopped serving")));
  EXPECT_EQ("ss already running", root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).error);
}

// The guard lives exactly as long as the daemon: killed, it leaves no rule
// behind (a port of the children's is anyone's again, as before the
// daemon ran), without a clear.
TEST_F(ChildEndpointsTest, TheGuardEndsWithTheDaemon) {
  ASSERT_TRUE(root_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)).success);
  ASSERT_EQ(EPERM, sendDatagramAs(kStrangerUid, kSocksPort));
  daemon_->kill(SIGKILL);
  // The children end with it; then another account's own server on the
  // port is reachable by that account.
  ASSERT_TRUE(eventually([&] { return !listening(kSocksPort); }, 10s, "ss-local to end"));
  Child server([] {
    if (!becomeUser(kStrangerUid)) return false;
    const int fd = bindTo(SOCK_STREAM, "127.0.0.1", kSocksPort, 1);
    return fd >= 0 && ::listen(fd, 8) == 0;
  });
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(0, connectAs(kStrangerUid, kSocksPort));
}

}  // namespace
}  // namespace vandrel::daemon
