// Holding a loopback endpoint for an owner so that no other uid can take
// it, whatever lingers on the port: real second and third uids, over IPv4
// and IPv6, with and without connections in TIME_WAIT. Runs in a private
// network namespace (scripts/netns-run) as root, so that children can
// become other users.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/file_io.h"
#include "platform/loopback_tcp.h"
#include "platform/proc_table.h"
#include "tests/support/as_user.h"

namespace vandrel::platform {
namespace {

constexpr uid_t kChildrenUid = 4444;
constexpr uid_t kStrangerUid = 4343;

// One test parameter: `name` becomes the instance's suffix through the naming lambda of
// INSTANTIATE_TEST_SUITE_P, and `family` is AF_INET or AF_INET6.
struct Family {
  const char* name;
  int family;
};

// Socket options that a child of listenAs sets before it binds; kStrangerOptions lists all four
// combinations.
struct Options {
  bool reuseAddress = false;
  bool reusePort = false;
};

class EndpointHoldTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    // Root is needed so that listenAs and BoundStranger can switch their forked children to other
    // uids.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root inside scripts/netns-run";
    end_.family = GetParam().family;
    if (end_.family == AF_INET) {
      end_.address = {127, 0, 0, 1};
    } else {
      end_.address[15] = 1;
    }
    // A port that is free now.
    UniqueFd probe(::socket(end_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding port 0 lets the kernel pick a free port. The probe is closed when SetUp returns,
    // which leaves the port unbound for the test.
    sockaddr_storage address = sockaddrOf(0);
    ASSERT_EQ(0, ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length()));
    socklen_t size = sizeof(address);
    ASSERT_EQ(0, ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size));
    // Every helper below builds its addresses from this port.
    end_.port = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), size)->port;
  }

  // Builds the loopback address of the test's family with `port` in network byte order; the zeroed
  // storage leaves every other field at 0.
  sockaddr_storage sockaddrOf(std::uint16_t port) const {
    sockaddr_storage address{};
    if (end_.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
    }
    return address;
  }
  // The address length that goes with sockaddrOf's result for this family.
  socklen_t length() const {
    return end_.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }

  // What a socket of `uid` with `options` gets when it binds and listens
  // on the endpoint: 0, or the errno of the step that failed.
  int listenAs(uid_t uid, Options options) {
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return -1;
    const sockaddr_storage address = sockaddrOf(end_.port);
    const socklen_t size = length();
    const int family = end_.family;
    // The attempt runs in a forked child so that becomeUser changes only the child's uid, while
    // the test process stays root.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // uid 0 stays as it is. A failed switch reports EPERM and skips bind and listen, so it never
      // reads as a success.
      int error = uid == 0 || test_support::becomeUser(uid) ? 0 : EPERM;
      const int fd = ::socket(family, SOCK_STREAM, 0);
      const int on = 1;
      // The options are set before bind, where SO_REUSEADDR and SO_REUSEPORT decide whether the
      // bind may share the port; failures of setsockopt itself are not reported.
      if (options.reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      if (options.reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
      // errno is read right after the call that failed: bind's when bind fails, otherwise
      // listen's.
      if (error == 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
                         ::listen(fd, 8) != 0)) {
        error = errno;
      }
      (void)!::write(result[1], &error, sizeof(error));
      ::_exit(0);
    }
    ::close(result[1]);
    // The parent closed its write end first. If the child dies without writing, read sees end of
    // file and -1 is returned, which matches neither 0 nor any errno.
    int error = -1;
    (void)!::read(result[0], &error, sizeof(error));
    ::close(result[0]);
    ::waitpid(pid, nullptr, 0);
    // Waiting for the child means its socket is closed before the result is returned, so a listen
    // that succeeded holds nothing afterwards.
    return error;
  }

  // Whether a connection to the endpoint is refused.
  bool refused() const {
    UniqueFd fd(::socket(end_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage address = sockaddrOf(end_.port);
    // True only when connect fails with ECONNREFUSED, meaning nothing on the endpoint accepts
    // connections; a successful connect or any other error gives false.
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length()) != 0 &&
           errno == ECONNREFUSED;
  }

  // Closed connections of the endpoint in TIME_WAIT: the server's side
  // closed first.
  void leaveTimeWait() {
    // The listener has to bind while no hold exists. Each loop round makes one connection whose
    // accepted side is closed first.
    auto listener = listenOn(end_);
    ASSERT_TRUE(listener);
    for (int i = 0; i < 3; ++i) {
      UniqueFd client(::socket(end_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_storage address = sockaddrOf(end_.port);
      ASSERT_EQ(0, ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length()));
      UniqueFd served(::accept4(listener.value().get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Closing the accepted socket first puts the server's side, bound to the endpoint's port,
      // into TIME_WAIT once the client's close completes the exchange.
      served.reset();
      pollfd closed{client.get(), POLLIN, 0};
      // Waiting for the client to see end of file makes sure the server's FIN arrived before the
      // client closes at the end of the round, so the server's side is the one that closed first;
      // 5000 ms bounds the wait.
      ASSERT_EQ(1, ::poll(&closed, 1, 5000));
    }
    // With the listener closed, only the three TIME_WAIT connections remain on the port.
    listener.value().reset();
    // A plain bind fails now.
    UniqueFd plain(::socket(end_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage address = sockaddrOf(end_.port);
    // Without SO_REUSEADDR, bind fails with EADDRINUSE while those connections linger, which
    // proves they are there.
    ASSERT_NE(0, ::bind(plain.get(), reinterpret_cast<const sockaddr*>(&address), length()));
    ASSERT_EQ(EADDRINUSE, errno);
  }

  TcpEndpoint end_;
};

// Every combination of SO_REUSEADDR and SO_REUSEPORT, each written as {reuseAddress, reusePort}.
const Options kStrangerOptions[] = {{false, false}, {true, false}, {false, true}, {true, true}};

TEST_P(EndpointHoldTest, NoOtherUidTakesAHeldEndpointWhateverLingersOnIt) {
  // The lingering round runs second, on the port the first round freed, after leaveTimeWait has
  // left connections in TIME_WAIT on it.
  for (const bool lingering : {false, true}) {
    SCOPED_TRACE(lingering ? "with TIME_WAIT" : "without TIME_WAIT");
    if (lingering) leaveTimeWait();
    // The hold is for uid 0, so the stranger must be refused with every option combination.
    auto hold = holdEndpoint(end_, 0);
    ASSERT_TRUE(hold) << hold.error().message;
    EXPECT_TRUE(refused());
    for (const auto& options : kStrangerOptions) {
      // The trace writes the two flags as digits, for example "10" for SO_REUSEADDR alone.
      SCOPED_TRACE(std::to_string(options.reuseAddress) + std::to_string(options.reusePort));
      EXPECT_EQ(EADDRINUSE, listenAs(kStrangerUid, options));
    }
    // Root's own listener serves beside it; once it is gone, nobody does.
    {
      // listenBesideHolds lets root serve on the held endpoint. The connect proves it accepts, and
      // even with both options set the stranger still cannot bind.
      auto beside = listenBesideHolds(end_);
      ASSERT_TRUE(beside) << beside.error().message;
      UniqueFd client(::socket(end_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_storage address = sockaddrOf(end_.port);
      EXPECT_EQ(0, ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length()));
      EXPECT_EQ(EADDRINUSE, listenAs(kStrangerUid, {true, true}));
    }
    // Leaving the block destroys `beside`, after which connections are refused again while the
    // hold stays.
    EXPECT_TRUE(refused());
    EXPECT_EQ(EADDRINUSE, listenAs(kStrangerUid, {true, false}));
    // Only after the hold is released can the stranger listen. SO_REUSEADDR is set because in the
    // lingering round a plain bind would fail on the TIME_WAIT connections, as leaveTimeWait
    // checked.
    hold.value().reset();
    EXPECT_EQ(0, listenAs(kStrangerUid, {true, false}));
  }
}

TEST_P(EndpointHoldTest, AHoldForAnotherUidLetsOnlyThatUidListenBesideIt) {
  leaveTimeWait();
  // The hold for kChildrenUid is made over connections lingering in TIME_WAIT.
  auto hold = holdEndpoint(end_, kChildrenUid);
  ASSERT_TRUE(hold) << hold.error().message;
  // The owner uid gets in only with both options set; SO_REUSEADDR alone gives EADDRINUSE.
  EXPECT_EQ(0, listenAs(kChildrenUid, {true, true}));
  EXPECT_EQ(EADDRINUSE, listenAs(kChildrenUid, {true, false}));
  // Neither the stranger nor root, which the hold is not for, can bind with any option
  // combination.
  for (const uid_t uid : {kStrangerUid, uid_t{0}}) {
    SCOPED_TRACE(uid);
    for (const auto& options : kStrangerOptions) EXPECT_EQ(EADDRINUSE, listenAs(uid, options));
  }
  // listenAs's child has exited by now, so no listener remains and connections are refused.
  EXPECT_TRUE(refused());
}

// A process of the stranger's with a socket bound beside the endpoint
// (SO_REUSEADDR, not listening), which tries to listen on it when asked.
class BoundStranger {
 public:
  // Once set up, the child writes one byte: 'B' if it became the stranger, set SO_REUSEADDR and
  // bound, otherwise 'X'. Then, for each byte read from `ask`, it calls listen and answers 'L' on
  // success or 'F'. It exits when `ask` reaches end of file.
  BoundStranger(int family, const sockaddr_storage& address, socklen_t size) {
    int ask[2], answer[2];
    // If a pipe cannot be made, no child is forked, pid_ stays -1 and bound() is false.
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::socket(family, SOCK_STREAM, 0);
      const int on = 1;
      char state = test_support::becomeUser(kStrangerUid) &&
                           ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                           ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0
                       ? 'B'
                       : 'X';
      (void)!::write(answer[1], &state, 1);
      char byte;
      while (::read(ask[0], &byte, 1) == 1) {
        state = ::listen(fd, 8) == 0 ? 'L' : 'F';
        (void)!::write(answer[1], &state, 1);
      }
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    // The parent keeps only the write end of `ask` and the read end of `answer`.
    ask_.reset(ask[1]);
    answer_.reset(answer[0]);
    char state = 0;
    // If fork failed, every write end of `answer` is closed, so read sees end of file and bound_
    // stays false instead of blocking.
    bound_ = ::read(answer_.get(), &state, 1) == 1 && state == 'B';
  }
  // SIGKILL ends the child even while it blocks on read, and waitpid reaps it. With no child,
  // nothing is done.
  ~BoundStranger() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool bound() const { return bound_; }
  // Whether its listen went through.
  bool listens() {
    char state = 0;
    // One listen attempt per call: write a request byte, then block until the child's one-byte
    // answer. The result is true only for 'L'.
    return ::write(ask_.get(), "?", 1) == 1 && ::read(answer_.get(), &state, 1) == 1 &&
           state == 'L';
  }

 private:
  pid_t pid_ = -1;
  UniqueFd ask_, answer_;
  bool bound_ = false;
};

// A stranger's socket bound beside the endpoint before the hold is made
// (SO_REUSEADDR, not listening), whose owner tries to listen after each
// step of the hold from the one where it listens: it never can. The hold
// is made by a child of the test that stops at each system call.
TEST_P(EndpointHoldTest, AStrangerBoundBesideNeverListensOnceTheHoldHasListened) {
  // The stranger binds with SO_REUSEADDR before the holder exists, so the hold is made over an
  // already bound socket.
  BoundStranger stranger(end_.family, sockaddrOf(end_.port), length());
  ASSERT_TRUE(stranger.bound());
  const TcpEndpoint end = end_;
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The holder asks to be traced and stops itself, so the parent can set options before
    // holdEndpoint makes any system call. Exit status 3 means tracing failed, 1 means the hold
    // failed and 0 means it was made.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    ::_exit(holdEndpoint(end, 0) ? 0 : 1);
  }
  int status = 0;
  // This first stop is the SIGSTOP the holder raised.
  ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
  ASSERT_TRUE(WIFSTOPPED(status));
  // TRACESYSGOOD marks system-call stops with SIGTRAP | 0x80, which tells them apart from other
  // stops. EXITKILL kills the holder if the tracing process dies.
  ASSERT_EQ(0, ::ptrace(PTRACE_SETOPTIONS, holder, nullptr,
                        PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  bool holdListened = false;
  int tries = 0;
  bool strangerListened = false;
  std::uint64_t call = 0;
  for (;;) {
    // Each round resumes the holder until its next system-call entry or exit, or until it stops
    // otherwise or ends. A stop that is not a system call is resumed without delivering its
    // signal.
    ASSERT_EQ(0, ::ptrace(PTRACE_SYSCALL, holder, nullptr, nullptr));
    ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, holder, sizeof(info), &info), 0);
    // An exit stop does not carry the call's number, so the number is remembered from the entry
    // stop before it.
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) call = info.entry.nr;
    if (info.op != PTRACE_SYSCALL_INFO_EXIT) continue;
    // From the exit of the first successful listen onward, the stranger tries once at each
    // system-call exit, while the holder is stopped, so every step after the listen is checked.
    // Trying ends at the first success.
    if (call == SYS_listen && info.exit.rval == 0) holdListened = true;
    if (holdListened && !strangerListened) {
      ++tries;
      strangerListened = stranger.listens();
    }
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the endpoint was not held";
  EXPECT_TRUE(holdListened);
  EXPECT_GT(tries, 0);
  // `tries` tells which exit stop after the listen let the stranger in.
  EXPECT_FALSE(strangerListened) << "the stranger listened at try " << tries;
}

TEST_P(EndpointHoldTest, AnEndpointAnotherProgramListensOnIsNotHeldAndItsListenerIsNamed) {
  // Here the test process itself is the other program, so the hold fails with EADDRINUSE and
  // listenersOf names this pid with uid 0, since the suite only runs as root.
  auto theirs = listenOn(end_);
  ASSERT_TRUE(theirs);
  const auto hold = holdEndpoint(end_, 0);
  ASSERT_FALSE(hold);
  EXPECT_EQ(EADDRINUSE, hold.error().code);
  EXPECT_EQ("pid " + std::to_string(::getpid()) + " (uid 0)", listenersOf(end_.port));
}

// What a process serves: its listening TCP sockets, and the UDP sockets
// that wait for anyone's datagrams on a loopback address; not a UDP
// client's socket (connected to its peer, or bound to the any-address).
TEST(ServingSocketsTest, AreListenersAndUdpReceiversOnLoopbackOnly) {
  // Binds a new socket of `type` to port 0, on loopback or on the any-address, so the kernel picks
  // the port.
  const auto bound = [](int family, int type, bool loopback) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length));
    return fd;
  };
  const auto portOf = [](int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // sin_port and sin6_port lie at the same offset, so the IPv4 cast reads the port of either
    // family.
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  };
  // `serves` is the expected verdict, and the UniqueFd keeps each socket open until the check.
  struct Case {
    const char* name;
    UniqueFd fd;
    bool serves;
  };
  std::vector<Case> cases;
  for (const int family : {AF_INET, AF_INET6}) {
    UniqueFd listener = bound(family, SOCK_STREAM, true);
    ASSERT_EQ(0, ::listen(listener.get(), 1));
    cases.push_back({"a listener", std::move(listener), true});
    cases.push_back({"a TCP socket that does not listen", bound(family, SOCK_STREAM, true), false});
    cases.push_back({"a UDP receiver on loopback", bound(family, SOCK_DGRAM, true), true});
    cases.push_back({"a UDP socket on the any-address", bound(family, SOCK_DGRAM, false), false});
    UniqueFd client = bound(family, SOCK_DGRAM, true);
    sockaddr_storage self{};
    socklen_t length = sizeof(self);
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&self), &length);
    // Connected to its own address, this UDP socket has a peer, so it is one of the cases expected
    // not to serve.
    ASSERT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&self), length));
    cases.push_back({"a connected UDP socket", std::move(client), false});
  }
  // Both tables are read after all sockets exist: `serving` maps socket inodes to what they serve,
  // and `ours` lists this process's socket inodes.
  const auto serving = proc::servingSockets();
  const auto ours = proc::socketInodesOf(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = portOf(c.fd.get());
    // A case counts as found when one of this process's socket inodes is in the serving table with
    // that case's port.
    const bool found = std::any_of(ours.begin(), ours.end(), [&](std::uint64_t inode) {
      const auto it = serving.find(inode);
      return it != serving.end() && it->second.port == port;
    });
    EXPECT_EQ(c.serves, found);
  }
}

// Runs every EndpointHoldTest test once per family, with the instance named by Family::name.
INSTANTIATE_TEST_SUITE_P(Families, EndpointHoldTest,
                         ::testing::Values(Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::platform
