// The relay against the kernel, in the test's own network namespace (as
// root). Its packet arithmetic: a TUN interface hands over packets whose
// checksums the kernel made, and takes the relay's packets only when their
// checksums are right (a datagram with a wrong one never reaches its
// socket, a SYN with a wrong one gets no answer). And which account sent a
// flow: the sockets of a process of another uid, TCP (established or still
// opening) and UDP (bound to one address or every address, connected or
// not, an IPv6 one of both families), IPv4 and IPv6, found by the ends the relay sees in the
// packets; nothing once the sockets are gone. And the relay's program on
// the queues and descriptors the daemon hands it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "daemon/relay_limits.h"
#include "daemon/relay_main.h"
#include "daemon/relay_owner.h"
#include "daemon/relay_packet.h"
#include "daemon/relay_socks.h"
#include "daemon/relay_udp.h"
#include "daemon/routes.h"
#include "daemon/tun_steering.h"
#include "platform/file_io.h"
#include "platform/sync.h"

namespace vandrel::daemon::relay {
namespace {

using platform::UniqueFd;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

constexpr char kTunName[] = "vrelay-sum";

struct Family {
  const char* name;
  IpAddress local;   // the interface's address
  IpAddress other;   // a second address of the interface
  IpAddress peer;    // across the interface
  IpAddress peer2;
};

const Family kFamilies[] = {
    {"IPv4", ip("10.9.0.1"), ip("10.9.0.5"), ip("10.9.0.2"), ip("10.9.0.7")},
    {"IPv6", ip("fd00:9::1"), ip("fd00:9::5"), ip("fd00:9::2"), ip("fd00:9::7")},
};

struct Received {
  std::size_t queue = 0;  // of the interface, where it was read
  VnetHeader header;
  std::vector<std::uint8_t> packet;
};

// A TUN interface as the daemon makes it (virtio-net header, large
// segments, checksums left to finish when `partial`), with both families'
// addresses.
class KernelTun {
 public:
  testing::AssertionResult open(bool partial, int queues = 1) {
    for (int i = 0; i < queues; ++i) {
      UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
      if (!fd) return testing::AssertionFailure() << "/dev/net/tun: " << std::strerror(errno);
      ifreq request{};
      std::strncpy(request.ifr_name, kTunName, IFNAMSIZ - 1);
      request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (queues > 1 ? IFF_MULTI_QUEUE : 0);
      int headerSize = static_cast<int>(kVnetHeaderSize);
      const unsigned offloads = partial ? TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 : 0;
      if (::ioctl(fd.get(), TUNSETIFF, &request) != 0 ||
          ::ioctl(fd.get(), TUNSETVNETHDRSZ, &headerSize) != 0 ||
          ::ioctl(fd.get(), TUNSETOFFLOAD, offloads) != 0) {
        return testing::AssertionFailure() << "TUN set-up: " << std::strerror(errno);
      }
      fds_.push_back(std::move(fd));
    }
    const std::string disable = std::string("/proc/sys/net/ipv6/conf/") + kTunName + "/disable_ipv6";
    UniqueFd sysctl(::open(disable.c_str(), O_WRONLY | O_CLOEXEC));
    if (!sysctl || !platform::writeAll(sysctl.get(), "0")) {
      return testing::AssertionFailure() << "cannot enable IPv6 on the interface";
    }
    auto& runner = platform::ProcessRunner::system();
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"link", "set", "dev", kTunName, "up"},
          {"address", "add", "10.9.0.1/24", "dev", kTunName},
          {"address", "add", "10.9.0.5/24", "dev", kTunName},
          {"-6", "address", "add", "fd00:9::1/64", "dev", kTunName, "nodad"},
          {"-6", "address", "add", "fd00:9::5/64", "dev", kTunName, "nodad"}}) {
      if (auto done = runIp(runner, step); !done) {
        return testing::AssertionFailure() << done.error().message;
      }
    }
    return localRoutesOfTheIpv6Addresses(runner);
  }

  // The next packet out of the interface (any of its queues) that
  // `wanted` picks (router solicitations and the like are passed over).
  std::optional<Received> next(const std::function<bool(const Packet&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::uint8_t> buffer(kVnetHeaderSize + 65536);
    std::vector<pollfd> ready;
    for (const auto& fd : fds_) ready.push_back({fd.get(), POLLIN, 0});
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
      for (std::size_t queue = 0; queue < ready.size(); ++queue) {
        if (!(ready[queue].revents & POLLIN)) continue;
        const ssize_t n = ::read(ready[queue].fd, buffer.data(), buffer.size());
        if (n <= static_cast<ssize_t>(kVnetHeaderSize)) continue;
        Received got;
        got.queue = queue;
        std::memcpy(&got.header, buffer.data(), kVnetHeaderSize);
        got.packet.assign(buffer.begin() + kVnetHeaderSize, buffer.begin() + n);
        const auto packet = parsePacket(got.packet.data(), got.packet.size(),
                                        (got.header.flags & kVnetNeedsChecksum) != 0);
        if (packet && wanted(*packet)) return got;
      }
    }
    return std::nullopt;
  }

  // An IPv6 address added without duplicate detection is in place at once,
  // but the kernel makes its local route later, in a work item of its own:
  // until then a packet to the address is not delivered. A loaded machine
  // runs that work late.
  static testing::AssertionResult localRoutesOfTheIpv6Addresses(platform::ProcessRunner& runner) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string routes;
    while (std::chrono::steady_clock::now() < deadline) {
      auto shown = runIp(runner, {"-6", "route", "show", "table", "local", "dev", kTunName});
      if (!shown) return testing::AssertionFailure() << shown.error().message;
      routes = shown.value();
      if (routes.find("local fd00:9::1 ") != std::string::npos &&
          routes.find("local fd00:9::5 ") != std::string::npos) {
        return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return testing::AssertionFailure() << "no local routes of the IPv6 addresses within 10 s: "
                                       << routes;
  }

  void write(const VnetHeader& header, const std::vector<std::uint8_t>& packet) {
    iovec parts[2] = {{const_cast<VnetHeader*>(&header), kVnetHeaderSize},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    ASSERT_EQ(static_cast<ssize_t>(kVnetHeaderSize + packet.size()),
              ::writev(fds_.front().get(), parts, 2))
        << std::strerror(errno);
  }

  int queue(std::size_t index) const { return fds_[index].get(); }

 private:
  std::vector<UniqueFd> fds_;  // its queues, in the order they were opened
};

bool inRootNamespace() {
  const char* netns = std::getenv("VANDREL_IN_NETNS");
  return ::geteuid() == 0 && netns && std::string(netns) == "1";
}

class RelayChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
  }
};

