#include "crash/capture/flt_process.h"

#include <errno.h>
#include <linux/futex.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "crash/capture/flt_allocator.h"
#include "crash/capture/flt_binary_images.h"
#include "crash/capture/flt_context.h"
#include "crash/capture/flt_host.h"
#include "crash/capture/flt_raw_syscalls.h"
#include "crash/capture/flt_record_writer.h"
#include "crash/capture/flt_sdk_log.h"
#include "crash/capture/flt_utilities.h"
#include "crash/unwind/flt_unwind_cursor.h"

namespace vandrel::crash {
namespace {

// parkState of FLTProcessThread.
constexpr int kParkIdle = 0;
constexpr int kParkRequested = 1;
constexpr int kParkParked = 2;
constexpr int kParkLeft = 3;
// The request could not be sent to a thread that is still there (the
// kernel's queue of pending signals is full).
constexpr int kParkUnasked = 4;

// The C library's two internal signals (thread cancellation and set-id
// broadcast) are the first real-time signals; programs cannot block them.
constexpr int kFirstInternalSignal = __SIGRTMIN;

// A parked thread gives up waiting after this long, so a recorder that
// never returns does not hold the process forever.
constexpr std::int64_t kParkedMaxWaitMs = 30000;

// The process record the parking handler files registers into; null while
// no crash is being recorded.
std::atomic<FLTProcess*> gParkProcess{nullptr};
std::atomic<bool> gParkHandlerInstalled{false};
// Parking handlers running now: a record is unmapped only when none of them
// can still be reading it.
std::atomic<int> gParkHandlersRunning{0};
// The record FLTHandlerHoldingThreads left parked.
std::atomic<FLTProcess*> gHeldProcess{nullptr};

// The registers of the calling thread's own fault while it is in a fatal
// handler. Read in a signal handler: initial-exec, so reading it never
// allocates.
thread_local const ucontext_t* tlsFaultContext __attribute__((tls_model("initial-exec"))) = nullptr;

// Used when no scratch memory can be mapped: a record with room for a few
// threads, in static storage.
constexpr std::size_t kFallbackThreads = 64;
struct FallbackRecord {
  FLTProcess process;
  FLTProcessThread threads[kFallbackThreads];
};
FallbackRecord gFallbackRecord;

pid_t currentTid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::int64_t nowMs() noexcept { return FLTRawMonotonicMs(); }

void napMs(long ms) noexcept {
  timespec nap{0, ms * 1000000L};
  nanosleep(&nap, nullptr);
}

// Sleeps while `word` holds `value`, at most until `deadlineMs`.
void futexWait(std::atomic<int>& word, int value, std::int64_t deadlineMs) noexcept {
  const std::int64_t left = deadlineMs - nowMs();
  if (left <= 0) return;
  timespec timeout{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, &timeout, nullptr, 0);
}

void futexWakeAll(std::atomic<int>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The calling thread's entry of the record: the place the request carries,
// checked against the thread id, else a search.
FLTProcessThread* slotOf(FLTProcess* process, const siginfo_t* info, pid_t tid) noexcept {
  if (info != nullptr && info->si_code == SI_QUEUE) {
    const auto index = static_cast<std::size_t>(info->si_value.sival_int);
    if (index < process->threadCount && process->threads[index].tid == tid) {
      return &process->threads[index];
    }
  }
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    if (process->threads[i].tid == tid) return &process->threads[i];
  }
  return nullptr;
}

// Files the calling thread's registers into its entry and sleeps until the
// recorder lets it go, when `info` is a request the recorder still waits
// for. A thread held up in a fatal handler of its own reports where it
// faulted (tlsFaultContext), not where it waits.
void answerParkRequest(const siginfo_t* info, const ucontext_t* context) noexcept {
  gParkHandlersRunning.fetch_add(1);
  FLTProcess* process = gParkProcess.load();
  FLTProcessThread* slot = process != nullptr ? slotOf(process, info, currentTid()) : nullptr;
  int expected = kParkRequested;
  if (slot != nullptr && slot->parkState.load() == kParkRequested) {
    FLTMachineStateFromUContext(tlsFaultContext != nullptr ? tlsFaultContext : context,
                                &slot->state);
    if (slot->parkState.compare_exchange_strong(expected, kParkParked)) {
      // Asleep in the kernel, not polling: thousands of parked threads
      // must leave the processors to the one that records.
      const std::int64_t deadline = nowMs() + kParkedMaxWaitMs;
      while (process->released.load() == 0 && nowMs() < deadline) {
        futexWait(process->released, 0, deadline);
      }
      slot->parkState.store(kParkLeft);
    }
  }
  gParkHandlersRunning.fetch_sub(1);
}

void parkHandler(int, siginfo_t* info, void* context) noexcept {
  const int savedErrno = errno;
  answerParkRequest(info, static_cast<const ucontext_t*>(context));
  errno = savedErrno;
}

// Threads waiting in a fatal handler for another thread's record: they
// hold the request to park, blocked and pending, only until they take it
// from their wait (FLTProcessAwaitParkRequest).
constexpr std::size_t kWaitingThreadSlots = 64;
std::atomic<pid_t> gWaitingThreads[kWaitingThreadSlots];

bool waitsForTheRecord(pid_t tid) noexcept {
  for (const std::atomic<pid_t>& waiting : gWaitingThreads) {
    if (waiting.load() == tid) return true;
  }
  return false;
}

bool installParkHandler() noexcept {
  if (gParkHandlerInstalled.load()) return true;
  struct sigaction action {};
  action.sa_sigaction = parkHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  // A parked thread takes no other signal until it is let go: no handler
  // of the application runs while the record reads memory, and none nests
  // on what may be a small signal stack of the thread's own.
  sigfillset(&action.sa_mask);
  // Stays installed: a request that arrives late (the thread had the signal
  // blocked) must find a handler that ignores it, not the default action.
  if (sigaction(FLTProcessThreadStateSignal(), &action, nullptr) != 0) return false;
  gParkHandlerInstalled.store(true);
  return true;
}

struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool parseTid(const char* name, pid_t* tid) noexcept {
  if (*name == '\0') return false;
  std::int64_t value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > 100000000) return false;
    value = value * 10 + (*c - '0');
  }
  *tid = static_cast<pid_t>(value);
  return value > 0;
}

