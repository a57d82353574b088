// Crash capture as a crashing program meets it: each case runs the crash
// test program in a forked child, with capture set up as the application
// sets it up, and reads back the record it left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash/capture/flt_sdk_log.h"
#include "crash/capture/flt_signal.h"
#include "crash/capture/flt_thread_stacks.h"
#include "crash/unwind/flt_elf_reader.h"
#include "tests/crash/crasher/crasher_run.h"
#include "tests/support/temp_dir.h"

namespace vandrel::crash {
namespace {

using crasher::CrashRun;
using crasher::problemWith;
using crasher::runCrasher;
using nlohmann::json;
using test_support::TempDir;

bool logHas(const CrashRun& run, const std::string& text) {
  return run.sdkLog.find(text) != std::string::npos;
}

// The log's WARN and ERROR lines: what a failure message should show.
std::string logWarnings(const CrashRun& run) {
  std::string warnings;
  std::istringstream lines(run.sdkLog);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("WARN", 0) == 0 || line.rfind("ERROR", 0) == 0) warnings += line + "\n";
  }
  return warnings;
}

std::uint64_t factNumber(const CrashRun& run, const std::string& key) {
  const auto found = run.facts.find(key);
  return found == run.facts.end() ? 0 : std::stoull(found->second);
}

TEST(FLTCrashCaptureTest, FaultsOnSeveralThreadsAtOnceLeaveOneCompleteRecordAndDieOfTheFirst) {
  for (const int threads : {2, 8}) {
    // Several rounds: which thread wins, and where the others stand then,
    // differs from run to run.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << threads << " threads, round " << round);
      TempDir dir("flt-together");
      const CrashRun run = runCrasher(dir.path().string(), {"together", std::to_string(threads)});
      EXPECT_EQ(problemWith(run), "");
      // Every thread was held and recorded, the late faulters with the
      // registers of their own fault.
      EXPECT_EQ(run.section("threads").size(), run.section("thread_names").size());
      EXPECT_FALSE(logHas(run, "Error: the first crash was not recorded in time"));
    }
  }
}

TEST(FLTCrashCaptureTest, ThreadThatBlocksEverySignalIsLeftOutAndTheNamesStayWithTheirThreads) {
  TempDir dir("flt-blocker");
  const CrashRun run = runCrasher(dir.path().string(), {"blocker"});
  ASSERT_EQ(problemWith(run), "");
  // The blocking thread comes before the faulting one in the kernel's
  // list; it is left out of the threads and of both name lists.
  const json& threads = run.section("threads");
  const json& names = run.section("thread_names");
  ASSERT_EQ(threads.size(), names.size());
  EXPECT_EQ(std::find(names.begin(), names.end(), "flt-blocker"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "flt-idle"), names.end());
  std::size_t crashedAt = threads.size();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].contains("crashed")) crashedAt = i;
  }
  ASSERT_LT(crashedAt, threads.size());
  EXPECT_EQ(names[crashedAt], "flt-faulting");
  ASSERT_FALSE(threads[crashedAt]["stacktrace"].empty());
  EXPECT_EQ(threads[crashedAt]["stacktrace"][0], threads[crashedAt]["registers"]["rip"]);
  // Not waited for beyond a short grace: it cannot answer.
  EXPECT_TRUE(logHas(run, "blocks the thread state signal"));
  EXPECT_TRUE(logHas(run, "failed to get thread state"));
}

TEST(FLTCrashCaptureTest, StackOverflowOnAnyThreadIsRecorded) {
  const char* places[] = {
      "main",           // the thread that set capture up
      "pool",           // a worker of the global queue
      "std-thread",     // started by the C++ runtime's library
      "library",        // started from inside a shared library
      "early-foreign",  // started before set-up, past our pthread_create
  };
  for (const char* place : places) {
    SCOPED_TRACE(place);
    TempDir dir("flt-overflow");
    const CrashRun run = runCrasher(dir.path().string(), {"overflow", place});
    ASSERT_EQ(problemWith(run), "");
    EXPECT_EQ(run.section("signal")["number"], SIGSEGV);
    const json* crashed = run.crashedThread();
    ASSERT_NE(crashed, nullptr);
    EXPECT_TRUE(crashed->contains("repeated_pc")) << "the recursion is in the record";
  }
}

