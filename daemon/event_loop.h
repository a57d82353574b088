#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/sync.h"

// A thread that waits on an epoll set and on timers and runs the handlers
// of whatever became ready. The daemon's data paths (the HTTP proxy's
// front, the relay's TCP side) carry their connections on a few of these
// rather than on a thread each: making and ending a thread per connection
// costs more than carrying a short one.
namespace vandrel::daemon {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // The events epoll reported (EPOLLIN, EPOLLOUT, EPOLLERR, ...).
  using Handler = std::function<void(std::uint32_t events)>;
  struct Timer {
    Clock::time_point at;
    std::uint64_t id = 0;
  };

  EventLoop() = default;
  // Stops the thread when it still runs.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Makes the epoll set and starts the thread, listed by the system (ps,
  // top, a profiler) as `name` (its first 15 bytes); what failed otherwise.
  // Unnamed, it would take the name of whichever thread started it.
  platform::Result<void> start(const std::string& name);
  // From another thread: runs `last` on the loop's thread, then ends the
  // thread and waits for it. Handlers and timers still set are dropped.
  void stop(std::function<void()> last = {});

  // From any thread: runs `work` on the loop's thread soon.
  void post(std::function<void()> work);
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // The rest only on the loop's thread (or before start()).
  // Adds `fd` to the set with `events` (EPOLLET is the caller's choice),
  // or changes the events and handler of one in it; `handler` runs for
  // each readiness until unwatch(fd). false (errno set) when epoll refuses.
  bool watch(int fd, std::uint32_t events, Handler handler);
  // Takes `fd` out of the set; a readiness of it still to be handled in
  // this round is dropped. With `closing`, the caller closes it next (its
  // only descriptor), which takes it out of the epoll set by itself.
  void unwatch(int fd, bool closing = false);
  // Runs `work` once this round's readiness has been handled (the loop does
  // not wait for anything before).
  void defer(std::function<void()> work);
  Timer after(Clock::time_point when, std::function<void()> work);
  // Drops a timer that has not fired yet (one that has is no longer known).
  void cancel(const Timer& timer);

 private:
  struct Watch {
    std::uint32_t generation = 0;
    Handler handler;
  };
  void run();
  void runPosted();
  void runTimers();
  int waitMs() const;

  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;
  std::thread thread_;
  // By descriptor; the generation tells a readiness of a descriptor that
  // has been closed and reused meanwhile from one of the new one.
  std::deque<Watch> watches_;
  std::vector<std::function<void()>> deferred_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t nextTimer_ = 1;
  bool running_ = false;

  platform::Mutex mutex_;
  std::vector<std::function<void()>> posted_ VANDREL_GUARDED_BY(mutex_);
};

// How many loops a data path spreads its connections over: one for each
// processor the process may run on, at most `most`.
std::size_t loopCount(std::size_t most);

}  // namespace vandrel::daemon
