// A program that sets crash capture up as the application does (with its
// own pthread_create linked in) and then crashes the way it is told. The
// crash tests run it in forked children; no test crashes its own process.
//
//   flt_crasher <report-directory> <scenario> [number]
//
// Before it crashes it writes "facts" (key=value lines) into the report
// directory: what the test needs to know of this process (addresses,
// counts). Exit statuses 90 and above mean the scenario could not be
// staged.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crash/capture/flt_binary_images.h"
#include "crash/capture/flt_context.h"
#include "crash/capture/flt_exception.h"
#include "crash/capture/flt_host.h"
#include "crash/capture/flt_signal.h"
#include "crash/capture/flt_thread_stacks.h"
#include "crash/capture/flt_user_logging.h"
#include "platform/dispatch.h"
#include "tests/crash/crasher/thread_library.h"

namespace {

using namespace vandrel::crash;

std::string gDir;
std::string gFactsPath;  // gDir + "/facts", made before any crash
void* gBusPage = nullptr;

void writeFacts(const std::map<std::string, std::string>& facts) {
  std::ofstream out(gDir + "/facts", std::ios::app);
  for (const auto& [key, value] : facts) out << key << '=' << value << '\n';
}

// The monotonic clock just before the crash: the time to record is from
// here to the end of the process.
void noteCrashTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  writeFacts({{"crash_at_ns", std::to_string(static_cast<std::int64_t>(now.tv_sec) * 1000000000 +
                                             now.tv_nsec)}});
}

// ---- Ways to die -------------------------------------------------------------

void segvAtSixteen() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}
void divideByZero() {
  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::
                   : "eax", "ecx", "edx");
}
void illegalInstruction() { asm volatile("ud2"); }
void breakpoint() { asm volatile("int3"); }
void busError() { *static_cast<volatile char*>(gBusPage) = 1; }
void abortNow() { std::abort(); }
// The stack pointer trampled, then used: the handler runs on its own stack.
void corruptStackPointer() {
  asm volatile("movq $16, %%rsp\n\tmovq (%%rsp), %%rax" ::: "rax", "memory");
}
void raiseSegv() { raise(SIGSEGV); }

struct Kind {
  const char* name;
  void (*crash)();
};
constexpr Kind kKinds[] = {
    {"segv", segvAtSixteen}, {"fpe", divideByZero}, {"ill", illegalInstruction}, {"bus", busError},
    {"abort", abortNow},     {"trap", breakpoint},  {"raise-segv", raiseSegv},
    {"bad-sp", corruptStackPointer}};

