/*
 * Tests the SDK log writer, which two caller-owned structs configure. The read-only one holds the
 * log path. The writable one holds the descriptor, opened on the first line written, and the
 * minimum level. FLTSDKLogAttach installs both, and the fixture attaches fresh ones per test and
 * detaches them afterwards. The tests cover the writer's own narrow set of conversions, level
 * filtering, opening and retrying the file, the caller's errno, sharing one descriptor across
 * threads, the number of write calls, the size cap with its warning reserve, holds, and logging
 * from a fault handler in a forked child. Every check reads the whole file back.
 */
#include "crash/capture/flt_sdk_log.h"
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::crash {
namespace {

namespace fs = std::filesystem;

using test_support::readFile;

// The iterator's own directory descriptor is counted too, but equally in both counts, so a
// difference between two calls stays exact.
int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Waits for a forked child with a deadline; kills (by pid) and fails on
// time-out.
testing::AssertionResult waitForChild(pid_t pid, int* status,
                                      std::chrono::seconds timeout = std::chrono::seconds(10)) {
  // Polls with WNOHANG every 5 ms; on the deadline the child is killed and reaped, so no zombie is
  // left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) return testing::AssertionSuccess();
    if (done < 0) return testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return testing::AssertionFailure() << "child " << pid << " did not finish in time";
}

class FLTSDKLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/flt_sdk_log_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "sdk.log").string();
    // Points into path_, which lives as long as the fixture; TearDown detaches before that.
    readOnly_.path = path_.c_str();
    // -1 means not yet open; the first written line opens the file.
    writable_.descriptor = -1;
    writable_.minimumLevel = kFLTSDKLogLevelDebug;
    FLTSDKLogAttach(&readOnly_, &writable_);
  }

  void TearDown() override {
    // Detaches first, so no line can reach the descriptor while it is being closed.
    FLTSDKLogAttach(nullptr, nullptr);
    if (writable_.descriptor >= 0) ::close(writable_.descriptor);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string logged() const { return readFile(path_); }
  // Truncates in place; the writer's descriptor stays open on the same file for the next case.
  void clearLog() const { fs::resize_file(path_, 0); }

  fs::path dir_;
  std::string path_;
  FLTSDKLogReadOnlyState readOnly_{};
  FLTSDKLogWritableState writable_{};
};

struct FormatCase {
  const char* name;
  std::function<void()> log;
  std::string expected;
};

