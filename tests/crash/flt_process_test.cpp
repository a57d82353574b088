// Crash-time process facts. Everything that records runs in a forked child:
// parking threads and signal handlers must never touch the test process.

#include "crash/capture/flt_process.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crash/capture/flt_context.h"
#include "crash/capture/flt_host.h"
#include "crash/capture/flt_record_writer.h"
#include "tests/crash/capture_test_support.h"
#include "tests/support/sanitizers.h"

namespace vandrel::crash {
namespace {

using capture_test::readFile;
using capture_test::waitForChild;
using nlohmann::json;

// Set in the parent before each fork so the child inherits it and the parent later reads the same
// file; it is a global because the signal handler takes no arguments of its own.
std::string gRecordPath;
// Raised by the SEGV handler before it exits; the workers poll it once a millisecond, so it is the
// only way their loops end.
std::atomic<bool> gStop{false};
// Counts workers that have named themselves and, when asked, blocked the state signal;
// crashWithWorkers faults only at 2, so the record sees both names and the block.
std::atomic<int> gWorkersReady{0};

// Kernel thread id from the raw syscall, the id FLTHandler is given as the crashed thread.
pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Used both from the SEGV handler and from recurse(); exit code 3 means the record could not be
// opened, which runChild then reports as a nonzero status.
void recordCrash(pid_t crashed, const ucontext_t* context) {
  FLTFile file;
  if (!FLTFileInitWithPathMode(&file, gRecordPath.c_str(), true, false)) _exit(3);
  FLTHandler(&file, crashed, context);
  FLTFileCloseWithOffset(&file, nullptr);
}

// Runs on the faulting thread with the kernel's saved registers. Returning would re-run the
// faulting store, so _exit(0) ends the child, and status 0 shows that recording returned.
void segvHandler(int, siginfo_t*, void* context) {
  recordCrash(tid(), static_cast<const ucontext_t*>(context));
  gStop.store(true);
  _exit(0);
}

// The name is set first so it appears in thread_names. Blocking the state signal leaves this
// thread unable to answer the request that parks it, the case the second test builds.
void worker(const char* name, bool blockStateSignal) {
  pthread_setname_np(pthread_self(), name);
  if (blockStateSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, FLTProcessThreadStateSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // Incremented only after naming and blocking, so the main thread's wait covers both.
  gWorkersReady.fetch_add(1);
  while (!gStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sections by name, each line parsed; a line that is not JSON is kept as a
// string so the test shows it.
std::map<std::string, json> sections(const std::string& path) {
  std::map<std::string, json> result;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    // Exceptions are off, so a bad line comes back as a discarded value instead of throwing.
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) {
      // Only the last bad line survives under this key, which is why the tests check its count and
      // print it.
      result["<invalid>"] = line;
      continue;
    }
    // Each record line is one object with one key, the section name; a repeated section overwrites
    // the earlier one.
    result[parsed.begin().key()] = parsed.begin().value();
  }
  return result;
}

class FLTProcessTest : public capture_test::SdkLogTest {
 protected:
  // Runs `body` in a child that must exit 0 and leaves the record behind.
  template <typename Body>
  void runChild(Body body) {
    gRecordPath = path("signal.fltrecord");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child skips normal exit, so gtest teardown never runs there; anything that goes wrong in
    // the child shows only as its exit status.
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(waitForChild(pid, &status));
    // WIFEXITED rules out a child killed by a signal, such as an unhandled SIGSEGV.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
};

// Two workers plus the main thread make the three threads the first test expects. The handler is
// installed only once both workers are ready; it ends the process, so the joins below are not
// reached.
void crashWithWorkers(bool blockInOne) {
  std::thread a(worker, "flt-worker-a", false);
  std::thread b(worker, "flt-worker-b", blockInOne);
  // Named, and the one blocking, before the crash.
  while (gWorkersReady.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct sigaction action {};
  action.sa_sigaction = segvHandler;
  action.sa_flags = SA_SIGINFO;
  // The handler exits, so the joins below are never reached.
  sigaction(SIGSEGV, &action, nullptr);
  // Not a null pointer: that would be undefined behaviour the sanitizer
  // stops on before the fault.
  *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1;
  a.join();
  b.join();
}

TEST_F(FLTProcessTest, SegfaultRecordsEveryThreadAndEverySection) {
  if (test_support::kUnderThreadSanitizer) {
    GTEST_SKIP() << "its crash parks the other threads with a signal; ThreadSanitizer defers signal "
                    "handlers and runs a thread of its own";
  }
  runChild([] { crashWithWorkers(false); });
  auto s = sections(gRecordPath);
  ASSERT_EQ(s.count("<invalid>"), 0u) << s["<invalid>"];
  for (const char* name : {"threads", "runtime", "dispatch_queue_names", "thread_names",
                           "process_stats", "storage"}) {
    // Each of the six sections must appear exactly once.
    EXPECT_EQ(s.count(name), 1u) << name;
  }
  const json& threads = s["threads"];
  ASSERT_EQ(threads.size(), 3u);
  int crashed = 0;
  for (const json& thread : threads) {
    EXPECT_NE(thread["registers"]["rip"].get<std::uint64_t>(), 0u);
    EXPECT_NE(thread["registers"]["rsp"].get<std::uint64_t>(), 0u);
    ASSERT_FALSE(thread["stacktrace"].empty());
    // The walk must start at the program counter itself, so the first stack entry equals rip.
    EXPECT_EQ(thread["stacktrace"][0], thread["registers"]["rip"]);
    if (thread.contains("crashed")) {
      ++crashed;
      EXPECT_EQ(thread["crashed"], true);
    }
  }
  EXPECT_EQ(crashed, 1);
  // Both name arrays run parallel to the thread list.
  EXPECT_EQ(s["dispatch_queue_names"], json::array({"", "", ""}));
  ASSERT_EQ(s["thread_names"].size(), 3u);
  // Index 0 is the crashing main thread, which this test never names; the workers follow it in the
  // order checked.
  EXPECT_EQ(s["thread_names"][1], "flt-worker-a");
  EXPECT_EQ(s["thread_names"][2], "flt-worker-b");
  EXPECT_EQ(s["runtime"]["objc_selector"], "");
  EXPECT_EQ(s["runtime"]["crash_info_entries"], json::array());
  EXPECT_GT(s["process_stats"]["resident"].get<std::uint64_t>(), 0u);
  // Both spellings are written and must carry the same value.
  EXPECT_EQ(s["process_stats"]["freeMem"], s["process_stats"]["free_mem"]);
  EXPECT_NE(log().find("completed recording all thread data\n"), std::string::npos);
}

TEST_F(FLTProcessTest, ThreadThatCannotBeParkedIsLeftOutAndTheLineStaysValid) {
  if (test_support::kUnderThreadSanitizer) {
    GTEST_SKIP() << "its crash parks the other threads with a signal; ThreadSanitizer defers signal "
                    "handlers and runs a thread of its own";
  }
  runChild([] { crashWithWorkers(true); });
  auto s = sections(gRecordPath);
  ASSERT_EQ(s.count("<invalid>"), 0u) << s["<invalid>"];
  // Worker b blocked the state signal, so it cannot be parked and only the main thread and worker
  // a remain.
  EXPECT_EQ(s["threads"].size(), 2u) << "all but the blocking thread";
  // The names are those of the recorded threads only.
  EXPECT_EQ(s["thread_names"].size(), 2u);
  // Index 1 is worker a, and nothing for worker b follows.
  EXPECT_EQ(s["thread_names"][1], "flt-worker-a");
  EXPECT_EQ(s["dispatch_queue_names"].size(), 2u);
  EXPECT_NE(log().find("unable to get thread state"), std::string::npos);
  EXPECT_NE(log().find("unable to suspend all threads\n"), std::string::npos);
}

// With no room left in the kernel's queue of pending signals the request
// cannot be sent at all: a live thread that was never asked is no thread
// that has gone, and the record must not claim that all were held.
TEST_F(FLTProcessTest, ThreadThatCannotBeAskedIsReportedAndLeftOut) {
  if (test_support::kUnderThreadSanitizer) {
    GTEST_SKIP() << "its crash parks the other threads with a signal; ThreadSanitizer defers signal "
                    "handlers and runs a thread of its own";
  }
  runChild([] {
    const rlimit none{0, 0};
    // With a limit of 0, sending the request to each worker fails. Exit code 4 marks a child that
    // could not set the limit, so runChild's status check fails.
    if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(4);
    crashWithWorkers(false);
  });
  auto s = sections(gRecordPath);
  ASSERT_EQ(s.count("<invalid>"), 0u) << s["<invalid>"];
  EXPECT_EQ(s["threads"].size(), 1u) << "the crashed thread alone";
  EXPECT_EQ(s["thread_names"].size(), 1u);
  EXPECT_NE(log().find("could not be asked for its state"), std::string::npos) << log();
  EXPECT_NE(log().find("unable to suspend all threads\n"), std::string::npos);
}

// Written at depth 1: the address inside recurse() just after its own recursive call, which is
// where every inner level returns.
std::uintptr_t gRecursionReturn = 0;

// noinline and frame pointers keep one real frame per level, so the stack walk sees every return
// address.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) int recurse(int depth) {
  if (depth == 0) {
    ucontext_t context;
    // Captures the innermost frame's registers so it can be recorded as if it had crashed there,
    // with no signal involved.
    getcontext(&context);
    recordCrash(tid(), &context);
    return 0;
  }
  const int result = recurse(depth - 1);
  if (depth == 1) gRecursionReturn = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  return result + 1;  // not a tail call: every level keeps its frame
}

TEST_F(FLTProcessTest, DeepRecursionWritesTenCopiesThenTheRepeatCount) {
  gRecordPath = path("signal.fltrecord");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The return address into recurse() from itself, learnt by a dry run.
    recurse(2);
    const std::uintptr_t inner = gRecursionReturn;
    // Removes the dry run's record so that only the lines from recurse(30) are read.
    unlink(gRecordPath.c_str());
    recurse(30);
    std::ofstream(gRecordPath + ".pc") << inner;
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(waitForChild(pid, &status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::uint64_t repeating = std::stoull(readFile(gRecordPath + ".pc"));
  auto s = sections(gRecordPath);
  ASSERT_EQ(s["threads"].size(), 1u);
  const json& thread = s["threads"][0];
  int copies = 0;
  // The trace must keep exactly 10 entries equal to the repeated address; the remaining repeats
  // are only counted.
  for (const json& pc : thread["stacktrace"]) copies += pc.get<std::uint64_t>() == repeating;
  EXPECT_EQ(copies, 10);
  EXPECT_EQ(thread["repeated_pc"], repeating);
  // 30 frames return to the same place; the first counts 0.
  EXPECT_EQ(thread["repeat_count"], 29);
  EXPECT_NE(log().find("Possible infinite recursion - suppressing logging\n"), std::string::npos);
}

TEST_F(FLTProcessTest, StorageMeasuresTheVolumeOrIsEmpty) {
  // Three calls write three lines in order: the test directory is measured, and a missing
  // directory and a null path each give an empty storage object.
  runChild([this] {
    FLTFile file;
    if (!FLTFileInitWithPathMode(&file, gRecordPath.c_str(), true, false)) _exit(3);
    FLTHostRecordStorage(&file, path("").c_str());
    FLTHostRecordStorage(&file, path("missing/dir").c_str());
    FLTHostRecordStorage(&file, nullptr);
    FLTFileCloseWithOffset(&file, nullptr);
  });
  std::istringstream lines(readFile(gRecordPath));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  const json measured = json::parse(line)["storage"];
  EXPECT_GT(measured["total"].get<std::uint64_t>(), 0u);
  // Free space can never exceed the volume's total.
  EXPECT_LE(measured["free"].get<std::uint64_t>(), measured["total"].get<std::uint64_t>());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "{\"storage\":{}}");
  }
}

TEST(FLTHostTest, OSVersionCodeFollowsTheMinorNumberOnly) {
  const struct {
    std::int64_t major, minor, code;
  } cases[] = {{10, 5, 0},       {10, 6, 1060},     {10, 9, 1090},     {10, 10, 101000},
               {11, 16, 101600}, {12, 17, 0},       {13, 0, 0},        {3, 7, 1070}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    EXPECT_EQ(FLTHostGetOSVersionCode(TRLOperatingSystemVersionValue{c.major, c.minor, 0}), c.code);
  }
}

// The expected order of precedence is XDG_DOCUMENTS_DIR, then an existing folder named in
// user-dirs.dirs, then home/Documents, else home itself.
TEST(FLTHostTest, MeasuredDirectoryIsTheDocumentsFolderWhenThereIsOneElseHome) {
  struct Case {
    const char* name;
    const char* folder;    // made under home, when not null
    const char* userDirs;  // the XDG_DOCUMENTS_DIR line of user-dirs.dirs, when not null
    bool fromEnvironment;  // XDG_DOCUMENTS_DIR names <root>/elsewhere
    const char* expected;  // under the root
  };
  const Case cases[] = {
      {"no documents folder at all", nullptr, nullptr, false, "home"},
      {"the usual folder", "Documents", nullptr, false, "home/Documents"},
      {"a folder user-dirs names", "Dokumente", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", false,
       "home/Dokumente"},
      {"a folder user-dirs names that is gone", nullptr, "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"", false,
       "home"},
      {"the environment's folder", nullptr, nullptr, true, "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case, so folders and files from one case never reach the next.
    test_support::TempDir root("flt-host-documents");
    const std::string home = root.file("home");
    std::filesystem::create_directories(home + "/.config");
    if (c.folder != nullptr) std::filesystem::create_directories(home + "/" + c.folder);
    if (c.userDirs != nullptr)
      std::ofstream(home + "/.config/user-dirs.dirs") << "# made by hand\n" << c.userDirs << "\n";
    // Made in every case, so only the environment variable decides whether it is chosen.
    std::filesystem::create_directories(root.file("elsewhere"));
    test_support::ScopedEnv homeVariable("HOME", home);
    // Unset, so the user-dirs.dirs file is looked up under home/.config.
    test_support::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    test_support::ScopedEnv documents(
        "XDG_DOCUMENTS_DIR",
        c.fromEnvironment ? std::optional(root.file("elsewhere")) : std::nullopt);
    FLTReadOnlyContext readOnly{};
    FLTHostInitialize(&readOnly, nullptr, nullptr);
    ASSERT_NE(readOnly.measuredDirectory, nullptr);
    EXPECT_EQ(std::string(readOnly.measuredDirectory), root.file(c.expected));
    if (c.folder == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(home + "/Documents")) << "measuring makes nothing";
    }
    // The test releases the string with std::free.
    std::free(const_cast<char*>(readOnly.measuredDirectory));
  }
}

// Runs without fork because writing the host line parks no threads. SystemFactsSource{root} makes
// the facts come from files under this fake root.
TEST_F(FLTProcessTest, HostLineIsValidJsonEvenWithQuotesInFirmwareText) {
  const std::string root = path("root");
  std::filesystem::create_directories(root + "/sys/devices/virtual/dmi/id");
  std::filesystem::create_directories(root + "/etc");
  std::ofstream(root + "/sys/devices/virtual/dmi/id/product_name") << "Box \"9\" \\ X\n";
  std::ofstream(root + "/etc/os-release") << "VERSION_ID=\"12.4\"\n";
  const std::string record = path("metadata.fltrecord");
  FLTFile file;
  ASSERT_TRUE(FLTFileInitWithPathMode(&file, record.c_str(), true, false));
  ASSERT_TRUE(FLTHostWriteInfo(&file, SystemFactsSource{root}));
  FLTFileCloseWithOffset(&file, nullptr);
  const json host = json::parse(readFile(record))["host"];
  // Each double quote and backslash in the firmware text becomes an underscore, so the string
  // cannot break the JSON line.
  EXPECT_EQ(host["model"], "Box _9_ _ X");
  EXPECT_EQ(host["cpu"], "(failed)") << "no cpuinfo below the root";
  // VERSION_ID 12.4 is written with a third part of 0.
  EXPECT_EQ(host["os_display_version"], "12.4.0");
  // The platform is fixed and does not come from the files under the root.
  EXPECT_EQ(host["platform"], "mac");
  EXPECT_TRUE(host["machine"].is_string());
  EXPECT_TRUE(host["locale"].is_string());
  EXPECT_TRUE(host.contains("os_build_version"));
}

}  // namespace
}  // namespace vandrel::crash
