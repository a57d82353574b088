/*
 * Tests the analytics core helpers against files under a temporary directory. The heartbeat tests
 * run BCNHeartbeatInfo over a file-backed GRUHeartbeatDateStorage and move time only through
 * ManualClock::advance, so each day boundary is crossed at an exact second.
 * BCNAnalyticsConfiguration is checked through a Defaults file and through a NotificationCenter
 * observer that copies every post. BCNBundleUtil runs over bundles written to disk, and
 * GRUAppEnvironmentUtil parses os-release text.
 */
#include "analytics/core/bcn_core_utilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/core/bcn_gru_app_environment.h"
#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/notification_center.h"
#include "tests/support/temp_dir.h"

namespace vandrel::analytics {
namespace {

using namespace std::chrono_literals;
using platform::Value;

using test_support::TempDir;

// The ofstream is a temporary, so the text is flushed and the file closed at the end of the
// statement. A failed write is not reported.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class HeartbeatTest : public testing::Test {
 protected:
  TempDir dir_;
  // Built after dir_ because dir_ is declared first. The "Gryphon" directory does not exist yet,
  // so storing a date must create it.
  std::shared_ptr<GRUHeartbeatDateStorage> storage_ =
      std::make_shared<GRUHeartbeatDateStorage>(dir_.path() / "Gryphon" / "HEARTBEAT_INFO_STORAGE");
  platform::ManualClock clock_;
};

TEST_F(HeartbeatTest, OncePerDayPerTag) {
  BCNHeartbeatInfo info(storage_, clock_);
  EXPECT_TRUE(info.updateIfNeeded("fire-analytics"));
  EXPECT_FALSE(info.updateIfNeeded("fire-analytics"));
  // 86399 s after the first mark is still the same heartbeat day. The next second completes 86400
  // s and re-arms the tag.
  clock_.advance(86399s);
  EXPECT_FALSE(info.updateIfNeeded("fire-analytics"));
  EXPECT_TRUE(info.updateIfNeeded("fire-iid"));  // another tag has its own day
  clock_.advance(1s);
  EXPECT_TRUE(info.updateIfNeeded("fire-analytics"));
  EXPECT_FALSE(info.updateIfNeeded("fire-analytics"));
}

TEST_F(HeartbeatTest, CodeCombinesTagAndGlobal) {
  BCNHeartbeatInfo info(storage_, clock_);
  // The code adds 1 when the tag is due and 2 when "GLOBAL" is due, then marks both. So the first
  // call gives 3, a repeat gives 0, and "fire-iid" gives only 1 because "GLOBAL" was just marked.
  // After "GLOBAL" is backdated to 30 h ago, with fire-analytics marked 12 h ago, only the global
  // part is due, giving 2.
  EXPECT_EQ(info.heartbeatCode("fire-analytics"), 3);  // first ever: both
  EXPECT_EQ(info.heartbeatCode("fire-analytics"), 0);
  EXPECT_EQ(info.heartbeatCode("fire-iid"), 1);  // "GLOBAL" already marked today
  clock_.advance(12h);
  EXPECT_TRUE(storage_->setHearbeatDate(clock_.wallNow() - 30h, "GLOBAL"));
  EXPECT_EQ(info.heartbeatCode("fire-analytics"), 2);
}

TEST_F(HeartbeatTest, DatesSurviveInTheFileAndAnotherObjectSeesThem) {
  {
    BCNHeartbeatInfo info(storage_, clock_);
    EXPECT_TRUE(info.updateIfNeeded("a"));
    EXPECT_TRUE(info.updateIfNeeded("b"));
  }
  // A second storage object on the same path must read the dates back from the file. The 1 ms
  // tolerance lets the stored date lose sub-millisecond precision.
  auto reopened = std::make_shared<GRUHeartbeatDateStorage>(storage_->fileURL());
  ASSERT_TRUE(reopened->heartbeatDateForTag("a"));
  EXPECT_LT(std::chrono::abs(*reopened->heartbeatDateForTag("a") - clock_.wallNow()), 1ms);
  BCNHeartbeatInfo info(reopened, clock_);
  EXPECT_FALSE(info.updateIfNeeded("a"));
  EXPECT_FALSE(info.updateIfNeeded("b"));
}

TEST_F(HeartbeatTest, DateInTheFutureDoesNotSilenceTheHeartbeat) {
  // A date 300 days ahead counts as due rather than as today's mark. The update then stores the
  // current date, so the repeat returns false.
  ASSERT_TRUE(storage_->setHearbeatDate(clock_.wallNow() + 24h * 300, "fire-analytics"));
  BCNHeartbeatInfo info(storage_, clock_);
  EXPECT_TRUE(info.updateIfNeeded("fire-analytics"));
  EXPECT_FALSE(info.updateIfNeeded("fire-analytics"));
}

TEST_F(HeartbeatTest, CorruptFileReadsAsEmptyAndIsReplaced) {
  // Truncated JSON reads as having no dates. The first update leaves a file that parses, as the
  // repeat shows.
  writeFile(storage_->fileURL(), "{\"a\": 12");  // truncated
  EXPECT_FALSE(storage_->heartbeatDateForTag("a"));
  BCNHeartbeatInfo info(storage_, clock_);
  EXPECT_TRUE(info.updateIfNeeded("a"));
  EXPECT_FALSE(info.updateIfNeeded("a"));
}

TEST_F(HeartbeatTest, UnwritableStorageAnswersFalse) {
  // The storage's directory is a regular file: nothing can be stored.
  writeFile(dir_.path() / "blocked", "x");
  // Anything under "blocked" would have to be created inside a regular file, so every write fails.
  // A heartbeat that cannot be stored is reported neither by updateIfNeeded nor by heartbeatCode.
  auto blocked = std::make_shared<GRUHeartbeatDateStorage>(dir_.path() / "blocked" / "file");
  BCNHeartbeatInfo info(blocked, clock_);
  EXPECT_FALSE(info.updateIfNeeded("a"));
  EXPECT_EQ(info.heartbeatCode("a"), 0);
}

// Eight threads race on one tag at one clock reading, and exactly one may win. So updateIfNeeded
// must check and write the date as a single step for concurrent callers.
TEST_F(HeartbeatTest, ConcurrentUpdatersOfOneTagAgreeOnOneWinner) {
  BCNHeartbeatInfo info(storage_, clock_);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (info.updateIfNeeded("shared")) ++winners;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
}

class AnalyticsConfigurationTest : public testing::Test {
 protected:
  struct Posted {
    std::string name;
    const void* object;
    Value::Dictionary userInfo;
  };