TEST_F(FLTSDKLogTest, ConversionsWriteTheirValuesAndUnknownOnesLiterally) {
  const int kAnInt = 7;
  // %d and %u take only the low 32 bits, so 0x1'0000'0005 prints 5; -1 under %x is ffffffff; %% is
  // copied as two characters; an unknown conversion consumes no argument, so "%z %d" with 9 prints
  // "%z 9".
  const FormatCase cases[] = {
      {"null string", [] { FLTSDKLog(1, "[%s]", static_cast<const char*>(nullptr)); }, "[(null)]"},
      {"nullptr for %s", [] { FLTSDKLog(1, "[%s]", nullptr); }, "[(null)]"},
      {"string", [] { FLTSDKLog(1, "a %s b", "text"); }, "a text b"},
      {"negative", [] { FLTSDKLog(1, "%d", -5); }, "-5"},
      {"int min", [] { FLTSDKLog(1, "%d", INT32_MIN); }, "-2147483648"},
      {"zero signed", [] { FLTSDKLog(1, "%d", 0); }, "0"},
      {"%d is 32-bit", [] { FLTSDKLog(1, "%d", std::int64_t{0x1'0000'0005}); }, "5"},
      {"null pointer", [] { FLTSDKLog(1, "%p", static_cast<void*>(nullptr)); }, "0x0"},
      {"pointer", [] { FLTSDKLog(1, "%p", reinterpret_cast<void*>(0xdeadBEEFull)); }, "0xdeadbeef"},
      {"pointer as integer", [] { FLTSDKLog(1, "%p", std::uintptr_t{0x1000}); }, "0x1000"},
      {"unsigned max", [] { FLTSDKLog(1, "%u", 4294967295u); }, "4294967295"},
      {"%u is 32-bit", [] { FLTSDKLog(1, "%u", std::uint64_t{0x1'0000'0002}); }, "2"},
      {"hex", [] { FLTSDKLog(1, "%x", 0xABCDu); }, "abcd"},
      {"negative as hex", [] { FLTSDKLog(1, "%x", -1); }, "ffffffff"},
      {"%zu is literal", [] { FLTSDKLog(1, "total: %zu K\n", std::size_t{3}); }, "total: %zu K\n"},
      {"%llx is literal", [] { FLTSDKLog(1, "%llx", 1ull); }, "%llx"},
      {"%i and %f are literal", [] { FLTSDKLog(1, "%i %f", 1, 2); }, "%i %f"},
      {"%% is literal", [] { FLTSDKLog(1, "100%%"); }, "100%%"},
      {"trailing percent", [] { FLTSDKLog(1, "50%"); }, "50%"},
      {"unknown conversion takes no argument",
       [] { FLTSDKLog(1, "%z %d", 9); }, "%z 9"},
      {"missing argument", [] { FLTSDKLog(1, "%s and %d", "one"); }, "one and (missing)"},
      {"integer for %s is never dereferenced", [] { FLTSDKLog(1, "%s", 0x1234); }, "(invalid)"},
      {"pointer for %s is never dereferenced",
       [kAnInt] { FLTSDKLog(1, "%s", &kAnInt); }, "(invalid)"},
      {"string for %d", [] { FLTSDKLog(1, "%d", "x"); }, "(invalid)"},
      {"enum", [] { enum class E { A = 3 }; FLTSDKLog(1, "%d", E::A); }, "3"},
      {"bool", [] { FLTSDKLog(1, "%u", true); }, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty file, cleared after the previous one.
    c.log();
    EXPECT_EQ(logged(), c.expected);
    clearLog();
  }
}

TEST_F(FLTSDKLogTest, MacrosPrefixTheLevelWordAndThePlace) {
  FLT_SDK_LOG_DEBUG("Allocator successfully created %p", reinterpret_cast<void*>(0x10));
  FLT_SDK_LOG_INFO("plain\n");
  FLT_SDK_LOG_WARN("Unable to open metadata file %s\n", "/x/metadata.fltrecord");
  FLT_SDK_LOG_ERROR("Invalid allocator");
  // The level word is padded to five characters and followed by [name:line]; the macros add no
  // newline, so the DEBUG line runs straight into INFO.
  const std::regex expected(
      "DEBUG \\[\\w+:\\d+\\] Allocator successfully created 0x10"
      "INFO  \\[\\w+:\\d+\\] plain\n"
      "WARN  \\[\\w+:\\d+\\] Unable to open metadata file /x/metadata.fltrecord\n"
      "ERROR \\[\\w+:\\d+\\] Invalid allocator");
  EXPECT_TRUE(std::regex_match(logged(), expected)) << logged();
}

TEST_F(FLTSDKLogTest, RaisedMinimumLevelDropsDebugAndInfoUntilRestored) {
  EXPECT_EQ(FLTSDKLogMinimumLevel(), kFLTSDKLogLevelDebug);
  FLTSDKLog(kFLTSDKLogLevelDebug, "d1;");

  // Lines below Warn are now dropped, not buffered: d2 and i2 never appear, even after the level
  // is lowered again.
  FLTSDKLogSetMinimumLevel(kFLTSDKLogLevelWarn);
  FLTSDKLog(kFLTSDKLogLevelDebug, "d2;");
  FLTSDKLog(kFLTSDKLogLevelInfo, "i2;");
  FLTSDKLog(kFLTSDKLogLevelWarn, "w2;");
  FLTSDKLog(kFLTSDKLogLevelError, "e2;");

  FLTSDKLogSetMinimumLevel(kFLTSDKLogLevelDebug);
  FLTSDKLog(kFLTSDKLogLevelDebug, "d3;");
  EXPECT_EQ(logged(), "d1;w2;e2;d3;");
  // The setter stores into the attached writable state.
  EXPECT_EQ(writable_.minimumLevel, kFLTSDKLogLevelDebug);
}

TEST_F(FLTSDKLogTest, WritesNothingWithoutContextsOrPath) {
  FLTSDKLogAttach(nullptr, &writable_);
  FLTSDKLog(4, "no read-only context");
  FLTSDKLogAttach(&readOnly_, nullptr);
  FLTSDKLog(4, "no writable context");
  // With no writable state attached, the minimum level reads as 0.
  EXPECT_EQ(FLTSDKLogMinimumLevel(), 0);
  FLTSDKLogSetMinimumLevel(3);  // nothing attached: ignored, no fault
  FLTSDKLogReadOnlyState noPath{nullptr};
  FLTSDKLogAttach(&noPath, &writable_);
  FLTSDKLog(4, "no path");
  // A null format writes nothing and does not fault.
  FLTSDKLog(4, nullptr);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(writable_.descriptor, -1);
}

TEST_F(FLTSDKLogTest, AppendsToAnExistingFileAndRetriesAFailedOpen) {
  const fs::path sub = dir_ / "later";
  const std::string subPath = (sub / "sdk.log").string();
  FLTSDKLogReadOnlyState later{subPath.c_str()};
  FLTSDKLogAttach(&later, &writable_);
  // The directory does not exist yet, so the open fails, the line is lost, and the descriptor
  // stays -1.
  FLTSDKLog(1, "lost;");
  EXPECT_EQ(writable_.descriptor, -1);

  fs::create_directory(sub);
  { std::ofstream(subPath) << "old;"; }
  // The next line retries the open and appends after the existing content.
  FLTSDKLog(1, "kept;");
  EXPECT_GE(writable_.descriptor, 0);
  EXPECT_EQ(readFile(subPath), "old;kept;");
  struct stat info {};
  ASSERT_EQ(::stat(subPath.c_str(), &info), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old mask back.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~static_cast<unsigned>([] {
              const mode_t mask = ::umask(0);
              ::umask(mask);
              return mask;
            }()));
}

TEST_F(FLTSDKLogTest, PreservesErrnoOfTheCaller) {
  errno = ERANGE;
  FLTSDKLog(1, "%s", "x");
  EXPECT_EQ(errno, ERANGE);
  // The open fails here, and errno must still come back unchanged.
  FLTSDKLogReadOnlyState bad{"/nonexistent-dir/sdk.log"};
  FLTSDKLogAttach(&bad, &writable_);
  errno = EAGAIN;
  FLTSDKLog(1, "y");
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(FLTSDKLogTest, ConcurrentFirstLinesShareOneDescriptorAndLoseNoCharacter) {
  const int before = openDescriptorCount();
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) FLTSDKLog(2, "%d\n", t);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Eight threads racing on the first line opened exactly one descriptor.
  EXPECT_EQ(openDescriptorCount(), before + 1);
  const std::string text = logged();
  // Each line is one digit and a newline: 8 threads × 50 lines × 2 bytes = 800.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(kThreads * kLines * 2));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(text.begin(), text.end(), static_cast<char>('0' + t)), kLines);
  }
}

