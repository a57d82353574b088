/*
 * Tests the bridge between crash reporting and a host analytics framework: crash events go out to
 * the framework, and the framework's events come back as JSON lines. RecordingAnalytics stands in
 * for the host framework. It records each logged call and plays events to the listeners registered
 * through the bridge. An injected environment supplies the framework, the beacon-mode and debug
 * switches, and a console sink. The fixture attaches an SDK log file in SetUp so tests can search
 * the warnings the bridge writes, and detaches it in TearDown before closing any descriptor the
 * log opened.
 */
#include "crash/kit/flt_bcr_analytics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "crash/capture/flt_sdk_log.h"
#include "tests/support/temp_dir.h"

namespace vandrel::crash {
namespace {

using platform::Value;
using test_support::readFile;
using test_support::TempDir;

// Stands for a host application's analytics framework: records the calls
// and lets the test play its events to the registered listeners.
class RecordingAnalytics final : public BCNAnalyticsClass {
 public:
  // One recorded logInternalEventWithOrigin call. The origin and name are copied into strings
  // because the incoming views need not outlive the call.
  struct Call {
    std::string origin;
    std::string name;
    Value::Dictionary parameters;
  };
  void logInternalEventWithOrigin(std::string_view origin, std::string_view name,
                                  const Value::Dictionary& parameters) override {
    calls.push_back({std::string(origin), std::string(name), parameters});
  }
  void addLogEventListener(std::shared_ptr<BCNAnalyticsEventListener> listener) override {
    listeners.push_back(std::move(listener));
  }
  // Delivers the event synchronously to each listener in registration order, so a test can check
  // the listener's lines right after calling this.
  void trigger(const BCNAEvent& event) const {
    for (const auto& listener : listeners) listener->messageTriggered(event);
  }

  std::vector<Call> calls;
  std::vector<std::shared_ptr<BCNAnalyticsEventListener>> listeners;
};

// What the crash-reporting controller does with the framework's events.
class JSONLines final : public BCNAnalyticsEventListener {
 public:
  // Converts in two steps, and either step may give nothing. In that case no line is added, which
  // the nameless-event test relies on.
  void messageTriggered(const BCNAEvent& event) override {
    if (auto json = FLTBCNAEventDictionaryToJSON(FLTBCNAEventToDictionary(event))) {
      lines.push_back("$A$:" + *json);
    }
  }
  std::vector<std::string> lines;
};

class FLTBCRAnalyticsTest : public ::testing::Test {
 protected:
  // readOnly_ keeps a pointer into logPath_, so logPath_ must be assigned first and must stay
  // unchanged while the log is attached.
  void SetUp() override {
    logPath_ = dir_.file("sdk.log");
    readOnly_.path = logPath_.c_str();
    FLTSDKLogAttach(&readOnly_, &writable_);
  }
  void TearDown() override {
    // Detaching first means no log write can reach the descriptor after it is closed. A value of
    // -1 means the log never opened a file.
    FLTSDKLogAttach(nullptr, nullptr);
    if (writable_.descriptor >= 0) ::close(writable_.descriptor);
  }

  // Leaving analyticsClass unset models a process without the host framework. The console lambda
  // captures this, so the environment must not outlive the fixture.
  FLTBCRAnalyticsEnvironment environment(bool withFramework, bool beaconMode, bool debug) {
    FLTBCRAnalyticsEnvironment env;
    if (withFramework) env.analyticsClass = framework_;
    env.beaconMode = [beaconMode] { return beaconMode; };
    env.debug = [debug] { return debug; };
    env.console = [this](std::string_view line) { console_.emplace_back(line); };
    return env;
  }
  std::string sdkLog() const { return readFile(logPath_); }

