/*
 * Runs one thread that waits in epoll_wait on watched descriptors and an eventfd, timing out at
 * the earliest timer. Other threads reach it only through post(), which queues work under the
 * mutex and writes the eventfd. Each round runs the handlers of ready descriptors, then the timers
 * that are due, then work deferred during the round. A generation packed beside each descriptor
 * lets run() skip a readiness fetched before unwatch().
 */
#include "daemon/event_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace vandrel::daemon {
namespace {

constexpr std::uint32_t kWakeFd = UINT32_MAX;
constexpr int kEventsPerRound = 64;

// The generation goes in the high 32 bits and the descriptor in the low 32: generation 3 with
// descriptor 7 gives 0x0000000300000007. A non-negative int never reaches UINT32_MAX in the low
// half, so a watch key cannot be read as kWakeFd.
std::uint64_t key(std::uint32_t generation, int fd) {
  return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::~EventLoop() {
  if (thread_.joinable()) stop();
}

platform::Result<void> EventLoop::start(const std::string& name) {
  const auto failed = [](const std::string& what, int error) {
    return platform::Error{"vandrel.daemon.loop", error, what + ": " + std::strerror(error)};
  };
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return failed("epoll_create1", errno);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return failed("eventfd", errno);
  epoll_event event{EPOLLIN, {.u64 = kWakeFd}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    return failed("epoll_ctl", errno);
  }
  running_ = true;
  try {
    // Named by the thread itself: naming another thread goes through
    // /proc, which in a process of a PID namespace of its own (the relay)
    // lists the threads under numbers other than theirs. A name is only
    // for the eye: one the system refuses changes nothing.
    thread_ = std::thread([this, name = name.substr(0, 15)] {
      (void)::pthread_setname_np(::pthread_self(), name.c_str());
      run();
    });
  } catch (const std::system_error& error) {
    running_ = false;
    return failed("no thread for an event loop", error.code().value());
  }
  return platform::success();
}

void EventLoop::stop(std::function<void()> last) {
  if (!thread_.joinable()) return;
  // The job runs on the loop's thread after any work posted before it. Clearing running_ there
  // ends the current round early, skipping its remaining handlers, its timers and its deferred
  // work.
  post([this, last = std::move(last)] {
    if (last) last();
    running_ = false;
  });
  thread_.join();
}

void EventLoop::post(std::function<void()> work) {
  bool first;
  {
    platform::MutexLock lock(mutex_);
    first = posted_.empty();
    posted_.push_back(std::move(work));
  }
  // Only a push onto an empty queue wakes the loop. runPosted() reads the eventfd before it swaps
  // the queue out, so anything pushed after the swap finds the queue empty and writes again, and
  // anything pushed before is taken by that swap.
  if (first) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }
}

bool EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  // Grows to cover the descriptor: descriptor 9 with 4 entries makes 10. Entries stay until run()
  // ends, so a generation survives the reuse of its descriptor number.
  if (static_cast<std::size_t>(fd) >= watches_.size()) watches_.resize(fd + 1);
  Watch& watch = watches_[fd];
  epoll_event event{events, {.u64 = key(watch.generation, fd)}};
  const int operation = watch.handler ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_.get(), operation, fd, &event) != 0) return false;
  watch.handler = std::move(handler);
  return true;
}

void EventLoop::unwatch(int fd, bool closing) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size() || !watches_[fd].handler) return;
  if (!closing) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  Watch& watch = watches_[fd];
  // Any readiness in this round's array that still carries the old generation no longer matches,
  // and run() drops it.
  ++watch.generation;
  watch.handler = nullptr;
}

void EventLoop::defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

EventLoop::Timer EventLoop::after(Clock::time_point when, std::function<void()> work) {
  const Timer timer{when, nextTimer_++};
  timers_.emplace(std::pair{timer.at, timer.id}, std::move(work));
  return timer;
}

void EventLoop::cancel(const Timer& timer) { timers_.erase({timer.at, timer.id}); }

void EventLoop::runPosted() {
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof(count));
  std::vector<std::function<void()>> work;
  {
    platform::MutexLock lock(mutex_);
    // Swapped out under the lock and run outside it, so a job may post again; that work waits for
    // the next wake.
    work.swap(posted_);
  }
  for (auto& job : work) job();
}

void EventLoop::runTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // Taken out and erased before it runs, so the work may set or cancel timers without touching
    // this entry. Timers it sets at or before now run in this same pass.
    auto work = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    work();
  }
}

int EventLoop::waitMs() const {
  if (!deferred_.empty()) return 0;
  if (timers_.empty()) return -1;
  // Rounded up, so a timer 0.3 ms away waits 1 ms rather than 0. An overdue timer gives 0, and no
  // wait is longer than 60 s.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

void EventLoop::run() {
  epoll_event events[kEventsPerRound];
  while (running_) {
    const int n = ::epoll_wait(epoll_.get(), events, kEventsPerRound, waitMs());
    for (int i = 0; i < n && running_; ++i) {
      const std::uint64_t data = events[i].data.u64;
      const std::uint32_t fd = static_cast<std::uint32_t>(data);
      if (fd == kWakeFd) {
        runPosted();
        continue;
      }
      if (fd >= watches_.size()) continue;
      const Watch& watch = watches_[fd];
      if (watch.generation != static_cast<std::uint32_t>(data >> 32) || !watch.handler) continue;
      // A copy runs: the handler may unwatch its own descriptor, or watch
      // a new one under the same number.
      const Handler handler = watch.handler;
      handler(events[i].events);
    }
    if (running_) runTimers();
    if (running_ && !deferred_.empty()) {
      std::vector<std::function<void()>> work;
      work.swap(deferred_);
      for (auto& job : work) job();
    }
  }
  // Whatever is left is dropped here, on the loop's own thread.
  deferred_.clear();
  timers_.clear();
  watches_.clear();
}

// Counts the processors in this process's affinity mask and falls back to 1 when the mask cannot
// be read. The count is then kept between 1 and most: 8 allowed with most 4 gives 4.
std::size_t loopCount(std::size_t most) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t count = 1;
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    count = static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
  return std::clamp<std::size_t>(count, 1, most);
}

}  // namespace vandrel::daemon
