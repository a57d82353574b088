// Which account sent a flow, as the relay learns it from the kernel: the
// sockets of a process of another uid, TCP and UDP (bound to one address or
// every address, connected or not, an IPv6 one of both families), IPv4 and
// IPv6, found by the ends the
// relay sees in the packets; nothing once the sockets are gone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon/relay_owner.h"
#include "daemon/relay_socks.h"
#include "platform/file_io.h"

namespace vandrel::daemon::relay {
namespace {

using platform::UniqueFd;

constexpr uid_t kOther = 4400;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

std::uint16_t portOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The ports of the other account's sockets.
struct Ports {
  std::uint16_t udpBound = 0;      // bound to the loopback address, never connected
  std::uint16_t udpAny = 0;        // bound to every address, never connected
  std::uint16_t udpConnected = 0;  // connected to the resolver's address
  std::uint16_t udpDual = 0;       // IPv6, bound to every address of both families
  std::uint16_t tcp = 0;           // connected to the test's listener
};

class RelayOwnerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* netns = std::getenv("VANDREL_IN_NETNS");
    if (::geteuid() != 0 || !netns || std::string(netns) != "1") {
      GTEST_SKIP() << "needs root inside scripts/netns-run";
    }
    loopback_ = ip(GetParam());
    listener_.reset(::socket(loopback_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto where = socketAddress(loopback_, 0, length);
    ASSERT_EQ(0, ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&where), length));
    ASSERT_EQ(0, ::listen(listener_.get(), 4));
    listenerPort_ = portOf(listener_.get());
  }

  void TearDown() override {
    hold_.reset();
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }

  // A process of kOther with its sockets, held until the test lets go.
  Ports startOther() {
    int ports[2], hold[2];
    EXPECT_EQ(0, ::pipe2(ports, O_CLOEXEC));
    EXPECT_EQ(0, ::pipe2(hold, O_CLOEXEC));
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
        ::_exit(1);
      }
      const auto make = [&](int type, const IpAddress& at) {
        const int fd = ::socket(loopback_.family, type | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const auto where = socketAddress(at, 0, length);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
          ::_exit(2);
        }
        return fd;
      };
      IpAddress any;
      any.family = loopback_.family;
      Ports made;
      made.udpBound = portOf(make(SOCK_DGRAM, loopback_));
      made.udpAny = portOf(make(SOCK_DGRAM, any));
      const int connected = make(SOCK_DGRAM, loopback_);
      socklen_t length = 0;
      const auto resolver = socketAddress(loopback_, 53, length);
      if (::connect(connected, reinterpret_cast<const sockaddr*>(&resolver), length) != 0) ::_exit(3);
      made.udpConnected = portOf(connected);
      const int dual = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const auto everywhere = socketAddress(ip("::"), 0, length);
      if (::bind(dual, reinterpret_cast<const sockaddr*>(&everywhere), length) != 0) ::_exit(5);
      made.udpDual = portOf(dual);
      const int tcp = ::socket(loopback_.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto server = socketAddress(loopback_, listenerPort_, length);
      if (::connect(tcp, reinterpret_cast<const sockaddr*>(&server), length) != 0) ::_exit(4);
      made.tcp = portOf(tcp);
      (void)!::write(ports[1], &made, sizeof(made));
      char end;
      (void)!::read(hold[0], &end, 1);
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    hold_.reset(hold[1]);
    Ports made;
    EXPECT_EQ(static_cast<ssize_t>(sizeof(made)), ::read(ports[0], &made, sizeof(made)));
    ::close(ports[0]);
    accepted_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return made;
  }

  void endOther() {
    hold_.reset();
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

  IpAddress loopback_;
  UniqueFd listener_, accepted_, hold_;
  std::uint16_t listenerPort_ = 0;
  pid_t child_ = -1;
};

TEST_P(RelayOwnerTest, TheSendingSocketsOwnerIsFoundOnlyWhileItIsThere) {
  const Ports ports = startOther();
  const IpAddress resolver = loopback_;  // any far end: the lookup is by the local socket
  for (const auto& [name, port] : {std::pair{"bound", ports.udpBound},
                                  std::pair{"every address", ports.udpAny},
                                  std::pair{"connected", ports.udpConnected},
                                  std::pair{"IPv6 of both families", ports.udpDual}}) {
    SCOPED_TRACE(name);
    const auto owner = udpFlowOwner(loopback_, port, resolver, 53);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(kOther, owner.value());
  }
  const auto tcp = tcpFlowOwner(loopback_, ports.tcp, loopback_, listenerPort_);
  ASSERT_TRUE(tcp) << tcp.error().message;
  EXPECT_EQ(kOther, tcp.value());
  // Our own end of that connection is ours, not theirs.
  EXPECT_EQ(0u, tcpFlowOwner(loopback_, listenerPort_, loopback_, ports.tcp).valueOr(99));

  endOther();
  EXPECT_FALSE(udpFlowOwner(loopback_, ports.udpBound, resolver, 53));
  EXPECT_FALSE(udpFlowOwner(loopback_, ports.udpConnected, resolver, 53));
  EXPECT_FALSE(tcpFlowOwner(loopback_, ports.tcp, loopback_, listenerPort_));
}

INSTANTIATE_TEST_SUITE_P(Families, RelayOwnerTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

}  // namespace
}  // namespace vandrel::daemon::relay
