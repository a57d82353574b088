#pragma once

// Instructions a program's GUI thread (its main thread) runs until its
// first window maps: from the CPU's counter where the kernel gives one
// (perf events), else under callgrind, which counts the same but slows
// the program down some fifty times.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::bench {

class InstructionCounter {
 public:
  // Empty when user-space instruction counts of another process can be
  // had here; otherwise why not.
  static std::optional<std::string> unavailableReason();

  // Counts the user-space instructions of `pid`'s main thread (not of
  // threads it starts) from its next exec on. The process must not have
  // run its program yet (SpawnOptions::gateFd).
  explicit InstructionCounter(pid_t pid);
  ~InstructionCounter();
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  bool attached() const { return fd_ >= 0; }
  std::optional<std::uint64_t> read() const;

 private:
  int fd_ = -1;
};

// Running a program under callgrind, one output file per thread.
class CallgrindRun {
 public:
  // Empty when valgrind and callgrind_control are installed; else why not.
  static std::optional<std::string> unavailableReason();

  explicit CallgrindRun(std::filesystem::path outputStem) : stem_(std::move(outputStem)) {}
  // What goes before the program's own argv.
  std::vector<std::string> prefix() const;
  // Makes the running process write what it has counted so far, and
  // returns its main thread's count (none when no count came).
  std::optional<std::uint64_t> dumpMainThread(pid_t pid) const;

 private:
  std::filesystem::path stem_;
};

}  // namespace vandrel::bench