bool countThread(pid_t, void* raw) noexcept {
  ++*static_cast<std::size_t*>(raw);
  return true;
}

bool addThread(pid_t tid, void* raw) noexcept {
  auto* process = static_cast<FLTProcess*>(raw);
  if (process->threadCount == process->capacity) return false;
  FLTProcessThread& thread = process->threads[process->threadCount++];
  thread.tid = tid;
  thread.parkState.store(kParkIdle);
  thread.blockedWhenAsked = false;
  thread.omitted = false;
  return true;
}

void initRecord(FLTProcess* process, FLTProcessThread* threads, std::size_t capacity,
                std::size_t mappingSize, pid_t crashedThread,
                const ucontext_t* crashedState) noexcept {
  process->pid = getpid();
  process->currentThread = currentTid();
  process->crashedThread = crashedThread;
  process->crashedState = crashedState;
  process->threadCount = 0;
  process->capacity = capacity;
  process->threads = threads;
  process->mappingSize = mappingSize;
  process->released.store(0);
  process->parked = false;
}

std::size_t recordHeaderSize() noexcept {
  return (sizeof(FLTProcess) + alignof(FLTProcessThread) - 1) / alignof(FLTProcessThread) *
         alignof(FLTProcessThread);
}

// "/proc/self/task/<tid>/<leaf>" into `path` (at least 64 bytes).
void taskPath(pid_t tid, const char* leaf, char* path) noexcept {
  constexpr const char kPrefix[] = "/proc/self/task/";
  std::memcpy(path, kPrefix, sizeof(kPrefix) - 1);
  std::size_t at = sizeof(kPrefix) - 1;
  at += FLTFileFormatUint64(static_cast<std::uint64_t>(tid), 10, path + at);
  path[at++] = '/';
  const std::size_t length = std::strlen(leaf);
  std::memcpy(path + at, leaf, length + 1);
}

// The recording thread's own registers at this call: rip is the caller's
// return address, rbp and rsp the caller's frame.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void captureCurrentThread(
    FLTMachineState* state) noexcept {
  std::memset(state, 0, sizeof(*state));
  auto* frame = static_cast<std::uintptr_t*>(__builtin_frame_address(0));
  state->rip = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  state->rbp = frame[0];
  state->rsp = reinterpret_cast<std::uintptr_t>(frame) + 16;
}

bool isThread(const FLTProcess* process, std::size_t index, pid_t tid) noexcept {
  return index < process->threadCount && process->threads[index].tid == tid;
}

void writeRegisters(FLTFile* file, const FLTMachineState& s) noexcept {
  FLTFileWriteHashKey(file, "registers");
  FLTFileWriteHashStart(file);
  const struct {
    const char* name;
    std::uint64_t value;
  } registers[] = {{"rax", s.rax}, {"rbx", s.rbx}, {"rcx", s.rcx}, {"rdx", s.rdx},
                   {"rdi", s.rdi}, {"rsi", s.rsi}, {"rbp", s.rbp}, {"rsp", s.rsp},
                   {"r8", s.r8},   {"r9", s.r9},   {"r10", s.r10}, {"r11", s.r11},
                   {"r12", s.r12}, {"r13", s.r13}, {"r14", s.r14}, {"r15", s.r15},
                   {"rip", s.rip}, {"rflags", s.rflags}, {"cs", s.cs}, {"fs", s.fs},
                   {"gs", s.gs}};
  for (const auto& r : registers) FLTFileWriteHashEntryUint64(file, r.name, r.value);
  FLTFileWriteHashEnd(file);
}

