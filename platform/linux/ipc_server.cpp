// The server end of the helper channel (platform/ipc.h).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/connection_shares.h"
#include "platform/ipc.h"
#include "platform/linux/ipc_socket.h"
#include "platform/refusal_log.h"
#include "platform/sync.h"

namespace vandrel::platform::ipc {

using detail::ipcError;

namespace {

// After accept fails for lack of descriptors or memory, wait this long
// before the next try instead of spinning.
constexpr int kAcceptBackoffMs = 100;

// Waits for a pending reply: it, or nothing when the peer closed or sent
// more before it came (or the server stopped, which shuts the socket
// down); the reply is then cancelled. A reply that is there goes out
// whatever the peer did meanwhile: one settled at once is answered as any
// other request. No time-out: the request waits for an event.
std::optional<Message> awaitPending(int fd, PendingReply& pending) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {pending.readyFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      if (auto reply = pending.take()) return reply;
    }
    if (fds[0].revents != 0) break;
  }
  pending.cancel();
  return std::nullopt;
}

std::string describe(const PeerCredentials& peer) {
  return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

// Binds so that the socket file `name` (a name in the directory `dirFd`)
// comes into being with exactly `mode`. A chmod after bind would leave it
// open with the umask's permissions for a moment, and would apply to
// whatever sits at the path by then. The umask is process-wide, so it is
// set in a thread of its own that first stops sharing umask and working
// directory with the rest of the process: no other thread creates a file
// under it, and the thread binds from inside the directory, so only the
// name has to fit a socket address.
Result<void> bindWithMode(int fd, int dirFd, const std::string& name, mode_t mode,
                          const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof(address.sun_path) - 1));
  int error = 0;
  const char* step = "";
  try {
    std::thread([&] {
      if (::unshare(CLONE_FS) != 0) {
        error = errno;
        step = "cannot set the permissions of";
        return;
      }
      if (::fchdir(dirFd) != 0) {
        error = errno;
        step = "cannot enter the directory of";
        return;
      }
      ::umask(~mode & 0777);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0) {
        error = errno;
        step = "cannot bind";
      }
    }).join();
  } catch (const std::system_error& failed) {
    return ipcError(failed.code().value(), "cannot bind \"" + path + "\"");
  }
  if (error != 0) return ipcError(error, std::string(step) + " \"" + path + "\"");
  return success();
}

// The socket's name until it listens: beside its file, and one nobody can
// guess, so nobody can be there first (bind never replaces nor follows
// anything: a name taken is an error). Short whatever `file` is.
Result<std::string> temporaryName(const std::string& file) {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    return ipcError(errno, "cannot make a temporary name");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "." + file.substr(0, 64) + ".";
  for (const unsigned char byte : bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xf];
  }
  return name;
}

// Where a socket's file goes: its directory, open, so that every step is
// in this one directory whatever is renamed around it meanwhile, and the
// file's name there, at which there is nothing or a (stale) socket.
struct SocketPlace {
  OwnedFd dir;
  std::string file;

  static Result<SocketPlace> of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0             ? "/"
                                                           : path.substr(0, slash);
    SocketPlace place{OwnedFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                      slash == std::string::npos ? path : path.substr(slash + 1)};
    if (!place.dir) return ipcError(errno, "cannot open the directory of \"" + path + "\"");
    struct stat st {};
    if (place.file.empty() || (::fstatat(place.dir.get(), place.file.c_str(), &st,
                                         AT_SYMLINK_NOFOLLOW) == 0 &&
                               !S_ISSOCK(st.st_mode))) {
      return ipcError(EEXIST, "\"" + path + "\" is not a socket");
    }
    return place;
  }
};

// The file a socket was bound to, to tell it from any other later at the
// same path.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

}  // namespace

struct Server::State {
  OwnedFd listenFd;
  OwnedFd wakeRead;
  OwnedFd wakeWrite;
  Handlers handlers;
  Limits limits;
  std::thread acceptThread;  // touched only by start() and stop()
  // The socket file listenAt made, removed by stop() (touched only by
  // listenAt and stop()).
  std::optional<FileIdentity> madeFile;

