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
#include "platform/file_io.h"

namespace vandrel::daemon::relay {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

constexpr auto kSocksTimeout = 10s;
// Descriptors kept for the relay itself and its UDP side (one a flow).
constexpr std::size_t kOwnDescriptors = 64 + UdpRelay::kMaxFlows;
// A pipe this large moves a bulk transfer in fewer, larger steps. Past the
// unprivileged user's allowance for pipe memory the kernel refuses it and
// the pipe keeps a smaller size (down to two pages): slower, still right.
constexpr int kPipeSize = 256 * 1024;

// One direction of a connection: from a socket into a pipe, from the pipe
// into the other socket.
struct Direction {
  int from = -1;
  int to = -1;
  UniqueFd pipeRead, pipeWrite;
  std::size_t capacity = 0;  // the pipe's size as the kernel made it
  std::size_t buffered = 0;
  // The last splice in found no room although the pipe holds fewer bytes
  // than its size: each segment takes a slot of its own, so small segments
  // fill a pipe long before its bytes do. Nothing is asked of the source
  // until some of the pipe has gone out.
  bool pipeFull = false;
  bool readOpen = true;
  bool finished = false;  // the far side was told (shutdown) that nothing more comes

  bool wantsInput() const { return readOpen && !pipeFull && buffered < capacity; }
};

bool makePipe(Direction& d) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  d.pipeRead.reset(fds[0]);
  d.pipeWrite.reset(fds[1]);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) return false;
  d.capacity = static_cast<std::size_t>(size);
  return true;
}

// Moves what it can; false on a broken connection.
bool pump(Direction& d, short fromEvents, short toEvents) {
  if (d.wantsInput() && (fromEvents & (POLLIN | POLLHUP | POLLERR))) {
    const ssize_t n = ::splice(d.from, nullptr, d.pipeWrite.get(), nullptr,
                               d.capacity - d.buffered, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.buffered += static_cast<std::size_t>(n);
    } else if (n == 0) {
      d.readOpen = false;
    } else if (errno == EAGAIN) {
      // The source was readable: with bytes in the pipe, it is the pipe
      // that had no room.
      if (d.buffered > 0) d.pipeFull = true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  if (d.buffered > 0 && (toEvents & (POLLOUT | POLLERR))) {
    const ssize_t n = ::splice(d.pipeRead.get(), nullptr, d.to, nullptr, d.buffered,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.buffered -= static_cast<std::size_t>(n);
      d.pipeFull = false;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  if (!d.readOpen && d.buffered == 0 && !d.finished) {
    ::shutdown(d.to, SHUT_WR);
    d.finished = true;
  }
  return true;
}

// Carries both directions until both have finished; false when either
// side broke off.
bool carryBothWays(int a, int b) {
  Direction there, back;
  there.from = a;
  there.to = b;
  back.from = b;
  back.to = a;
  if (!makePipe(there) || !makePipe(back)) return false;
  for (;;) {
    if (there.finished && back.finished) return true;
    pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
    if (there.wantsInput()) fds[0].events |= POLLIN;
    if (back.buffered > 0) fds[0].events |= POLLOUT;
    if (back.wantsInput()) fds[1].events |= POLLIN;
    if (there.buffered > 0) fds[1].events |= POLLOUT;
    // A socket with nothing to wait for is left out: its hang-up (both
    // ways shut) would otherwise wake the loop again and again while the
    // other side drains.
    for (pollfd& fd : fds) {
      if (fd.events == 0) fd.fd = -1;
    }
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if ((fds[0].revents & POLLERR) || (fds[1].revents & POLLERR)) return false;
    if (!pump(there, fds[0].revents, fds[1].revents) || !pump(back, fds[1].revents,
                                                              fds[0].revents)) {
      return false;
    }
  }
}

// Closes with a reset, so that the other end learns the connection broke.
void abortConnection(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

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

void TcpRelay::socksRefused(const std::string& why) {
  refusals_.refused(kLineGoneKind, std::nullopt, "new connections dropped: " + why);
}

void TcpRelay::carry(int client, int family, std::uint16_t fakePort, FlowEnds ends, uid_t owner) {
  UniqueFd app(client);
  tune(app.get());
  auto remote = socksConnect(socks_, ends.destination, ends.destinationPort, kSocksTimeout);
  if (!remote) {
    abortConnection(app.get());
    const int code = remote.error().code;
    if (code == kSocksStranger || code == kSocksGone) socksRefused(remote.error().message);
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