TEST(FLTCrashCaptureTest, DeepStackIsRecordedDownToMain) {
  TempDir dir("flt-deep");
  const CrashRun run = runCrasher(dir.path().string(), {"deep", "20000"});
  ASSERT_EQ(problemWith(run), "");
  const json* crashed = run.crashedThread();
  ASSERT_NE(crashed, nullptr);
  EXPECT_GE((*crashed)["repeat_count"].get<std::uint64_t>(), 19990u);
  // A caller's frame is written as its return address.
  const std::uint64_t inMain = factNumber(run, "main_return");
  const json& trace = (*crashed)["stacktrace"];
  EXPECT_NE(std::find(trace.begin(), trace.end(), inMain), trace.end()) << trace.dump();
  EXPECT_LT(trace.size(), 64u) << "the recursion is counted, not written out";
}

TEST(FLTCrashCaptureTest, AlternatingRecursionIsRecordedWhileTheUnwindersLogStopsAtItsCap) {
  struct Case {
    std::vector<std::string> arguments;
    std::size_t minimumFrames;
  };
  const Case cases[] = {
      {{"alternate", "20000"}, 20000},              // two functions, 20,000 frames
      {{"overflow", "main-alternating"}, 10000},  // the same until the stack runs out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    TempDir dir("flt-alternate");
    const CrashRun run = runCrasher(dir.path().string(), c.arguments);
    ASSERT_EQ(problemWith(run), "");
    const json* crashed = run.crashedThread();
    ASSERT_NE(crashed, nullptr);
    EXPECT_GE((*crashed)["stacktrace"].size(), c.minimumFrames);
    // Every frame logs its unwinding at DEBUG: the log ends at its cap,
    // saying so, with room kept for warnings.
    EXPECT_LE(run.sdkLog.size(), kFLTSDKLogCapBytes + kFLTSDKLogWarnReserveBytes);
    EXPECT_TRUE(logHas(run, "The SDK log reached its limit"));
  }
}

TEST(FLTCrashCaptureTest, OnlySignalsTheKernelRaisesForAFaultCarryAnAddress) {
  struct Case {
    const char* kind;
    int signal;
    bool hasAddress;
    std::uint64_t address;  // when known
  };
  const Case cases[] = {
      {"segv", SIGSEGV, true, 16},
      {"fpe", SIGFPE, true, 0},  // the faulting instruction
      {"ill", SIGILL, true, 0},
      {"abort", SIGABRT, false, 0},       // si_addr would hold the sender
      {"raise-segv", SIGSEGV, false, 0},  // sent, not raised by a fault
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir("flt-address");
    const CrashRun run = runCrasher(dir.path().string(), {"signal", c.kind});
    ASSERT_EQ(problemWith(run), "");
    const json& line = run.section("signal");
    EXPECT_EQ(line["number"], c.signal);
    const std::uint64_t address = line["address"].get<std::uint64_t>();
    if (!c.hasAddress) {
      EXPECT_EQ(address, 0u);
    } else if (c.address != 0) {
      EXPECT_EQ(address, c.address);
    } else {
      EXPECT_EQ(address, (*run.crashedThread())["registers"]["rip"].get<std::uint64_t>());
    }
  }
}

TEST(FLTCrashCaptureTest, CorruptStackPointerLeavesThePcAsTheCrashedThreadsOnlyFrame) {
  TempDir dir("flt-bad-sp");
  const CrashRun run = runCrasher(dir.path().string(), {"signal", "bad-sp"});
  ASSERT_EQ(problemWith(run), "");
  const json* crashed = run.crashedThread();
  ASSERT_NE(crashed, nullptr);
  EXPECT_EQ((*crashed)["registers"]["rsp"], 16);
  ASSERT_EQ((*crashed)["stacktrace"].size(), 1u);
  EXPECT_EQ((*crashed)["stacktrace"][0], (*crashed)["registers"]["rip"]);
}

