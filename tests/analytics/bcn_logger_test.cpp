/*
 * Tests the logger's launch options, line format, level filtering and va_list wrapper, collecting
 * every emitted line with CapturedLines. kHome is built during static initialization, before any
 * test, so the one-time set-up reads defaults under a temporary home. Each launch-option case
 * checks the stored debug flag both in memory and as read back from disk.
 */
#include "analytics/core/bcn_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/sync.h"
#include "tests/analytics/bcn_test_support.h"
#include "tests/support/temp_home.h"

namespace vandrel::analytics {
namespace {

// The one-time set-up reads the standard user defaults: keep them away from
// the user's own configuration.
const test_support::ProgramHome kHome;

using bcn_test::CapturedLines;

class BCNCoreLoggerLaunchOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and tests apart. Removing leftovers from an
    // earlier run lets every case start without a file.
    dir_ = std::filesystem::temp_directory_path() /
           ("bcn_logger_defaults_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(BCNCoreLoggerLaunchOptionsTest, ArgumentsAndStoredFlagDecideDebugMode) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool storedBefore;
    bool debugMode;
    std::optional<bool> storedAfter;
    bool forceSTDERR;
  };
  // -BCNDebugEnabled turns debug mode on and stores the flag, and a stored flag turns it on even
  // with no argument. -BCNDebugDisabled turns it off and removes the flag, even when
  // -BCNDebugEnabled is also given.
  const Case cases[] = {
      {"nothing", {"app"}, false, false, std::nullopt, false},
      {"enabled", {"app", "-BCNDebugEnabled"}, false, true, true, false},
      {"stored flag sticks", {"app"}, true, true, true, false},
      {"disabled removes stored flag", {"app", "-BCNDebugDisabled"}, true, false, std::nullopt, false},
      {"disabled wins over enabled",
       {"app", "-BCNDebugEnabled", "-BCNDebugDisabled"}, true, false, std::nullopt, false},
      {"force stderr", {"app", "-BCNLoggerForceSTDERR"}, false, false, std::nullopt, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, so a flag stored by one case cannot decide the next.
    platform::Defaults defaults(dir_ / ("case" + std::to_string(index++) + ".json"));
    if (c.storedBefore) {
      ASSERT_TRUE(defaults.set(kBCNPersistedDebugModeKey, true));
    }
    const BCNLoggerLaunchOptions options = BCNCoreLoggerReadLaunchOptions(c.arguments, defaults);
    EXPECT_EQ(options.debugMode, c.debugMode);
    EXPECT_EQ(options.forceSTDERR, c.forceSTDERR);
    EXPECT_EQ(defaults.getBool(kBCNPersistedDebugModeKey), c.storedAfter);
    // What was stored is what the next launch reads back from the file.
    platform::Defaults reread(defaults.path());
    EXPECT_EQ(reread.getBool(kBCNPersistedDebugModeKey), c.storedAfter);
  }
}

TEST(BCNCoreLoggerTest, ProcessArgumentsStartWithTheProgram) {
  const auto arguments = BCNProcessArguments();
  ASSERT_FALSE(arguments.empty());
  // The first argument is the program path, which contains the test binary's name.
  EXPECT_NE(arguments[0].find("analytics_bcn_logger_test"), std::string::npos);
}

TEST(BCNCoreLoggerTest, LineCarriesVersionServiceCodeAndMessage) {
  ASSERT_FALSE(kHome.root().empty());
  CapturedLines captured;
  BCNCoreLogError(kBCNLoggerCore, kBCNLogCoreConfigFileNotFound,
                  "Could not locate configuration file: '%s.%s'.", "GryphonService-Info", "json");
  ASSERT_EQ(captured.lines().size(), 1u);
  // A line reads as the version, then "[service][message code]", then the formatted message.
  EXPECT_EQ(captured.lines()[0],
            "6.28.0 - [Beacon/Core][I-COR000012] Could not locate configuration file: "
            "'GryphonService-Info.json'.");
}

TEST(BCNCoreLoggerTest, LevelThresholdAndAnalyticsDebugMode) {
  CapturedLines captured;
  // With the threshold at Notice, Info is dropped. Debug passes only when analytics debug mode is
  // on and the check is for the analytics tag, as the true second argument and the two Debug calls
  // show.
  BCNCoreSetLoggerLevel(BCNLoggerLevel::Notice);
  BCNCoreLogInfo(kBCNLoggerCore, "I-COR000001", "dropped %d", 1);
  BCNCoreLogNotice(kBCNLoggerCore, "I-COR000001", "kept %d", 2);
  EXPECT_FALSE(BCNCoreIsLoggableLevel(BCNLoggerLevel::Debug, true));

  // Analytics debug mode forces the analytics tag's lines only.
  BCNCoreSetAnalyticsDebugMode(true);
  EXPECT_TRUE(BCNCoreIsLoggableLevel(BCNLoggerLevel::Debug, true));
  EXPECT_FALSE(BCNCoreIsLoggableLevel(BCNLoggerLevel::Debug, false));
  BCNCoreLogDebug(kBCNLoggerAnalytics, "I-ACS000001", "forced");
  BCNCoreLogDebug(kBCNLoggerCore, "I-COR000001", "still dropped");
  BCNCoreSetAnalyticsDebugMode(false);
  BCNCoreLogDebug(kBCNLoggerAnalytics, "I-ACS000001", "dropped again");

  const std::vector<std::string> expected = {
      "6.28.0 - [Beacon/Core][I-COR000001] kept 2",
      "6.28.0 - [Beacon/Analytics][I-ACS000001] forced",
  };
  EXPECT_EQ(captured.lines(), expected);
}

// The format attribute lets the compiler check printf arguments at call sites. The function exists
// to give logWithLevel a real va_list.
void wrapperLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void wrapperLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  BCNLoggerWrapper::logWithLevel(BCNLoggerLevel::Warning, "[Beacon/Messaging]", "I-FCM000001",
                                 format, args);
  va_end(args);
}

TEST(BCNCoreLoggerTest, WrapperPassesEverythingThrough) {
  CapturedLines captured;
  const std::string longText(2000, 'x');  // longer than the formatter's first buffer
  wrapperLog("%s|%d", longText.c_str(), 7);
  ASSERT_EQ(captured.lines().size(), 1u);
  // The whole 2000-character text must come through, so the formatter has to grow past its first
  // buffer instead of cutting the line.
  EXPECT_EQ(captured.lines()[0], "6.28.0 - [Beacon/Messaging][I-FCM000001] " + longText + "|7");
}

}  // namespace
}  // namespace vandrel::analytics