const Kind* kindNamed(const std::string& name) {
  for (const Kind& kind : kKinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

// A page past the end of an empty file: touching it raises SIGBUS.
void prepareBusPage() {
  const std::string file = gDir + "/bus-file";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  gBusPage = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (gBusPage == MAP_FAILED) _exit(92);
}

// The deliberate recursions below keep their frames on the thread's own
// stack under AddressSanitizer: its frames for finding a use after return
// come from pools that thousands of nested calls exhaust, and every further
// call then searches the exhausted pool, so 20,000 frames took the sanitized
// program 11 s to descend before it crashed. Their own code is not under test.
#define FLT_PLAIN_STACK_FRAMES __attribute__((no_sanitize_address))

// Each frame keeps a live buffer, so the compiler can neither drop the
// recursion nor turn it into a loop. The endless recursion is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
FLT_PLAIN_STACK_FRAMES __attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop
void overflowStack() { (void)recurse(0); }
void overflowStackWith(void*) { overflowStack(); }

// Two functions that call each other: no two frames in a row share a pc,
// so the recursion rule never quiets the unwinder's per-frame lines.
// noipa: neither may be folded into the other.
FLT_PLAIN_STACK_FRAMES __attribute__((noipa)) int pong(int depth, bool endless);
FLT_PLAIN_STACK_FRAMES __attribute__((noipa)) int ping(int depth, bool endless) {
  volatile char frame[64];
  frame[0] = static_cast<char>(depth);
  if (depth == 0 && !endless) segvAtSixteen();
  return pong(depth - 1, endless) + frame[0];
}
FLT_PLAIN_STACK_FRAMES __attribute__((noipa)) int pong(int depth, bool endless) {
  volatile char frame[96];
  frame[0] = static_cast<char>(depth);
  if (depth == 0 && !endless) segvAtSixteen();
  return ping(depth - 1, endless) + frame[0];
}
void overflowAlternating() { (void)ping(0, true); }

FLT_PLAIN_STACK_FRAMES __attribute__((noinline)) int descend(int depth) {
  volatile char frame[64];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) {
    segvAtSixteen();
    return 0;
  }
  return descend(depth - 1) + frame[0];  // not a tail call: every level keeps its frame
}

[[noreturn]] void idleForever() {
  for (;;) pause();
}

// ---- Set-up --------------------------------------------------------------------

void setUpCapture(std::uint32_t maskToLeaveAlone, FLTCrashCallbackDelegate* callback) {
  FLTHostRegisterSetUp();
  FLTUserLoggingRegisterSetUp();
  FLTBinaryImageRegisterWithContext();
  FLTSignalRegisterSetUp();
  FLTExceptionRegisterSetUp();
  FLTContextInitParameters parameters;
  parameters.apiKey = "crasher-key";
  parameters.reportDirectory = gDir.c_str();
  parameters.sessionIdentifier = "crasher-session";
  parameters.installIdentifier = "crasher-install";
  parameters.machExceptionMaskToIgnore = maskToLeaveAlone;
  parameters.crashCallbackDelegate = callback;
  parameters.maxCustomKeys = 64;
  parameters.logBufferSize = 64 * 1024;
  if (!FLTContextInitialize(&parameters)) _exit(90);
  if (FLTContextReadOnly()->signal == nullptr) _exit(91);
}

// ---- Scenarios -----------------------------------------------------------------

// `count` threads fault at the same moment, each its own way.
[[noreturn]] void faultTogether(int count) {
  prepareBusPage();
  static std::atomic<int> ready{0};
  static std::atomic<bool> go{false};
  for (int i = 0; i < count; ++i) {
    std::thread([i] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      kKinds[static_cast<std::size_t>(i) % std::size(kKinds)].crash();
    }).detach();
  }
  while (ready.load() < count) std::this_thread::yield();
  go.store(true);
  idleForever();
}

// A thread that blocks every signal stands before the thread that faults.
[[noreturn]] void faultBehindABlocker() {
  static std::atomic<int> ready{0};
  std::thread([] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "flt-blocker");
    ready.fetch_add(1);
    idleForever();
  }).detach();
  std::thread([] {
    pthread_setname_np(pthread_self(), "flt-idle");
    ready.fetch_add(1);
    idleForever();
  }).detach();
  // The faulting thread starts last, once the others are named (and the
  // one blocking), so it comes after them in the kernel's list.
  while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread([] {
    pthread_setname_np(pthread_self(), "flt-faulting");
    segvAtSixteen();
  }).detach();
  idleForever();
}

