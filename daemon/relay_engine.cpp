#include "daemon/relay_engine.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/relay_owner.h"

namespace vandrel::daemon::relay {
namespace {

constexpr std::size_t kBufferSize = kVnetHeaderSize + 65536;
constexpr auto kExpireEvery = std::chrono::seconds(5);
// Packets read in a row before the loop's connections get their turn.
constexpr int kPacketsPerRound = 64;

}  // namespace

TunEngine::TunEngine(int tunFd, TunSide v4, std::optional<TunSide> v6, TcpFlows& flows,
                     UdpRelay& udp, std::optional<uid_t> lineOwner,
                     std::function<void(std::string_view)> log, RelayRefusals& refusals,
                     platform::SocketLookup& lookup)
    : tun_(tunFd),
      buffer_(kBufferSize),
      nextExpiry_(Clock::now() + kExpireEvery),
      v4_(v4),
      v6_(v6),
      flows_(flows),
      udp_(udp),
      lineOwner_(lineOwner),
      log_(std::move(log)),
      refusals_(refusals),
      lookup_(lookup) {}

void TunEngine::writePacket(int tunFd, const std::vector<std::uint8_t>& packet) {
  VnetHeader header{};  // a whole packet: nothing left for the kernel to finish
  iovec parts[2] = {{&header, kVnetHeaderSize},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  (void)!::writev(tunFd, parts, 2);
}

bool TunEngine::mapTcp(std::uint8_t* data, const Packet& packet, Clock::time_point now) {
  const TunSide* side = packet.family == AF_INET ? &v4_ : (v6_ ? &*v6_ : nullptr);
  if (!side) return false;
  if (packet.source == side->address && packet.destination == side->fakePeer &&
      std::find(side->listenerPorts.begin(), side->listenerPorts.end(), packet.sourcePort) !=
          side->listenerPorts.end()) {
    // A listener answering: back to the application, from the destination
    // it asked for.
    const auto ends = flows_.inbound(packet.family, packet.destinationPort, now);
    if (!ends) return false;
    rewriteTcp(data, packet, ends->destination, ends->destinationPort, ends->app, ends->appPort);
    return true;
  }
  const bool opening = (packet.tcpFlags & kTcpSyn) && !(packet.tcpFlags & kTcpAck);
  const FlowEnds ends{packet.source, packet.sourcePort, packet.destination,
                      packet.destinationPort};
  // A connection's first SYN counts for the account whose socket sent it.
  uid_t owner = UidShares::kUnknown;
  if (opening) {
    const auto found = tcpOpeningOwner(lookup_, packet.source, packet.sourcePort,
                                       packet.destination, packet.destinationPort);
    if (found) owner = found.value();
    if (lineOwner_ && owner == *lineOwner_) {
      refusals_.refused(kLineLoopTcpKind, owner,
                        lineLoopLine("TCP connection", packet.destination, packet.destinationPort));
      return false;
    }
  }
  const auto to = flows_.outbound(packet.family, ends, opening, now, owner, side->listenerPort);
  if (!to) {
    if (opening && !flows_.fits(packet.family, owner)) {
      refusals_.refused("TCP ports", owner,
                        "new TCP connections of " + accountName(owner) +
                            " dropped: its share of ports is taken");
    }
    return false;
  }
  rewriteTcp(data, packet, side->fakePeer, to->fakePort, side->address, to->listenerPort);
  return true;
}

bool TunEngine::start(EventLoop& loop) {
  loop_ = &loop;
  const int flags = ::fcntl(tun_, F_GETFL);
  if (flags < 0 || ::fcntl(tun_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  return loop.watch(tun_, EPOLLIN | EPOLLET, [this](std::uint32_t) { drain(); });
}

void TunEngine::drain() {
  for (int read = 0; read < kPacketsPerRound; ++read) {
    const ssize_t n = ::read(tun_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EAGAIN) return;  // until the queue's next readiness
      if (errno == EINTR) continue;
      log_(std::string("reading the TUN interface failed: ") + std::strerror(errno));
      std::_Exit(1);  // the daemon sees the relay end and reports it
    }
    if (n == 0) {
      log_("the TUN interface is gone");
      std::_Exit(1);
    }
    handle(static_cast<std::size_t>(n), Clock::now());
  }
  // More may wait, and no new readiness would tell.
  loop_->defer([this] { drain(); });
}

void TunEngine::handle(std::size_t size, Clock::time_point now) {
  if (now >= nextExpiry_) {
    flows_.expire(now);
    nextExpiry_ = now + kExpireEvery;
  }
  if (size <= kVnetHeaderSize) return;
  VnetHeader header;
  std::memcpy(&header, buffer_.data(), sizeof(header));
  std::uint8_t* data = buffer_.data() + kVnetHeaderSize;
  const auto packet =
      parsePacket(data, size - kVnetHeaderSize, (header.flags & kVnetNeedsChecksum) != 0);
  if (!packet || packet->destination.isUnspecifiedOrMulticast()) return;
  if (packet->protocol == kUdp) {
    udp_.send(*packet, data, lookup_);
    return;
  }
  if (!mapTcp(data, *packet, now)) return;
  // The same header goes back: a large segment stays one, and a checksum
  // left to finish is finished by whoever takes the packet.
  (void)!::write(tun_, buffer_.data(), kVnetHeaderSize + packet->length);
}

}  // namespace vandrel::daemon::relay
