#pragma once

// How long a thread has waited for a CPU: on a machine where many more
// threads want to run than there are cores (sanitizer builds beside a
// fresh build), a process waits for one far longer than it runs, and a
// wall-clock bound on what it does then measures the machine, not it.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

namespace vandrel::test_support {

// The time thread `tid` of process `pid` (its main thread by default) has
// spent runnable on a run queue without a CPU, from the kernel's
// scheduler statistics; nothing when the kernel does not keep them or the
// thread is gone.
inline std::optional<std::chrono::nanoseconds> runQueueWait(pid_t pid, pid_t tid = 0) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" +
                           std::to_string(tid > 0 ? tid : pid) + "/schedstat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  unsigned long long running = 0, waiting = 0;
  const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
  std::fclose(file);
  if (!read) return std::nullopt;
  return std::chrono::nanoseconds(waiting);
}

// A bound on what process `pid` does, in its own time: it passes once the
// process's main thread has had `ownTime` that it did not spend waiting
// for a CPU (a start that hangs, blocked or busy in a loop, still ends the
// wait after that), or `ceiling` in all.
class OwnTimeBound {
 public:
  OwnTimeBound(pid_t pid, std::chrono::nanoseconds ownTime, std::chrono::nanoseconds ceiling)
      : pid_(pid), ownTime_(ownTime), ceiling_(ceiling) {}

  bool passed() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    waited_ = runQueueWait(pid_).value_or(waited_);
    return elapsed - waited_ >= ownTime_ || elapsed >= ceiling_;
  }

  // "N s, of which its main thread waited M s for a CPU".
  std::string describe() const {
    const auto seconds = [](auto d) {
      return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
    };
    std::ostringstream text;
    text << seconds(std::chrono::steady_clock::now() - start_)
         << " s, of which its main thread waited " << seconds(waited_) << " s for a CPU";
    return text.str();
  }

 private:
  const pid_t pid_;
  const std::chrono::nanoseconds ownTime_;
  const std::chrono::nanoseconds ceiling_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds waited_{0};
};

}  // namespace vandrel::test_support