std::atomic<bool> gEarlyGo{false};
void* earlyThread(void*) {
  pthread_setname_np(pthread_self(), "flt-early");
  while (!gEarlyGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  overflowStack();
  return nullptr;
}

// A thread started before set-up by the C library's pthread_create itself,
// past ours: only the one-time signal gives it a stack.
void startEarlyForeignThread() {
  auto next = reinterpret_cast<FLTPthreadCreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  pthread_t thread;
  if (next == nullptr || next(&thread, nullptr, earlyThread, nullptr) != 0) _exit(93);
}

[[noreturn]] void overflowOn(const std::string& where) {
  if (where == "main") overflowStack();
  if (where == "main-alternating") overflowAlternating();
  if (where == "pool") {
    vandrel::platform::globalQueue().async([] { overflowStack(); });
  } else if (where == "std-thread") {
    std::thread([] { overflowStack(); }).detach();
  } else if (where == "library") {
    if (flt_test_library_start_thread(overflowStackWith, nullptr) != 0) _exit(94);
  } else if (where == "early-foreign") {
    gEarlyGo.store(true);
  } else {
    _exit(95);
  }
  idleForever();
}

// `count` threads named "flt-idle" wait; the main thread faults. (The
// set-up's own worker threads may come and go meanwhile; these stay.)
[[noreturn]] void faultAmongThreads(int count) {
  static std::atomic<int> started{0};
  for (int i = 0; i < count; ++i) {
    std::thread([] {
      pthread_setname_np(pthread_self(), "flt-idle");
      started.fetch_add(1);
      idleForever();
    }).detach();
  }
  while (started.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  writeFacts({{"idle_threads", std::to_string(count)}});
  noteCrashTime();
  segvAtSixteen();
  _exit(96);
}

void applicationSegvHandler(int, siginfo_t* info, void*) {
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "application %d %lu\n", info->si_code,
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
  const std::string path = gDir + "/delivered";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && length > 0) {
    ssize_t ignored = write(fd, text, static_cast<std::size_t>(length));
    (void)ignored;
  }
  _exit(42);
}

// Threads that start and end (by return and by pthread_exit) with thread
// stacks on: each gives its stack back.
//
// Run before, and instead of, the rest of the set-up, on a process whose
// only thread is this one: that set-up runs on pool workers, which start
// (and take stacks) whenever they are first scheduled and retire (giving
// them back) later, so they could fall between the two counts. Forking a
// child from such a process to count in is no way out: a worker may hold a
// lock of the allocator at the fork (the sanitizers' allocators take no
// care of fork), and the child's first allocation then waits for ever.
int churnThreads(int count) {
  auto vmSize = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1L;
  };
  auto startAndJoin = [](int times) {
    for (int i = 0; i < times; ++i) {
      pthread_t thread;
      const bool byExit = i % 2 == 1;
      pthread_create(
          &thread, nullptr,
          byExit ? +[](void*) -> void* { pthread_exit(nullptr); }
                 : +[](void*) -> void* { return nullptr; },
          nullptr);
      pthread_join(thread, nullptr);
    }
  };
  FLTThreadStacksEnable();
  if (!FLTThreadStacksEnabled()) return 96;
  // The first ends load the unwinder and fill the C library's caches of
  // thread stacks: that growth is theirs, not ours.
  startAndJoin(8);
  const std::size_t liveBefore = FLTThreadStacksLiveCount();
  const long vmBefore = vmSize();
  startAndJoin(count);
  writeFacts({{"live_before", std::to_string(liveBefore)},
              {"live_after", std::to_string(FLTThreadStacksLiveCount())},
              {"vm_before_kb", std::to_string(vmBefore)},
              {"vm_after_kb", std::to_string(vmSize())}});
  return 0;
}

// Leaves `kib` KiB free on the report directory's file system (the set-up
// files written first), then faults 300 frames deep: a record of a few
// pages, and an unwinder's log of many more.
[[noreturn]] void faultOnAFullDisk(int kib) {
  if (auto* registry = FLTBinaryImageSharedRegistry()) registry->flush();
  struct statvfs volume {};
  if (statvfs(gDir.c_str(), &volume) != 0) _exit(92);
  const std::uint64_t free = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  const std::uint64_t keep = static_cast<std::uint64_t>(kib) * 1024;
  if (free <= keep) _exit(92);
  const int fd = open((gDir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(free - keep)) != 0) _exit(92);
  close(fd);
  (void)ping(300, false);
  _exit(99);
}