// The stacktrace array of one thread with the recursion rule: after ten
// copies of a repeating pc the rest is counted, not written, and the SDK
// log is raised to WARN so per-frame lines do not flood it.
void writeStacktrace(FLTFile* file, FLTUnwindCursor* cursor, std::uintptr_t* repeatedPc,
                     std::uint32_t* repeatCount) noexcept {
  const int savedLevel = FLTSDKLogMinimumLevel();
  FLTFileWriteHashKey(file, "stacktrace");
  FLTFileWriteArrayStart(file);
  // The whole stack, up to the unwinder's own ceiling: the frames past a
  // recursion (main, the thread's start) say where it came from.
  while (FLTUnwindNextFrame(cursor)) {
    const std::uintptr_t pc = FLTUnwindCursorGetPC(cursor);
    const std::uint32_t repeats = FLTUnwindCursorGetRepeatCount(cursor);
    if (*repeatedPc != 0 && pc == *repeatedPc) {
      *repeatCount = repeats;
    } else if (*repeatedPc == 0 && repeats >= kFLTProcessRecursionLimit) {
      FLT_SDK_LOG_WARN("Possible infinite recursion - suppressing logging\n");
      FLTSDKLogSetMinimumLevel(kFLTSDKLogLevelWarn);
      *repeatedPc = pc;
      *repeatCount = repeats;
    } else {
      if (*repeatedPc != 0) FLTSDKLogSetMinimumLevel(savedLevel);
      FLTFileWriteArrayEntryUint64(file, pc);
    }
  }
  FLTFileWriteArrayEnd(file);
  FLTSDKLogSetMinimumLevel(savedLevel);
}

// Reads at most size-1 bytes of a small /proc file, NUL-terminated; the
// length read, or -1.
long readSmallFile(const char* path, char* buffer, std::size_t size) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t used = 0;
  while (used + 1 < size) {
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  close(fd);
  buffer[used] = '\0';
  return static_cast<long>(used);
}

const char* parseUint(const char* text, std::uint64_t* value) noexcept {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return nullptr;
  std::uint64_t result = 0;
  for (; *text >= '0' && *text <= '9'; ++text) result = result * 10 + static_cast<std::uint64_t>(*text - '0');
  *value = result;
  return text;
}

// Calls `visit(line, context)` for each line of a /proc file (without its
// newline) until it answers false; false when the file cannot be read.
// Through a small buffer on the stack, so that what the crash handler
// needs of its stack stays small: a line longer than the buffer is cut.
bool forEachLine(const char* path, bool (*visit)(const char* line, void* context),
                 void* context) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[256];
  char line[256];
  std::size_t used = 0;
  bool more = true;
  bool readAny = false;
  while (more) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    readAny = true;
    for (ssize_t i = 0; i < got && more; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof(line)) line[used++] = chunk[i];
        continue;
      }
      line[used] = '\0';
      used = 0;
      more = visit(line, context);
    }
  }
  if (more && used > 0) {
    line[used] = '\0';
    visit(line, context);
  }
  close(fd);
  return readAny;
}

struct VmStatistics {
  std::uint64_t active, inactive, wired, free;
};

// "<key>: <n> kB" lines of /proc/meminfo, in bytes.
bool takeMeminfoLine(const char* line, void* raw) noexcept {
  auto* vm = static_cast<VmStatistics*>(raw);
  const struct {
    const char* key;
    std::uint64_t* value;
  } fields[] = {{"Active:", &vm->active},
                {"Inactive:", &vm->inactive},
                {"Unevictable:", &vm->wired},
                {"MemFree:", &vm->free}};
  for (const auto& field : fields) {
    const std::size_t length = std::strlen(field.key);
    std::uint64_t kb = 0;
    if (std::strncmp(line, field.key, length) == 0 && parseUint(line + length, &kb) != nullptr) {
      *field.value = kb * 1024;
    }
  }
  return true;
}

bool readVmStatistics(VmStatistics* vm) noexcept {
  constexpr std::uint64_t kMissing = ~std::uint64_t{0};
  *vm = VmStatistics{kMissing, kMissing, kMissing, kMissing};
  if (!forEachLine("/proc/meminfo", takeMeminfoLine, vm)) return false;
  return vm->active != kMissing && vm->inactive != kMissing && vm->wired != kMissing &&
         vm->free != kMissing;
}

struct TaskInfo {
  std::uint64_t virtualSize, residentSize, userTime, systemTime;
};

