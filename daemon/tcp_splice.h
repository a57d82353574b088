#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/file_io.h"

// Carrying a TCP connection on to another without copies in user space:
// the relay's flows to the SOCKS5 endpoint, the desktop's proxy
// connections to the HTTP proxy child.
//
// The kernel could carry the bytes without this thread's system calls (a
// socket map whose verdict program redirects each side's bytes to the
// other). It does not here: a redirected socket takes in whatever its
// sender sends, however slow the receiver (its window stays open), so any
// local user could make the daemon hold unbounded kernel memory; a shutdown
// passed on at the source's end overtakes bytes still queued to go out; and
// bytes that came before the socket joined the map wait for the next ones.
// A pipe bounds what each direction holds.
namespace vandrel::daemon {

// The pipes of one event loop's splice pairs, each kept once its pair is
// done with it, empty, for the next: making and sizing a pipe takes more
// system calls than a short connection's bytes. Not thread-safe.
class PipePool {
 public:
  struct Pipe {
    platform::UniqueFd read, write;
    std::size_t capacity = 0;  // its size as the kernel made it
  };
  static constexpr std::size_t kMostKept = 32;

  // A pipe from the pool or a new one; nothing (errno set) when none can
  // be made.
  std::optional<Pipe> take();
  // Keeps `pipe` when it is empty (asked of the kernel: a byte left over
  // must never reach another connection) and the pool has room.
  void give(Pipe pipe);

 private:
  std::vector<Pipe> pipes_;
};

// Both directions between two connected non-blocking sockets, each through
// a pipe of its own, moved as far as the sockets' readiness allows: made
// for an edge-triggered event loop, which hands it every readiness of
// either socket. A receiver slower than its sender costs no CPU: once a
// pipe is full, nothing is asked of its source until some of it has gone
// out. Not thread-safe; owns neither socket.
class SplicePair {
 public:
  enum class Progress {
    Carrying,  // waits for readiness
    More,      // stopped for others' sake with more to move: call pump() again soon
    Finished,  // both ways ended cleanly (each far side told with a shutdown)
    Broken,    // either side broke off
  };

  // Its pipes come from `pool` when given, and go back to it.
  SplicePair(int a, int b, PipePool* pool = nullptr);
  ~SplicePair();
  SplicePair(const SplicePair&) = delete;
  SplicePair& operator=(const SplicePair&) = delete;
  // Makes the pipes; false (errno set) when they cannot be made.
  bool open();
  // What epoll reported for `fd` (one of the two), then as much moved as
  // the round allows.
  Progress ready(int fd, std::uint32_t events);
  Progress pump();
  // Until release(), nothing is read from `fd` (one of the two) and it is
  // not told that the other side has ended: its first bytes are its
  // owner's to read (a server's answer), while what goes to it is carried
  // already. Its readiness is still taken in.
  void hold(int fd) { held_ = fd; }
  void release() { held_ = -1; }
  bool holds(int fd) const { return held_ == fd; }

 private:
  struct Direction {
    int from = -1;
    int to = -1;
    PipePool::Pipe pipe;
    std::size_t buffered = 0;
    bool canRead = true;       // the source may hold bytes (not drained since its last readiness)
    bool sourceEnded = false;  // the source's peer has shut down its side (its end is to be read)
    bool canWrite = true;      // the destination may take bytes
    // The last splice in found no room although the pipe holds fewer bytes
    // than its size: each segment takes a slot of its own, so small
    // segments fill a pipe long before its bytes do.
    bool pipeFull = false;
    bool readOpen = true;
    bool finished = false;  // the far side was told (shutdown) that nothing more comes
  };
  // One direction as far as it goes within `budget` splices; false on a
  // broken connection.
  bool move(Direction& d, int& budget);

  PipePool* pool_;
  Direction there_, back_;
  int held_ = -1;
};

// Makes the close of `fd` a reset, so that the other end learns the
// connection broke.
void abortConnection(int fd);

}  // namespace vandrel::daemon