  mutable Mutex mutex;
  std::condition_variable idle;
  // Each served descriptor with its peer's uid.
  std::map<int, uid_t> active VANDREL_GUARDED_BY(mutex);
  bool stopping VANDREL_GUARDED_BY(mutex) = false;
  RefusalLog refusals VANDREL_GUARDED_BY(mutex);

  void log(const std::string& line) const {
    if (handlers.log) handlers.log(line);
  }
  // A line about one connection turned away or ended: under the one rule
  // for such lines (once per kind, user and minute, then a count), since
  // any local user can open thousands of connections a second.
  void refused(std::string_view kind, std::optional<uid_t> uid, const std::string& line);
  // Logs the counts whose minute is over; when the next one is due.
  std::optional<RefusalLog::Clock::time_point> flushRefusals();

  static void acceptLoop(const std::shared_ptr<State>& state);
  static void serve(const std::shared_ptr<State>& state, OwnedFd fd, PeerCredentials peer);
  // Registers `fd` as served; false when stopping, full, or when the
  // peer's user has used up its share or only root's slots are left.
  bool admit(int fd, uid_t uid, std::string& refusal);
  void leave(int fd);
};

void Server::State::refused(std::string_view kind, std::optional<uid_t> uid,
                            const std::string& line) {
  std::vector<std::string> lines;
  {
    MutexLock lock(mutex);
    lines = refusals.refused(kind, uid, line, RefusalLog::Clock::now());
  }
  for (const auto& text : lines) log(text);
}

std::optional<RefusalLog::Clock::time_point> Server::State::flushRefusals() {
  std::vector<std::string> lines;
  std::optional<RefusalLog::Clock::time_point> next;
  {
    MutexLock lock(mutex);
    lines = refusals.flush(RefusalLog::Clock::now());
    next = refusals.nextSummary();
  }
  for (const auto& text : lines) log(text);
  return next;
}

bool Server::State::admit(int fd, uid_t uid, std::string& refusal) {
  MutexLock lock(mutex);
  if (stopping) {
    refusal = "stopping";
    return false;
  }
  ServedConnections served;
  served.total = active.size();
  for (const auto& [servedFd, servedUid] : active) {
    served.ofUser += servedUid == uid;
    served.notRoot += servedUid != 0;
  }
  const ConnectionShares shares{limits.maxConnections, limits.maxConnectionsPerUser,
                                limits.connectionsKeptForRoot};
  if (auto refused = shareRefusal(shares, uid, served)) {
    refusal = std::move(*refused);
    return false;
  }
  active.emplace(fd, uid);
  return true;
}

void Server::State::leave(int fd) {
  {
    MutexLock lock(mutex);
    active.erase(fd);
  }
  idle.notify_all();
}

