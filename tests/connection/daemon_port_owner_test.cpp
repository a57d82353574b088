// The application's daemon client and a stranger on the daemon's port: a
// program of another user that took 127.0.0.1's port (before or after the
// helper's check) never receives a byte, and the connect fails with a text
// that says so. Runs as root in a private network namespace, so that the
// squatter can be a real second user.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connection/accel_accel_service_client.h"
#include "connection/accel_transport.h"
#include "connection/route_registrar.h"
#include "core/app_constants.h"
#include "platform/defaults.h"
#include "platform/file_io.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_dir.h"

namespace vandrel::connection {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kSquatterUid = 4343;

class NoRegistrar final : public RouteRegistrar {
 public:
  void deleteRoutesWhenAppKilled(std::vector<std::string>) override {}
};

// A child of another user listening on a free loopback port. It takes one
// connection (at once, or only when told) and reports how many bytes came
// on it before it ended.
class Squatter {
 public:
  explicit Squatter(bool acceptAtOnce) {
    int report[2], go[2];
    EXPECT_EQ(0, ::pipe2(report, O_CLOEXEC));
    EXPECT_EQ(0, ::pipe2(go, O_CLOEXEC));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      if (!test_support::becomeUser(kSquatterUid)) ::_exit(1);
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = test_support::loopbackV4(0);
      socklen_t length = sizeof(address);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(listener, 8) != 0 ||
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::_exit(2);
      }
      const int port = ntohs(address.sin_port);
      if (::write(report[1], &port, sizeof(port)) != sizeof(port)) ::_exit(3);
      if (!acceptAtOnce) {
        char byte;
        while (::read(go[0], &byte, 1) > 0) {
        }
      }
      const int fd = ::accept(listener, nullptr, nullptr);
      long received = 0;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) received += n;
      (void)::write(report[1], &received, sizeof(received));
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
    if (::read(report_, &port_, sizeof(port_)) != sizeof(port_)) port_ = 0;
  }

  ~Squatter() {
    ::close(go_);
    ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void acceptNow() {
    ::close(go_);
    go_ = -1;
  }
  // Bytes it received on the connection it took; -1 when it reported none.
  long received() {
    pollfd ready{report_, POLLIN, 0};
    long count = -1;
    if (::poll(&ready, 1, 10000) == 1 && ::read(report_, &count, sizeof(count)) != sizeof(count)) {
      count = -1;
    }
    return count;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
  int port_ = 0;
};

class DaemonPortOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a squatter as another user";
  }

  // The application's calls as the product makes them: the daemon's end
  // must be root's.
  std::unique_ptr<AccelCalls> calls(const std::string& address) {
    return std::make_unique<AccelCalls>(address, defaults_, registrar_,
                                        [] { return core::ConnectMode::app; });
  }

  test_support::TempDir dir_;
  platform::Defaults defaults_{dir_.path() / "defaults.json"};
  NoRegistrar registrar_;
};

TEST_F(DaemonPortOwnerTest, AnotherUsersProgramOnThePortReceivesNothing) {
  Squatter squatter(/*acceptAtOnce=*/true);
  ASSERT_NE(0, squatter.port());
  EXPECT_EQ(std::optional<std::string>(std::string(kPortHeldByAnotherProgram)),
            calls(squatter.address())->stopSS());
  EXPECT_EQ(0, squatter.received());
}

// A program of another user that holds the port but takes no connection:
// the connection waiting in its queue already carries its uid, so the
// client says so without waiting for an accept, and whatever it left in
// the queue holds no byte of a call.
TEST_F(DaemonPortOwnerTest, AnotherUsersProgramThatTakesNoConnectionIsNamedAtOnce) {
  Squatter squatter(/*acceptAtOnce=*/false);
  ASSERT_NE(0, squatter.port());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(std::optional<std::string>(std::string(kPortHeldByAnotherProgram)),
            calls(squatter.address())->stopSS());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // no wait for an accept
  squatter.acceptNow();
  EXPECT_EQ(0, squatter.received());
}

// A root listener that takes no connection (the helper's socket with no
// daemon behind it): a connection without a process may read as root on
// older kernels, so the client waits for an accept, and gives up after a
// bounded wait with a text that says what it saw.
TEST_F(DaemonPortOwnerTest, APortWhereNoDaemonTakesConnectionsFailsInBoundedTime) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = test_support::loopbackV4(0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, ::listen(listener.get(), 8));
  ASSERT_EQ(0, ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length));
  const auto began = std::chrono::steady_clock::now();
  const auto result = calls("127.0.0.1:" + std::to_string(ntohs(address.sin_port)))->stopSS();
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ("the daemon's port is open, but no daemon took the connection within 5 s", *result);
  EXPECT_LT(waited, 20s);
}

// The daemon closes a refused caller's connection unanswered; the
// application says that it was refused rather than "Socket closed". At
// once, the connection may be gone before the client has looked at its
// owner; once the call's first bytes came, the client has handed it to
// the daemon channel module, whose failed call must say the same.
struct RefusalCase {
  const char* name;
  bool closeAfterFirstBytes;
};

class DaemonRefusalTest : public DaemonPortOwnerTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DaemonRefusalTest, AConnectionTheDaemonClosesUnansweredReadsAsARefusal) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = test_support::loopbackV4(0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, ::listen(listener, 8));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  long firstBytes = -1;
  std::thread door([listener, &firstBytes, afterBytes = GetParam().closeAfterFirstBytes] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (afterBytes) {
      pollfd ready{fd, POLLIN, 0};
      char buffer[256];
      if (::poll(&ready, 1, 20000) == 1) firstBytes = ::recv(fd, buffer, sizeof(buffer), 0);
    }
    ::close(fd);
  });
  const auto result =
      calls("127.0.0.1:" + std::to_string(ntohs(address.sin_port)))->stopSS();
  door.join();
  ::close(listener);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(daemonRefusedText(0), *result);
  if (GetParam().closeAfterFirstBytes) {
    EXPECT_GT(firstBytes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Doors, DaemonRefusalTest,
                         ::testing::Values(RefusalCase{"AtOnce", false},
                                           RefusalCase{"AfterTheFirstBytes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::connection
