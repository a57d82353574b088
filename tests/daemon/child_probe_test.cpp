// The probe that fails the connection when a child of the daemon stops
// serving while its process runs, against real processes and a real
// loopback endpoint: a process stopped anywhere in a child's tree (a
// stopped program still has its connections taken by the kernel, so no
// endpoint question would tell), and an endpoint whose program takes
// connections but never answers. A tree that runs and an endpoint that
// answers are never reported.

#include "daemon/child_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A child of the test that runs a program of its own, as a supervised
// child runs its program under an init; both wait until killed.
class ProcessTree {
 public:
  ProcessTree() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    root_ = ::fork();
    if (root_ == 0) {
      const pid_t leaf = ::fork();
      if (leaf == 0) {
        for (;;) ::pause();
      }
      (void)!::write(fds[1], &leaf, sizeof(leaf));
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &leaf_, sizeof(leaf_)) != sizeof(leaf_)) leaf_ = -1;
    ::close(fds[0]);
  }
  ~ProcessTree() {
    if (leaf_ > 0) ::kill(leaf_, SIGKILL);
    if (root_ > 0) {
      ::kill(root_, SIGKILL);
      ::waitpid(root_, nullptr, 0);
    }
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  pid_t root() const { return root_; }
  pid_t leaf() const { return leaf_; }

 private:
  pid_t root_ = -1;
  pid_t leaf_ = -1;
};

// A loopback listener of the test's own account that takes each
// connection: with `answers`, it answers a SOCKS5 greeting ("no
// authentication"); without, it holds the connection and says nothing.
class SocksEndpoint {
 public:
  explicit SocksEndpoint(bool answers) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this, answers] {
      for (;;) {
        platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;  // shut down
        if (!answers) {
          held_.push_back(std::move(client));
          continue;
        }
        unsigned char greeting[3];
        if (::recv(client.get(), greeting, sizeof(greeting), MSG_WAITALL) != sizeof(greeting)) {
          continue;
        }
        const unsigned char answer[] = {5, 0};
        (void)!::send(client.get(), answer, sizeof(answer), MSG_NOSIGNAL);
      }
    });
  }
  ~SocksEndpoint() {
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
  }
  SocksEndpoint(const SocksEndpoint&) = delete;
  SocksEndpoint& operator=(const SocksEndpoint&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<platform::UniqueFd> held_;  // the server thread's
  std::thread server_;
};

// A probe that looks every 100 ms, with what it reports (a new probe
// begins a new story).
class ChildProbeTest : public ::testing::Test {
 protected:
  void startProbe(std::vector<ProbeTarget> targets) {
    probe_.reset();
    {
      std::lock_guard lock(mutex_);
      reports_.clear();
    }
    ChildProbe::Options options;
    options.every = 100ms;
    options.answerTime = 1s;
    options.childrenUid = ::geteuid();
    options.targets = [targets] { return targets; };
    options.failed = [this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      reports_.push_back(reason);
    };
    probe_ = std::make_unique<ChildProbe>(std::move(options));
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // The reports once there is one, or after `limit`.
  std::vector<std::string> firstReport(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (reports().empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    return reports();
  }

  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::unique_ptr<ChildProbe> probe_;
};

TEST_F(ChildProbeTest, AProcessStoppedBelowAChildFailsItWhileOneThatRunsNeverDoes) {
  ProcessTree tree;
  ASSERT_GT(tree.leaf(), 0);
  SocksEndpoint endpoint(/*answers=*/true);
  ASSERT_NE(0, endpoint.port());
  startProbe({{"ss-local", tree.root(), endpoint.port(), true}});
  // Twenty looks at a running tree whose endpoint answers.
  std::this_thread::sleep_for(2s);
  EXPECT_THAT(reports(), IsEmpty());

  ASSERT_EQ(0, ::kill(tree.leaf(), SIGSTOP));
  const auto reported = firstReport();
  ASSERT_EQ(1u, reported.size());
  EXPECT_THAT(reported[0],
              HasSubstr("ss-local stopped serving on 127.0.0.1:" + std::to_string(endpoint.port()) +
                        " (its process " + std::to_string(tree.leaf()) + " ("));
  EXPECT_THAT(reported[0], HasSubstr(") is stopped; 3 times in a row"));
  ::kill(tree.leaf(), SIGCONT);
}

// A child without an endpoint (the TUN relay) is looked at by its tree
// alone; an endpoint that takes connections but never answers fails its
// child, which the tree alone would never tell.
TEST_F(ChildProbeTest, AnEndpointThatNeverAnswersFailsItsChildAndATreeAloneIsEnoughWithoutOne) {
  ProcessTree relay, client;
  ASSERT_GT(relay.leaf(), 0);
  ASSERT_GT(client.leaf(), 0);
  SocksEndpoint silent(/*answers=*/false);
  ASSERT_NE(0, silent.port());
  startProbe({{"tun relay", relay.root(), 0, false}, {"ss-local", client.root(), silent.port(), true}});
  const auto reported = firstReport();
  ASSERT_EQ(1u, reported.size());
  EXPECT_THAT(reported[0], HasSubstr("ss-local stopped serving on 127.0.0.1:" +
                                     std::to_string(silent.port()) +
                                     " (it did not answer a SOCKS5 greeting within 1000 ms; 3 "
                                     "times in a row"));

  // Told once per story: a new one for the relay alone.
  startProbe({{"tun relay", relay.root(), 0, false}});
  ASSERT_EQ(0, ::kill(relay.leaf(), SIGSTOP));
  EXPECT_THAT(firstReport(), ::testing::ElementsAre(HasSubstr(
                                 "tun relay stopped serving (its process " +
                                 std::to_string(relay.leaf()))));
  ::kill(relay.leaf(), SIGCONT);
}

}  // namespace
}  // namespace vandrel::daemon
