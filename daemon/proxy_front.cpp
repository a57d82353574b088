#include "daemon/proxy_front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "daemon/relay_limits.h"
#include "daemon/tcp_splice.h"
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
constexpr int kAcceptBackoffMs = 100;

constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 38\r\n"
    "Connection: close\r\n"
    "\r\n"
    "The line's HTTP proxy is not running.\n";

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads the client's request head and answers 503; the caller closes.
void answerUnavailable(int client) {
  const auto deadline = Clock::now() + kAnswerTimeout;
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
    if (n > 0) {
      head.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(client, POLLIN, deadline)) break;
    } else {
      break;
    }
  }
  std::size_t sent = 0;
  while (sent < kUnavailable.size()) {
    const ssize_t n =
        ::send(client, kUnavailable.data() + sent, kUnavailable.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(client, POLLOUT, deadline)) break;
    } else {
      break;
    }
  }
  ::shutdown(client, SHUT_WR);
}

}  // namespace

struct ProxyFront::State {
  UniqueFd listener;
  UniqueFd wake;
  std::function<void(std::string_view)> log;
  std::thread acceptThread;  // touched only by start() and the destructor

  platform::Mutex mutex;
  std::condition_variable idle;
  std::optional<Target> target VANDREL_GUARDED_BY(mutex);
  // Every descriptor of a connection being served, with its connection's
  // account: shut down when the front stops.
  std::map<int, uid_t> open VANDREL_GUARDED_BY(mutex);
  std::size_t connections VANDREL_GUARDED_BY(mutex) = 0;
  relay::UidShares shares VANDREL_GUARDED_BY(mutex){kMaxConnections};
  platform::RefusalLog refusals VANDREL_GUARDED_BY(mutex);
  bool stopping VANDREL_GUARDED_BY(mutex) = false;

  void refused(std::string_view kind, std::optional<uid_t> uid, const std::string& line);
  // Logs the counts whose period is over; when the next one is due.
  std::optional<Clock::time_point> flushRefusals();
  void acceptLoop(const std::shared_ptr<State>& self);
  void serve(UniqueFd client, uid_t uid);
  // Registers a descriptor of a connection; false once stopping.
  bool track(int fd, uid_t uid);
  void untrack(int fd);
  void leave(uid_t uid);
};

void ProxyFront::State::refused(std::string_view kind, std::optional<uid_t> uid,
                                const std::string& line) {
  std::vector<std::string> lines;
  {
    platform::MutexLock lock(mutex);
    lines = refusals.refused(kind, uid, line, Clock::now());
  }
  for (const auto& text : lines) log(text);
}

std::optional<Clock::time_point> ProxyFront::State::flushRefusals() {
  std::vector<std::string> lines;
  std::optional<Clock::time_point> next;
  {
    platform::MutexLock lock(mutex);
    lines = refusals.flush(Clock::now());
    next = refusals.nextSummary();
  }
  for (const auto& text : lines) log(text);
  return next;
}

bool ProxyFront::State::track(int fd, uid_t uid) {
  platform::MutexLock lock(mutex);
  if (stopping) return false;
  open.emplace(fd, uid);
  return true;
}

void ProxyFront::State::untrack(int fd) {
  platform::MutexLock lock(mutex);
  open.erase(fd);
}

void ProxyFront::State::leave(uid_t uid) {
  {
    platform::MutexLock lock(mutex);
    shares.remove(uid);
    --connections;
  }
  idle.notify_all();
}

void ProxyFront::State::serve(UniqueFd client, uid_t uid) {
  std::optional<Target> to;
  {
    platform::MutexLock lock(mutex);
    to = target;
  }
  if (!track(client.get(), uid)) return;
  platform::Result<UniqueFd> upstream =
      to ? platform::connectToOwner(to->endpoint, to->owner,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        kHopTimeout))
         : platform::Error{"vandrel.daemon", ENOENT, "no HTTP proxy runs behind it"};
  if (!upstream) {
    refused("not passed on", std::nullopt,
            "a connection to the HTTP proxy was answered 503: " + upstream.error().message);
    answerUnavailable(client.get());
    untrack(client.get());
    return;
  }
  UniqueFd far = std::move(upstream).value();
  const int flags = ::fcntl(far.get(), F_GETFL);
  if (flags < 0 || ::fcntl(far.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      !track(far.get(), uid)) {
    untrack(client.get());
    return;
  }
  if (!carryBothWays(client.get(), far.get())) {
    abortConnection(client.get());
    abortConnection(far.get());
  }
  // Unregistered before the descriptors close: a stop never shuts down a
  // number that has been given to another file meanwhile.
  untrack(far.get());
  untrack(client.get());
}

