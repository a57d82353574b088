#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/file_io.h"

// The small steps every fork or clone of root code repeats: keep our
// signal handlers out of the child, give the program a clean signal
// state and only the descriptors meant for it, and wait for it without
// losing a status to EINTR.
namespace vandrel::platform {

// Blocks every signal in the calling thread while it lives, so that no
// handler of ours runs in a child between its fork and its reset below.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked();
  ~AllSignalsBlocked();
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// In a child, before exec: the default disposition for every signal and
// an empty signal mask. Async-signal-safe.
void resetSignalsForExec();

// In a child, before exec: closes every descriptor from `low` up except
// the `count` ones in `keep` (sorted in place). Async-signal-safe.
void closeDescriptorsFrom(int low, int* keep, std::size_t count);

// A pidfd of `pid`; empty with errno when it cannot be had.
UniqueFd openPidfd(pid_t pid);

// waitpid(pid, options), retried on EINTR: the raw wait status, or -1
// (no such child, or nothing yet with WNOHANG).
int waitForPid(pid_t pid, int options = 0);

}  // namespace vandrel::platform