bool readTaskInfo(TaskInfo* task) noexcept {
  char text[256];
  if (readSmallFile("/proc/self/statm", text, sizeof(text)) <= 0) return false;
  std::uint64_t sizePages = 0;
  std::uint64_t residentPages = 0;
  const char* rest = parseUint(text, &sizePages);
  if (rest == nullptr || parseUint(rest, &residentPages) == nullptr) return false;
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  const std::uint64_t pageSize =
      readOnly != nullptr && readOnly->pageSize != 0 ? readOnly->pageSize : 4096;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
  task->virtualSize = sizePages * pageSize;
  task->residentSize = residentPages * pageSize;
  task->userTime = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1000000 +
                   static_cast<std::uint64_t>(usage.ru_utime.tv_usec);
  task->systemTime = static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1000000 +
                     static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
  return true;
}

}  // namespace

int FLTProcessThreadStateSignal() noexcept { return SIGRTMAX - 3; }

void FLTMachineStateFromUContext(const ucontext_t* context, FLTMachineState* state) noexcept {
  // Field by field, with no memset or memcpy: a parked thread runs this on
  // whatever signal stack it has, and a sanitizer's wrapper of those calls
  // takes more of it than a small one can spare.
  const greg_t* g = context != nullptr ? context->uc_mcontext.gregs : nullptr;
  auto u = [g](int index) { return g != nullptr ? static_cast<std::uint64_t>(g[index]) : 0; };
  state->rax = u(REG_RAX);
  state->rbx = u(REG_RBX);
  state->rcx = u(REG_RCX);
  state->rdx = u(REG_RDX);
  state->rdi = u(REG_RDI);
  state->rsi = u(REG_RSI);
  state->rbp = u(REG_RBP);
  state->rsp = u(REG_RSP);
  state->r8 = u(REG_R8);
  state->r9 = u(REG_R9);
  state->r10 = u(REG_R10);
  state->r11 = u(REG_R11);
  state->r12 = u(REG_R12);
  state->r13 = u(REG_R13);
  state->r14 = u(REG_R14);
  state->r15 = u(REG_R15);
  state->rip = u(REG_RIP);
  state->rflags = u(REG_EFL);
  state->cs = u(REG_CSGSFS) & 0xffff;
  state->fs = (u(REG_CSGSFS) >> 32) & 0xffff;
  state->gs = (u(REG_CSGSFS) >> 16) & 0xffff;
}

bool FLTProcessEnumerateThreadIds(bool (*visit)(pid_t tid, void* context), void* context) noexcept {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Small: the crash handler's stack use stays bounded.
  alignas(8) char buffer[1024];
  bool ok = true;
  bool more = true;
  while (more) {
    const long length = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (length < 0) ok = false;
    if (length <= 0) break;
    for (long offset = 0; offset < length && more;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
      pid_t tid = 0;
      if (parseTid(entry->name, &tid)) more = visit(tid, context);
      offset += entry->reclen;
    }
  }
  close(fd);
  return ok;
}

namespace {

// The "SigPnd" (pending for the thread itself) and "SigBlk" lines of a
// thread's status.
struct SignalLines {
  std::uint64_t pending = 0;
  std::uint64_t blocked = 0;
  bool foundPending = false;
  bool foundBlocked = false;
};

bool parseMask(const char* line, const char* key, std::uint64_t* value) noexcept {
  const std::size_t length = std::strlen(key);
  if (std::strncmp(line, key, length) != 0) return false;
  const char* field = line + length;
  while (*field == ' ' || *field == '\t') ++field;
  int digits = 0;
  for (; digits < 16; ++digits, ++field) {
    const std::uint8_t digit = FLTHexDigitValue(*field);
    if (digit > 15) break;
    *value = (*value << 4) | digit;
  }
  return digits > 0;
}

bool takeSignalLine(const char* line, void* raw) noexcept {
  auto* lines = static_cast<SignalLines*>(raw);
  if (!lines->foundPending) lines->foundPending = parseMask(line, "SigPnd:", &lines->pending);
  if (!lines->foundBlocked) lines->foundBlocked = parseMask(line, "SigBlk:", &lines->blocked);
  return !(lines->foundPending && lines->foundBlocked);
}

bool readSignalLines(pid_t tid, SignalLines* lines) noexcept {
  char path[64];
  taskPath(tid, "status", path);
  return forEachLine(path, takeSignalLine, lines) && lines->foundPending && lines->foundBlocked;
}

bool takeStateLine(const char* line, void* raw) noexcept {
  constexpr const char kKey[] = "State:";
  if (std::strncmp(line, kKey, sizeof(kKey) - 1) != 0) return true;
  const char* field = line + sizeof(kKey) - 1;
  while (*field == ' ' || *field == '\t') ++field;
  *static_cast<char*>(raw) = *field;
  return false;
}

// The scheduler's state of thread `tid` ('R' runnable, 'S' asleep, 'D' in
// uninterruptible sleep, ...); 0 when it cannot be read.
char threadRunState(pid_t tid) noexcept {
  char path[64];
  taskPath(tid, "status", path);
  char state = 0;
  forEachLine(path, takeStateLine, &state);
  return state;
}

}  // namespace

