#include "daemon/relay_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/event_loop.h"
#include "daemon/loop_links.h"
#include "daemon/relay_owner.h"
#include "daemon/relay_udp.h"
#include "platform/file_io.h"

namespace vandrel::daemon::relay {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;
using LoopClock = EventLoop::Clock;

constexpr auto kSocksTimeout = 10s;
// Should the kernel need an accept before it names the SOCKS5 end's owner
// (see platform/socket_owner.h), it is asked again this soon, then less
// often.
constexpr auto kFirstRecheck = 100us;
constexpr auto kLongestRecheck = 10ms;
constexpr auto kAcceptBackoff = 100ms;
constexpr int kAcceptsPerTurn = 16;
// The relay's spare connections all go to its one SOCKS5 endpoint.
constexpr std::string_view kSpareKey = "socks";
// Descriptors kept for the relay itself and its UDP side (one a flow).
constexpr std::size_t kOwnDescriptors = 64 + UdpRelay::kMaxFlows;

void tune(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

}  // namespace

// A flow's connection from the listener, and the one to the SOCKS5
// endpoint made for it: connected, its owner checked, the CONNECT sent,
// then carried both ways (the server's side once its answer grants it).
class SocksLink : public LoopLink {
 public:
  SocksLink(LoopLinks& links, UniqueFd app, TcpRelay& relay, RelayLoop& at, int family,
            std::uint16_t fakePort, FlowEnds ends, uid_t owner)
      : LoopLink(links, std::move(app)),
        relay_(relay),
        at_(at),
        family_(family),
        fakePort_(fakePort),
        ends_(ends),
        owner_(owner) {}
  ~SocksLink() override {
    loop().cancel(timer_);
    relay_.flows_.closed(family_, fakePort_, Clock::now());
    relay_.leave(owner_);
  }

