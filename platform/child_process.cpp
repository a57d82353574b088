/*
 * Helpers for a fork or clone: a guard that blocks every signal until it ends, a child-side reset
 * of signals, closing of descriptors in ranges around the kept ones, a pidfd, and a waitpid that
 * retries on EINTR.
 */
#include "platform/child_process.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vandrel::platform {

AllSignalsBlocked::AllSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
}

AllSignalsBlocked::~AllSignalsBlocked() {
  const int saved = errno;  // a failed fork's errno outlives this
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved;
}

void resetSignalsForExec() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    // SIGKILL and SIGSTOP cannot have their disposition changed, so they are skipped.
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void closeDescriptorsFrom(int low, int* keep, std::size_t count) {
  // Insertion sort: no allocation, and there are only a few.
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int swapped = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = swapped;
    }
  }
  // Each kept descriptor at or above low ends a gap that is closed, and low moves past it; e.g.
  // low 3, keep {5, 9}: closes 3–4, then 6–8, and the last call closes 10 upward.
  for (std::size_t i = 0; i < count; ++i) {
    if (keep[i] < low) continue;
    if (keep[i] > low) ::syscall(SYS_close_range, low, keep[i] - 1, 0);
    low = keep[i] + 1;
  }
  ::syscall(SYS_close_range, low, ~0U, 0);
}

UniqueFd openPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int waitForPid(pid_t pid, int options) {
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, options);
  } while (reaped < 0 && errno == EINTR);
  return reaped == pid ? status : -1;
}

}  // namespace vandrel::platform