bool FLTProcessThreadSignalMask(pid_t tid, std::uint64_t* mask) noexcept {
  SignalLines lines;
  if (!readSignalLines(tid, &lines)) return false;
  *mask = lines.blocked;
  return true;
}

bool FLTProcessThreadBlocksSignal(pid_t tid, int signal) noexcept {
  std::uint64_t mask = 0;
  if (signal < 1 || signal > 64 || !FLTProcessThreadSignalMask(tid, &mask)) return false;
  return (mask & (std::uint64_t{1} << (signal - 1))) != 0;
}

void FLTProcessNoteFaultContext(const ucontext_t* context) noexcept { tlsFaultContext = context; }

void FLTProcessNoteWaitingForRecord() noexcept {
  const pid_t tid = currentTid();
  for (std::atomic<pid_t>& waiting : gWaitingThreads) {
    pid_t expected = 0;
    if (waiting.compare_exchange_strong(expected, tid) || expected == tid) return;
  }
}

void FLTProcessAwaitParkRequest(int timeoutMs) noexcept {
  // Held, so it is taken here and not by a second signal frame.
  FLTRawSignalMask(SIG_BLOCK, FLTKernelSignalBit(FLTProcessThreadStateSignal()));
  siginfo_t info{};
  if (FLTRawTakeSignal(FLTProcessThreadStateSignal(), &info, timeoutMs) ==
      FLTProcessThreadStateSignal()) {
    answerParkRequest(&info, nullptr);
  }
}

FLTProcess* FLTProcessCreate(pid_t crashedThread, const ucontext_t* crashedState) noexcept {
  std::size_t count = 0;
  const bool listed = FLTProcessEnumerateThreadIds(countThread, &count);
  FLTProcess* process = nullptr;
  // Threads may start between counting and listing: room for some more, and
  // a larger table when even that is not enough.
  for (int attempt = 0; listed && attempt < 4; ++attempt) {
    const std::size_t capacity = count + count / 4 + 64;
    const std::size_t size = recordHeaderSize() + capacity * sizeof(FLTProcessThread);
    void* memory = FLTAllocatorMapCrashScratch(size);
    if (memory == nullptr) break;
    if (process != nullptr) FLTProcessDestroy(process);
    process = new (memory) FLTProcess;
    auto* threads =
        reinterpret_cast<FLTProcessThread*>(static_cast<char*>(memory) + recordHeaderSize());
    initRecord(process, threads, capacity, size, crashedThread, crashedState);
    if (FLTProcessEnumerateThreadIds(addThread, process)) return process;
    count = capacity * 2;
  }
  if (process == nullptr) {
    process = &gFallbackRecord.process;
    initRecord(process, gFallbackRecord.threads, kFallbackThreads, 0, crashedThread, crashedState);
    if (listed) FLTProcessEnumerateThreadIds(addThread, process);
  }
  if (!listed || process->threadCount == 0) {
    process->threadCount = 0;
    FLT_SDK_LOG_WARN("Error: unable to get task threads\n");
  } else if (process->threadCount == process->capacity) {
    FLT_SDK_LOG_WARN("Threads beyond %d are not recorded\n", static_cast<int>(process->capacity));
  }
  return process;
}

void FLTProcessDestroy(FLTProcess* process) noexcept {
  if (process == nullptr || process->mappingSize == 0) return;
  FLTAllocatorUnmapCrashScratch(process, process->mappingSize);
}

namespace {

// Asks every thread but the current one to park, with its place in the
// record as the signal's value.
void requestParking(FLTProcess* process) noexcept {
  const pid_t pid = getpid();
  const uid_t uid = getuid();
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    FLTProcessThread& thread = process->threads[i];
    if (thread.tid == process->currentThread) continue;
    thread.parkState.store(kParkRequested);
    siginfo_t request{};
    request.si_signo = FLTProcessThreadStateSignal();
    request.si_code = SI_QUEUE;
    request.si_pid = pid;
    request.si_uid = uid;
    request.si_value.sival_int = static_cast<int>(i);
    if (syscall(SYS_rt_tgsigqueueinfo, pid, thread.tid, FLTProcessThreadStateSignal(), &request) != 0 &&
        syscall(SYS_tgkill, pid, thread.tid, FLTProcessThreadStateSignal()) != 0) {
      // Only a thread that has ended is gone; one that could not be asked
      // still runs and is missing from the record.
      thread.parkState.store(errno == ESRCH ? kParkIdle : kParkUnasked);
    }
  }
}

