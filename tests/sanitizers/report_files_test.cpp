// Inside scripts/netns-run, a sanitizer report of any process fails the
// command, also that of a program started detached with its standard
// error on /dev/null whose exit status nobody reads, as the helper starts
// the daemon: the report goes to a file the script shows when the command
// ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/sanitizers.h"

namespace {

using namespace std::chrono_literals;

struct FaultCase {
  const char* name;
  const char* mode;       // of sanitizer_fault
  const char* headline;   // of the report; empty: none may appear
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.mode; }

class ReportFilesTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ReportFilesTest, AReportOfADetachedQuietProcessFailsTheCommand) {
  const FaultCase& c = GetParam();
  // Its own session, every standard stream on /dev/null, and its exit
  // status thrown away: only the report's file tells.
  const std::string detached = "setsid -w \"$0\" \"$1\" </dev/null >/dev/null 2>&1; exit 0";
  vandrel::platform::ProcessOptions options;
  options.timeout = 120s;
  options.environment = {std::string("PATH=") + std::getenv("PATH")};
  auto ran = vandrel::platform::ProcessRunner::system().run(
      {NETNS_RUN, "sh", "-c", detached, SANITIZER_FAULT, c.mode}, options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  const auto& out = ran.value();
  if (out.exitCode == 77) GTEST_SKIP() << "no private namespace here: " << out.standardError;
  const std::string report(vandrel::test_support::sanitizerReport(out.standardError));
  if (*c.headline == '\0') {
    EXPECT_EQ(out.exitCode, 0) << out.standardError;
    EXPECT_EQ(report, "");
    return;
  }
  EXPECT_EQ(out.exitCode, 1) << out.standardError;
  EXPECT_NE(out.standardError.find("netns-run: a sanitizer report of a process of this command"),
            std::string::npos)
      << out.standardError;
  EXPECT_NE(report.find(c.headline), std::string::npos) << out.standardError;
  EXPECT_NE(out.standardError.find("sanitizer_fault.cpp"), std::string::npos)
      << "the report names the fault's place\n" << out.standardError;
}

// What this tree's sanitizers find.
std::vector<FaultCase> faults() {
  if (vandrel::test_support::kUnderThreadSanitizer) {
    return {{"Clean", "clean", ""}, {"Race", "race", "WARNING: ThreadSanitizer: data race"}};
  }
  return {{"Clean", "clean", ""},
          {"Leak", "leak", "ERROR: LeakSanitizer: detected memory leaks"},
          {"UndefinedBehaviour", "undefined", "runtime error: signed integer overflow"}};
}

INSTANTIATE_TEST_SUITE_P(Faults, ReportFilesTest, testing::ValuesIn(faults()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each child the daemon starts runs in a process namespace of its own
// under its parent's /proc, where its own number names another process, or
// none: the leak checker, which finds the threads it must stop there, ended
// such a program with its fatal error ("Can't open /proc/N/task"), a
// report that failed the test that ran it. Such a program is not
// leak-checked; the same leak anywhere else still is (the Leak case above).
TEST(ReportFilesTest, AProgramInAProcessNamespaceOfItsOwnEndsWithoutTheLeakCheckersError) {
  if (vandrel::test_support::kUnderThreadSanitizer) GTEST_SKIP() << "no leak checker here";
  // In the command's own process namespace the numbers are the script's to
  // give, in order: the program is the inner namespace's fifth process,
  // and the fifth of the outer one's /proc is long gone by then.
  const std::string nested =
      "unshare --pid --fork sh -c '/bin/true; /bin/true; /bin/true; \"$0\" leak; exit 0' "
      "\"$0\"; echo \"unshare: $?\"";
  vandrel::platform::ProcessOptions options;
  options.timeout = 120s;
  options.environment = {std::string("PATH=") + std::getenv("PATH"), "VANDREL_NETNS_PIDS=1"};
  auto ran = vandrel::platform::ProcessRunner::system().run(
      {NETNS_RUN, "sh", "-c", nested, SANITIZER_FAULT}, options);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  const auto& out = ran.value();
  if (out.exitCode == 77) GTEST_SKIP() << "no private namespace here: " << out.standardError;
  EXPECT_EQ(out.standardOutput, "unshare: 0\n") << out.standardError;
  EXPECT_EQ(out.exitCode, 0) << out.standardError;
  EXPECT_EQ(out.standardError.find("netns-run: a sanitizer report"), std::string::npos)
      << out.standardError;
}

}  // namespace
