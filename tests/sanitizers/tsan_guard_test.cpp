// ThreadSanitizer must keep seeing races of our own code on threads that
// Qt or gRPC start, while a hand-over that Qt, gRPC or the C library
// orders out of its sight stays quiet.
// The child runs with this tree's built-in options and suppressions, so a
// suppression that names a whole library (and with it every stack that
// passes through it) fails the race case here.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

struct GuardCase {
  const char* name;
  const char* mode;
  int exitCode;  // 66: ThreadSanitizer's exit status after a report
  std::vector<std::string> reportNames;  // each must appear in stderr; empty: no report at all
};

class TsanGuardTest : public testing::TestWithParam<GuardCase> {};

TEST_P(TsanGuardTest, ChildEndsAsExpected) {
  const GuardCase& c = GetParam();
  vandrel::platform::ProcessOptions options;
  options.timeout = 60s;
  auto ran = vandrel::platform::ProcessRunner::system().run({TSAN_GUARD_CHILD, c.mode}, options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  const auto& out = ran.value();
  EXPECT_EQ(out.exitCode, c.exitCode) << out.standardError;
  if (c.reportNames.empty()) {
    EXPECT_EQ(out.standardError.find("ThreadSanitizer"), std::string::npos) << out.standardError;
    return;
  }
  EXPECT_NE(out.standardError.find("WARNING: ThreadSanitizer: data race"), std::string::npos)
      << out.standardError;
  for (const std::string& name : c.reportNames) {
    EXPECT_NE(out.standardError.find(name), std::string::npos) << name << "\n" << out.standardError;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TsanGuardTest,
    testing::Values(
        // Both sides of the race are our functions; the worker's thread was
        // made by QThread::start, and Qt's frames sit under it on its stack.
        GuardCase{"RaceOnQThreadIsReported", "qthread-race", 66,
                  {"countConnectOnWorker", "countConnectOnMain", "QThread::start"}},
        // One side runs in our RPC handler, on a thread gRPC made, under
        // gRPC's frames.
        GuardCase{"RaceInRpcHandlerIsReported", "grpc-handler-race", 66,
                  {"countCallInHandler", "countConnectOnMain"}},
        // Our code keeps the text of a refused call on one thread while
        // another reads it.
        GuardCase{"RaceOnARefusedCallsStatusIsReported", "grpc-status-race", 66,
                  {"keepRefusalOnCaller", "readRefusalOnMain"}},
        // The text crosses from gRPC's thread to the caller's through the
        // completion queue.
        GuardCase{"RefusedCallsStatusHandOverIsNotReported", "grpc-status-hand-over", 0, {}},
        // Our strings' code, which the program keeps to itself, stays
        // watched.
        GuardCase{"RaceOnOurStringIsReported", "string-race", 66,
                  {"nameLineOnWorker", "readLabelOnMain"}},
        // gRPC's own strings, made on a caller's thread and copied on
        // another, through the std::string code the program made.
        GuardCase{"GrpcsOwnStringsHandOverIsNotReported", "grpc-string-hand-over", 0, {}},
        GuardCase{"MainQueueHandOverIsNotReported", "main-queue-hand-over", 0, {}},
        GuardCase{"PostedEventHandOverIsNotReported", "posted-event-hand-over", 0, {}},
        // Ended threads' thread-local blocks of a module loaded at run time,
        // freed by the C library in another thread as it ends.
        GuardCase{"LoaderThreadLocalsOfEndedThreadsAreNotReported", "loader-thread-locals", 0,
                  {}},
        // The HTTP engine's thread, mid-handshake, as the program exits and
        // the TLS library's exit handler frees what the thread set up.
        GuardCase{"HttpEngineAtExitIsNotReported", "http-engine-at-exit", 0, {}},
        // The program exits while the engine's thread still sets up the
        // libraries it loaded; their destructors free what it made.
        GuardCase{"HttpEngineExitWhileLoadingIsNotReported", "http-engine-exit-while-loading", 0,
                  {}}),
    [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

}  // namespace
