#pragma once

// Signal capture: handlers for seven fatal signals, run on a pre-allocated
// alternate stack. The handler records the signal and the crash-time
// sections into "signal.fltrecord", puts back the handlers that were there
// before and hands the signal on:
//  - a fault the hardware raised (SIGSEGV, SIGBUS, SIGILL, SIGFPE with a
//    kernel signal code) repeats as soon as the handler returns, so it
//    returns and the repeat reaches the earlier handler or the default;
//  - any other signal (abort, kill, raise, a trap or a seccomp stop) would
//    not repeat: it is queued again for this thread with its original
//    information, so it is not swallowed and the earlier handler sees what
//    ours saw.
//
// Linux keeps the alternate stack per thread: every thread gets one of its
// own (flt_thread_stacks.h), so a fault on any thread finds a stack even
// when its own is gone. A thread may still run on a small one it installed
// itself after set-up: the handler takes little of it until it has won the
// crash flag (kFLTSignalSmallestOwnStack), and the thread that won moves to
// the crash context's own stack for the record unless its alternate stack
// holds kFLTThreadStackMinimumSize; that stack is no thread's alternate
// stack otherwise, so only the recording thread ever runs on it. The
// thread's own alternate stack is its again before the signal goes on, so
// an earlier handler that asked for an alternate stack runs on the
// thread's. Until a thread stands on a stack that holds the record its
// other signals are held, so no other handler nests on a small stack.
//
// Faults on several threads at once: the first thread records; our
// handlers stay installed meanwhile, and a thread that faults in the
// meantime waits in its handler (parked with the registers of its own
// fault, so the record shows where it stood) until the record is written.
// With no earlier handler the recorder then hands its signal on to the
// default action while the other threads are still held, so the process
// always ends by the first signal. A fault inside the recording itself ends
// the process by the first signal at once.
//
// Termination requests (SIGTERM, SIGINT, SIGHUP, SIGQUIT) sent while the
// record is written do not end it half-way: from the first fault on they
// are only noted, for at most kFLTSignalTerminationHoldMs, and the process
// then ends by the crash's signal. When an earlier handler takes the
// signal (and may let the process live) the noted requests are made again.

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace vandrel::crash {

struct FLTReadOnlyContext;
struct FLTWritableContext;
struct FLTAllocator;

inline constexpr std::size_t kFLTSignalCount = 7;
// How long termination requests (SIGTERM, SIGINT, SIGHUP, SIGQUIT) sent
// while a crash is recorded are held off; one that comes later ends the
// process at once.
inline constexpr std::int64_t kFLTSignalTerminationHoldMs = 10000;
// The smallest alternate stack of a thread's own on which a fault is still
// recorded whole (8 KiB, C's SIGSTKSZ). Of it the handler takes, the
// kernel's signal frame included (3.2 KiB with AVX-512 register state):
// on the thread that records, what runs before the move to the crash
// context's stack and after the way back; on a thread that faults
// meanwhile, its wait for the record, parked from there; on any other
// thread, being parked. Measured by the capture tests: at most 4200 bytes,
// 6520 under AddressSanitizer. Its wrappers of the C library's calls would
// take 2 KiB more each, so that part of the handler makes its system calls
// itself (flt_raw_syscalls.h) and copies no memory with memcpy or memset;
// and the program binds its calls at load (crash/CMakeLists.txt), since a
// call bound at its first use takes almost 3 KiB for the loader.
inline constexpr std::size_t kFLTSignalSmallestOwnStack = 8192;
// How long a thread that faults while another records the first crash
// waits for that record before it ends the process by the first signal.
inline constexpr std::int64_t kFLTSignalSecondFaultWaitMs = 60000;
// The order of installation, of the saved slots and of the enumeration.
inline constexpr int kFLTSignalList[kFLTSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL,
                                                        SIGSEGV, SIGSYS, SIGTRAP};

// Inside the read-only context; written only before protection.
struct FLTSignalContext {
  const char* path;  // report directory + "signal.fltrecord"
  // One slot per signal of the list; `hasSaved` false when the signal had
  // the default action before ours.
  struct sigaction saved[kFLTSignalCount];
  bool hasSaved[kFLTSignalCount];
  // The crash context's stack, kFLTContextStackSize bytes: the recording
  // thread's alone, and only after it won the crash flag.
  void* stack;
};

// `name` written for a signal ("UNKNOWN" outside the table); `code_name`
// ("ABORT" for SIGABRT, null otherwise).
const char* FLTSignalNameForSignal(int signal) noexcept;
const char* FLTSignalCodeNameForSignal(int signal) noexcept;

// Calls `block(index, signal)` for the seven signals in list order.
template <typename Block>
void FLTSignalEnumerateHandledSignals(Block&& block) {
  for (std::size_t i = 0; i < kFLTSignalCount; ++i) block(i, kFLTSignalList[i]);
}

// Resets the record file and installs the seven handlers, saving what was
// there; every thread then gets an alternate stack (flt_thread_stacks.h).
// Failures are logged only.
void FLTSignalInitialize(FLTSignalContext* context);

// The context set-up hook: takes the signal context from the read-only
// region (path = readOnly->signalPath, stack = readOnly->signalStack),
// stores it in readOnly->signal and initializes it.
void FLTSignalSetUp(FLTReadOnlyContext* readOnly, FLTWritableContext* writable,
                    FLTAllocator* allocator);
// Registers FLTSignalSetUp with the context set-up; call before
// FLTContextInitialize.
void FLTSignalRegisterSetUp() noexcept;

// The handler (async-signal-safe throughout).
void FLTSignalHandler(int signal, siginfo_t* info, void* userContext) noexcept;

// All seven signals back to the default action. Async-signal-safe.
void FLTSignalSafeRemoveHandlers() noexcept;

// Defaults first, then every saved action. False when any of them could
// not be put back. Async-signal-safe.
bool FLTSignalSafeInstallPreexistingHandlers(const FLTSignalContext* context) noexcept;

// Start-up check (not with a debugger attached): prints to standard error
// each signal of the list whose handler is not ours.
void FLTSignalCheckHandlers();

}  // namespace vandrel::crash