// A thread still asked that holds the request, blocked and pending: it
// answers only if it unblocks the signal soon. (A thread that has taken the
// request and is in the handler right now blocks the signal too, but no
// longer has it pending.) The C library holds every signal for a moment of
// its own (raise, starting a thread) and then blocks its internal ones
// too, which no program can: such a thread is waited for as any other.
void noteBlockingThreads(FLTProcess* process) noexcept {
  const std::uint64_t parkBit = std::uint64_t{1} << (FLTProcessThreadStateSignal() - 1);
  const std::uint64_t internalBits = std::uint64_t{3} << (kFirstInternalSignal - 1);
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    FLTProcessThread& thread = process->threads[i];
    if (thread.parkState.load() != kParkRequested) continue;
    // One that waits in its fatal handler takes the request from there.
    if (waitsForTheRecord(thread.tid)) continue;
    SignalLines lines;
    thread.blockedWhenAsked = readSignalLines(thread.tid, &lines) && (lines.blocked & parkBit) != 0 &&
                              (lines.pending & parkBit) != 0 &&
                              (lines.blocked & internalBits) != internalBits;
  }
}

// Threads asked and not (yet) parked that are still waited for.
std::size_t awaitedThreads(const FLTProcess* process) noexcept {
  std::size_t awaited = 0;
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    const FLTProcessThread& thread = process->threads[i];
    if (thread.parkState.load() == kParkRequested && !thread.blockedWhenAsked) ++awaited;
  }
  return awaited;
}

// Whether a thread still awaited is on its way to answer: waiting for a
// processor (on a busy machine thousands of woken threads take their
// turns) or in an uninterruptible sleep it will come out of.
bool anyAwaitedThreadOnItsWay(const FLTProcess* process) noexcept {
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    const FLTProcessThread& thread = process->threads[i];
    if (thread.parkState.load() != kParkRequested || thread.blockedWhenAsked) continue;
    const char state = threadRunState(thread.tid);
    if (state == 'R' || state == 'D') return true;
  }
  return false;
}

// Waits as long as answers keep coming or an awaited thread is still on
// its way: until none is awaited, none has come for the stall time while
// none is on its way (stuck in a handler of its own, say), or the limit
// has passed.
void awaitAnswers(FLTProcess* process) noexcept {
  const std::int64_t start = nowMs();
  std::int64_t lastProgress = start;
  std::size_t awaited = awaitedThreads(process);
  bool masksRead = false;
  while (awaited > 0) {
    const std::int64_t now = nowMs();
    if (!masksRead && now - start >= kFLTProcessBlockedGraceMs) {
      noteBlockingThreads(process);
      masksRead = true;
    }
    if (now - start >= kFLTProcessParkLimitMs) break;
    if (now - lastProgress >= kFLTProcessParkStallMs) {
      if (!anyAwaitedThreadOnItsWay(process)) break;
      lastProgress = now;
    }
    napMs(1);
    const std::size_t left = awaitedThreads(process);
    if (left < awaited) lastProgress = nowMs();
    awaited = left;
  }
}

}  // namespace

bool FLTProcessSuspendAllOtherThreads(FLTProcess* process) noexcept {
  if (process->threadCount <= 1) return true;
  if (!installParkHandler()) return false;
  process->released.store(0);
  gParkProcess.store(process);
  process->parked = true;
  const std::int64_t start = nowMs();
  requestParking(process);
  awaitAnswers(process);
  // Threads that never answered lose their request, so a late signal is
  // ignored instead of parking them after the recording.
  bool allParked = true;
  std::size_t parked = 0;
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    FLTProcessThread& thread = process->threads[i];
    int expected = kParkRequested;
    if (!thread.parkState.compare_exchange_strong(expected, kParkIdle)) {
      parked += expected == kParkParked ? 1 : 0;
      if (expected != kParkUnasked) continue;
      thread.parkState.store(kParkIdle);
    }
    allParked = false;
    if (expected == kParkUnasked) {
      FLT_SDK_LOG_WARN("Thread %d could not be asked for its state\n", static_cast<int>(thread.tid));
    } else if (thread.blockedWhenAsked) {
      FLT_SDK_LOG_WARN("Thread %d blocks the thread state signal\n", static_cast<int>(thread.tid));
    } else {
      FLT_SDK_LOG_WARN("Thread %d did not answer the thread state signal\n",
                       static_cast<int>(thread.tid));
    }
  }
  FLT_SDK_LOG_INFO("Parked %u of %u other threads in %u ms\n", static_cast<unsigned>(parked),
                   static_cast<unsigned>(process->threadCount - 1),
                   static_cast<unsigned>(nowMs() - start));
  return allParked;
}

