#include "crash/capture/flt_signal.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "crash/capture/flt_allocator.h"
#include "crash/capture/flt_context.h"
#include "crash/capture/flt_process.h"
#include "crash/capture/flt_raw_syscalls.h"
#include "crash/capture/flt_record_writer.h"
#include "crash/capture/flt_sdk_log.h"
#include "crash/capture/flt_thread_stacks.h"

// Calls body(argument) with the stack pointer at `top` (16-byte aligned)
// and comes back to the caller's stack. The frame pointer keeps the
// caller's frame, and the call-frame information says so: a walk of this
// thread's stack from inside the body leads back across the switch.
extern "C" void vandrel_crash_run_on_stack(void* argument, void (*body)(void*) noexcept,
                                           void* top) noexcept;
asm(R"(
  .pushsection .text, "ax", @progbits
  .p2align 4
  .globl vandrel_crash_run_on_stack
  .hidden vandrel_crash_run_on_stack
  .type vandrel_crash_run_on_stack, @function
vandrel_crash_run_on_stack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rdx, %rsp
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size vandrel_crash_run_on_stack, .-vandrel_crash_run_on_stack
  .popsection
)");

namespace vandrel::crash {
namespace {

// Names the error without locale data (strerror may allocate).
const char* errorText(int error) noexcept {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

pid_t currentThreadId() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// How far the first fatal signal has got; what a second one waits for.
constexpr int kStageNone = 0;
constexpr int kStageRecording = 1;
// Recorded and handed on to the default action: the process is ending.
constexpr int kStageEnding = 2;
// Recorded and handed on to an earlier handler, which may let it live.
constexpr int kStageHandedOn = 3;

std::atomic<int> gStage{kStageNone};
// The thread that records the first fatal signal, and that signal.
std::atomic<pid_t> gRecordingThread{0};
std::atomic<int> gFirstSignal{0};

std::int64_t nowMs() noexcept { return FLTRawMonotonicMs(); }

// Ends the process by `signal`'s default action (every signal of the list
// ends it), from whichever thread calls.
[[noreturn]] void endProcessBy(int signal) noexcept {
  FLTSDKLogEndHold();
  FLTRawSetDefaultAction(signal);
  FLTRawSignalMask(SIG_UNBLOCK, FLTKernelSignalBit(signal));
  syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
  _exit(1);
}

// The faults a handler must still see (one inside the recording comes back
// to the handler, not to the default action).
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// Termination requests held off while a record is written: until the
// record is done the process-wide action of each is one that only notes
// it, so no thread, parked or not, is ended by it half-way through.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kTerminationSignalCount = std::size(kTerminationSignals);
struct sigaction gTerminationActions[kTerminationSignalCount];
std::atomic<bool> gTerminationHeld{false};
std::atomic<std::int64_t> gTerminationHeldSinceMs{0};
std::atomic<std::uint32_t> gTerminationNoted{0};  // bit n: signal n came

std::size_t terminationIndex(int signal) noexcept {
  for (std::size_t i = 0; i < kTerminationSignalCount; ++i) {
    if (kTerminationSignals[i] == signal) return i;
  }
  return kTerminationSignalCount;
}

void noteTerminationRequest(int signal) noexcept {
  const std::size_t index = terminationIndex(signal);
  if (index == kTerminationSignalCount) return;
  if (nowMs() - gTerminationHeldSinceMs.load() < kFLTSignalTerminationHoldMs) {
    gTerminationNoted.fetch_or(std::uint32_t{1} << signal);
    return;
  }
  // Held long enough: a record that takes longer does not keep the
  // process from ending.
  const int savedErrno = errno;
  sigaction(signal, &gTerminationActions[index], nullptr);
  kill(getpid(), signal);
  errno = savedErrno;
}

void holdTerminationRequests() noexcept {
  if (gTerminationHeld.exchange(true)) return;
  gTerminationHeldSinceMs.store(nowMs());
  gTerminationNoted.store(0);
  struct sigaction hold {};
  hold.sa_handler = noteTerminationRequest;
  hold.sa_flags = SA_RESTART | SA_ONSTACK;
  sigfillset(&hold.sa_mask);
  for (std::size_t i = 0; i < kTerminationSignalCount; ++i) {
    sigaction(kTerminationSignals[i], &hold, &gTerminationActions[i]);
  }
}

// The process goes on: the actions come back, and the requests that came
// meanwhile are made again.
void releaseTerminationRequests() noexcept {
  if (!gTerminationHeld.exchange(false)) return;
  for (std::size_t i = 0; i < kTerminationSignalCount; ++i) {
    sigaction(kTerminationSignals[i], &gTerminationActions[i], nullptr);
  }
  const std::uint32_t noted = gTerminationNoted.exchange(0);
  for (int signal : kTerminationSignals) {
    if ((noted & (std::uint32_t{1} << signal)) != 0) kill(getpid(), signal);
  }
}

// A fatal signal on a thread while another thread records the first one:
// the record is finished first, and the process ends by the first signal
// (the recorder hands it on while this thread waits). Only when the first
// signal went to an earlier handler, which may let the process live, does
// this one end it with status 1. It waits with every signal held (it may
// be on a small stack of its own), and takes from there only the
// recorder's request to park.
[[noreturn]] void waitForFirstCrash(int signal) noexcept {
  const std::int64_t deadline = nowMs() + kFLTSignalSecondFaultWaitMs;
  FLTProcessNoteWaitingForRecord();
  while (gStage.load() != kStageHandedOn && nowMs() < deadline) FLTProcessAwaitParkRequest(1);
  if (gStage.load() == kStageHandedOn) _exit(1);
  FLT_SDK_LOG_WARN("Error: the first crash was not recorded in time\n");
  const int first = gFirstSignal.load();
  endProcessBy(first != 0 ? first : signal);
}

// A fault signal the kernel raised carries the faulting address in
// `si_addr`; for a signal sent by a process that storage holds the
// sender's pid and uid instead.
std::uint64_t faultAddress(int signal, const siginfo_t* info) noexcept {
  if (info->si_code <= 0) return 0;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
      return reinterpret_cast<std::uintptr_t>(info->si_addr);
    default:
      return 0;
  }
}

// Whether the signal goes on to a handler that was there before ours.
bool hasEarlierHandler(const FLTSignalContext* context, int signal) noexcept {
  if (context == nullptr) return false;
  bool found = false;
  FLTSignalEnumerateHandledSignals([&](std::size_t index, int listed) {
    if (listed == signal) found = context->hasSaved[index];
  });
  return found;
}

// A fault the hardware raised re-executes the faulting instruction when the
// handler returns, so the repeat reaches whatever handles it next. Every
// other signal must be sent again or it is lost.
bool repeatsOnReturn(int signal, const siginfo_t* info) noexcept {
  if (info == nullptr || info->si_code <= 0) return false;
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

void handOn(int signal, siginfo_t* info) noexcept {
  if (repeatsOnReturn(signal, info)) return;
  if (info != nullptr) {
    // Queued with its own information, so an earlier handler sees the
    // sender and the address ours saw. Allowed for any code to oneself.
    if (syscall(SYS_rt_tgsigqueueinfo, getpid(), currentThreadId(), signal, info) == 0) return;
  }
  syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
}

void recordSignal(const FLTSignalContext* context, int signal, const siginfo_t* info,
                  const ucontext_t* userContext, int savedErrno) noexcept {
  FLTFile file;
  if (!FLTFileInitWithPathMode(&file, context->path, true, false)) {
    FLT_SDK_LOG_WARN("Unable to open signal file\n");
    return;
  }
  FLTFileWriteSectionStart(&file, "signal");
  FLTFileWriteHashStart(&file);
  if (info != nullptr) {
    FLTFileWriteHashEntryUint64(&file, "number", static_cast<std::uint64_t>(info->si_signo));
    FLTFileWriteHashEntryInt64(&file, "code", info->si_code);
    FLTFileWriteHashEntryUint64(&file, "address", faultAddress(signal, info));
    FLTFileWriteHashEntryString(&file, "name", FLTSignalNameForSignal(signal));
    FLTFileWriteHashEntryString(&file, "code_name", FLTSignalCodeNameForSignal(signal));
  }
  FLTFileWriteHashEntryInt64(&file, "errno", savedErrno);
  FLTFileWriteHashEntryInt64(&file, "time", static_cast<std::int64_t>(time(nullptr)));
  FLTFileWriteHashEnd(&file);
  FLTFileWriteSectionEnd(&file);
  FLTHandlerHoldingThreads(&file, currentThreadId(), userContext);
  FLTFileCloseWithOffset(&file, nullptr);
}

// What the recording thread takes over to the kit's stack and back.
struct Recording {
  int signal;
  siginfo_t* info;
  const ucontext_t* context;
  int savedErrno;
  const FLTSignalContext* signalContext;
  // The thread's own alternate stack while the kit's stands in for it.
  stack_t own;
  bool ownTaken;
};

// Records the signal and decides where it goes next. `unblock`: faults
// inside the recording may come back to the handler (the stack it runs on
// is the thread's alternate stack, so they land below the frames in use).
void recordAndPrepareHandOn(Recording* recording, bool unblock) noexcept {
  holdTerminationRequests();
  gFirstSignal.store(recording->signal);
  gStage.store(kStageRecording);
  // A fault inside the recording comes back here rather than recursing
  // into the default action.
  sigset_t all;
  sigfillset(&all);
  if (unblock && sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0) {
    FLT_SDK_LOG_WARN("Unable to unmask signals - we risk infinite recursion here\n");
  }
  const FLTSignalContext* signalContext = recording->signalContext;
  // The unwinder's lines wait until the record is written.
  FLTSDKLogBeginHold();
  if (signalContext != nullptr && signalContext->path != nullptr) {
    recordSignal(signalContext, recording->signal, recording->info, recording->context,
                 recording->savedErrno);
  }
  FLTSignalSafeInstallPreexistingHandlers(signalContext);
  FLTSDKLogEndHold();
  if (hasEarlierHandler(signalContext, recording->signal)) {
    // The earlier handler decides what happens next, and may let the
    // process go on: the other threads run again, and termination requests
    // that came meanwhile are made again.
    gStage.store(kStageHandedOn);
    FLTProcessReleaseHeldThreads();
    releaseTerminationRequests();
  } else {
    // The default action ends the process with the other threads still
    // held, so none of them can end it first by a signal of its own, and
    // with termination requests still held, so it ends by this signal.
    gStage.store(kStageEnding);
  }
}

// Whether the handler runs on an alternate stack that holds the whole
// record (one of flt_thread_stacks.h, or a large one of the thread's own).
bool onLargeEnoughStack() noexcept {
  stack_t current{};
  return FLTRawSigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0 &&
         current.ss_size >= kFLTThreadStackMinimumSize;
}

void onKitStack(void* raw) noexcept {
  auto* recording = static_cast<Recording*>(raw);
  stack_t kit{};
  kit.ss_sp = recording->signalContext->stack;
  kit.ss_size = kFLTContextStackSize;
  // The kit's stack is this thread's alternate stack while it records: a
  // signal taken meanwhile (a fault inside the recording above all) lands
  // below the frames in use here, not at the top of the stack left behind,
  // whose frames are still live. Allowed: this thread no longer runs on
  // the alternate stack it had.
  recording->ownTaken = FLTRawSigaltstack(&kit, &recording->own) == 0;
  if (!recording->ownTaken) FLT_SDK_LOG_WARN("Unable to setup stack %s\n", errorText(errno));
  // Without it every signal stays held until the record is written.
  recordAndPrepareHandOn(recording, recording->ownTaken);
}

// Records on the kit's stack, then gives the thread its own alternate
// stack back, for whatever handler the signal reaches next.
void recordOnKitStack(Recording* recording) noexcept {
  // Held until the kit's stack is this thread's alternate stack (inside
  // the handler they are held already).
  FLTRawSignalMask(SIG_BLOCK, kFLTKernelAllSignals);
  const auto top =
      (reinterpret_cast<std::uintptr_t>(recording->signalContext->stack) + kFLTContextStackSize) &
      ~std::uintptr_t{15};
  vandrel_crash_run_on_stack(recording, onKitStack, reinterpret_cast<void*>(top));
  if (!recording->ownTaken) return;
  // Back on the thread's own stack, so the kit's is no longer in use.
  stack_t own = recording->own;
  own.ss_flags &= ~SS_ONSTACK;
  if (FLTRawSigaltstack(&own, nullptr) != 0) {
    FLT_SDK_LOG_WARN("Unable to setup stack %s\n", errorText(errno));
  }
}

void installHandlers(FLTSignalContext* context) {
  FLTSignalEnumerateHandledSignals([context](std::size_t index, int signal) {
    struct sigaction action {};
    action.sa_sigaction = FLTSignalHandler;
    // Nothing else is taken on this thread until it stands on a stack that
    // holds the record: the handler may start on a small stack of the
    // thread's own, with little room for a second signal frame.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    struct sigaction previous {};
    if (sigaction(signal, &action, &previous) != 0) {
      FLT_SDK_LOG_WARN("Unable to install handler for %d (%s)\n", signal, errorText(errno));
      return;
    }
    const bool hadHandler = (previous.sa_flags & SA_SIGINFO) != 0 ? previous.sa_sigaction != nullptr
                                                                  : previous.sa_handler != SIG_DFL;
    if (hadHandler && previous.sa_sigaction != FLTSignalHandler) {
      context->saved[index] = previous;
      context->hasSaved[index] = true;
    }
  });
}

}  // namespace

const char* FLTSignalNameForSignal(int signal) noexcept {
  switch (signal) {
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGBUS:
      return "SIGBUS";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "UNKNOWN";
  }
}

const char* FLTSignalCodeNameForSignal(int signal) noexcept {
  return signal == SIGABRT ? "ABORT" : nullptr;
}

void FLTSignalInitialize(FLTSignalContext* context) {
  if (context == nullptr) return;
  if (context->path != nullptr && unlink(context->path) != 0 && errno != ENOENT) {
    FLT_SDK_LOG_WARN("Unable to reset the signal log file %s\n", errorText(errno));
  }
  installHandlers(context);
  // The kit's own stack stays free for the thread that records a crash;
  // this thread, like every other, gets one of its own.
  FLTThreadStacksEnable();
}

void FLTSignalSetUp(FLTReadOnlyContext* readOnly, FLTWritableContext*, FLTAllocator* allocator) {
  if (readOnly == nullptr) return;
  void* memory =
      FLTAllocatorSafeAllocate(allocator, sizeof(FLTSignalContext), kFLTAllocationTypeReadOnly);
  if (memory == nullptr) return;
  std::memset(memory, 0, sizeof(FLTSignalContext));
  auto* context = new (memory) FLTSignalContext{};
  context->path = readOnly->signalPath;
  context->stack = readOnly->signalStack;
  readOnly->signal = context;
  FLTSignalInitialize(context);
}

void FLTSignalRegisterSetUp() noexcept { FLTContextRegisterSignalSetUp(FLTSignalSetUp); }

void FLTSignalSafeRemoveHandlers() noexcept {
  FLTSignalEnumerateHandledSignals([](std::size_t, int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0) {
      FLT_SDK_LOG_WARN("Unable to set default handler for %d (%s)\n", signal, errorText(errno));
    }
  });
}

bool FLTSignalSafeInstallPreexistingHandlers(const FLTSignalContext* context) noexcept {
  FLTSignalSafeRemoveHandlers();
  if (context == nullptr) return false;
  bool result = true;
  FLTSignalEnumerateHandledSignals([context, &result](std::size_t index, int signal) {
    if (!context->hasSaved[index]) return;
    if (sigaction(signal, &context->saved[index], nullptr) != 0) {
      FLT_SDK_LOG_WARN("Unable to install handler for %d (%s)\n", signal, errorText(errno));
      result = false;
    }
  });
  return result;
}

void FLTSignalHandler(int signal, siginfo_t* info, void* userContext) noexcept {
  // Until it has won the crash flag below, the handler may be running on
  // a small signal stack of the thread's own (8 KiB, C's SIGSTKSZ, set
  // after the kit's set-up): what runs before that, and the wait of a
  // thread that lost, must fit there beside the kernel's signal frames
  // (kFLTSignalSmallestOwnStack).
  const int savedErrno = errno;
  if (FLTContextIsForkedChild()) {
    // A child that faults before it executes another program is not the
    // process the report belongs to: nothing of it goes there, and what
    // it shares with a vforking parent is left alone. It dies as it would
    // have without us.
    const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
    FLTSignalSafeInstallPreexistingHandlers(readOnly != nullptr ? readOnly->signal : nullptr);
    handOn(signal, info);
    errno = savedErrno;
    return;
  }
  const auto* context = static_cast<const ucontext_t*>(userContext);
  // Asked to park while it waits below, this thread reports its fault.
  FLTProcessNoteFaultContext(context);
  errno = 0;
  FLT_SDK_LOG_WARN("Signal: %d\n", signal);
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  if (readOnly == nullptr) {
    FLTSignalSafeRemoveHandlers();
    FLTProcessNoteFaultContext(nullptr);
    handOn(signal, info);
    errno = savedErrno;
    return;
  }
  // Our handlers stay in place while the first fault is recorded: a fault
  // on another thread meanwhile must wait for the record, not take the
  // default action and end the process half-way through it.
  const pid_t self = currentThreadId();
  pid_t recorder = 0;
  if (!gRecordingThread.compare_exchange_strong(recorder, self)) {
    if (recorder == self && gStage.load() != kStageHandedOn) {
      FLT_SDK_LOG_WARN("Error: fault while recording a crash\n");
      const int first = gFirstSignal.load();
      endProcessBy(first != 0 ? first : signal);
    }
    FLT_SDK_LOG_WARN("Error: aborting signal handler because crash has already occurred");
    waitForFirstCrash(signal);
  }
  if (FLTContextMarkAndCheckIfCrashed()) {
    FLT_SDK_LOG_WARN("Error: aborting signal handler because crash has already occurred");
    _exit(1);
  }
  // The crash flag is ours: so is the kit's stack, when the thread's own
  // cannot hold the record.
  Recording recording{signal, info, context, savedErrno, readOnly->signal, {}, false};
  if (recording.signalContext != nullptr && recording.signalContext->stack != nullptr &&
      !onLargeEnoughStack()) {
    recordOnKitStack(&recording);
  } else {
    recordAndPrepareHandOn(&recording, true);
  }
  FLTProcessNoteFaultContext(nullptr);
  handOn(signal, info);
  errno = savedErrno;
}

void FLTSignalCheckHandlers() {
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  if (readOnly != nullptr && readOnly->debuggerAttached) return;
  FLTSignalEnumerateHandledSignals([](std::size_t, int signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) {
      std::fputs("Unable to read signal handler\n", stderr);
      return;
    }
    void* handler = (current.sa_flags & SA_SIGINFO) != 0
                        ? reinterpret_cast<void*>(current.sa_sigaction)
                        : reinterpret_cast<void*>(current.sa_handler);
    if (handler == reinterpret_cast<void*>(FLTSignalHandler)) return;
    Dl_info image{};
    const char* file = dladdr(handler, &image) != 0 ? image.dli_fname : nullptr;
    std::fprintf(stderr,
                 "[Faultline] The signal %s has a non-Faultline handler (%s).  This will "
                 "interfere with reporting.\n",
                 FLTSignalNameForSignal(signal), file != nullptr ? file : "(null)");
  });
}

}  // namespace vandrel::crash
