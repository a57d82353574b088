// The kernel's owner of a loopback TCP connection: a real second uid over
// IPv4 and IPv6, a connection still in the accept queue (of another user's
// listener, of root's), one whose process closed it right after sending,
// and a lookup the kernel answers with a listener instead of the
// connection asked for. Runs in a private network
// namespace (scripts/netns-run) as root, so that a child can become
// another user.

#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/file_io.h"

namespace vandrel::platform {
namespace {

constexpr uid_t kOtherUid = 4343;

struct Family {
  const char* name;
  int family;
};

class SocketOwnerTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    listener_.reset(::socket(family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    const auto address = loopback(0);
    ASSERT_EQ(0, ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address),
                        sizeof(address)));
    ASSERT_EQ(0, ::listen(listener_.get(), 16));
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(0, ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length));
    port_ = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), length)->port;
  }

  int family() const { return GetParam().family; }

  sockaddr_storage loopback(std::uint16_t port) const {
    sockaddr_storage address{};
    if (family() == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port);
    }
    return address;
  }

  UniqueFd connectToListener() const {
    UniqueFd fd(::socket(family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = loopback(port_);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return UniqueFd();
    }
    return fd;
  }

  UniqueFd acceptOne() const {
    return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // A child that becomes `uid`, connects, sends a byte, and then either
  // closes at once or waits until the parent closes the pipe `hold`.
  pid_t connectAs(uid_t uid, const int* hold) const {
    const auto address = loopback(port_);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (hold != nullptr) ::close(hold[1]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(10);
    const int fd = ::socket(family(), SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      _exit(11);
    }
    if (::write(fd, "x", 1) != 1) _exit(12);
    if (hold != nullptr) {
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }

  static int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

TEST_P(SocketOwnerTest, AnEstablishedConnectionNamesTheUidOfEachEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  int hold[2];
  ASSERT_EQ(0, ::pipe2(hold, O_CLOEXEC));
  const pid_t child = connectAs(kOtherUid, hold);
  ::close(hold[0]);
  UniqueFd accepted = acceptOne();
  ASSERT_TRUE(accepted);
  char byte;
  ASSERT_EQ(1, ::read(accepted.get(), &byte, 1));  // the child's socket is surely open

  auto owner = peerSocketOwner(accepted.get());
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  EXPECT_EQ(kOtherUid, owner.value());

  // And the other way round: our own accepted end belongs to us.
  UniqueFd ours = connectToListener();
  UniqueFd theirs = acceptOne();
  ASSERT_TRUE(ours && theirs);
  auto reverse = peerSocketOwner(ours.get());
  ASSERT_TRUE(reverse.ok()) << reverse.error().message;
  EXPECT_EQ(::geteuid(), reverse.value());

  ::close(hold[1]);
  EXPECT_EQ(0, waitExit(child));
}

// A socket whose process has closed it, and one that no process holds
// yet, have inode 0 and may be reported as uid 0: neither is anyone's.
TEST_P(SocketOwnerTest, AConnectionClosedRightAfterItsRequestIsNoOnesAndNeverRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t child = connectAs(kOtherUid, nullptr);
  ASSERT_EQ(0, waitExit(child));  // sent and closed before we accept
  UniqueFd accepted = acceptOne();
  ASSERT_TRUE(accepted);
  auto owner = peerSocketOwner(accepted.get());
  ASSERT_FALSE(owner.ok()) << "served as uid " << owner.value();
  EXPECT_EQ(ENOTCONN, owner.error().code) << owner.error().message;
}

// A connection waiting in a queue of root's listener may read as root on
// kernels that call every socket without a file root's: no one's until a
// process has accepted it.
TEST_P(SocketOwnerTest, AConnectionStillInTheAcceptQueueOfRootIsNotYetOwned) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a listener of root's";
  UniqueFd client = connectToListener();
  ASSERT_TRUE(client);
  auto waiting = peerSocketOwner(client.get());
  ASSERT_FALSE(waiting.ok()) << "owned by " << waiting.value() << " before any accept";
  EXPECT_EQ(kNotYetAccepted, waiting.error().code) << waiting.error().message;

  UniqueFd accepted = acceptOne();
  ASSERT_TRUE(accepted);
  auto owner = peerSocketOwner(client.get());
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  EXPECT_EQ(::geteuid(), owner.value());
}

// The client's end is established once the listener's answer is in, but
// the listener's end stays a half-open request until the last packet of
// the handshake is taken (held back here by TCP_DEFER_ACCEPT; a full accept
// queue or a busy machine does the same): not yet anyone's, so that a
// caller waits for the accept rather than giving the connection up.
TEST_P(SocketOwnerTest, AConnectionTheListenerHasNotCompletedIsNotYetOwned) {
  const int seconds = 5;
  ASSERT_EQ(0, ::setsockopt(listener_.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                            sizeof(seconds)));
  UniqueFd client = connectToListener();
  ASSERT_TRUE(client);
  auto half = peerSocketOwner(client.get());
  ASSERT_FALSE(half.ok()) << "owned by " << half.value() << " before the handshake ended";
  EXPECT_EQ(kNotYetAccepted, half.error().code) << half.error().message;
}

// A connection waiting in the queue of another user's listener carries
// that user's uid before anyone accepts it: the account that took the port,
// since no listener of another uid can share it (SO_REUSEPORT included).
TEST_P(SocketOwnerTest, AConnectionInTheQueueOfAnotherUsersListenerIsThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  int ready[2], hold[2];
  ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(hold, O_CLOEXEC));
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      _exit(10);
    }
    const int listener = ::socket(family(), SOCK_STREAM, 0);
    const int on = 1;
    auto address = loopback(0);
    socklen_t length = sizeof(address);
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      _exit(11);
    }
    const std::uint16_t port =
        TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length)->port;
    if (::write(ready[1], &port, sizeof(port)) != sizeof(port)) _exit(12);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    _exit(0);  // never accepts
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(port)), ::read(ready[0], &port, sizeof(port)));
  ::close(ready[0]);

  UniqueFd client(::socket(family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopback(port);
  ASSERT_EQ(0,
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  auto owner = peerSocketOwner(client.get());
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  EXPECT_EQ(kOtherUid, owner.value());
  // Root itself cannot put a listener of its own beside it.
  UniqueFd beside(::socket(family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(0, ::setsockopt(beside.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)));
  EXPECT_NE(0, ::bind(beside.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  EXPECT_EQ(EADDRINUSE, errno);

  ::close(hold[1]);
  EXPECT_EQ(0, waitExit(child));
}

// With no connection of these ends, the kernel answers with the listener
// on the port; that is not the connection asked for.
TEST_P(SocketOwnerTest, ALookupAnsweredWithTheListenerFindsNoConnection) {
  const auto self = loopback(port_);
  const auto far = loopback(1);
  const auto selfEnd = TcpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&self),
                                                 sizeof(self));
  const auto farEnd = TcpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&far),
                                                sizeof(far));
  auto owner = establishedSocketOwner(*selfEnd, *farEnd);
  ASSERT_FALSE(owner.ok()) << "owned by " << owner.value();
  EXPECT_EQ(ENOENT, owner.error().code) << owner.error().message;
}

// A dual-stack client reaches an IPv4 listener from an IPv6 socket
// (::ffff:127.0.0.1); the kernel reports it as IPv6 to an IPv4 lookup.
TEST_P(SocketOwnerTest, AnIpv6SocketReachingAnIpv4AddressIsFound) {
  if (family() != AF_INET) GTEST_SKIP() << "IPv4 listeners only";
  UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port_);
  ASSERT_EQ(1, ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr));
  ASSERT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  UniqueFd accepted = acceptOne();
  ASSERT_TRUE(accepted);
  auto owner = peerSocketOwner(accepted.get());
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  EXPECT_EQ(::geteuid(), owner.value());
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerTest,
                         ::testing::Values(Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::platform