TEST(FLTCrashCaptureTest, StorageMeasuresTheHomeVolumeWhenThereIsNoDocumentsFolder) {
  TempDir dir("flt-storage");
  const std::string home = (dir.path() / "home").string();
  std::filesystem::create_directories(home);
  const CrashRun run = runCrasher(
      dir.path().string(), {"signal", "segv"},
      {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DOCUMENTS_DIR", std::nullopt}});
  ASSERT_EQ(problemWith(run), "");
  const json& storage = run.section("storage");
  ASSERT_TRUE(storage.contains("total")) << storage;
  EXPECT_GT(storage["total"].get<std::uint64_t>(), 0u);
  EXPECT_LE(storage["free"].get<std::uint64_t>(), storage["total"].get<std::uint64_t>());
  EXPECT_FALSE(std::filesystem::exists(home + "/Documents")) << "measuring creates nothing";
}

TEST(FLTCrashCaptureTest, EveryThreadOfAProcessWithFourThousandIsRecorded) {
  TempDir dir("flt-many");
  const CrashRun run = runCrasher(dir.path().string(), {"threads", "4000"});
  ASSERT_EQ(problemWith(run), "");
  // Each of the 4,000: the names belong to the recorded threads alone.
  const json& names = run.section("thread_names");
  EXPECT_EQ(std::count(names.begin(), names.end(), "flt-idle"), 4000) << logWarnings(run);
}

TEST(FLTCrashCaptureTest, SignalTheApplicationWantsDeliveredReachesItsHandlerAfterTheRecord) {
  TempDir dir("flt-deliver");
  const CrashRun run = runCrasher(dir.path().string(), {"deliver"});
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 42) << "status " << run.status;
  // The application's handler saw the fault as the kernel raised it.
  EXPECT_EQ(crasher::readText(dir.file("delivered")), "application 1 16\n");
  ASSERT_EQ(run.lines.size(), crasher::recordSections().size());
  EXPECT_EQ(run.section("signal")["number"], SIGSEGV);
  EXPECT_EQ(run.crashedThreads(), 1);
}

TEST(FLTCrashCaptureTest, TerminationRequestsWaitForTheRecordAndTheCrashEndsTheProcess) {
  // On the faulting thread's stack, and on the kit's when the thread runs
  // on a small signal stack of its own: the requests, which only the
  // recording thread takes, must not land on the stack it left.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"terminate-while-recording"},
        std::vector<std::string>{"terminate-while-recording", "own-small-stack"}}) {
    // Several rounds: the requests land at a different point of the record
    // each time.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << arguments.size() << " arguments, round " << round);
      TempDir dir("flt-terminate");
      const CrashRun run = runCrasher(dir.path().string(), arguments);
      // Complete, and the process died of the recorded SIGSEGV.
      EXPECT_EQ(problemWith(run), "") << logWarnings(run);
    }
  }
}

TEST(FLTCrashCaptureTest, TerminationRequestsHeldForARecordAreMadeAgainWhenTheProcessGoesOn) {
  TempDir dir("flt-terminate-recover");
  const CrashRun run = runCrasher(dir.path().string(), {"terminate-while-recording", "recover"},
                                  {}, std::chrono::seconds(20));
  ASSERT_TRUE(run.finished) << "the requests were lost: the process lived on";
  EXPECT_EQ(run.lines.size(), crasher::recordSections().size());
  // The application's handler let the process live; the request ends it.
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  EXPECT_TRUE(WTERMSIG(run.status) == SIGTERM || WTERMSIG(run.status) == SIGINT) << WTERMSIG(run.status);
}

TEST(FLTCrashCaptureTest, ForkedChildThatCrashesLeavesTheParentsReportToTheParent) {
  struct Case {
    const char* how;
    int childSignal;
  };
  const Case cases[] = {{"segv", SIGSEGV}, {"throw", SIGABRT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir("flt-fork");
    const CrashRun run = runCrasher(dir.path().string(), {"fork", c.how});
    EXPECT_EQ(factNumber(run, "child_signal"), static_cast<std::uint64_t>(c.childSignal));
    EXPECT_EQ(factNumber(run, "records_after_child"), 0u) << "the child wrote a record";
    // The parent's own crash afterwards is one record of its own.
    ASSERT_EQ(problemWith(run), "");
    EXPECT_EQ(run.section("signal")["number"], SIGABRT);
    EXPECT_FALSE(std::filesystem::exists(dir.file("exception.fltrecord")));
  }
}

TEST(FLTCrashCaptureTest, ThreadsOwnSmallSignalStackIsReplacedAndGivenBackAtItsEnd) {
  TempDir dir("flt-small-stacks");
  const CrashRun run = runCrasher(dir.path().string(), {"small-stacks"});
  ASSERT_EQ(problemWith(run), "");
  const json* crashed = run.crashedThread();
  ASSERT_NE(crashed, nullptr);
  EXPECT_GE((*crashed)["stacktrace"].size(), 50u);
  EXPECT_EQ(run.facts.at("replaced"), "1");
  EXPECT_EQ(run.facts.at("given_back"), "1");
}

TEST(FLTCrashCaptureTest, HandlersOwnStackUseIsBounded) {
  // Several threads to park, a stack to unwind, every section written.
  TempDir dir("flt-handler-stack");
  const CrashRun run = runCrasher(dir.path().string(), {"handler-stack"});
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 42) << run.status;
  ASSERT_EQ(run.lines.size(), crasher::recordSections().size());
  const std::uint64_t used = factNumber(run, "handler_stack_bytes");
  // The kernel's signal frame included; half of the smallest signal stack
  // a thread may keep.
  EXPECT_GT(used, 0u);
  EXPECT_LE(used, kFLTThreadStackMinimumSize / 2) << used << " bytes";
  RecordProperty("handler_stack_bytes", std::to_string(used));
}