  TempDir dir_{"flt-bcr-analytics"};
  std::string logPath_;
  FLTSDKLogReadOnlyState readOnly_{nullptr};
  FLTSDKLogWritableState writable_{-1, kFLTSDKLogLevelDebug, 0, 0};
  std::shared_ptr<RecordingAnalytics> framework_ = std::make_shared<RecordingAnalytics>();
  std::vector<std::string> console_;
};

TEST_F(FLTBCRAnalyticsTest, CrashesGoToTheFrameworkWhenActiveOrForced) {
  // Traced from a 1.5 second crash: 1.5 × 1000 gives timestamp 1500, with _r and fatal both 1.
  const Value::Dictionary params = {
      {"timestamp", Value(1500)}, {"_r", Value(1)}, {"fatal", Value(1)}};
  struct Case {
    const char* name;
    bool framework;
    bool beaconMode;
    bool flag;
    bool sent;
    bool printed;
  };
  // The rows encode two rules. An event is sent only when the framework is present and beacon mode
  // or the flag is on. The console line appears when the flag is on, even with nothing to send to,
  // or when an event is sent.
  const std::vector<Case> cases = {
      {"no framework, flag off: nothing", false, true, false, false, false},
      {"no framework, flag on: sent to nothing", false, true, true, false, true},
      {"beacon mode with the framework", true, true, false, true, true},
      {"framework outside beacon mode, flag off", true, false, false, false, false},
      {"framework outside beacon mode, flag on", true, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared across the loop, so each case clears what the previous case recorded.
    framework_->calls.clear();
    console_.clear();
    FLTBCRAnalytics::logCrashWithTimeStamp(1.5, c.flag,
                                           environment(c.framework, c.beaconMode, true));
    ASSERT_EQ(framework_->calls.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(framework_->calls[0].origin, "clx");
      EXPECT_EQ(framework_->calls[0].name, "_ae");
      EXPECT_EQ(framework_->calls[0].parameters, params);
    }
    EXPECT_EQ(console_, c.printed ? std::vector<std::string>{
                                        "[Faultline:Crash:Reports:Event] Sending event."}
                                  : std::vector<std::string>{});
  }
  // Quiet without the debug flag.
  console_.clear();
  // With debug off, the console stays empty even when the event is forced.
  FLTBCRAnalytics::logCrashWithTimeStamp(1.5, true, environment(true, true, false));
  EXPECT_TRUE(console_.empty());
  // The process has no framework registered: nothing happens.
  FLTBCRAnalytics::logCrashWithTimeStamp(1.5, false);
}

TEST_F(FLTBCRAnalyticsTest, CrashTimestampsAreWholeMilliseconds) {
  struct Case {
    double seconds;
    std::int64_t millis;
  };
  // Seconds become rounded milliseconds. 0.0004 s is 0.4 ms and gives 0, while 0.0006 s is 0.6 ms
  // and gives 1. Negative values keep their sign. NaN, and values beyond the int64 range such as
  // 1e300, give 0.
  const std::vector<Case> cases = {
      {1.5, 1500},
      {0.0004, 0},
      {0.0006, 1},
      {1700000000.123, 1700000000123},
      {-2.5, -2500},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FLTBCRAnalytics::buildLogParamsFromCrash(c.seconds).at("timestamp"),
              Value(c.millis));
  }
}

TEST_F(FLTBCRAnalyticsTest, TheFrameworksEventsReachTheListenerAsJSON) {
  auto listener = std::make_shared<JSONLines>();
  // With no framework, nothing is registered and nothing is printed.
  FLTBCRAnalytics::registerAnalyticsEventListener(listener, environment(false, true, true));
  EXPECT_TRUE(console_.empty());

  // Registration happens outside beacon mode too; the mode does not gate it.
  FLTBCRAnalytics::registerAnalyticsEventListener(listener, environment(true, false, true));
  ASSERT_EQ(framework_->listeners.size(), 1u);
  EXPECT_EQ(console_, std::vector<std::string>{
                          "[Faultline:Crash:Reports:Event] Registered Beacon Analytics event "
                          "listener"});

  BCNAEvent event;
  event.name = "screen_view";
  // The expected JSON shows that the first field selects the slot: 0 reads the second field (0.5),
  // 1 reads the third (7), and 2 reads the string ("Main"). Tag 9 is dropped from the output and
  // logged. Keys come out sorted.
  event.parameters = {{"ratio", {0, 0.5, 0, ""}},
                      {"count", {1, 0, 7, ""}},
                      {"screen", {2, 0, 0, "Main"}},
                      {"odd", {9, 1, 1, "x"}}};
  framework_->trigger(event);
  ASSERT_EQ(listener->lines.size(), 1u);
  EXPECT_EQ(listener->lines[0],
            "$A$:{\"name\":\"screen_view\",\"parameters\":{\"count\":7,\"ratio\":0.5,"
            "\"screen\":\"Main\"}}");
  // The dropped parameter shows up only in the SDK log, not in the JSON line.
  EXPECT_NE(sdkLog().find("Unexpected BCNAValue type\n"), std::string::npos);

  BCNAEvent nameless;
  // A default event has no name, so conversion gives nothing and the line count stays at one,
  // while a warning is written.
  framework_->trigger(nameless);
  EXPECT_EQ(listener->lines.size(), 1u);
  EXPECT_NE(sdkLog().find("WARN  [FLTBCNAEventToDictionary:"), std::string::npos);
  EXPECT_NE(sdkLog().find("Event name is nil\n"), std::string::npos);
}

TEST_F(FLTBCRAnalyticsTest, DictionariesJSONCannotCarryGiveNothing) {
  // An absent dictionary passes straight through as absent, so the two conversions can be chained.
  EXPECT_EQ(FLTBCNAEventDictionaryToJSON(std::nullopt), std::nullopt);
  struct Case {
    const char* name;
    Value value;
  };
  // These are values JSON cannot hold: raw bytes, dates, NaN, and an infinity even when nested in
  // an array.
  const std::vector<Case> cases = {
      {"bytes", Value(Value::Data{1, 2})},
      {"a date", Value(platform::Date{1.0})},
      {"NaN", Value(std::nan(""))},
      {"an infinity nested", Value(Value::Array{Value(HUGE_VAL)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FLTBCNAEventDictionaryToJSON(Value::Dictionary{{"name", Value("e")},
                                                             {"parameters", c.value}}),
              std::nullopt);
  }
  EXPECT_NE(sdkLog().find("Beacon Analytics event is not valid JSON\n"), std::string::npos);
  EXPECT_EQ(FLTBCNAEventDictionaryToJSON(Value::Dictionary{{"name", Value("\xC3\xA9")}}),
            "{\"name\":\"\xC3\xA9\"}");
}

TEST(FLTBCRAnalyticsRegistryTest, TheHostsFrameworkIsFoundUntilWithdrawn) {
  // The registry is process-wide. The test expects it empty at the start and withdraws its
  // framework at the end, so the environment-less crash call elsewhere finds no framework.
  EXPECT_EQ(BCNAnalyticsLookUpClass(), nullptr);
  auto framework = std::make_shared<RecordingAnalytics>();
  BCNAnalyticsRegisterClass(framework);
  EXPECT_EQ(BCNAnalyticsLookUpClass(), framework);
  BCNAnalyticsRegisterClass(nullptr);
  EXPECT_EQ(BCNAnalyticsLookUpClass(), nullptr);
}

}  // namespace
}  // namespace vandrel::crash
