#pragma once

// System calls made straight to the kernel, for the part of the crash
// handler that may run on a small signal stack of a thread's own: the C
// library's functions for these calls may be wrapped by a sanitizer's run
// time or a preloaded library, whose frames such a stack has no room for
// (under AddressSanitizer a wrapped call took 2 KiB of it). All
// async-signal-safe; each returns what the system call returns (-1 and
// errno on failure).

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vandrel::crash {

// The kernel's signal set: bit n-1 for signal n.
using FLTKernelSignalSet = std::uint64_t;

inline constexpr FLTKernelSignalSet FLTKernelSignalBit(int signal) noexcept {
  return FLTKernelSignalSet{1} << (signal - 1);
}

// Every signal a program may hold: the C library keeps its first two
// real-time signals (thread cancellation, the set-id broadcast) for itself.
inline constexpr FLTKernelSignalSet kFLTKernelAllSignals =
    ~(FLTKernelSignalBit(32) | FLTKernelSignalBit(33));

// `how`: SIG_BLOCK, SIG_UNBLOCK or SIG_SETMASK, for the calling thread.
inline int FLTRawSignalMask(int how, FLTKernelSignalSet set) noexcept {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, &set, nullptr, sizeof(set)));
}

inline int FLTRawSigaltstack(const stack_t* stack, stack_t* previous) noexcept {
  return static_cast<int>(syscall(SYS_sigaltstack, stack, previous));
}

// Waits at most `timeoutMs` for `signal`, which the thread holds, and takes
// it: the signal's number, or -1 (EAGAIN when the time passed).
inline int FLTRawTakeSignal(int signal, siginfo_t* info, std::int64_t timeoutMs) noexcept {
  const FLTKernelSignalSet set = FLTKernelSignalBit(signal);
  const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                         static_cast<long>(timeoutMs % 1000) * 1000000L};
  return static_cast<int>(syscall(SYS_rt_sigtimedwait, &set, info, &timeout, sizeof(set)));
}

// The monotonic clock in milliseconds.
inline std::int64_t FLTRawMonotonicMs() noexcept {
  timespec now{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

inline long FLTRawWrite(int fd, const void* bytes, std::size_t length) noexcept {
  return syscall(SYS_write, fd, bytes, length);
}

// Sets `signal` back to its default action (what SIG_DFL needs of the
// kernel's action record: no handler, no restorer).
inline int FLTRawSetDefaultAction(int signal) noexcept {
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    FLTKernelSignalSet mask;
  } action{};  // SIG_DFL is a null handler
  return static_cast<int>(syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(action.mask)));
}

}  // namespace vandrel::crash
