#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/file_io.h"
#include "platform/result.h"

// Hears the kernel announce changes of links, addresses, routes and
// policy rules (rtnetlink) and runs a job on a thread of its own after each: whatever
// a network manager, a cable or a resume does to the paths out of the
// machine is heard within a moment, also a change made in one step that
// nothing else announces (a default route replaced in place).
namespace vandrel::daemon {

class RouteWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the watch's thread; returns when it wants to run again even
  // without a change (nothing: only after the next one).
  using Job = std::function<std::optional<Clock::time_point>()>;
  // A burst of announcements (a link going down takes its addresses and
  // routes with it; a network manager sets a network up in several steps)
  // is waited out this long and then handled once.
  static constexpr std::chrono::milliseconds kSettle{100};

  RouteWatch(Job job, std::function<void(std::string_view)> log);
  ~RouteWatch();
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

  // Listens (no change after this returns goes unheard), then starts the
  // thread, which runs the job once at once.
  platform::Result<void> start();
  // Lets a job under way end; no job runs afterwards.
  void stop();

 private:
  void run();
  // Reads every waiting announcement; false when the socket failed.
  bool drain();

  Job job_;
  std::function<void(std::string_view)> log_;
  platform::UniqueFd socket_;
  platform::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace vandrel::daemon