TEST(FLTCrashCaptureTest, LibraryOpenedAfterSetUpIsUnwoundThroughAndListed) {
  TempDir dir("flt-opened-library");
  const std::string plugin = FLT_TEST_PLUGIN_PATH;
  const CrashRun run = runCrasher(dir.path().string(), {"opened-library", plugin});
  ASSERT_EQ(problemWith(run), "");
  // The library is in the image list, as what it is.
  const auto file = FLTElfBinary::binaryWithPath(plugin);
  ASSERT_TRUE(file.ok());
  std::optional<json> load;
  std::istringstream lines(crasher::readText(dir.file("binary_images.fltrecord")));
  for (std::string line; std::getline(lines, line);) {
    const json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.contains("load") && parsed["load"]["path"] == plugin) {
      load = parsed["load"];
    }
  }
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ((*load)["uuid"], file.value().uuid());
  const std::uint64_t base = (*load)["base"], size = (*load)["size"];
  // The crashed thread's frames go through its twelve frames and on down
  // to main.
  const json* crashed = run.crashedThread();
  ASSERT_NE(crashed, nullptr);
  const json& trace = (*crashed)["stacktrace"];
  const auto inLibrary = std::count_if(trace.begin(), trace.end(), [&](const json& pc) {
    return pc.get<std::uint64_t>() - base < size;
  });
  EXPECT_GE(inLibrary, 13) << trace.dump();
  const std::uint64_t crashPc = trace[0];
  EXPECT_LT(crashPc - base, size);
  EXPECT_NE(std::find(trace.begin(), trace.end(), factNumber(run, "main_return")), trace.end())
      << trace.dump();
}

TEST(FLTCrashCaptureTest, SetUpWarnsWhenTheExecutableLacksTheKitsPthreadCreate) {
  const std::regex warning(
      "WARN  \\[\\w+:\\d+\\] The executable does not provide the crash kit's pthread_create");
  struct Case {
    const char* program;
    bool warns;
  };
  const Case cases[] = {{crasher::crasherPath(), false},
                        {FLT_CRASHER_WITHOUT_THREAD_STACKS_PATH, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir dir("flt-no-stacks");
    const CrashRun run = crasher::runCrasherProgram(c.program, dir.path().string(), {"signal", "segv"});
    ASSERT_EQ(problemWith(run), "");
    EXPECT_EQ(std::regex_search(run.sdkLog, warning), c.warns);
  }
}

TEST(FLTCrashCaptureTest, ThreadsGiveTheirSignalStacksBackWhenTheyEnd) {
  TempDir dir("flt-churn");
  const CrashRun run = runCrasher(dir.path().string(), {"churn", "400"});
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  EXPECT_EQ(run.facts.at("live_after"), run.facts.at("live_before"));
  // 400 stacks kept would be 100 MiB more.
  const long grown =
      std::stol(run.facts.at("vm_after_kb")) - std::stol(run.facts.at("vm_before_kb"));
  EXPECT_LT(grown, 16 * 1024) << "kB";
}

TEST(FLTCrashCaptureTest, ThreadsOwnSignalStackInstalledAfterSetUpStillHoldsAWholeRecord) {
  struct Case {
    const char* how;
    const char* where;
    std::size_t bytes;
    bool recordedOnOwnStack;
  };
  const Case cases[] = {
      // Too small for the record: it is written on the kit's stack.
      {"segv", "thread", 8192, false},
      {"overflow", "thread", 8192, false},
      {"segv", "main", 8192, false},
      {"overflow", "main", 8192, false},
      // Large enough: the thread keeps it.
      {"segv", "thread", 2 * kFLTThreadStackMinimumSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.how << " on " << c.where << ", " << c.bytes << " bytes");
    TempDir dir("flt-own-stack");
    const CrashRun run =
        runCrasher(dir.path().string(), {"own-stack", c.how, c.where, std::to_string(c.bytes)});
    ASSERT_EQ(problemWith(run), "") << logWarnings(run);
    EXPECT_EQ(factNumber(run, "recorded_on_own_stack"), c.recordedOnOwnStack ? 1u : 0u);
    const json* crashed = run.crashedThread();
    ASSERT_NE(crashed, nullptr);
    if (std::string(c.how) == "overflow") {
      EXPECT_TRUE(crashed->contains("repeated_pc")) << "the recursion is in the record";
    } else {
      EXPECT_GE((*crashed)["stacktrace"].size(), 50u);
    }
  }
}

TEST(FLTCrashCaptureTest, FaultOnASmallOwnStackReachesTheApplicationsHandlerOnThatStack) {
  // The application's handler asked for its alternate stack: after the
  // record the thread has its own back.
  TempDir dir("flt-own-stack-deliver");
  const CrashRun run =
      runCrasher(dir.path().string(), {"own-stack", "segv", "thread", "8192", "deliver"});
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 42) << "status " << run.status;
  EXPECT_EQ(run.lines.size(), crasher::recordSections().size());
  EXPECT_EQ(factNumber(run, "recorded_on_own_stack"), 0u);
  EXPECT_EQ(factNumber(run, "delivered_on_own_stack"), 1u);
}