  void SetUp() override {
    // With an empty name and no object, the callback records each post made through center_.
    // PostNeedsNameAndValue relies on it to catch any post at all.
    token_ = center_.addObserver("", nullptr, std::nullopt, [this](const platform::Notification& n) {
      posted_.push_back({n.name, n.object, n.userInfo});
    });
  }

  TempDir dir_;
  platform::Defaults defaults_{dir_.path() / "standard.json"};
  platform::NotificationCenter center_;
  platform::ObserverToken token_;
  std::vector<Posted> posted_;
};

TEST_F(AnalyticsConfigurationTest, SwitchPersistsStateAndPosts) {
  BCNAnalyticsConfiguration configuration(defaults_, center_);
  // Disabled is stored as 2 and enabled as 1. Reading through a fresh Defaults on the same path
  // shows the value reached the file.
  configuration.setAnalyticsCollectionEnabled(false);
  EXPECT_EQ(platform::Defaults(defaults_.path()).getInt(
                "/gryphon/measurement/measurement_enabled_state"),
            2);
  configuration.setAnalyticsCollectionEnabled(true);
  EXPECT_EQ(defaults_.getInt("/gryphon/measurement/measurement_enabled_state"), 1);

  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[1].name, "BCNAnalyticsConfigurationSetEnabledNotification");
  EXPECT_EQ(posted_[1].object, &configuration);
  // userInfo holds one entry, keyed by the notification's own name, with the new enabled value.
  const Value::Dictionary expected = {{"BCNAnalyticsConfigurationSetEnabledNotification", true}};
  EXPECT_EQ(posted_[1].userInfo, expected);
}

TEST_F(AnalyticsConfigurationTest, WithoutPersistOnlyPosts) {
  BCNAnalyticsConfiguration configuration(defaults_, center_);
  // Passing false as the second argument skips the stored state, but the notification is still
  // posted.
  configuration.setAnalyticsCollectionEnabled(false, false);
  EXPECT_FALSE(defaults_.object("/gryphon/measurement/measurement_enabled_state"));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].userInfo.at("BCNAnalyticsConfigurationSetEnabledNotification"),
            Value(false));
}

TEST_F(AnalyticsConfigurationTest, PostNeedsNameAndValue) {
  BCNAnalyticsConfiguration configuration(defaults_, center_);
  // An empty name or an empty Value makes the post a no-op.
  configuration.postNotificationName("", Value(true));
  configuration.postNotificationName("Name", Value());
  EXPECT_TRUE(posted_.empty());
}

class BundleUtilTest : public testing::Test {
 protected:
  // A fresh bundle directory per use: bundles read their info once.
  platform::Bundle& makeBundle(const std::string& name, const std::string& info) {
    const auto path = dir_.path() / (name + ".app");
    writeFile(path / "Contents" / "Info.json", info);
    // unique_ptr keeps the returned references valid when bundles_ reallocates.
    bundles_.push_back(std::make_unique<platform::Bundle>(path));
    return *bundles_.back();
  }

  TempDir dir_;
  std::vector<std::unique_ptr<platform::Bundle>> bundles_;
};