  void start() {
    tune(near_.get());
    const std::string endpoint = socksEndpointText(relay_.socks_.endpoint);
    auto spare = at_.spares.take(kSpareKey);
    if (spare) {
      far_ = std::move(*spare);
    } else {
      far_.reset(::socket(relay_.socks_.endpoint.address.family,
                          SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!far_) {
        fail(errno, std::string("no socket: ") + std::strerror(errno));
        return;
      }
      const int on = 1;
      ::setsockopt(far_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    deadline_ = LoopClock::now() + kSocksTimeout;
    const std::uint64_t id = this->id();
    LoopLinks& links = links_;
    timer_ = loop().after(deadline_, [&links, id] {
      if (auto* link = static_cast<SocksLink*>(links.find(id))) link->timedOut();
    });
    if (!loop().watch(far_.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                      [&links, id](std::uint32_t events) {
                        if (auto* link = static_cast<SocksLink*>(links.find(id))) {
                          link->ready(events);
                        }
                      })) {
      fail(errno, std::string("cannot wait for the SOCKS5 endpoint: ") + std::strerror(errno));
      return;
    }
    if (spare) {
      // Connected, and its owner checked, before this flow came.
      step_ = Step::Checking;
      ask();
      return;
    }
    socklen_t length = 0;
    const auto server =
        socketAddress(relay_.socks_.endpoint.address,
                      static_cast<std::uint16_t>(relay_.socks_.endpoint.port), length);
    if (::connect(far_.get(), reinterpret_cast<const sockaddr*>(&server), length) == 0) {
      connected();
    } else if (errno != EINPROGRESS) {
      const int error = errno;
      fail(error, "cannot reach the SOCKS5 endpoint " + endpoint + ": " + std::strerror(error));
    }
  }

 private:
  enum class Step { Connecting, Checking, Answering };

  void ready(std::uint32_t events) {
    if (step_ == Step::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t size = sizeof(error);
      if (::getsockopt(far_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        fail(error, "cannot reach the SOCKS5 endpoint " +
                        socksEndpointText(relay_.socks_.endpoint) + ": " + std::strerror(error));
        return;
      }
      connected();
    }
  }

  void connected() {
    step_ = Step::Checking;
    if (relay_.socks_.owner) {
      checkOwner();
    } else {
      ask();
    }
  }

  void checkOwner() {
    auto ours = checkSocksOwner(at_.lookup, far_.get(), relay_.socks_);
    if (ours) {
      ask();
      return;
    }
    if (ours.error().code != platform::kNotYetAccepted) {
      fail(static_cast<int>(ours.error().code), ours.error().message);
      return;
    }
    const auto next = LoopClock::now() + recheck_;
    recheck_ = std::min<std::chrono::microseconds>(recheck_ * 2, kLongestRecheck);
    if (next >= deadline_) return;  // the deadline's timer ends it
    const std::uint64_t id = this->id();
    LoopLinks& links = links_;
    recheckTimer_ = loop().after(next, [&links, id] {
      if (auto* link = static_cast<SocksLink*>(links.find(id))) link->checkOwner();
    });
  }

  void ask() {
    const auto request = socksAsk(kSocksConnect, ends_.destination, ends_.destinationPort);
    // An empty socket takes the few bytes at once.
    if (::send(far_.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      refused();
      return;
    }
    step_ = Step::Answering;
    // The next flows' connections once this one's bytes have gone.
    at_.loop.defer([&relay = relay_, &at = at_] { relay.makeSpares(at); });
    // What the application sends goes on at once, behind the request: the
    // server reads it once it has answered, and a connection whose
    // application speaks first waits one round trip to the server less.
    // Nothing of the server's is carried back before its answer is read.
    carry(/*farAnswersFirst=*/true);
  }

  void farReady() override { readAnswer(); }

  void readAnswer() {
    for (;;) {
      const auto read = readSocksAnswer(answer_.data(), answer_.size());
      if (read.status == SocksAnswer::Status::Granted) {
        loop().cancel(timer_);
        releaseFar();
        return;
      }
      if (read.status == SocksAnswer::Status::Refused) {
        refused();
        return;
      }
      const std::size_t have = answer_.size();
      answer_.resize(read.needed);
      // No further than the answer: what follows is the destination's.
      const ssize_t n = ::recv(far_.get(), answer_.data() + have, read.needed - have, 0);
      if (n > 0) {
        answer_.resize(have + static_cast<std::size_t>(n));
        continue;
      }
      answer_.resize(have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;  // the rest at its next readiness
      refused();
      return;
    }
  }

  void refused() {
    fail(EPROTO, "the SOCKS5 server at " + socksEndpointText(relay_.socks_.endpoint) +
                     " refused or broke off the request");
  }

  void timedOut() {
    if (step_ == Step::Connecting) {
      fail(ETIMEDOUT,
           "the SOCKS5 endpoint " + socksEndpointText(relay_.socks_.endpoint) + " did not answer");
    } else if (step_ == Step::Checking) {
      fail(ETIMEDOUT, "the SOCKS5 endpoint " + socksEndpointText(relay_.socks_.endpoint) +
                          " did not take the connection");
    } else {
      refused();
    }
  }

  void fail(int code, const std::string& why) {
    if (code == kSocksStranger || code == kSocksGone) relay_.socksRefused(code, why);
    loop().cancel(recheckTimer_);
    end(true);
  }

  TcpRelay& relay_;
  RelayLoop& at_;
  int family_;
  std::uint16_t fakePort_;
  FlowEnds ends_;
  uid_t owner_;
  Step step_ = Step::Connecting;
  LoopClock::time_point deadline_;
  EventLoop::Timer timer_;
  EventLoop::Timer recheckTimer_;
  std::chrono::microseconds recheck_ = kFirstRecheck;
  std::vector<std::uint8_t> answer_;
};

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

void TcpRelay::serve(RelayLoop& at, int listener, int family, const IpAddress& fakePeer) {
  at.loop.post(
      [this, &at, listener, family, fakePeer] { watchListener(at, listener, family, fakePeer); });
}

void TcpRelay::watchListener(RelayLoop& at, int listener, int family, const IpAddress& fakePeer) {
  if (!at.loop.watch(listener, EPOLLIN, [this, &at, listener, family, fakePeer](std::uint32_t) {
        accept(at, listener, family, fakePeer);
      })) {
    log_(std::string("cannot wait on the listener: ") + std::strerror(errno));
    std::_Exit(1);  // the daemon sees the relay end and reports it
  }
}

void TcpRelay::accept(RelayLoop& at, int listener, int family, const IpAddress& fakePeer) {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    UniqueFd client(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: a rest rather than a turn for every wake.
        at.loop.unwatch(listener);
        at.loop.after(LoopClock::now() + kAcceptBackoff, [this, &at, listener, family, fakePeer] {
          watchListener(at, listener, family, fakePeer);
        });
        return;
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
    const auto claimed = from == fakePeer ? flows_.claim(family, port) : std::nullopt;
    if (!claimed) {
      abortConnection(client.get());
      continue;
    }
    accepted(at, std::move(client), family, port, *claimed);
  }
}

void TcpRelay::accepted(RelayLoop& at, UniqueFd client, int family, std::uint16_t fakePort,
                        FlowEnds ends) {
  // The application's socket is established by now (the listener has its
  // last handshake packet); one that is already gone counts as unknown.
  const auto owner =
      tcpFlowOwner(at.lookup, ends.app, ends.appPort, ends.destination, ends.destinationPort);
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
  at.links.add<SocksLink>(std::move(client), *this, at, family, fakePort, ends, uid)->start();
}

void TcpRelay::makeSpares(RelayLoop& at) {
  socklen_t length = 0;
  const auto server = socketAddress(socks_.endpoint.address,
                                    static_cast<std::uint16_t>(socks_.endpoint.port), length);
  at.spares.fill(kSpareKey, server, length, [this, &at](int fd) {
    using Verdict = SpareConnections::Verdict;
    if (!socks_.owner) return Verdict::Keep;
    const auto ours = checkSocksOwner(at.lookup, fd, socks_);
    if (ours) return Verdict::Keep;
    return ours.error().code == platform::kNotYetAccepted ? Verdict::Drop : Verdict::Refused;
  });
}

void TcpRelay::socksRefused(int code, const std::string& why) {
  refusals_.refused(code == kSocksStranger ? kLineTakenTcpKind : kLineGoneTcpKind, std::nullopt,
                    "new connections dropped: " + why, true);
}

void TcpRelay::leave(uid_t uid) {
  platform::MutexLock lock(mutex_);
  shares_.remove(uid);
}

}  // namespace vandrel::daemon::relay