// Write calls this thread has made so far.
std::uint64_t writeCalls() {
  // The counters in this file are per thread, in "key: value" pairs; syscw counts write-type
  // system calls.
  std::istringstream io(readFile("/proc/thread-self/io"));
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "syscw:") return value;
  }
  return 0;
}

TEST_F(FLTSDKLogTest, ALineIsOneWriteAndALongOneAFewMore) {
  // Opens the file before counting, so only the lines below are measured.
  FLTSDKLog(1, "opens the file;");
  const std::string name(100, 'n');
  const std::uint64_t before = writeCalls();
  for (int i = 0; i < 100; ++i) {
    FLT_SDK_LOG_DEBUG("Binary image for %p at %p in %s\n", reinterpret_cast<void*>(0x1000 + i),
                      reinterpret_cast<void*>(0x1000), name.c_str());
  }
  // A line by the character would be some 16,000 writes. (The margin is
  // for a sanitizer's runtime, which probes memory through pipe writes of
  // its own on this thread.)
  EXPECT_GE(writeCalls() - before, 100u);
  EXPECT_LT(writeCalls() - before, 150u);
  // Three line buffers' worth of text must go out in chunks, not one write per character.
  const std::string longText(3 * kFLTSDKLogLineBufferSize, 'x');
  const std::uint64_t beforeLong = writeCalls();
  FLTSDKLog(1, "[%s]", longText.c_str());
  EXPECT_LT(writeCalls() - beforeLong, 40u) << "not one a character";
  EXPECT_NE(logged().find("[" + longText + "]"), std::string::npos);
}