bool FLTProcessResumeAllOtherThreads(FLTProcess* process) noexcept {
  if (!process->parked) return true;
  gParkProcess.store(nullptr);
  process->released.store(1);
  futexWakeAll(process->released);
  // The parked threads still read this record until they leave the
  // handler: waited for as long as they keep leaving.
  std::int64_t lastProgress = nowMs();
  std::size_t parked = process->threadCount + 1;
  for (;;) {
    std::size_t still = 0;
    for (std::size_t i = 0; i < process->threadCount; ++i) {
      still += process->threads[i].parkState.load() == kParkParked ? 1 : 0;
    }
    if (still == 0) {
      process->parked = false;
      return true;
    }
    if (still < parked) lastProgress = nowMs();
    parked = still;
    if (nowMs() - lastProgress >= kFLTProcessParkStallMs) return false;
    napMs(1);
  }
}

bool FLTProcessGetThreadState(const FLTProcess* process, std::size_t index,
                              FLTMachineState* state) noexcept {
  if (state == nullptr) {
    FLT_SDK_LOG_ERROR("invalid context supplied");
    return false;
  }
  if (index >= process->threadCount) return false;
  const FLTProcessThread& thread = process->threads[index];
  if (thread.tid == process->crashedThread && process->crashedState != nullptr) {
    FLTMachineStateFromUContext(process->crashedState, state);
    return true;
  }
  if (thread.tid == process->currentThread) {
    FLT_SDK_LOG_WARN("Faking current thread\n");
    captureCurrentThread(state);
    return true;
  }
  if (thread.parkState.load() == kParkParked) {
    *state = thread.state;
    return true;
  }
  FLT_SDK_LOG_ERROR("failed to get thread state\n");
  return false;
}

void FLTProcessRecordAllThreads(FLTProcess* process, FLTFile* file) noexcept {
  FLTFileWriteSectionStart(file, "threads");
  FLTFileWriteArrayStart(file);
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    FLT_SDK_LOG_INFO("recording thread %d data\n", static_cast<int>(i));
    FLTMachineState state;
    // A thread without registers is left out; the others still tell their
    // story (the crashed thread above all, whatever its place in the list).
    if (!FLTProcessGetThreadState(process, i, &state)) {
      FLT_SDK_LOG_ERROR("unable to get thread state");
      process->threads[i].omitted = true;
      continue;
    }
    if (state.rip == 0) {
      FLT_SDK_LOG_WARN("unable to init unwind context\n");
      process->threads[i].omitted = true;
      continue;
    }
    FLTUnwindCursor cursor;
    FLTUnwindCursorInit(&cursor, state);
    FLTFileWriteHashStart(file);
    writeRegisters(file, state);
    std::uintptr_t repeatedPc = 0;
    std::uint32_t repeatCount = 0;
    writeStacktrace(file, &cursor, &repeatedPc, &repeatCount);
    if (isThread(process, i, process->crashedThread)) FLTFileWriteHashEntryBoolean(file, "crashed", true);
    if (repeatedPc != 0) {
      FLTFileWriteHashEntryUint64(file, "repeated_pc", repeatedPc);
      FLTFileWriteHashEntryUint64(file, "repeat_count", repeatCount);
    }
    FLTFileWriteHashEnd(file);
  }
  FLTFileWriteArrayEnd(file);
  FLTFileWriteSectionEnd(file);
  FLT_SDK_LOG_INFO("completed recording all thread data\n");
}

void FLTProcessRecordRuntimeInfo(FLTProcess*, FLTFile* file) noexcept {
  // No message-sending runtime and no crash-info sections exist here: the
  // selector is always empty and the crash-info list empty, as for any crash
  // outside a message send.
  FLTFileWriteSectionStart(file, "runtime");
  FLTFileWriteHashStart(file);
  FLTFileWriteHashEntryString(file, "objc_selector", "");
  FLTFileWriteHashKey(file, "crash_info_entries");
  FLTFileWriteArrayStart(file);
  FLTFileWriteArrayEnd(file);
  FLTFileWriteHashEnd(file);
  FLTFileWriteSectionEnd(file);
}

void FLTProcessRecordDispatchQueueNames(FLTProcess* process, FLTFile* file) noexcept {
  // Threads carry no queue here; one empty entry each keeps the two name
  // arrays parallel to the thread list.
  FLTFileWriteSectionStart(file, "dispatch_queue_names");
  FLTFileWriteArrayStart(file);
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    if (!process->threads[i].omitted) FLTFileWriteArrayEntryString(file, "");
  }
  FLTFileWriteArrayEnd(file);
  FLTFileWriteSectionEnd(file);
}

