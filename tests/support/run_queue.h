#pragma once

// How long a thread has waited for a CPU: on a machine where many more
// threads want to run than there are cores (sanitizer builds beside a
// fresh build), a process waits for one far longer than it runs, and a
// wall-clock bound on what it does then measures the machine, not it.

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vandrel::test_support {

// The time thread `tid` of process `pid` has spent runnable on a run
// queue without a CPU, from the kernel's scheduler statistics; nothing when
// the kernel does not keep them or the thread is gone.
inline std::optional<std::chrono::nanoseconds> runQueueWait(pid_t pid, pid_t tid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  unsigned long long running = 0, waiting = 0;
  const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
  std::fclose(file);
  if (!read) return std::nullopt;
  return std::chrono::nanoseconds(waiting);
}

// The ids of the threads of process `pid` now; empty when it is gone.
inline std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return tids;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return tids;
}

// The run-queue wait of every thread of process `pid`, by thread id; empty
// when the process is gone.
inline std::map<pid_t, std::chrono::nanoseconds> runQueueWaits(pid_t pid) {
  std::map<pid_t, std::chrono::nanoseconds> waits;
  for (const pid_t tid : threadsOf(pid)) {
    if (const auto wait = runQueueWait(pid, tid)) waits[tid] = *wait;
  }
  return waits;
}

// A bound on what process `pid` does, in its own time: it passes once the
// process has had `ownTime` in which none of its threads waited for a CPU
// (a start that hangs, blocked or busy in a loop, still ends the wait after
// that), or `ceiling` in all. Every thread counts, not the main one alone: a
// main thread that waits for a worker the machine keeps off the CPU is kept
// from its work as surely. Between two looks the longest wait of any one
// thread is counted, not their sum, so threads that wait at once never
// count the same time twice.
class OwnTimeBound {
 public:
  OwnTimeBound(pid_t pid, std::chrono::nanoseconds ownTime, std::chrono::nanoseconds ceiling)
      : pid_(pid), ownTime_(ownTime), ceiling_(ceiling), seen_(runQueueWaits(pid)) {}

  bool passed() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    auto waits = runQueueWaits(pid_);
    std::chrono::nanoseconds longest{0};
    for (const auto& [tid, wait] : waits) {
      // A thread not seen before began after the last look: all its wait
      // lies since then.
      const auto before = seen_.find(tid);
      longest = std::max(longest, wait - (before == seen_.end() ? std::chrono::nanoseconds{0}
                                                                 : before->second));
    }
    waited_ += longest;
    if (!waits.empty()) seen_ = std::move(waits);
    return elapsed - waited_ >= ownTime_ || elapsed >= ceiling_;
  }

  // "N s, of which its threads waited M s for a CPU".
  std::string describe() const {
    const auto seconds = [](auto d) {
      return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
    };
    std::ostringstream text;
    text << seconds(std::chrono::steady_clock::now() - start_) << " s, of which its threads waited "
         << seconds(waited_) << " s for a CPU";
    return text.str();
  }

 private:
  const pid_t pid_;
  const std::chrono::nanoseconds ownTime_;
  const std::chrono::nanoseconds ceiling_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::map<pid_t, std::chrono::nanoseconds> seen_;
  std::chrono::nanoseconds waited_{0};
};

}  // namespace vandrel::test_support