TEST_F(FLTSDKLogTest, PastTheCapDebugLinesAreDroppedWithOneNoteAndWarningsKeepAReserve) {
  const std::string text(200, 'd');
  // Each line is 201 bytes (200 plus the newline); 100 extra lines make sure the cap is passed.
  const int linesToPassTheCap = static_cast<int>(kFLTSDKLogCapBytes / 201) + 100;
  for (int i = 0; i < linesToPassTheCap; ++i) FLTSDKLog(kFLTSDKLogLevelDebug, "%s\n", text.c_str());
  // Lines of this length no longer fit.
  FLTSDKLog(kFLTSDKLogLevelInfo, "info past the cap %s\n", text.c_str());
  FLTSDKLog(kFLTSDKLogLevelWarn, "warning past the cap %s\n", text.c_str());
  std::string log = logged();
  // At most one line past the cap reaches the file.
  EXPECT_LE(log.size(), kFLTSDKLogCapBytes + 200);
  EXPECT_EQ(log.find("info past the cap"), std::string::npos);
  EXPECT_NE(log.find("warning past the cap"), std::string::npos);
  // The limit-reached note is written once, as a warning, however many lines are dropped.
  const std::regex note("WARN  \\[\\w+:\\d+\\] The SDK log reached its limit of 1048576 bytes: "
                        "later lines are dropped\n");
  const auto notes = std::distance(std::sregex_iterator(log.begin(), log.end(), note),
                                   std::sregex_iterator());
  EXPECT_EQ(notes, 1);

  // Warnings, too, end at their reserve; the note is not repeated.
  for (std::uint64_t i = 0; i < kFLTSDKLogWarnReserveBytes / 20; ++i) {
    FLTSDKLog(kFLTSDKLogLevelError, "%s\n", text.c_str());
  }
  log = logged();
  EXPECT_LE(log.size(), kFLTSDKLogCapBytes + kFLTSDKLogWarnReserveBytes + 200);
  // The reserve is filled to within one line of its size.
  EXPECT_GE(log.size(), kFLTSDKLogCapBytes + kFLTSDKLogWarnReserveBytes - 200);
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), note),
                          std::sregex_iterator()),
            1);
}

TEST_F(FLTSDKLogTest, HeldLinesWaitUntilTheHoldEndsWhileOtherThreadsWriteAtOnce) {
  // The first caller becomes the holder; its lines are buffered until the hold ends.
  ASSERT_TRUE(FLTSDKLogBeginHold());
  FLTSDKLog(1, "held one;");
  // Another thread cannot take the hold, and its lines go straight to the file.
  std::thread([] {
    EXPECT_FALSE(FLTSDKLogBeginHold()) << "one holder at a time";
    FLTSDKLog(1, "other thread;");
  }).join();
  FLTSDKLog(1, "held two;");
  EXPECT_EQ(logged(), "other thread;");
  // Ending the hold writes the buffered lines in order, after the other thread's line.
  FLTSDKLogEndHold();
  EXPECT_EQ(logged(), "other thread;held one;held two;");

  // A hold that fills its buffer writes it out and goes on.
  clearLog();
  ASSERT_TRUE(FLTSDKLogBeginHold());
  const std::string text(100, 'h');
  // Lines of 101 bytes, ten more than the hold buffer holds, so at least one flush happens
  // mid-hold.
  const std::size_t lines = kFLTSDKLogHoldBufferSize / 101 + 10;
  for (std::size_t i = 0; i < lines; ++i) FLTSDKLog(1, "%s\n", text.c_str());
  EXPECT_GT(logged().size(), 0u);
  EXPECT_LT(logged().size(), lines * 101);
  FLTSDKLogEndHold();
  EXPECT_EQ(logged().size(), lines * 101);
}

// open, write, close, strlen and the errno accesses are all on the
// async-signal-safe list; this child proves the log works inside a handler
// of a real fault, running on an alternate stack, with nothing else.
void faultHandler(int signal) {
  // The macro's level word and place are checked by the parent's regex.
  FLT_SDK_LOG_ERROR("caught signal %d at %p in %s\n", signal, reinterpret_cast<void*>(0x2a),
                    "handler");
  ::_exit(3);
}

TEST_F(FLTSDKLogTest, LogsFromInsideTheSignalHandlerOfAFaultingChild) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Static, so the handler's stack does not sit on the faulting thread's stack; SA_ONSTACK below
    // selects it.
    static char altStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = sizeof altStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = faultHandler;
    action.sa_flags = SA_ONSTACK;
    ::sigaction(SIGSEGV, &action, nullptr);
    FLTSDKLog(1, "before;");
    // volatile keeps the compiler from removing or changing the bad store.
    volatile std::uintptr_t bad = 16;  // below the first page: never mapped
    *reinterpret_cast<volatile int*>(bad) = 1;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_TRUE(waitForChild(pid, &status));
  // A normal exit proves the handler ran and ended the child, rather than the signal killing it.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::regex expected("before;ERROR \\[\\w+:\\d+\\] caught signal 11 at 0x2a in handler\n");
  EXPECT_TRUE(std::regex_match(logged(), expected)) << logged();
}

}  // namespace
}  // namespace vandrel::crash