void FLTProcessRecordThreadNames(FLTProcess* process, FLTFile* file) noexcept {
  FLTFileWriteSectionStart(file, "thread_names");
  FLTFileWriteArrayStart(file);
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    if (process->threads[i].omitted) continue;
    char path[64];
    taskPath(process->threads[i].tid, "comm", path);
    char name[64];
    const long length = readSmallFile(path, name, sizeof(name));
    if (length < 0) name[0] = '\0';
    // The name is the application's text and goes between quotes unescaped:
    // the newline ends it, and anything that would break the line becomes '_'.
    for (char* c = name; *c != '\0'; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      if (*c == '\n') {
        *c = '\0';
        break;
      }
      if (*c == '"' || *c == '\\' || byte < 0x20 || byte == 0x7f) *c = '_';
    }
    FLTFileWriteArrayEntryString(file, name);
  }
  FLTFileWriteArrayEnd(file);
  FLTFileWriteSectionEnd(file);
}

void FLTProcessRecordStats(FLTProcess*, FLTFile* file) noexcept {
  VmStatistics vm{};
  const bool haveVm = readVmStatistics(&vm);
  if (!haveVm) FLT_SDK_LOG_WARN("Failed to get vm statistics\n");
  TaskInfo task{};
  const bool haveTask = readTaskInfo(&task);
  if (!haveTask) FLT_SDK_LOG_WARN("Failed to get task info\n");
  if (!haveVm) {
    FLT_SDK_LOG_WARN("Unable to get process memory usage\n");
    return;
  }
  if (!haveTask) {
    FLT_SDK_LOG_WARN("Unable to get process stats\n");
    return;
  }
  FLTFileWriteSectionStart(file, "process_stats");
  FLTFileWriteHashStart(file);
  FLTFileWriteHashEntryUint64(file, "active", vm.active);
  FLTFileWriteHashEntryUint64(file, "inactive", vm.inactive);
  FLTFileWriteHashEntryUint64(file, "wired", vm.wired);
  FLTFileWriteHashEntryUint64(file, "freeMem", vm.free);
  FLTFileWriteHashEntryUint64(file, "free_mem", vm.free);
  FLTFileWriteHashEntryUint64(file, "virtual", task.virtualSize);
  FLTFileWriteHashEntryUint64(file, "resident", task.residentSize);
  FLTFileWriteHashEntryUint64(file, "user_time", task.userTime);
  FLTFileWriteHashEntryUint64(file, "sys_time", task.systemTime);
  FLTFileWriteHashEnd(file);
  FLTFileWriteSectionEnd(file);
}

namespace {

FLTProcess* recordSections(FLTFile* file, pid_t crashedThread,
                           const ucontext_t* crashedState) noexcept {
  FLTProcess* process = FLTProcessCreate(crashedThread, crashedState);
  if (!FLTProcessSuspendAllOtherThreads(process)) {
    FLT_SDK_LOG_WARN("unable to suspend all threads\n");
  }
  // With the others held, what the unwinder reads stands still.
  const bool session = FLTReadMemoryBeginSession();
  // Objects loaded since the last refresh join the image table first, so
  // stacks unwind through them.
  FLTBinaryImageSafeSyncWithLoader();
  FLTProcessRecordAllThreads(process, file);
  FLTProcessRecordRuntimeInfo(process, file);
  FLTProcessRecordDispatchQueueNames(process, file);
  FLTProcessRecordThreadNames(process, file);
  FLTProcessRecordStats(process, file);
  FLTHostRecordStorage(file);
  if (session) FLTReadMemoryEndSession();
  return process;
}

void release(FLTProcess* process) noexcept {
  if (!FLTProcessResumeAllOtherThreads(process)) {
    // Threads still read the record: it stays mapped.
    FLT_SDK_LOG_WARN("unable to resume all threads\n");
    return;
  }
  // A request that arrived late may still be looking the record through.
  const std::int64_t deadline = nowMs() + kFLTProcessParkStallMs;
  while (gParkHandlersRunning.load() > 0 && nowMs() < deadline) napMs(1);
  if (gParkHandlersRunning.load() == 0) FLTProcessDestroy(process);
}

void deliverCrashCallback() noexcept {
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  if (readOnly != nullptr && readOnly->crashCallbackDelegate != nullptr) {
    FLT_SDK_LOG_WARN("Performing syncrhonous crash callback - hold onto your butts\n");
    readOnly->crashCallbackDelegate->deliverCrashDelegateCallback();
  }
}

}  // namespace

void FLTHandler(FLTFile* file, pid_t crashedThread, const ucontext_t* crashedState) noexcept {
  release(recordSections(file, crashedThread, crashedState));
  deliverCrashCallback();
}

void FLTHandlerHoldingThreads(FLTFile* file, pid_t crashedThread,
                              const ucontext_t* crashedState) noexcept {
  FLTProcess* process = recordSections(file, crashedThread, crashedState);
  FLTProcessReleaseHeldThreads();
  gHeldProcess.store(process);
  deliverCrashCallback();
}

void FLTProcessReleaseHeldThreads() noexcept {
  if (FLTProcess* process = gHeldProcess.exchange(nullptr)) release(process);
}

}  // namespace vandrel::crash