TEST_F(BundleUtilTest, FirstBundleWithTheResourceWins) {
  const platform::Bundle& first = makeBundle("First", "{}");
  const platform::Bundle& second = makeBundle("Second", "{}");
  writeFile(second.resourcesPath() / "GryphonService-Info.json", "{}");
  // Bundles are searched in the order given. At first only the second has the file; once the first
  // has it too, the first wins. A resource no bundle has gives no path.
  EXPECT_EQ(BCNBundleUtil::optionsDictionaryPathWithResourceName("GryphonService-Info", "json",
                                                                 {&first, &second}),
            (second.resourcesPath() / "GryphonService-Info.json").string());
  writeFile(first.resourcesPath() / "GryphonService-Info.json", "{}");
  EXPECT_EQ(BCNBundleUtil::optionsDictionaryPathWithResourceName("GryphonService-Info", "json",
                                                                 {&first, &second}),
            (first.resourcesPath() / "GryphonService-Info.json").string());
  EXPECT_FALSE(BCNBundleUtil::optionsDictionaryPathWithResourceName("Other", "json",
                                                                    {&first, &second}));
}

TEST_F(BundleUtilTest, URLSchemesOfEveryTypeInOrderSkippingMalformedEntries) {
  // Entries without CFBundleURLSchemes, or with a non-list value, are skipped. Inside a list only
  // strings count, so 7 is dropped but fb123 is kept.
  const platform::Bundle& first = makeBundle("First", R"({"CFBundleURLTypes": [
      {"CFBundleURLSchemes": ["vandrel", "vandrel-beta"]},
      {"CFBundleURLName": "no schemes"},
      {"CFBundleURLSchemes": "not a list"},
      {"CFBundleURLSchemes": [7, "fb123"]}]})");
  const platform::Bundle& second =
      makeBundle("Second", R"({"CFBundleURLTypes": [{"CFBundleURLSchemes": ["second"]}]})");
  const std::vector<std::string> expected = {"vandrel", "vandrel-beta", "fb123", "second"};
  EXPECT_EQ(BCNBundleUtil::urlSchemesOfBundles({&first, &second}), expected);
}

TEST_F(BundleUtilTest, BundleIdentifierPrefix) {
  const platform::Bundle& extension =
      makeBundle("Ext", R"({"CFBundleIdentifier": "com.vandrel.mac.widget"})");
  const platform::Bundle& unnamed = makeBundle("Unnamed", "{}");
  struct Case {
    const char* prefix;
    bool inExtension;
    bool expected;
  };
  // Outside an extension these cases need the whole identifier to match. Inside one, the last part
  // is removed first, so "com.vandrel.mac" matches and "com.vandrel" does not.
  const Case cases[] = {
      {"com.vandrel.mac.widget", false, true},
      {"com.vandrel.mac", false, false},
      {"com.vandrel.mac", true, true},
      {"com.vandrel", true, false},
      {"", true, false},  // a bundle without identifier matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + (c.inExtension ? " (extension)" : ""));
    EXPECT_EQ(BCNBundleUtil::hasBundleIdentifierPrefix(c.prefix, {&extension, &unnamed},
                                                       c.inExtension),
              c.expected);
  }
}

TEST(BCNBundleUtilTest, RemovingLastPart) {
  EXPECT_EQ(BCNBundleUtil::bundleIdentifierByRemovingLastPartFrom("com.vandrel.mac.widget"),
            "com.vandrel.mac");
  // With no dot nothing remains; a trailing dot removes only the empty last part.
  EXPECT_EQ(BCNBundleUtil::bundleIdentifierByRemovingLastPartFrom("single"), "");
  EXPECT_EQ(BCNBundleUtil::bundleIdentifierByRemovingLastPartFrom("trailing."), "trailing");
}

TEST(BCNBundleUtilTest, RelevantBundlesStartWithTheMainBundle) {
  const auto bundles = BCNBundleUtil::relevantBundles();
  ASSERT_FALSE(bundles.empty());
  EXPECT_EQ(bundles[0], &platform::Bundle::main());
  // A second bundle may be absent. When present, it must have a different path from the main
  // bundle.
  if (bundles.size() == 2) {
    EXPECT_NE(bundles[1]->bundlePath(), bundles[0]->bundlePath());
  }
}

TEST(GRUAppEnvironmentUtilTest, VersionIDFromOSRelease) {
  // Quotes around the value are stripped and an unquoted value is kept. Text without VERSION_ID
  // gives an empty string.
  EXPECT_EQ(GRUAppEnvironmentUtil::versionIDFromOSRelease(
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n"),
            "12");
  EXPECT_EQ(GRUAppEnvironmentUtil::versionIDFromOSRelease("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(GRUAppEnvironmentUtil::versionIDFromOSRelease("ID=arch\n"), "");
  EXPECT_FALSE(GRUAppEnvironmentUtil::systemVersion().empty());
}

}  // namespace
}  // namespace vandrel::analytics
