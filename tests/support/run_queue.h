#pragma once

// How long a thread has waited for a CPU: on a machine where many more
// threads want to run than there are cores (sanitizer builds beside a
// fresh build), a process waits for one far longer than it runs, and a
// wall-clock bound on what it does then measures the machine, not it.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <optional>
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

}  // namespace vandrel::test_support
