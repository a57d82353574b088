#include "daemon/tcp_splice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

using platform::UniqueFd;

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

}  // namespace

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

void abortConnection(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

}  // namespace vandrel::daemon
