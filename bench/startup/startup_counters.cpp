/*
 * Counts a program's main-thread instructions until its window maps, by the kernel's hardware
 * counter or, failing that, by callgrind's dump files. An InstructionCounter must be built while
 * the spawned child is still held at its gate, so that counting begins at its exec; read() is then
 * called once the map is seen. A CallgrindRun supplies the argv prefix for the start, and
 * dumpMainThread is called while the program is still up.
 */
#include "startup_counters.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "startup_desktop.h"

namespace vandrel::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValgrind = "/usr/bin/valgrind";
constexpr const char* kCallgrindControl = "/usr/bin/callgrind_control";

// With onExec the counter stays off until the target's next exec, so the fork and gate wait are
// not counted; cpu -1 means any CPU, and group -1 means no group.
int openCounter(pid_t pid, bool onExec) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.disabled = onExec ? 1 : 0;
  attr.enable_on_exec = onExec ? 1 : 0;
  attr.exclude_kernel = 1;  // what perf_event_paranoid 2 allows
  attr.exclude_hv = 1;
  attr.inherit = 0;  // the main thread alone, not the threads it starts
  return static_cast<int>(
      ::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Trailing newline and spaces are trimmed; an empty read gives "unknown".
std::string paranoidLevel() {
  std::string level = readFile("/proc/sys/kernel/perf_event_paranoid");
  while (!level.empty() && (level.back() == '\n' || level.back() == ' ')) level.pop_back();
  return level.empty() ? "unknown" : level;
}

}  // namespace

// Probes by opening a counter on this very process (pid 0), counting nothing, and maps the failing
// errno to a reason.
std::optional<std::string> InstructionCounter::unavailableReason() {
  const int fd = openCounter(0, false);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // errno is saved first because paranoidLevel's file read can overwrite it.
  const int error = errno;
  if (error == EACCES || error == EPERM) {
    return "perf_event_paranoid is " + paranoidLevel() +
           ": run as root or set it to 2 or less";
  }
  if (error == ENOENT || error == EOPNOTSUPP || error == ENODEV) {
    return "this CPU (or its virtual machine) exposes no instruction counter";
  }
  return std::string("perf_event_open: ") + std::strerror(error);
}

InstructionCounter::InstructionCounter(pid_t pid) : fd_(openCounter(pid, true)) {}

InstructionCounter::~InstructionCounter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> InstructionCounter::read() const {
  std::uint64_t count = 0;
  // With no read_format flags set, the read yields the bare 64-bit count.
  if (fd_ < 0 || ::read(fd_, &count, sizeof count) != sizeof count) return std::nullopt;
  return count;
}

std::optional<std::string> CallgrindRun::unavailableReason() {
  for (const char* tool : {kValgrind, kCallgrindControl}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

std::vector<std::string> CallgrindRun::prefix() const {
  return {kValgrind, "--tool=callgrind", "--separate-threads=yes", "--dump-instr=no",
          "--callgrind-out-file=" + stem_.string()};
}

std::optional<std::uint64_t> CallgrindRun::dumpMainThread(pid_t pid) const {
  if (runToEnd({kCallgrindControl, "-d", std::to_string(pid)}, {"PATH=/usr/bin:/bin"}) != 0) {
    return std::nullopt;
  }
  // Dump 1, thread 1: what the main thread ran from the start to the dump.
  const fs::path dump = stem_.string() + ".1-01";
  // The dump file may be absent or half written at first, so it is reread every 50 ms for up to 30
  // s.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::istringstream lines(readFile(dump));
    std::string line;
    while (std::getline(lines, line)) {
      for (const char* key : {"summary: ", "totals: "}) {
        // rfind(key, 0) == 0 tests for a prefix.
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace vandrel::bench