UniqueFd boundSocket(const IpAddress& address, int type, std::uint16_t port = 0) {
  UniqueFd fd(::socket(address.family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t length = 0;
  const auto where = socketAddress(address, port, length);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) return {};
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST_F(RelayChecksumTest, UdpPacketsAreBuiltAsTheKernelBuildsThemAndTheKernelTakesThem) {
  KernelTun tun;
  ASSERT_TRUE(tun.open(false));
  // Odd lengths put a byte of their own in the sum.
  for (const std::string& payload :
       std::vector<std::string>{"", "a", "odd", "even", std::string(1431, '\xa5')}) {
    for (const Family& family : kFamilies) {
      SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(payload.size()) + " bytes");
      UniqueFd local = boundSocket(family.local, SOCK_DGRAM);
      ASSERT_TRUE(local);
      const std::uint16_t localPort = portOf(local.get());

      // Out of the interface: the kernel's checksum, byte for byte ours.
      socklen_t length = 0;
      const auto to = socketAddress(family.peer, 5353, length);
      ASSERT_EQ(static_cast<ssize_t>(payload.size()),
                ::sendto(local.get(), payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), length));
      const auto sent = tun.next([&](const Packet& p) {
        return p.protocol == kUdp && p.sourcePort == localPort && p.destinationPort == 5353;
      });
      ASSERT_TRUE(sent);
      const auto kernel = *parsePacket(sent->packet.data(), sent->packet.size(), false);
      const auto ours = buildUdp(family.local, localPort, family.peer, 5353,
                                 reinterpret_cast<const std::uint8_t*>(payload.data()),
                                 payload.size());
      const std::size_t ourL4 = family.local.family == AF_INET ? 20 : 40;
      EXPECT_EQ(std::vector<std::uint8_t>(sent->packet.begin() + kernel.l4Offset, sent->packet.end()),
                std::vector<std::uint8_t>(ours.begin() + ourL4, ours.end()));

      // Into the interface: an answer the kernel takes, checksum and all.
      tun.write(VnetHeader{}, buildUdp(family.peer, 53, family.local, localPort,
                                       reinterpret_cast<const std::uint8_t*>(payload.data()),
                                       payload.size()));
      pollfd ready{local.get(), POLLIN, 0};
      ASSERT_EQ(1, ::poll(&ready, 1, 2000)) << "the kernel dropped the answer";
      std::string answer(2048, '\0');
      const ssize_t n = ::recv(local.get(), answer.data(), answer.size(), 0);
      EXPECT_EQ(payload, answer.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
    }
  }
}

// An application's connection to port 80 of `family.peer` opened (held in
// `app`), and its SYN as the interface hands it over.
std::optional<Received> applicationSyn(KernelTun& tun, const Family& family, UniqueFd& app) {
  app = boundSocket(family.local, SOCK_STREAM);
  socklen_t length = 0;
  const auto destination = socketAddress(family.peer, 80, length);
  ::connect(app.get(), reinterpret_cast<const sockaddr*>(&destination), length);
  const std::uint16_t appPort = portOf(app.get());
  return tun.next([&](const Packet& p) {
    return p.protocol == kTcp && p.sourcePort == appPort && p.destinationPort == 80;
  });
}

TEST_F(RelayChecksumTest, RewrittenTcpPacketsKeepTheirChecksumsRightFullAndPartial) {
  for (const bool partial : {false, true}) {
    KernelTun tun;
    ASSERT_TRUE(tun.open(partial));
    for (const Family& family : kFamilies) {
      SCOPED_TRACE(std::string(family.name) + (partial ? ", partial" : ", full"));
      // The kernel's SYN from an application to a destination across the
      // interface, rewritten as the relay does to come from a fake peer to
      // a listener of the interface's own.
      UniqueFd listener = boundSocket(family.local, SOCK_STREAM);
      ASSERT_TRUE(listener);
      ASSERT_EQ(0, ::listen(listener.get(), 4));
      const std::uint16_t listenerPort = portOf(listener.get());
      UniqueFd app;
      auto syn = applicationSyn(tun, family, app);
      ASSERT_TRUE(syn);
      EXPECT_EQ(partial, (syn->header.flags & kVnetNeedsChecksum) != 0);
      const auto packet = *parsePacket(syn->packet.data(), syn->packet.size(), partial);

      if (partial) {
        // A partial checksum is the pseudo-header's sum: compare it with
        // the kernel's own for a SYN between the new addresses.
        UniqueFd other = boundSocket(family.other, SOCK_STREAM);
        socklen_t length = 0;
        const auto elsewhere = socketAddress(family.peer2, 80, length);
        ::connect(other.get(), reinterpret_cast<const sockaddr*>(&elsewhere), length);
        const std::uint16_t otherPort = portOf(other.get());
        const auto reference = tun.next([&](const Packet& p) {
          return p.protocol == kTcp && p.sourcePort == otherPort;
        });
        ASSERT_TRUE(reference);
        ASSERT_EQ(reference->packet.size(), syn->packet.size());
        auto rewritten = syn->packet;
        rewriteTcp(rewritten.data(), packet, family.other, 40000, family.peer2, 80);
        const std::size_t check = packet.l4Offset + 16;
        EXPECT_EQ(reference->packet[check], rewritten[check]);
        EXPECT_EQ(reference->packet[check + 1], rewritten[check + 1]);
      }

      rewriteTcp(syn->packet.data(), packet, family.peer, 40000, family.local, listenerPort);
      tun.write(syn->header, syn->packet);
      const auto answer = tun.next([&](const Packet& p) {
        return p.protocol == kTcp && p.sourcePort == listenerPort && p.destinationPort == 40000;
      });
      ASSERT_TRUE(answer) << "the listener did not answer the rewritten SYN";
      const auto reply = *parsePacket(answer->packet.data(), answer->packet.size(), partial);
      EXPECT_EQ(kTcpSyn | kTcpAck, reply.tcpFlags);
    }
  }
}

// Steered, each listener's answers come back on its own queue (the queue
// whose flows the relay sends to it), and the packets of every other flow
// keep to one queue, flows spreading over them all.
TEST_F(RelayChecksumTest, SteeredQueuesGiveEachListenersAnswersToItsQueueAndKeepAFlowOnOne) {
  constexpr int kQueues = 4;
  KernelTun tun;
  ASSERT_TRUE(tun.open(false, kQueues));
  std::vector<UniqueFd> listeners;
  std::vector<SteeredAddress> steered;
  for (const Family& family : kFamilies) {
    steered.push_back({family.local, {}});
    for (int i = 0; i < kQueues; ++i) {
      listeners.push_back(boundSocket(family.local, SOCK_STREAM));
      ASSERT_TRUE(listeners.back());
      ASSERT_EQ(0, ::listen(listeners.back().get(), 4));
      steered.back().ports.push_back(portOf(listeners.back().get()));
    }
  }
  const auto done = steerTunQueues(tun.queue(0), steered);
  ASSERT_TRUE(done) << done.error().message;

  for (std::size_t f = 0; f < std::size(kFamilies); ++f) {
    const Family& family = kFamilies[f];
    SCOPED_TRACE(family.name);
    std::set<std::size_t> flowQueues;
    for (std::uint16_t i = 0; i < 16; ++i) {
      // A flow's SYN, rewritten to each queue's listener in turn.
      UniqueFd app;
      auto syn = applicationSyn(tun, family, app);
      ASSERT_TRUE(syn);
      flowQueues.insert(syn->queue);
      const std::size_t queue = i % kQueues;
      const std::uint16_t listenerPort = steered[f].ports[queue];
      const auto packet = *parsePacket(syn->packet.data(), syn->packet.size(), false);
      const auto fakePort = static_cast<std::uint16_t>(40000 + i);
      rewriteTcp(syn->packet.data(), packet, family.peer, fakePort, family.local, listenerPort);
      tun.write(syn->header, syn->packet);
      const auto answer = tun.next([&](const Packet& p) {
        return p.protocol == kTcp && p.sourcePort == listenerPort && p.destinationPort == fakePort;
      });
      ASSERT_TRUE(answer) << "the listener did not answer the rewritten SYN";
      EXPECT_EQ(queue, answer->queue) << "listener " << listenerPort;

      // A datagram flow's packets: all on the queue of its first.
      socklen_t length = 0;
      const auto destination = socketAddress(family.peer, 80, length);
      UniqueFd datagrams = boundSocket(family.local, SOCK_DGRAM);
      const std::uint16_t udpPort = portOf(datagrams.get());
      std::optional<std::size_t> first;
      for (int sent = 0; sent < 3; ++sent) {
        ASSERT_EQ(1, ::sendto(datagrams.get(), "x", 1, 0,
                              reinterpret_cast<const sockaddr*>(&destination), length));
        const auto datagram = tun.next(
            [&](const Packet& p) { return p.protocol == kUdp && p.sourcePort == udpPort; });
        ASSERT_TRUE(datagram);
        if (!first) first = datagram->queue;
        EXPECT_EQ(*first, datagram->queue);
      }
      flowQueues.insert(*first);
    }
    EXPECT_GE(flowQueues.size(), 2u) << "32 flows all on one queue";
  }
}

constexpr uid_t kOther = 4400;

// The ports of the other account's sockets.
struct Ports {
  std::uint16_t udpBound = 0;      // bound to the loopback address, never connected
  std::uint16_t udpAny = 0;        // bound to every address, never connected
  std::uint16_t udpConnected = 0;  // connected to the resolver's address
  std::uint16_t udpDual = 0;       // IPv6, bound to every address of both families
  std::uint16_t tcp = 0;           // connected to the test's listener
  std::uint16_t tcpOpening = 0;    // its SYN unanswered (the full listener's queue)
};

class RelayOwnerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!inRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    loopback_ = ip(GetParam());
    listener_.reset(::socket(loopback_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto where = socketAddress(loopback_, 0, length);
    ASSERT_EQ(0, ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&where), length));
    ASSERT_EQ(0, ::listen(listener_.get(), 4));
    listenerPort_ = portOf(listener_.get());
    // A queue of one connection, never accepted: a second SYN goes
    // unanswered, and its sender stays in SYN_SENT.
    full_.reset(::socket(loopback_.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(0, ::bind(full_.get(), reinterpret_cast<const sockaddr*>(&where), length));
    ASSERT_EQ(0, ::listen(full_.get(), 0));
    fullPort_ = portOf(full_.get());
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
      const auto full = socketAddress(loopback_, fullPort_, length);
      const int queued = ::socket(loopback_.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(queued, reinterpret_cast<const sockaddr*>(&full), length) != 0) ::_exit(6);
      const int opening = ::socket(loopback_.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(opening, reinterpret_cast<const sockaddr*>(&full), length) == 0 ||
          errno != EINPROGRESS) {
        ::_exit(7);
      }
      made.tcpOpening = portOf(opening);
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
  platform::SocketLookup lookup_;  // one for every lookup, as a relay thread keeps it
  UniqueFd listener_, full_, accepted_, hold_;
  std::uint16_t listenerPort_ = 0, fullPort_ = 0;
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
    const auto owner = udpFlowOwner(lookup_, loopback_, port, resolver, 53);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(kOther, owner.value());
  }
  const auto tcp = tcpFlowOwner(lookup_, loopback_, ports.tcp, loopback_, listenerPort_);
  ASSERT_TRUE(tcp) << tcp.error().message;
  EXPECT_EQ(kOther, tcp.value());
  // A connection being opened counts for its sender too; an established
  // one still does.
  for (const auto& [name, port, to] :
       {std::tuple{"opening", ports.tcpOpening, fullPort_},
        std::tuple{"established", ports.tcp, listenerPort_}}) {
    SCOPED_TRACE(name);
    const auto opening = tcpOpeningOwner(lookup_, loopback_, port, loopback_, to);
    ASSERT_TRUE(opening) << opening.error().message;
    EXPECT_EQ(kOther, opening.value());
  }
  // Our own end of that connection is ours, not theirs.
  EXPECT_EQ(0u, tcpFlowOwner(lookup_, loopback_, listenerPort_, loopback_, ports.tcp).valueOr(99));

  endOther();
  EXPECT_FALSE(udpFlowOwner(lookup_, loopback_, ports.udpBound, resolver, 53));
  EXPECT_FALSE(udpFlowOwner(lookup_, loopback_, ports.udpConnected, resolver, 53));
  EXPECT_FALSE(tcpFlowOwner(lookup_, loopback_, ports.tcp, loopback_, listenerPort_));
  EXPECT_FALSE(tcpOpeningOwner(lookup_, loopback_, ports.tcpOpening, loopback_, fullPort_));
}

// A SOCKS5 server's UDP side as the line's client has it, its sockets of
// the line's account: the association granted on its own endpoint, where
// a socket of the test takes every datagram relayed.
class SocksUdpStandIn {
 public:
  static constexpr uid_t kLine = 4401;

  SocksUdpStandIn() {
    const IpAddress loopback = ip("127.0.0.1");
    ::setfsuid(kLine);  // what the kernel records as a new socket's owner
    socklen_t length = 0;
    const auto any = socketAddress(loopback, 0, length);
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(0, ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&any), length));
    EXPECT_EQ(0, ::listen(listener_.get(), 1));
    port_ = portOf(listener_.get());
    const auto own = socketAddress(loopback, port_, length);
    datagrams_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(0, ::bind(datagrams_.get(), reinterpret_cast<const sockaddr*>(&own), length));
    const int room = 8 << 20;  // every datagram of the test, none lost to a full queue
    ::setsockopt(datagrams_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    ::setfsuid(0);
    server_ = std::thread([this] {
      ::setfsuid(kLine);  // this thread's alone: the accepted connection is the line's too
      UniqueFd control(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::uint8_t request[13];  // greeting and UDP ASSOCIATE
      for (std::size_t got = 0; got < sizeof(request);) {
        const ssize_t n = ::recv(control.get(), request + got, sizeof(request) - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      const std::uint8_t answer[12] = {5, 0, 5, 0, 0, 1, 127, 0, 0, 1,
                                       static_cast<std::uint8_t>(port_ >> 8),
                                       static_cast<std::uint8_t>(port_)};
      (void)::send(control.get(), answer, sizeof(answer), MSG_NOSIGNAL);
      char byte;
      (void)::recv(control.get(), &byte, 1, 0);  // held until the relay lets go
    });
  }
  ~SocksUdpStandIn() { server_.join(); }

  SocksServer server() const { return SocksServer{{ip("127.0.0.1"), port_}, kLine}; }

  // The payloads relayed, in order, up to and with `last`.
  std::vector<std::string> payloadsUntil(const std::string& last) {
    std::vector<std::string> payloads;
    pollfd ready{datagrams_.get(), POLLIN, 0};
    while (::poll(&ready, 1, 10000) == 1) {
      char buffer[2048];
      const ssize_t n = ::recv(datagrams_.get(), buffer, sizeof(buffer), 0);
      const auto header = parseUdpHeader(reinterpret_cast<std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (!header) continue;
      payloads.emplace_back(buffer + header->payloadOffset, buffer + n);
      if (payloads.back() == last) break;
    }
    return payloads;
  }

 private:
  UniqueFd listener_, datagrams_;
  std::uint16_t port_ = 0;
  std::thread server_;
};

// A socket refused a flow (its account's share full of busy flows) is
// refused again without a new question to the kernel for a second: a
// flood of datagrams from refused sockets would otherwise cost the relay
// a round trip each, and the TUN interface's queue, root's datagrams in
// it, would overflow while it asks. Shown with a refused socket closed
// after its first datagram: asked again, the kernel would name no owner,
// and its next datagram would go out as the first of an unknown account.
TEST(RelayUdpKernelTest, ARefusedSocketsDatagramsAreRefusedWithoutAskingForItsOwnerAgain) {
  if (!inRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
  SocksUdpStandIn socks;
  platform::Mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logged;
  const auto keep = [&](std::string_view line) {
    {
      platform::MutexLock lock(mutex);
      logged.emplace_back(line);
    }
    changed.notify_all();
  };
  const auto quiet = [](std::string_view) {};
  RelayRefusals refusals(keep, quiet);
  UdpRelay relay(socks.server(), [](const std::vector<std::uint8_t>&) {}, keep, refusals);
  ASSERT_TRUE(relay.start());
  {
    platform::MutexLock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock.native(), std::chrono::seconds(10), [&] {
      return std::find(logged.begin(), logged.end(), "UDP association ready") != logged.end();
    })) << ::testing::PrintToString(logged);
  }

  // The other account's sockets: a whole share, and one more.
  const IpAddress loopback = ip("127.0.0.1");
  const auto boundSocket = [&] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto any = socketAddress(loopback, 0, length);
    EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), length));
    return fd;
  };
  std::vector<UniqueFd> others;
  ::setfsuid(kOther);
  for (std::size_t i = 0; i <= UdpRelay::kMaxFlows / 4; ++i) others.push_back(boundSocket());
  ::setfsuid(0);
  const UniqueFd root = boundSocket();
  platform::SocketLookup lookup;
  const auto send = [&](int fd, const std::string& payload) {
    const auto packet =
        buildUdp(loopback, portOf(fd), ip("192.0.2.1"), 53,
                 reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const auto parsed = parsePacket(packet.data(), packet.size(), false);
    ASSERT_TRUE(parsed);
    relay.send(*parsed, packet.data(), lookup);
  };
  for (const auto& fd : others) send(fd.get(), "busy");
  UniqueFd& refused = others.back();
  const std::uint16_t refusedPort = portOf(refused.get());
  refused.reset();
  const auto packet = buildUdp(loopback, refusedPort, ip("192.0.2.1"), 53,
                               reinterpret_cast<const std::uint8_t*>("again"), 5);
  relay.send(*parsePacket(packet.data(), packet.size(), false), packet.data(), lookup);
  send(root.get(), "root's");  // relayed after whatever came before it

  const auto relayed = socks.payloadsUntil("root's");
  EXPECT_EQ(UdpRelay::kMaxFlows / 4 + 1, relayed.size());
  EXPECT_THAT(relayed, ::testing::Not(::testing::Contains("again")));
  platform::MutexLock lock(mutex);
  EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr(
                          "UDP flows of uid " + std::to_string(kOther) + " refused")));
}

