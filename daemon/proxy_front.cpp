#include "daemon/proxy_front.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/event_loop.h"
#include "daemon/loop_links.h"
#include "daemon/relay_limits.h"
#include "platform/file_io.h"
#include "platform/loopback_tcp.h"
#include "platform/refusal_log.h"
#include "platform/sync.h"

namespace vandrel::daemon {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the child has to take a connection handed to it.
constexpr auto kHopTimeout = 2s;
// How long a client turned away has to send its request head (read, so
// that the close does not reset the answer away before it is read).
constexpr auto kAnswerTimeout = 2s;
constexpr std::size_t kMaxHead = 8192;
constexpr auto kAcceptBackoff = 100ms;
// The child takes a connection in microseconds; should the kernel need an
// accept before it names the owner (see platform/socket_owner.h), it is
// asked again this soon, then less often.
constexpr auto kFirstRecheck = 100us;
constexpr auto kLongestRecheck = 5ms;
// Connections taken in one turn before the others' readiness is handled.
constexpr int kAcceptsPerTurn = 16;
constexpr std::size_t kMostLoops = 2;

constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 38\r\n"
    "Connection: close\r\n"
    "\r\n"
    "The line's HTTP proxy is not running.\n";


// One event loop of the front: the connections it took, carried or being
// handed on, and its own netlink socket for the owner lookups.
struct FrontLoop {
  EventLoop loop;
  LoopLinks links{loop};
  platform::SocketLookup lookup;
};

}  // namespace

struct ProxyFront::State {
  platform::TcpEndpoint endpoint;  // where it listens
  UniqueFd listener;
  std::function<void(std::string_view)> log;
  std::vector<std::unique_ptr<FrontLoop>> loops;  // set before the first starts

  platform::Mutex mutex;
  std::optional<Target> target VANDREL_GUARDED_BY(mutex);
  relay::UidShares shares VANDREL_GUARDED_BY(mutex){kMaxConnections};
  platform::RefusalLog refusals VANDREL_GUARDED_BY(mutex);
  // The first loop's timer for the next count of refusals, when one is set.
  std::optional<EventLoop::Timer> summary;  // the first loop's thread only

  void refused(std::string_view kind, std::optional<uid_t> uid, const std::string& line);
  void flushRefusals();
  void scheduleSummary();
  void accept(FrontLoop& at);
  void watchListener(FrontLoop& at);
  void leave(uid_t uid);
};

namespace {

// A connection of the desktop's: handed on to the child once the kernel
// says the child's account took the connection made for it, or answered
// 503 when there is no child or another account took it.
class FrontLink : public LoopLink {
 public:
  FrontLink(LoopLinks& links, UniqueFd client, ProxyFront::State& state, FrontLoop& at, uid_t uid,
            std::optional<ProxyFront::Target> target)
      : LoopLink(links, std::move(client)),
        state_(state),
        at_(at),
        uid_(uid),
        target_(std::move(target)) {}
  ~FrontLink() override {
    if (timer_) loop().cancel(*timer_);
    state_.leave(uid_);
  }