// Termination requests arrive while the crash of a deep stack is being
// recorded: a thread that takes no signal itself waits for the record file
// and then sends SIGTERM and SIGINT to the process, ten times in 10 ms (a
// record of 20,000 frames takes longer).
void sendTerminationRequestsWhileRecording() {
  std::thread([] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const std::string record = gDir + "/signal.fltrecord";
    while (access(record.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (int i = 0; i < 10; ++i) {
      kill(getpid(), SIGTERM);
      kill(getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

// How much of a signal stack the crash handler takes: the faulting thread
// runs it on a large stack of its own, filled with a pattern; the
// application's handler, which the fault reaches after the record, finds
// the lowest byte the pattern lost.
constexpr std::size_t kMeasuredStackSize = 1024 * 1024;
constexpr unsigned char kStackPattern = 0xa5;
unsigned char* gMeasuredStack = nullptr;

void measuringHandler(int, siginfo_t*, void*) {
  std::size_t untouched = 0;
  while (untouched < kMeasuredStackSize && gMeasuredStack[untouched] == kStackPattern) ++untouched;
  writeFacts({{"handler_stack_bytes", std::to_string(kMeasuredStackSize - untouched)}});
  _exit(42);
}

[[noreturn]] void measureHandlerStack() {
  static std::atomic<int> started{0};
  for (int i = 0; i < 8; ++i) {
    std::thread([] {
      started.fetch_add(1);
      idleForever();
    }).detach();
  }
  while (started.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread([] {
    gMeasuredStack = static_cast<unsigned char*>(mmap(nullptr, kMeasuredStackSize, PROT_READ | PROT_WRITE,
                                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (gMeasuredStack == MAP_FAILED) _exit(92);
    std::memset(gMeasuredStack, kStackPattern, kMeasuredStackSize);
    stack_t stack{};
    stack.ss_sp = gMeasuredStack;
    stack.ss_size = kMeasuredStackSize;
    if (sigaltstack(&stack, nullptr) != 0) _exit(93);
    (void)ping(50, false);
  }).detach();
  idleForever();
}

// Threads started before set-up that run on small signal stacks of their
// own (8 KiB, C's SIGSTKSZ here): one ends after set-up, saying whether its
// stack was replaced and whether it was its own again at its end; the other
// then faults 50 frames deep.
constexpr std::size_t kSmallStackSize = 8192;
std::atomic<int> gSmallStackReady{0};
std::atomic<bool> gSmallStackGo{false};
std::atomic<bool> gSmallStackFault{false};

void installSmallStack(void* memory) {
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSmallStackSize;
  if (sigaltstack(&stack, nullptr) != 0) _exit(92);
}

void startSmallStackThreads(std::thread* ending, std::thread* faulting) {
  *ending = std::thread([] {
    static char own[kSmallStackSize];
    installSmallStack(own);
    gSmallStackReady.fetch_add(1);
    while (!gSmallStackGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stack_t now{};
    sigaltstack(nullptr, &now);
    writeFacts({{"replaced", std::to_string(now.ss_sp != own && now.ss_size >= kFLTThreadStackMinimumSize)}});
    // Made after the kit's key, so it runs after the kit's end of thread.
    static pthread_key_t key;
    pthread_key_create(&key, [](void*) {
      stack_t atEnd{};
      sigaltstack(nullptr, &atEnd);
      writeFacts({{"given_back", std::to_string(atEnd.ss_sp == own && atEnd.ss_size == kSmallStackSize)}});
    });
    pthread_setspecific(key, own);
  });
  *faulting = std::thread([] {
    // With an inaccessible page below, as a stack of its own would have: a
    // handler too big for it faults instead of writing into what lies next.
    auto* mapping = static_cast<char*>(mmap(nullptr, 4096 + kSmallStackSize, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mapping == MAP_FAILED || mprotect(mapping, 4096, PROT_NONE) != 0) _exit(92);
    installSmallStack(mapping + 4096);
    gSmallStackReady.fetch_add(1);
    while (!gSmallStackFault.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)ping(50, false);
  });
  while (gSmallStackReady.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- Signal stacks of a thread's own, installed after set-up -------------

// A signal stack of `size` bytes above an inaccessible page, as a stack of
// its own would have: a handler too big for it faults instead of writing
// into what lies next. Filled with the pattern, so what a handler took of
// it can be read afterwards.
unsigned char* mapOwnStack(std::size_t size) {
  auto* mapping = static_cast<unsigned char*>(
      mmap(nullptr, 4096 + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mapping == MAP_FAILED || mprotect(mapping, 4096, PROT_NONE) != 0) _exit(92);
  std::memset(mapping + 4096, kStackPattern, size);
  return mapping + 4096;
}

// The bytes of a pattern-filled stack that something wrote, from its top.
std::size_t usedOf(const unsigned char* stack, std::size_t size) {
  std::size_t untouched = 0;
  while (untouched < size && stack[untouched] == kStackPattern) ++untouched;
  return size - untouched;
}

// Appends "key=value" to the facts with nothing but async-signal-safe calls:
// the crash callback runs while the other threads are held, wherever they
// stood.
void writeFactSafely(const char* key, std::size_t value) {
  char line[96];
  std::size_t at = 0;
  for (const char* c = key; *c != '\0' && at < 64; ++c) line[at++] = *c;
  line[at++] = '=';
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) line[at++] = digits[--count];
  line[at++] = '\n';
  const int fd = open(gFactsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, at);
  (void)ignored;
  close(fd);
}

struct OwnStack {
  unsigned char* stack;
  std::size_t size;
  bool faults;
};
constexpr std::size_t kMaxOwnStacks = 16;
OwnStack gOwnStacks[kMaxOwnStacks];
std::atomic<std::size_t> gOwnStackCount{0};
thread_local OwnStack* tOwnStack = nullptr;

// Installs a stack of `size` bytes as the calling thread's own.
void installOwnStack(std::size_t size, bool faults) {
  const std::size_t index = gOwnStackCount.fetch_add(1);
  if (index >= kMaxOwnStacks) _exit(92);
  gOwnStacks[index] = OwnStack{mapOwnStack(size), size, faults};
  tOwnStack = &gOwnStacks[index];
  stack_t own{};
  own.ss_sp = tOwnStack->stack;
  own.ss_size = size;
  if (sigaltstack(&own, nullptr) != 0) _exit(93);
}

// Whether the caller's frame lies on `own` (its frame address: a local
// whose address is taken may live elsewhere under AddressSanitizer).
__attribute__((noinline)) bool runsOn(const OwnStack* own) {
  const auto* frame = static_cast<const unsigned char*>(__builtin_frame_address(0));
  return own != nullptr && frame >= own->stack && frame < own->stack + own->size;
}

// The application's crash callback, on the recording thread while the
// others are held: where the record is written, and how much of each own
// stack the handler took so far. `faultInside`: it faults itself.
struct OwnStackCallback final : FLTCrashCallbackDelegate {
  bool faultInside = false;
  void deliverCrashDelegateCallback() override {
    const OwnStack* own = tOwnStack;
    writeFactSafely("recorded_on_own_stack", runsOn(own));
    std::size_t waiting = 0, parked = 0;
    for (std::size_t i = 0; i < gOwnStackCount.load() && i < kMaxOwnStacks; ++i) {
      const OwnStack& other = gOwnStacks[i];
      if (&other == own) continue;
      const std::size_t used = usedOf(other.stack, other.size);
      std::size_t& most = other.faults ? waiting : parked;
      if (used > most) most = used;
    }
    if (own != nullptr) writeFactSafely("recorder_bytes_so_far", usedOf(own->stack, own->size));
    writeFactSafely("waiter_bytes", waiting);
    writeFactSafely("parked_bytes", parked);
    if (faultInside) segvAtSixteen();
  }
};
OwnStackCallback gOwnStackCallback;

// The application's handler for a fault it asked to have delivered after
// the record, on the alternate stack it installed: whether it runs there,
// and how much of it the crash handler took.
void ownStackApplicationHandler(int, siginfo_t*, void*) {
  writeFactSafely("delivered_on_own_stack", runsOn(tOwnStack));
  _exit(42);
}

// Measures from the thread's normal stack, so the own stack keeps what the
// crash handler left.
void ownStackMeasuringHandler(int, siginfo_t*, void*) {
  const OwnStack* own = tOwnStack;
  if (own != nullptr) writeFactSafely("recorder_bytes", usedOf(own->stack, own->size));
  _exit(42);
}

// After set-up a thread (`where`: "thread" or "main") installs a signal
// stack of `bytes` of its own and then faults (`how`: "segv", a bad access
// 50 frames deep, or "overflow"). `extra`: "deliver" (the application's
// handler, installed before set-up for its own alternate stack, takes the
// fault after the record), "fault-in-callback" (the crash callback faults).
[[noreturn]] void faultOnOwnStack(const std::string& how, const std::string& where,
                                  std::size_t bytes) {
  auto fault = [how, bytes] {
    installOwnStack(bytes, true);
    if (how == "segv") (void)ping(50, false);
    if (how == "overflow") overflowStack();
    _exit(95);
  };
  if (where == "main") fault();
  if (where != "thread") _exit(95);
  std::thread(fault).detach();
  idleForever();
}

// `faulting` threads fault at once, and two more wait, each on a signal
// stack of `bytes` of its own installed after set-up. With one faulting
// thread the application's handler, which takes the fault after the
// record, measures the faulting thread's stack.
[[noreturn]] void faultOnOwnStacksTogether(int faulting, std::size_t bytes) {
  static std::atomic<int> ready{0};
  static std::atomic<bool> go{false};
  for (int i = 0; i < 2 + faulting; ++i) {
    const bool faults = i >= 2;
    std::thread([faults, bytes] {
      installOwnStack(bytes, faults);
      ready.fetch_add(1);
      if (!faults) idleForever();
      while (!go.load()) {
      }
      segvAtSixteen();
    }).detach();
  }
  while (ready.load() < 2 + faulting) std::this_thread::yield();
  go.store(true);
  idleForever();
}

// A library opened after set-up (the path is the argument) crashes 12
// frames deep inside itself.
[[noreturn]] void crashInAnOpenedLibrary(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) _exit(92);
  auto crash = reinterpret_cast<int (*)(int)>(dlsym(library, "flt_test_plugin_crash"));
  if (crash == nullptr) _exit(93);
  (void)crash(12);
  _exit(99);
}

sigjmp_buf gRecovery;
void applicationRecoveringHandler(int, siginfo_t*, void*) { siglongjmp(gRecovery, 1); }

// A child forked from this process crashes (`how`: "segv" or "throw")
// before it executes anything; the parent notes what it saw, then aborts.
[[noreturn]] void crashInAForkedChild(const std::string& how) {
  const pid_t child = fork();
  if (child < 0) _exit(92);
  if (child == 0) {
    if (how == "throw") throw std::runtime_error("thrown in a forked child");
    segvAtSixteen();
    _exit(93);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) _exit(94);
  namespace fs = std::filesystem;
  writeFacts({{"child_signal", std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)},
              {"records_after_child",
               std::to_string(fs::exists(gDir + "/signal.fltrecord") +
                              fs::exists(gDir + "/exception.fltrecord"))}});
  abortNow();
  _exit(99);
}

__attribute__((noinline)) int crasherMain(int argc, char** argv) {
  if (argc < 3) return 97;
  gDir = argv[1];
  gFactsPath = gDir + "/facts";
  const std::string scenario = argv[2];
  const std::string argument = argc > 3 ? argv[3] : "";
  // The return address into main: the record of a deep stack must reach it.
  writeFacts({{"main_return",
               std::to_string(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))}});

  if (scenario == "churn") return churnThreads(std::atoi(argument.c_str()));

  std::uint32_t mask = 0;
  if (scenario == "handler-stack") {
    struct sigaction action {};
    action.sa_sigaction = measuringHandler;  // on the thread's own stack
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
  }
  if (scenario == "terminate-while-recording" && argument == "recover") {
    struct sigaction action {};
    action.sa_sigaction = applicationRecoveringHandler;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &action, nullptr);
  }
  if (scenario == "deliver") {
    struct sigaction action {};
    action.sa_sigaction = applicationSegvHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    mask = 0x2;  // SIGSEGV's bad-access exceptions are left to the signal handlers
  }
  if (scenario == "overflow" && argument == "early-foreign") startEarlyForeignThread();
  std::thread smallStackEnding, smallStackFaulting;
  if (scenario == "small-stacks") startSmallStackThreads(&smallStackEnding, &smallStackFaulting);
  FLTCrashCallbackDelegate* callback = nullptr;
  const std::string extra = argc > 6 ? argv[6] : "";
  if (scenario == "own-stack" || scenario == "own-stacks") callback = &gOwnStackCallback;
  if (scenario == "own-stack" && extra == "fault-in-callback") gOwnStackCallback.faultInside = true;
  if ((scenario == "own-stack" && extra == "deliver") ||
      (scenario == "own-stacks" && argument == "1")) {
    struct sigaction action {};
    // For its own alternate stack; the measuring one runs on the thread's
    // normal stack, so the own one keeps what the crash handler left.
    action.sa_sigaction =
        scenario == "own-stack" ? ownStackApplicationHandler : ownStackMeasuringHandler;
    action.sa_flags = SA_SIGINFO | (scenario == "own-stack" ? SA_ONSTACK : 0);
    sigaction(SIGSEGV, &action, nullptr);
  }
  setUpCapture(mask, callback);
  if (scenario == "small-stacks") {
    gSmallStackGo.store(true);
    smallStackEnding.join();
    gSmallStackFault.store(true);
    smallStackFaulting.join();
    return 99;
  }

  if (scenario == "signal") {
    const Kind* kind = kindNamed(argument);
    if (kind == nullptr) return 98;
    if (argument == "bus") prepareBusPage();
    kind->crash();
    return 99;
  }
  if (scenario == "together") faultTogether(std::atoi(argument.c_str()));
  if (scenario == "blocker") faultBehindABlocker();
  if (scenario == "overflow") overflowOn(argument);
  if (scenario == "deep") {
    noteCrashTime();
    descend(std::atoi(argument.c_str()));
    return 99;
  }
  if (scenario == "alternate") {
    noteCrashTime();
    (void)ping(std::atoi(argument.c_str()), false);
    return 99;
  }
  if (scenario == "threads") faultAmongThreads(std::atoi(argument.c_str()));
  if (scenario == "deliver") {
    segvAtSixteen();
    return 99;
  }
  if (scenario == "full-disk") faultOnAFullDisk(std::atoi(argument.c_str()));
  if (scenario == "fork") crashInAForkedChild(argument);
  if (scenario == "handler-stack") measureHandlerStack();
  if (scenario == "opened-library") crashInAnOpenedLibrary(argument);
  if (scenario == "own-stack") {
    if (argc < 6) return 98;
    faultOnOwnStack(argument, argv[4], std::strtoul(argv[5], nullptr, 10));
  }
  if (scenario == "own-stacks") {
    if (argc < 5) return 98;
    faultOnOwnStacksTogether(std::atoi(argument.c_str()), std::strtoul(argv[4], nullptr, 10));
  }
  if (scenario == "terminate-while-recording") {
    // `recover`: the application's own handler takes the fault after the
    // record and lets the process go on.
    if (argument == "recover" && sigsetjmp(gRecovery, 1) != 0) idleForever();
    // `own-small-stack`: the record is written on the kit's stack, and the
    // requests find this thread there.
    if (argument == "own-small-stack") installOwnStack(kSmallStackSize, true);
    sendTerminationRequestsWhileRecording();
    (void)ping(20000, false);
    return 99;
  }
  return 98;
}

}  // namespace

int main(int argc, char** argv) {
  // Crashes by the hundred: no core files.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  const int result = crasherMain(argc, argv);
  std::fflush(stdout);  // keeps the call above from becoming a jump
  return result;
}
