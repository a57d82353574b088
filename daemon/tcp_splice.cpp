#include "daemon/tcp_splice.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vandrel::daemon {
namespace {

// A pipe this large moves a bulk transfer in fewer, larger steps. Past the
// unprivileged user's allowance for pipe memory the kernel refuses it and
// the pipe keeps a smaller size (down to two pages): slower, still right.
constexpr int kPipeSize = 256 * 1024;
// Splices each direction of a pair may make in a row before the other
// connections of its loop get their turn.
constexpr int kRoundBudget = 16;

}  // namespace

std::optional<PipePool::Pipe> PipePool::take() {
  if (!pipes_.empty()) {
    Pipe pipe = std::move(pipes_.back());
    pipes_.pop_back();
    return pipe;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  Pipe pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1]), 0};
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) return std::nullopt;
  pipe.capacity = static_cast<std::size_t>(size);
  return pipe;
}

void PipePool::give(Pipe pipe) {
  int left = -1;
  if (!pipe.read || pipes_.size() >= kMostKept || ::ioctl(pipe.read.get(), FIONREAD, &left) != 0 ||
      left != 0) {
    return;
  }
  pipes_.push_back(std::move(pipe));
}

SplicePair::SplicePair(int a, int b, PipePool* pool) : pool_(pool) {
  there_.from = a;
  there_.to = b;
  back_.from = b;
  back_.to = a;
}

SplicePair::~SplicePair() {
  if (!pool_) return;
  for (Direction* d : {&there_, &back_}) {
    if (d->buffered == 0) pool_->give(std::move(d->pipe));
  }
}

bool SplicePair::open() {
  PipePool own;
  PipePool& pool = pool_ ? *pool_ : own;
  for (Direction* d : {&there_, &back_}) {
    auto pipe = pool.take();
    if (!pipe) return false;
    d->pipe = std::move(*pipe);
  }
  return true;
}

bool SplicePair::move(Direction& d, int& budget) {
  for (;;) {
    bool moved = false;
    if (d.readOpen && d.canRead && !d.pipeFull && d.buffered < d.pipe.capacity && budget > 0 &&
        d.from != held_) {
      --budget;
      const std::size_t room = d.pipe.capacity - d.buffered;
      const ssize_t n = ::splice(d.from, nullptr, d.pipe.write.get(), nullptr, room,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.buffered += static_cast<std::size_t>(n);
        moved = true;
        // Less than there was room for: either the socket held no more just
        // now (bytes that come later are a readiness of their own), or the
        // pipe ran out of slots first, while the socket still holds bytes
        // that no readiness will tell of again (each segment on a page of
        // its own takes a slot: the TUN interface's packets arrive so).
        // Which one, the socket says. Its end, when it came with the
        // bytes, is still to be read.
        if (static_cast<std::size_t>(n) < room && !d.sourceEnded) {
          int left = 0;
          if (::ioctl(d.from, FIONREAD, &left) == 0 && left == 0) {
            d.canRead = false;
          } else {
            d.pipeFull = true;  // read again once some of it has gone out
          }
        }
      } else if (n == 0) {
        d.readOpen = false;
      } else if (errno == EAGAIN) {
        // With bytes in the pipe it may be the pipe that had no room: asked
        // again once some of them have gone out. Else the source is empty
        // until its next readiness.
        if (d.buffered > 0) {
          d.pipeFull = true;
        } else {
          d.canRead = false;
        }
      } else if (errno != EINTR) {
        return false;
      }
    }
    if (d.buffered > 0 && d.canWrite && budget > 0) {
      --budget;
      const ssize_t n = ::splice(d.pipe.read.get(), nullptr, d.to, nullptr, d.buffered,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.buffered -= static_cast<std::size_t>(n);
        d.pipeFull = false;
        moved = true;
        // The socket took less than it was given: it is full until its
        // next readiness.
        if (d.buffered > 0) d.canWrite = false;
      } else if (n < 0 && errno == EAGAIN) {
        d.canWrite = false;
      } else if (n < 0 && errno != EINTR) {
        return false;
      }
    }
    if (!d.readOpen && d.buffered == 0 && !d.finished && d.to != held_) {
      ::shutdown(d.to, SHUT_WR);
      d.finished = true;
    }
    if (!moved || budget <= 0) return true;
  }
}

SplicePair::Progress SplicePair::ready(int fd, std::uint32_t events) {
  if (events & EPOLLERR) return Progress::Broken;
  const bool readable = events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP);
  const bool writable = events & (EPOLLOUT | EPOLLHUP);
  for (Direction* d : {&there_, &back_}) {
    if (d->from == fd && readable) d->canRead = true;
    if (d->from == fd && (events & (EPOLLRDHUP | EPOLLHUP))) d->sourceEnded = true;
    if (d->to == fd && writable) d->canWrite = true;
  }
  return pump();
}

SplicePair::Progress SplicePair::pump() {
  int there = kRoundBudget;
  int back = kRoundBudget;
  if (!move(there_, there) || !move(back_, back)) return Progress::Broken;
  if (there_.finished && back_.finished) return Progress::Finished;
  if (there > 0 && back > 0) return Progress::Carrying;
  // Out of turns: more may be waiting where no new readiness will tell.
  return Progress::More;
}

void abortConnection(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

}  // namespace vandrel::daemon