TEST(FLTCrashCaptureTest, FaultInsideTheRecordOnTheKitsStackEndsTheProcessByTheFirstSignal) {
  // The crash callback, on the kit's stack after the sections, faults.
  TempDir dir("flt-own-stack-refault");
  const CrashRun run =
      runCrasher(dir.path().string(), {"own-stack", "segv", "thread", "8192", "fault-in-callback"});
  EXPECT_EQ(problemWith(run), "");
  EXPECT_TRUE(logHas(run, "Error: fault while recording a crash"));
}

TEST(FLTCrashCaptureTest, FaultsOnSeveralThreadsWithSmallOwnStacksLeaveOneCompleteRecord) {
  // Only the first takes the kit's stack; the others wait, and are parked,
  // on their own 8 KiB.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir("flt-own-stacks");
    const CrashRun run = runCrasher(dir.path().string(), {"own-stacks", "8", "8192"});
    EXPECT_EQ(problemWith(run), "") << logWarnings(run);
    EXPECT_EQ(factNumber(run, "recorded_on_own_stack"), 0u);
  }
}

TEST(FLTCrashCaptureTest, HandlerTakesLittleOfAThreadsOwnSmallStack) {
  // Own stacks of 32 KiB filled with a pattern: too small to keep for the
  // record, large enough to show all the handler took of them.
  {
    // One thread faults: what it took before it moved to the kit's stack
    // and after it came back, read by the application's handler; and what
    // parking took of the two that wait.
    TempDir dir("flt-own-stack-use");
    const CrashRun run = runCrasher(dir.path().string(), {"own-stacks", "1", "32768"});
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 42) << run.status;
    ASSERT_EQ(run.lines.size(), crasher::recordSections().size());
    EXPECT_EQ(factNumber(run, "recorded_on_own_stack"), 0u);
    for (const char* fact : {"recorder_bytes", "parked_bytes"}) {
      const std::uint64_t used = factNumber(run, fact);
      EXPECT_GT(used, 0u) << fact;
      EXPECT_LE(used, kFLTSignalSmallestOwnStack) << fact;
      RecordProperty(fact, std::to_string(used));
    }
  }
  {
    // Eight fault at once: the ones that lose wait on their own stacks,
    // where the recorder parks them.
    TempDir dir("flt-own-stacks-use");
    const CrashRun run = runCrasher(dir.path().string(), {"own-stacks", "8", "32768"});
    ASSERT_EQ(problemWith(run), "") << logWarnings(run);
    const std::uint64_t used = factNumber(run, "waiter_bytes");
    EXPECT_GT(used, 0u);
    EXPECT_LE(used, kFLTSignalSmallestOwnStack);
    RecordProperty("waiter_bytes", std::to_string(used));
  }
}

}  // namespace
}  // namespace vandrel::crash
