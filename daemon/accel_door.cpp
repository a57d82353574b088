#include "daemon/accel_door.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "daemon/caller_identity.h"
#include "platform/connection_shares.h"
#include "platform/refusal_log.h"
#include "platform/socket_owner.h"
#include "platform/sync.h"

namespace vandrel::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Error;
using platform::UniqueFd;

constexpr std::string_view kDoorDomain = "vandrel.daemon.door";
// After accept fails for lack of descriptors or memory, the listener rests
// this long instead of spinning; accepting never ends over it.
constexpr int kAcceptBackoffMs = 100;
// Connections taken from the queue per wake, so that the time-outs are
// looked at during a flood too.
constexpr int kAcceptBurst = 64;

Error doorError(int code, const std::string& message) {
  return Error{std::string(kDoorDomain), code, message};
}

int pollTimeoutMs(std::chrono::milliseconds idle) {
  const auto quarter = std::max<std::chrono::milliseconds::rep>(idle.count() / 4, 10);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(quarter, 1000));
}

}  // namespace

struct AccelDoor::State {
  struct Connection {
    uid_t uid = 0;
    std::uint64_t cookie = 0;
    int calls = 0;
    Clock::time_point lastActive;
  };

  UniqueFd listener;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  Options options;
  Serve serve;
  Log log;
  std::thread acceptThread;  // touched only by start() and stop()
  // The acceptor thread's alone.
  platform::RefusalLog refusals;
  Clock::time_point lastSweep;
  Clock::time_point lastAcceptFailureLog;

  platform::Mutex mutex;
  // Each admitted connection by the descriptor number the server holds it
  // under. A number is reused only after the server has closed it, which
  // it does only when no call of that connection is left.
  std::map<int, Connection> connections VANDREL_GUARDED_BY(mutex);

  State(Options o, Serve s, Log l)
      : options(std::move(o)),
        serve(std::move(s)),
        log(std::move(l)),
        refusals(options.limits.refusalPeriod) {}

  void acceptLoop();
  void acceptOne(UniqueFd fd, Clock::time_point now);
  void refuse(UniqueFd fd, std::optional<uid_t> uid, const std::string& reason,
              Clock::time_point now);
  bool allowed(uid_t uid) const;
  // Registers the connection; false (with the reason) when it is over the
  // limits.
  bool admit(int fd, const CallerIdentity& identity, Clock::time_point now, std::string& refusal);
  // Forgets connections the server has closed, and closes those without a
  // call for longer than the idle time-out.
  void sweep(Clock::time_point now);
  void endCall(int fd, std::uint64_t cookie);
};

bool AccelDoor::State::allowed(uid_t uid) const {
  const auto& list = options.allowedUids;
  return uid == 0 || std::find(list.begin(), list.end(), uid) != list.end();
}

bool AccelDoor::State::admit(int fd, const CallerIdentity& identity, Clock::time_point now,
                             std::string& refusal) {
  const auto& limits = options.limits;
  platform::MutexLock lock(mutex);
  platform::ServedConnections served;
  served.total = connections.size();
  for (const auto& [servedFd, connection] : connections) {
    served.ofUser += connection.uid == identity.uid;
    served.notRoot += connection.uid != 0;
  }
  const platform::ConnectionShares shares{limits.maxConnections, limits.maxConnectionsPerUser,
                                          limits.connectionsKeptForRoot};
  if (auto refused = platform::shareRefusal(shares, identity.uid, served)) {
    refusal = std::move(*refused);
    return false;
  }
  connections[fd] = Connection{identity.uid, identity.cookie, 0, now};
  return true;
}

void AccelDoor::State::sweep(Clock::time_point now) {
  lastSweep = now;
  std::map<int, Connection> seen;
  {
    platform::MutexLock lock(mutex);
    seen = connections;
  }
  // Looked at through a duplicate: the number may be closed and given to
  // another file at any moment, the duplicate stays what it was.
  std::vector<int> gone;
  std::vector<std::pair<int, UniqueFd>> idle;
  for (const auto& [fd, connection] : seen) {
    UniqueFd look(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!look) {
      if (errno == EBADF) gone.push_back(fd);
      continue;
    }
    if (socketCookie(look.get()) != connection.cookie) {
      gone.push_back(fd);
    } else if (connection.calls == 0 && now - connection.lastActive >= options.limits.idleTimeout) {
      idle.emplace_back(fd, std::move(look));
    }
  }
  std::vector<std::pair<uid_t, UniqueFd>> closing;
  {
    platform::MutexLock lock(mutex);
    for (const int fd : gone) {
      const auto found = connections.find(fd);
      if (found != connections.end() && found->second.cookie == seen[fd].cookie) {
        connections.erase(found);
      }
    }
    for (auto& [fd, look] : idle) {
      const auto found = connections.find(fd);
      // A call may have begun since: then it is not idle.
      if (found == connections.end() || found->second.cookie != seen[fd].cookie ||
          found->second.calls != 0 || found->second.lastActive != seen[fd].lastActive) {
        continue;
      }
      closing.emplace_back(found->second.uid, std::move(look));
      connections.erase(found);
    }
  }
  for (auto& [uid, look] : closing) {
    // The server sees the end of the connection and closes its descriptor.
    ::shutdown(look.get(), SHUT_RDWR);
    log("closed a connection of uid " + std::to_string(uid) + ": no call for " +
        std::to_string(options.limits.idleTimeout.count()) + " ms");
  }
  for (const auto& line : refusals.flush(now)) log(line);
}

void AccelDoor::State::endCall(int fd, std::uint64_t cookie) {
  platform::MutexLock lock(mutex);
  const auto found = connections.find(fd);
  if (found == connections.end() || found->second.cookie != cookie) return;
  --found->second.calls;
  found->second.lastActive = Clock::now();
}