  void start() {
    const int on = 1;
    ::setsockopt(near_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (!target_) {
      turnAway("no HTTP proxy runs behind it");
      return;
    }
    deadline_ = Clock::now() + kHopTimeout;
    sockaddr_storage address;
    const socklen_t length = platform::toSockaddr(target_->endpoint, address);
    far_.reset(::socket(target_->endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!far_) {
      turnAway(std::string("cannot create a socket: ") + std::strerror(errno));
      return;
    }
    ::setsockopt(far_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(far_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
      checkOwner();
      return;
    }
    if (errno != EINPROGRESS) {
      refusedConnect(errno);
      return;
    }
    const std::uint64_t id = this->id();
    LoopLinks& links = links_;
    if (!loop().watch(far_.get(), EPOLLOUT | EPOLLET, [&links, id](std::uint32_t) {
          if (auto* link = static_cast<FrontLink*>(links.find(id))) link->connected();
        })) {
      refusedConnect(errno);
      return;
    }
    armTimer(deadline_, [this] { notTaken(); });
  }

 private:
  void connected() {
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(far_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) {
      refusedConnect(error);
      return;
    }
    checkOwner();
  }

  // Nothing has been sent to the child's end yet: whoever took it learns
  // nothing of the client's request unless it is the child's account.
  void checkOwner() {
    const auto owner = childsOwner();
    if (owner && owner.value() == target_->owner) {
      if (timer_) loop().cancel(*timer_);
      timer_.reset();
      carry();
      return;
    }
    if (owner) {
      turnAway(target_->endpoint.text() + " is held by uid " + std::to_string(owner.value()) +
               ", not uid " + std::to_string(target_->owner));
      return;
    }
    if (owner.error().code != platform::kNotYetAccepted) {
      turnAway(owner.error().message);
      return;
    }
    const auto next = Clock::now() + recheck_;
    recheck_ = std::min<std::chrono::microseconds>(recheck_ * 2, kLongestRecheck);
    if (next >= deadline_) {
      armTimer(deadline_, [this] { notTaken(); });
    } else {
      armTimer(next, [this] { checkOwner(); });
    }
  }

  // The owner of the end that took the connection made for the client.
  platform::Result<uid_t> childsOwner() {
    sockaddr_storage own{};
    socklen_t length = sizeof(own);
    if (::getsockname(far_.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) {
      return platform::Error{"vandrel.daemon", errno,
                             std::string("cannot read our end: ") + std::strerror(errno)};
    }
    const auto self =
        platform::TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&own), length);
    if (!self) return platform::Error{"vandrel.daemon", EAFNOSUPPORT, "not an IP connection"};
    // The far end's socket: its own end is the child's endpoint, its far end is us.
    return at_.lookup.establishedSocketOwner(target_->endpoint, *self);
  }

  void notTaken() {
    timer_.reset();
    turnAway("nothing took the connection to " + target_->endpoint.text() + " within " +
             std::to_string(std::chrono::milliseconds(kHopTimeout).count()) + " ms");
  }

  void refusedConnect(int error) {
    turnAway("cannot connect to " + target_->endpoint.text() + ": " + std::strerror(error));
  }

  // Answers 503 once the client's request head is in (or its time is up).
  void turnAway(const std::string& why) {
    state_.refused("not passed on", std::nullopt,
                   "a connection to the HTTP proxy was answered 503: " + why);
    if (timer_) loop().cancel(*timer_);
    timer_.reset();
    if (far_) {
      loop().unwatch(far_.get(), /*closing=*/true);
      far_.reset();
    }
    const std::uint64_t id = this->id();
    LoopLinks& links = links_;
    if (!loop().watch(near_.get(), EPOLLIN | EPOLLRDHUP | EPOLLET, [&links, id](std::uint32_t) {
          if (auto* link = static_cast<FrontLink*>(links.find(id))) link->readHead();
        })) {
      answer();
      return;
    }
    armTimer(Clock::now() + kAnswerTimeout, [this] {
      timer_.reset();
      answer();
    });
  }

  void readHead() {
    char buffer[2048];
    while (head_.find("\r\n\r\n") == std::string::npos && head_.size() < kMaxHead) {
      const ssize_t n = ::recv(near_.get(), buffer, sizeof(buffer), 0);
      if (n > 0) {
        head_.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;  // the rest at its next readiness
      } else {
        break;
      }
    }
    answer();
  }

  void answer() {
    // An empty socket takes the whole answer at once.
    (void)!::send(near_.get(), kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL);
    ::shutdown(near_.get(), SHUT_WR);
    end(false);
  }

  void armTimer(Clock::time_point at, std::function<void()> work) {
    if (timer_) loop().cancel(*timer_);
    const std::uint64_t id = this->id();
    LoopLinks& links = links_;
    timer_ = loop().after(at, [&links, id, work = std::move(work)] {
      if (links.find(id)) work();
    });
  }

  ProxyFront::State& state_;
  FrontLoop& at_;
  uid_t uid_;
  std::optional<ProxyFront::Target> target_;
  Clock::time_point deadline_;
  std::chrono::microseconds recheck_ = kFirstRecheck;
  std::optional<EventLoop::Timer> timer_;
  std::string head_;
};

}  // namespace

void ProxyFront::State::refused(std::string_view kind, std::optional<uid_t> uid,
                                const std::string& line) {
  std::vector<std::string> lines;
  {
    platform::MutexLock lock(mutex);
    lines = refusals.refused(kind, uid, line, Clock::now());
  }
  for (const auto& text : lines) log(text);
  scheduleSummary();
}

// Counts reach the log when their period is over, whether or not anyone
// connects again: the first loop wakes for them.
void ProxyFront::State::scheduleSummary() {
  loops.front()->loop.post([this] {
    std::optional<Clock::time_point> due;
    {
      platform::MutexLock lock(mutex);
      due = refusals.nextSummary();
    }
    EventLoop& first = loops.front()->loop;
    if (!due || (summary && summary->at <= *due)) return;
    if (summary) first.cancel(*summary);
    summary = first.after(*due, [this] {
      summary.reset();
      flushRefusals();
    });
  });
}

void ProxyFront::State::flushRefusals() {
  std::vector<std::string> lines;
  {
    platform::MutexLock lock(mutex);
    lines = refusals.flush(Clock::now());
  }
  for (const auto& text : lines) log(text);
  scheduleSummary();
}

void ProxyFront::State::leave(uid_t uid) {
  platform::MutexLock lock(mutex);
  shares.remove(uid);
}

void ProxyFront::State::watchListener(FrontLoop& at) {
  // Each loop waits on the listener; the kernel wakes one of them.
  if (!at.loop.watch(listener.get(), EPOLLIN | EPOLLEXCLUSIVE,
                     [this, &at](std::uint32_t) { accept(at); })) {
    log(std::string("the HTTP proxy's front cannot wait for connections: ") + std::strerror(errno));
  }
}

void ProxyFront::State::accept(FrontLoop& at) {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    UniqueFd client(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: a rest rather than a turn for every wake.
        at.loop.unwatch(listener.get());
        at.loop.after(Clock::now() + kAcceptBackoff, [this, &at] { watchListener(at); });
      }
      return;
    }
    // Whose program connected: the kernel's record of the other end (whose
    // own end is the client's, its far end ours). One gone already counts
    // for the unknown account.
    const auto peer =
        platform::TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from), length);
    const auto owner =
        peer ? at.lookup.establishedSocketOwner(*peer, endpoint)
             : platform::Result<uid_t>(platform::Error{"vandrel.daemon", EAFNOSUPPORT, ""});
    const uid_t uid = owner ? owner.value() : relay::UidShares::kUnknown;
    std::optional<std::string> refusal;
    std::optional<Target> to;
    {
      platform::MutexLock lock(mutex);
      if (shares.fits(uid)) {
        shares.add(uid);
        to = target;
      } else {
        refusal = "refused a connection to the HTTP proxy of " + relay::accountName(uid) +
                  ": it holds " + std::to_string(shares.held(uid)) + " of its share of " +
                  std::to_string(shares.shareOf(uid));
      }
    }
    if (refusal) {
      abortConnection(client.get());
      refused("over its share",
              uid == relay::UidShares::kUnknown ? std::nullopt : std::optional<uid_t>(uid),
              *refusal);
      continue;
    }
    at.links.add<FrontLink>(std::move(client), *this, at, uid, std::move(to))->start();
  }
}

