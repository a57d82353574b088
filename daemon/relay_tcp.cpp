#include "daemon/relay_tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "daemon/relay_owner.h"
#include "daemon/relay_socks.h"
#include "daemon/relay_udp.h"
#include "daemon/tcp_splice.h"
#include "platform/file_io.h"

namespace vandrel::daemon::relay {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

constexpr auto kSocksTimeout = 10s;
// Descriptors kept for the relay itself and its UDP side (one a flow).
constexpr std::size_t kOwnDescriptors = 64 + UdpRelay::kMaxFlows;

void tune(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

}  // namespace

TcpRelay::TcpRelay(TcpFlows& flows, SocksServer socks, std::size_t descriptorLimit,
                   std::function<void(std::string_view)> log, RelayRefusals& refusals)
    : flows_(flows),
      socks_(socks),
      // Six descriptors a connection; the rest (at most half) is kept
      // for UDP and the relay's own.
      capacity_(std::clamp<std::size_t>(
          (descriptorLimit - std::min(descriptorLimit / 2, kOwnDescriptors)) / 6, 1,
          kMaxConnections)),
      log_(std::move(log)),
      refusals_(refusals),
      shares_(capacity_) {}

void TcpRelay::serve(int listener, int family, const IpAddress& fakePeer) {
  std::thread([this, listener, family, fakePeer] {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof(peer);
      UniqueFd client(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM) {
          if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(100ms);
          continue;
        }
        log_(std::string("listener failed: ") + std::strerror(errno));
        std::_Exit(1);  // the daemon sees the relay end and reports it
      }
      IpAddress from;
      from.family = peer.ss_family;
      std::uint16_t port = 0;
      if (peer.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
        std::memcpy(from.bytes.data(), &in4->sin_addr, 4);
        port = ntohs(in4->sin_port);
      } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        std::memcpy(from.bytes.data(), &in6->sin6_addr, 16);
        port = ntohs(in6->sin6_port);
      }
      // Only the relay's own rewritten flows come from the fake peer.
      const auto ends = from == fakePeer ? flows_.claim(family, port) : std::nullopt;
      if (!ends) {
        abortConnection(client.get());
        continue;
      }
      accepted(std::move(client), family, port, *ends);
    }
  }).detach();
}

void TcpRelay::accepted(UniqueFd client, int family, std::uint16_t fakePort, FlowEnds ends) {
  // The application's socket is established by now (the listener has its
  // last handshake packet); one that is already gone counts as unknown.
  const auto owner = tcpFlowOwner(ends.app, ends.appPort, ends.destination, ends.destinationPort);
  const uid_t uid = owner ? owner.value() : UidShares::kUnknown;
  std::optional<std::string> line;
  std::string_view kind = "TCP connections";
  bool fits = false;
  {
    platform::MutexLock lock(mutex_);
    if (socks_.owner && uid == *socks_.owner) {
      // Its SYN passed the TUN side before its owner could be learned:
      // dropped here all the same.
      kind = kLineLoopTcpKind;
      line = lineLoopLine("TCP connection", ends.destination, ends.destinationPort);
    } else if (shares_.fits(uid)) {
      fits = true;
      shares_.add(uid);
    } else {
      line = "TCP connections of " + accountName(uid) + " refused: it holds " +
             std::to_string(shares_.held(uid)) + " of its share of " +
             std::to_string(shares_.shareOf(uid)) + " (" + std::to_string(shares_.total()) +
             " of " + std::to_string(shares_.capacity()) + " in use)";
    }
  }
  if (!fits) {
    if (line) refusals_.refused(kind, uid, *line);
    abortConnection(client.get());
    client.reset();
    flows_.closed(family, fakePort, Clock::now());
    return;
  }
  const int fd = client.release();
  try {
    std::thread([this, fd, family, fakePort, ends, uid] { carry(fd, family, fakePort, ends, uid); })
        .detach();
  } catch (const std::system_error&) {
    abortConnection(fd);
    ::close(fd);
    flows_.closed(family, fakePort, Clock::now());
    platform::MutexLock lock(mutex_);
    shares_.remove(uid);
  }
}

void TcpRelay::socksRefused(int code, const std::string& why) {
  refusals_.refused(code == kSocksStranger ? kLineTakenTcpKind : kLineGoneTcpKind, std::nullopt,
                    "new connections dropped: " + why, true);
}

void TcpRelay::carry(int client, int family, std::uint16_t fakePort, FlowEnds ends, uid_t owner) {
  UniqueFd app(client);
  tune(app.get());
  auto remote = socksConnect(socks_, ends.destination, ends.destinationPort, kSocksTimeout);
  if (!remote) {
    abortConnection(app.get());
    const int code = remote.error().code;
    if (code == kSocksStranger || code == kSocksGone) socksRefused(code, remote.error().message);
  } else if (!carryBothWays(app.get(), remote.value().get())) {
    abortConnection(app.get());
    abortConnection(remote.value().get());
  }
  app.reset();
  if (remote) remote.value().reset();
  flows_.closed(family, fakePort, Clock::now());
  platform::MutexLock lock(mutex_);
  shares_.remove(owner);
}

}  // namespace vandrel::daemon::relay