void Server::State::serve(const std::shared_ptr<State>& state, OwnedFd fd, PeerCredentials peer) {
  // A reply the peer does not take in time ends the connection too.
  const auto sendTimeout = std::chrono::duration_cast<std::chrono::microseconds>(
      state->limits.frameTimeout);
  const timeval tv{static_cast<time_t>(sendTimeout.count() / 1000000),
                   static_cast<suseconds_t>(sendTimeout.count() % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  for (;;) {
    auto waited = detail::waitReadable(fd.get(), state->limits.idleTimeout);
    if (!waited.ok()) {
      state->refused("dropped", peer.uid,
                     "dropped the connection of " + describe(peer) + ": " + waited.error().message);
      break;
    }
    if (!waited.value()) {
      state->refused("idle", peer.uid, "closed the idle connection of " + describe(peer));
      break;
    }
    // The frame has started (or the peer has gone): it must arrive whole
    // in time.
    auto frame = detail::readFrame(fd.get(), false,
                                   std::chrono::steady_clock::now() + state->limits.frameTimeout);
    if (!frame.ok()) {
      state->refused("dropped", peer.uid,
                     "dropped the connection of " + describe(peer) + ": " + frame.error().message);
      break;
    }
    if (!frame.value()) break;
    auto reply = state->handlers.handle(peer, std::move(frame.value()->payload));
    if (!reply) {
      state->refused("malformed", peer.uid,
                     "closed the connection of " + describe(peer) + ": malformed request");
      break;
    }
    if (reply->pending) {
      auto answered = awaitPending(fd.get(), *reply->pending);
      if (!answered) break;  // the peer went away: nobody to answer
      reply = std::move(answered);
    }
    std::vector<int> fds;
    for (const auto& attached : reply->fds) fds.push_back(attached.get());
    // The reply's descriptors close when `reply` goes, sent or not.
    auto sent = detail::sendFrame(fd.get(), reply->payload, fds);
    if (!sent.ok()) {
      state->refused("unanswered", peer.uid,
                     "cannot reply to " + describe(peer) + ": " + sent.error().message);
      break;
    }
  }
  // Unregistered before the descriptor closes, so stop() never shuts down
  // a number that has been reused meanwhile.
  state->leave(fd.get());
}

void Server::State::acceptLoop(const std::shared_ptr<State>& state) {
  int backoffMs = -1;
  for (;;) {
    // Woken when a count of refusals is due, too.
    int timeoutMs = backoffMs;
    if (const auto due = state->flushRefusals()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *due - RefusalLog::Clock::now());
      const int dueMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
    }
    pollfd fds[2] = {{state->listenFd.get(), POLLIN, 0}, {state->wakeRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      state->log(std::string("cannot wait for connections: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    backoffMs = -1;
    if (!(fds[0].revents & POLLIN)) continue;
    // The listener is non-blocking: a connection that went away between
    // poll and accept leaves us here, not stuck in accept.
    OwnedFd fd(::accept4(state->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        backoffMs = kAcceptBackoffMs;
      }
      continue;
    }
    auto peer = detail::peerCredentials(fd.get());
    if (!peer.ok()) {
      state->refused("refused", std::nullopt, "refused a connection: " + peer.error().message);
      continue;
    }
    if (!state->handlers.acceptPeer(peer.value())) {
      state->refused("refused", peer.value().uid,
                     "refused the connection of " + describe(peer.value()));
      continue;
    }
    std::string refusal;
    const int raw = fd.get();
    if (!state->admit(raw, peer.value().uid, refusal)) {
      state->refused("over the limit", peer.value().uid,
                     "closed the connection of " + describe(peer.value()) + ": " + refusal);
      continue;
    }
    try {
      std::thread(serve, state, std::move(fd), peer.value()).detach();
    } catch (const std::system_error& error) {
      state->leave(raw);
      state->refused("unserved", peer.value().uid,
                     "cannot serve " + describe(peer.value()) + ": " + error.what());
    }
  }
}

Result<std::unique_ptr<Server>> Server::listenAt(const std::string& path, mode_t mode,
                                                 Handlers handlers, Limits limits) {
  if ((mode & ~mode_t{0777}) != 0) {
    char octal[16];
    std::snprintf(octal, sizeof(octal), "%o", static_cast<unsigned>(mode));
    return ipcError(EINVAL, std::string("a socket takes permission bits only, not ") + octal);
  }
  // Clients connect with `path`: it must fit a socket address.
  if (auto fits = detail::unixAddress(path); !fits.ok()) return fits.error();
  auto place = SocketPlace::of(path);
  if (!place.ok()) return place.error();
  const int dir = place.value().dir.get();
  const std::string& file = place.value().file;
  auto name = temporaryName(file);
  if (!name.ok()) return name.error();
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ipcError(errno, "cannot create a socket");
  auto bound = bindWithMode(fd.get(), dir, name.value(), mode, path);
  if (!bound.ok()) return bound.error();
  // The temporary file is ours from here: gone again on any failure.
  struct stat st {};
  FileIdentity made;
  auto server = [&]() -> Result<std::unique_ptr<Server>> {
    if (::fstatat(dir, name.value().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return ipcError(errno, "cannot bind \"" + path + "\"");
    }
    made = {st.st_dev, st.st_ino};
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      return ipcError(errno, "cannot listen on \"" + path + "\"");
    }
    auto listening = serve(std::move(fd), path, std::move(handlers), limits);
    if (!listening.ok()) return listening;
    // One step: a stale socket there is replaced with no moment in which
    // the path is missing.
    if (::renameat(dir, name.value().c_str(), dir, file.c_str()) != 0) {
      return ipcError(errno, "cannot move the socket to \"" + path + "\"");
    }
    return listening;
  }();
  if (!server.ok()) {
    ::unlinkat(dir, name.value().c_str(), 0);
    return server.error();
  }
  server.value()->state_->madeFile = made;
  return server;
}

Result<std::unique_ptr<Server>> Server::adopt(int listeningFd, Handlers handlers, Limits limits) {
  OwnedFd fd(listeningFd);
  sockaddr_un bound{};
  socklen_t boundLength = sizeof(bound);
  std::string path;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 &&
      boundLength > offsetof(sockaddr_un, sun_path) && bound.sun_path[0] != '\0') {
    path.assign(bound.sun_path, ::strnlen(bound.sun_path, sizeof(bound.sun_path)));
  }
  return serve(std::move(fd), std::move(path), std::move(handlers), limits);
}

Result<std::unique_ptr<Server>> Server::serve(OwnedFd fd, std::string path, Handlers handlers,
                                              Limits limits) {
  const int listeningFd = fd.get();
  int domain = 0, type = 0, listening = 0;
  socklen_t length = sizeof(int);
  const bool usable = ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                      ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
                      ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0;
  if (!usable || domain != AF_UNIX || type != SOCK_STREAM || !listening) {
    return ipcError(ENOTSOCK, "descriptor " + std::to_string(listeningFd) +
                                  " is not a listening Unix stream socket");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return ipcError(errno, "cannot set up descriptor " + std::to_string(listeningFd));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return ipcError(errno, "cannot create a pipe");
  auto state = std::make_shared<State>();
  state->listenFd = std::move(fd);
  state->wakeRead.reset(wake[0]);
  state->wakeWrite.reset(wake[1]);
  state->handlers = std::move(handlers);
  state->limits = limits;
  return std::unique_ptr<Server>(new Server(std::move(state), std::move(path)));
}

Server::Server(std::shared_ptr<State> state, std::string path)
    : state_(std::move(state)), path_(std::move(path)) {}

Server::~Server() { stop(); }

void Server::start() {
  VANDREL_CHECK(!state_->acceptThread.joinable(), "ipc::Server::start called twice");
  state_->acceptThread = std::thread([state = state_] { State::acceptLoop(state); });
}

void Server::stop() {
  // First, so that no one finds a socket that no longer accepts; only the
  // file made here, never one another server has put at the path since.
  if (const auto made = std::exchange(state_->madeFile, std::nullopt)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == made->device &&
        st.st_ino == made->inode) {
      ::unlink(path_.c_str());
    }
  }
  if (state_->acceptThread.joinable()) {
    const char byte = 1;
    while (::write(state_->wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    state_->acceptThread.join();
  }
  MutexLock lock(state_->mutex);
  state_->stopping = true;
  // shutdown() never blocks; it wakes each connection's reader so that its
  // thread finishes the handler it is in and ends.
  for (const auto& [fd, uid] : state_->active) ::shutdown(fd, SHUT_RDWR);
  while (!state_->active.empty()) state_->idle.wait(lock.native());
  const auto counts = state_->refusals.flushAll();
  lock.native().unlock();
  for (const auto& line : counts) state_->log(line);
}

std::size_t Server::connectionCount() const {
  MutexLock lock(state_->mutex);
  return state_->active.size();
}

}  // namespace vandrel::platform::ipc