platform::Result<std::unique_ptr<ProxyFront>> ProxyFront::start(
    const platform::TcpEndpoint& endpoint, std::function<void(std::string_view)> log,
    platform::RefusalLog::Clock::duration refusalPeriod) {
  auto listener = platform::listenBesideHolds(endpoint);
  if (!listener) return listener.error();
  auto state = std::make_shared<State>();
  state->endpoint = endpoint;
  state->listener = std::move(listener).value();
  state->log = std::move(log);
  {
    platform::MutexLock lock(state->mutex);
    state->refusals = platform::RefusalLog(refusalPeriod);
  }
  const int flags = ::fcntl(state->listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(state->listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return platform::Error{"vandrel.daemon", errno,
                           "cannot serve " + endpoint.text() + ": " + std::strerror(errno)};
  }
  const std::size_t count = loopCount(kMostLoops);
  for (std::size_t i = 0; i < count; ++i) state->loops.push_back(std::make_unique<FrontLoop>());
  // Started with the front: a failure leaves none running.
  std::unique_ptr<ProxyFront> front(new ProxyFront(state));
  for (auto& at : state->loops) {
    if (auto started = at->loop.start("proxy front"); !started) {
      return platform::Error{"vandrel.daemon", started.error().code,
                             "cannot serve " + endpoint.text() + ": " + started.error().message};
    }
    FrontLoop* loop = at.get();
    State* raw = state.get();
    at->loop.post([raw, loop] { raw->watchListener(*loop); });
  }
  return front;
}

ProxyFront::ProxyFront(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProxyFront::~ProxyFront() {
  // Each loop ends its connections (shut down both ways) on its own
  // thread and stops; nothing is accepted after.
  for (auto& at : state_->loops) {
    FrontLoop* loop = at.get();
    const int listener = state_->listener.get();
    at->loop.stop([loop, listener] {
      loop->loop.unwatch(listener);
      loop->links.endAll();
    });
  }
  state_->listener.reset();
  std::vector<std::string> counts;
  {
    platform::MutexLock lock(state_->mutex);
    counts = state_->refusals.flushAll();
  }
  for (const auto& line : counts) state_->log(line);
}

void ProxyFront::setTarget(std::optional<Target> target) {
  platform::MutexLock lock(state_->mutex);
  state_->target = std::move(target);
}

}  // namespace vandrel::daemon