void AccelDoor::State::refuse(UniqueFd fd, std::optional<uid_t> uid, const std::string& reason,
                              Clock::time_point now) {
  fd.reset();  // closed unread
  const std::string who = uid ? "uid " + std::to_string(*uid) : "an unidentified caller";
  for (const auto& line :
       refusals.refused("refused", uid, "refused a connection of " + who + ": " + reason, now)) {
    log(line);
  }
}

void AccelDoor::State::acceptOne(UniqueFd fd, Clock::time_point now) {
  auto identity = identifyConnection(fd.get());
  if (!identity) {
    refuse(std::move(fd), std::nullopt,
           "the caller could not be identified (" + identity.error().message + ")", now);
    return;
  }
  const uid_t uid = identity.value().uid;
  if (!allowed(uid)) {
    refuse(std::move(fd), uid, "uid " + std::to_string(uid) + " may not use the tunnelling daemon",
           now);
    return;
  }
  std::string refusal;
  if (!admit(fd.get(), identity.value(), now, refusal)) {
    // Connections the server has closed meanwhile may have freed a slot.
    sweep(now);
    if (!admit(fd.get(), identity.value(), now, refusal)) {
      refuse(std::move(fd), uid, refusal, now);
      return;
    }
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  serve(fd.release());
}

void AccelDoor::State::acceptLoop() {
  bool resting = false;
  const int sweepMs = pollTimeoutMs(options.limits.idleTimeout);
  for (;;) {
    pollfd fds[2] = {{wakeRead.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    const int ready = ::poll(fds, resting ? 1 : 2, resting ? kAcceptBackoffMs : sweepMs);
    if (ready < 0 && errno != EINTR) {
      // Never a reason to stop accepting: rest and try again.
      ::poll(nullptr, 0, kAcceptBackoffMs);
    }
    if (ready > 0 && fds[0].revents != 0) return;
    resting = false;
    auto now = Clock::now();
    if (now - lastSweep >= std::chrono::milliseconds(sweepMs)) sweep(now);
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          resting = true;
          if (now - lastAcceptFailureLog >= options.limits.refusalPeriod) {
            lastAcceptFailureLog = now;
            log(std::string("cannot accept a connection: ") + std::strerror(error));
          }
        }
        break;  // EAGAIN: the queue is empty; anything else: that one is gone
      }
      acceptOne(std::move(fd), now);
      now = Clock::now();
    }
  }
}

platform::Result<std::unique_ptr<AccelDoor>> AccelDoor::open(UniqueFd listener, Options options,
                                                             Serve serve, Log log) {
  int type = 0, listening = 0;
  socklen_t length = sizeof(int);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof(bound);
  const bool usable =
      listener && ::getsockopt(listener.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
      ::getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0;
  const auto end = usable ? platform::TcpEndpoint::fromSockaddr(
                                reinterpret_cast<sockaddr*>(&bound), boundLength)
                          : std::nullopt;
  if (!end || type != SOCK_STREAM || !listening) {
    return doorError(ENOTSOCK, "descriptor " + std::to_string(listener.get()) +
                                   " is not a listening TCP socket");
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(listener.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return doorError(errno, std::string("cannot set up the listener: ") + std::strerror(errno));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return doorError(errno, "cannot create a pipe");
  auto state = std::make_shared<State>(std::move(options), std::move(serve), std::move(log));
  state->listener = std::move(listener);
  state->wakeRead.reset(wake[0]);
  state->wakeWrite.reset(wake[1]);
  return std::unique_ptr<AccelDoor>(new AccelDoor(std::move(state), end->port));
}

AccelDoor::AccelDoor(std::shared_ptr<State> state, int port)
    : state_(std::move(state)), port_(port) {}

AccelDoor::~AccelDoor() { stop(); }

void AccelDoor::start() {
  VANDREL_CHECK(!state_->acceptThread.joinable(), "AccelDoor::start called twice");
  state_->acceptThread = std::thread([state = state_] { state->acceptLoop(); });
}

void AccelDoor::stop() {
  if (!state_->acceptThread.joinable()) return;
  const char byte = 1;
  while (::write(state_->wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  state_->acceptThread.join();
  for (const auto& line : state_->refusals.flushAll()) state_->log(line);
}

platform::Result<AccelDoor::Call> AccelDoor::beginCall(std::string_view peer) {
  const auto fd = descriptorOfPeer(peer);
  // The server holds the descriptor for as long as a call of its
  // connection lives, so the number is that connection's now.
  const auto cookie = fd ? socketCookie(*fd) : std::nullopt;
  if (!fd || !cookie) {
    return doorError(ENOENT, "the connection " + std::string(peer) + " was not identified");
  }
  platform::MutexLock lock(state_->mutex);
  const auto found = state_->connections.find(*fd);
  if (found == state_->connections.end() || found->second.cookie != *cookie) {
    return doorError(ENOENT, "the connection " + std::string(peer) + " was not identified");
  }
  ++found->second.calls;
  return Call(state_, *fd, *cookie, found->second.uid);
}

AccelDoor::Call::Call(std::shared_ptr<State> state, int fd, std::uint64_t cookie, uid_t uid)
    : state_(std::move(state)), fd_(fd), cookie_(cookie), uid_(uid) {}

AccelDoor::Call::Call(Call&& other) noexcept
    : state_(std::move(other.state_)), fd_(other.fd_), cookie_(other.cookie_), uid_(other.uid_) {}

AccelDoor::Call::~Call() {
  if (state_) state_->endCall(fd_, cookie_);
}

}  // namespace vandrel::daemon