INSTANTIATE_TEST_SUITE_P(Families, RelayOwnerTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

// The relay's program as the daemon starts it: a multi-queue interface
// without IPv6 (the pipe for its reports then follows the IPv4 listener at
// once), and with a second queue and its listener.
class RelayProgramTest : public ::testing::Test {
 protected:
  static constexpr char kName[] = "vrelay-args";

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      queues_[i].reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(queues_[i]) << std::strerror(errno);
      ifreq request{};
      std::strncpy(request.ifr_name, kName, IFNAMSIZ - 1);
      request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
      ASSERT_EQ(0, ::ioctl(queues_[i].get(), TUNSETIFF, &request)) << std::strerror(errno);
    }
    auto& runner = platform::ProcessRunner::system();
    ASSERT_TRUE(runIp(runner, {"link", "set", "dev", kName, "up"}));
    ASSERT_TRUE(runIp(runner, {"address", "add", "10.8.0.1/24", "dev", kName}));
    for (auto& listener : listeners_) {
      listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.8.0.1", &address.sin_addr);
      ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
      ASSERT_EQ(0, ::listen(listener.get(), 8));
    }
  }

  // What the relay says when started with `fds` as 3, 4, ... and
  // `arguments` after the usual ones, up to the line that says whether it
  // relays (or to its exit).
  std::string said(const std::vector<int>& fds, const std::vector<std::string>& arguments) {
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(said[1], STDERR_FILENO);
      // Each descriptor to its place through a number past them all.
      std::vector<int> moved;
      for (const int fd : fds) moved.push_back(::fcntl(fd, F_DUPFD, 100));
      for (std::size_t i = 0; i < moved.size(); ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
      std::vector<std::string> words = {"Vandrel-server-daemon", std::string(kRelayFlag),
                                        "tun4=10.8.0.1", "peer4=10.8.0.2", "socks=127.0.0.1:9090"};
      words.insert(words.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      _exit(relayMain(static_cast<int>(words.size()), argv.data()));
    }
    ::close(said[1]);
    std::string text;
    char buffer[512];
    pollfd ready{said[0], POLLIN, 0};
    while (text.find("relaying to") == std::string::npos &&
           text.find("bad arguments") == std::string::npos && ::poll(&ready, 1, 10000) == 1) {
      const ssize_t n = ::read(said[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(said[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return text;
  }

  UniqueFd queues_[2];
  UniqueFd listeners_[2];
};

TEST_F(RelayProgramTest, TheRelayStartsOnOneQueueOrManyWithoutIpv6) {
  int report[2];
  ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  EXPECT_THAT(said({queues_[0].get(), listeners_[0].get(), reportWrite.get()}, {"report=5"}),
              ::testing::HasSubstr("TCP connections, on 1 queue of the interface"));
  EXPECT_THAT(said({queues_[0].get(), listeners_[0].get(), queues_[1].get(), listeners_[1].get(),
                    reportWrite.get()},
                   {"queues=5:6", "report=7"}),
              ::testing::HasSubstr("TCP connections, on 2 queues of the interface"));
  // A second queue without its listener is no queue of the relay's.
  EXPECT_THAT(said({queues_[0].get(), listeners_[0].get(), queues_[1].get()}, {"queues=5"}),
              ::testing::HasSubstr("bad arguments: queues= must name queues"));
}

}  // namespace
}  // namespace vandrel::daemon::relay