void ProxyFront::State::acceptLoop(const std::shared_ptr<State>& self) {
  bool resting = false;
  for (;;) {
    // Woken when a count of refusals is due too: a flood that stops is
    // counted in the log once its period is over, not only at the next one.
    int timeoutMs = resting ? kAcceptBackoffMs : -1;
    if (const auto due = flushRefusals()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      const int dueMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
    }
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (::poll(fds, resting ? 1 : 2, timeoutMs) < 0 && errno != EINTR) {
      ::poll(nullptr, 0, kAcceptBackoffMs);
    }
    if (fds[0].revents != 0) return;
    resting = false;
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      resting = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      continue;
    }
    // Whose program connected: the kernel's record of the other end. One
    // gone already counts for the unknown account.
    const auto owner = platform::peerSocketOwner(client.get());
    const uid_t uid = owner ? owner.value() : relay::UidShares::kUnknown;
    std::optional<std::string> refusal;
    {
      platform::MutexLock lock(mutex);
      if (shares.fits(uid)) {
        shares.add(uid);
        ++connections;
      } else {
        refusal = "refused a connection to the HTTP proxy of " + relay::accountName(uid) +
                  ": it holds " + std::to_string(shares.held(uid)) + " of its share of " +
                  std::to_string(shares.shareOf(uid));
      }
    }
    if (refusal) {
      abortConnection(client.get());
      refused("over its share", uid == relay::UidShares::kUnknown ? std::nullopt
                                                                   : std::optional<uid_t>(uid),
              *refusal);
      continue;
    }
    const int fd = client.release();
    try {
      std::thread([self, fd, uid] {
        self->serve(UniqueFd(fd), uid);
        self->leave(uid);
      }).detach();
    } catch (const std::system_error&) {
      abortConnection(fd);
      ::close(fd);
      leave(uid);
    }
  }
}

platform::Result<std::unique_ptr<ProxyFront>> ProxyFront::start(
    const platform::TcpEndpoint& endpoint, std::function<void(std::string_view)> log,
    platform::RefusalLog::Clock::duration refusalPeriod) {
  auto listener = platform::listenBesideHolds(endpoint);
  if (!listener) return listener.error();
  auto state = std::make_shared<State>();
  state->listener = std::move(listener).value();
  state->wake.reset(::eventfd(0, EFD_CLOEXEC));
  state->log = std::move(log);
  {
    platform::MutexLock lock(state->mutex);
    state->refusals = platform::RefusalLog(refusalPeriod);
  }
  const int flags = ::fcntl(state->listener.get(), F_GETFL);
  if (!state->wake || flags < 0 ||
      ::fcntl(state->listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return platform::Error{"vandrel.daemon", errno,
                           "cannot serve " + endpoint.text() + ": " + std::strerror(errno)};
  }
  try {
    state->acceptThread = std::thread([state] { state->acceptLoop(state); });
  } catch (const std::system_error& error) {
    return platform::Error{"vandrel.daemon", EAGAIN,
                           "cannot serve " + endpoint.text() + ": " + error.what()};
  }
  return std::unique_ptr<ProxyFront>(new ProxyFront(std::move(state)));
}

ProxyFront::ProxyFront(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProxyFront::~ProxyFront() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof(one));
  state_->acceptThread.join();
  state_->listener.reset();
  std::vector<std::string> counts;
  {
    platform::MutexLock lock(state_->mutex);
    state_->stopping = true;
    // shutdown() never blocks; it ends the splicing of each connection.
    for (const auto& [fd, uid] : state_->open) ::shutdown(fd, SHUT_RDWR);
    state_->idle.wait(lock.native(), [&] { return state_->connections == 0; });
    counts = state_->refusals.flushAll();
  }
  for (const auto& line : counts) state_->log(line);
}

void ProxyFront::setTarget(std::optional<Target> target) {
  platform::MutexLock lock(state_->mutex);
  state_->target = std::move(target);
}

}  // namespace vandrel::daemon
