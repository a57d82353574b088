// The daemon's front of the HTTP proxy: a connection goes on to the proxy
// child only when the kernel says the child's account took it; a port the
// child has left, whoever holds it now, gets nothing, and the client is
// answered 503. Real second uids in a private network namespace
// (scripts/netns-run).

#include "daemon/proxy_front.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/loopback_tcp.h"
#include "tests/daemon/relay_load.h"
#include "tests/helper/helper_fixture.h"
#include "tests/support/as_user.h"

namespace vandrel::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::PortSquatter;

constexpr uid_t kChildrenUid = 4444;
constexpr uid_t kStrangerUid = 4343;

platform::TcpEndpoint loopback(int port) {
  platform::TcpEndpoint end;
  end.address = {127, 0, 0, 1};
  end.port = static_cast<std::uint16_t>(port);
  return end;
}

// A process of `uid` that answers each connection with what it was sent.
class Echo {
 public:
  Echo(uid_t uid, int port) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Made as the user: a socket's owner is whoever made it.
      const bool user = test_support::becomeUser(uid);
      const sockaddr_in where = test_support::loopbackV4(port);
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      const bool up =
          user &&
          ::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0 &&
          ::listen(listener, 16) == 0;
      (void)!::write(ready[1], up ? "L" : "X", 1);
      for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        const ssize_t n = client < 0 ? -1 : ::recv(client, buffer, sizeof(buffer), 0);
        if (n > 0) (void)!::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (client >= 0) ::close(client);
      }
    }
    ::close(ready[1]);
    char state = 0;
    listening_ = ::read(ready[0], &state, 1) == 1 && state == 'L';
    ::close(ready[0]);
  }
  ~Echo() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// What a client of the front gets for one request.
std::string exchange(int port) {
  auto connected = platform::connectToOwner(loopback(port), 0, std::chrono::seconds(5));
  if (!connected) return "not connected: " + connected.error().message;
  const std::string request = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
  (void)!::send(connected.value().get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  pollfd readable{connected.value().get(), POLLIN, 0};
  while (::poll(&readable, 1, 5000) == 1) {
    const ssize_t n = ::recv(connected.value().get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

class ProxyFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!helper::testing_support::requireRootNamespace()) {
      GTEST_SKIP() << "needs root inside scripts/netns-run";
    }
    frontPort_ = helper::testing_support::freeLoopbackPort();
    childPort_ = helper::testing_support::freeLoopbackPort();
    auto front = ProxyFront::start(loopback(frontPort_), [](std::string_view) {});
    ASSERT_TRUE(front) << front.error().message;
    front_ = std::move(front).value();
  }

  int frontPort_ = 0;
  int childPort_ = 0;
  std::unique_ptr<ProxyFront> front_;
};

TEST_F(ProxyFrontTest, AConnectionGoesOnlyToTheChildsAccount) {
  front_->setTarget(ProxyFront::Target{loopback(childPort_), kChildrenUid});
  {
    Echo child(kChildrenUid, childPort_);
    ASSERT_TRUE(child.listening());
    EXPECT_THAT(exchange(frontPort_), StartsWith("GET http://example.test/ HTTP/1.1\r\n"));
  }
  // The child gone: nobody listens, then a stranger does.
  EXPECT_THAT(exchange(frontPort_), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  PortSquatter stranger(kStrangerUid, kStrangerUid, childPort_);
  ASSERT_TRUE(stranger.listening());
  EXPECT_THAT(exchange(frontPort_), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(0u, stranger.bytes());
  // No child at all.
  front_->setTarget(std::nullopt);
  EXPECT_THAT(exchange(frontPort_), HasSubstr("The line's HTTP proxy is not running."));
}

// Connections turned away are told once, then counted; the count reaches
// the log when its period is over, whether or not anyone connects again.
TEST_F(ProxyFrontTest, ACountOfConnectionsTurnedAwayIsLoggedWhenItsPeriodEnds) {
  std::mutex mutex;
  std::vector<std::string> lines;
  const int port = helper::testing_support::freeLoopbackPort();
  auto front = ProxyFront::start(
      loopback(port),
      [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
      },
      std::chrono::seconds(1));
  ASSERT_TRUE(front) << front.error().message;
  constexpr int kTurnedAway = 3;
  for (int i = 0; i < kTurnedAway; ++i) {
    EXPECT_THAT(exchange(port), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  }
  // Each connection once in the log: a line of its own, or in a count
  // "(N more like it)".
  const auto told = [&] {
    std::lock_guard lock(mutex);
    int total = 0;
    for (const auto& line : lines) {
      if (line.find("answered 503") == std::string::npos) continue;
      const auto more = line.rfind(" more like it)");
      const auto open = line.rfind('(', more);
      total += more == std::string::npos || open == std::string::npos
                   ? 1
                   : std::stoi(line.substr(open + 1, more - open - 1));
    }
    return total;
  };
  EXPECT_TRUE(helper::testing_support::eventually([&] { return told() == kTurnedAway; },
                                                  std::chrono::seconds(10),
                                                  "every connection turned away in the log"));
}

}  // namespace
}  // namespace vandrel::daemon
