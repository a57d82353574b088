#include "crash/kit/flt_crash_reporting_controller.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crash/capture/flt_context.h"
#include "crash/capture/flt_record_writer.h"
#include "crash/capture/flt_utilities.h"
#include "crash/kit/flt_bcr_analytics.h"
#include "crash/kit/flt_settings.h"
#include "crash/kit/trl_certificate_pinner.h"
#include "crash/kit/trl_multipart_mime_stream_encoder.h"
#include "crash/kit/trl_settings.h"
#include "crash/reports/flt_internal_report.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "tests/support/service_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_certs.h"

namespace vandrel::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;
using test_support::ScriptedReply;
using test_support::ServiceStandin;
using test_support::TempDir;
using test_support::TestCertificateAuthority;

// The kit's shared defaults (made once, for the process) live in the
// application-support folder: this program's own, never the user's.
const test_support::ProgramHome kHome;

// One bound shared by every wait in this file and by the controllers' upload timeouts, so a slow
// build times out in the same way everywhere.
constexpr auto kTimeout = test_support::kRequestBound;
constexpr char kReportsPath[] = "/sdk-api/v1/platforms/mac/apps/com.example.app/reports";
// Set in a re-executed child: the store root it runs its launch in, and how
// that launch ends.
constexpr char kChildRootVariable[] = "FLT_CTL_TEST_CHILD_ROOT";
// The child test raises SIGSEGV when this is "crash-early" (launch marker still present) or
// "crash-late" (marker gone); any other value ends the child with status 0.
constexpr char kChildModeVariable[] = "FLT_CTL_TEST_CHILD_MODE";
// Where the child writes the path of its program home.
constexpr char kChildHomeReportVariable[] = "FLT_CTL_TEST_CHILD_HOME_REPORT";

// A report directory of an earlier launch, written with the record writer.
void writeReport(const std::string& dir, const std::string& sessionId) {
  // Creates parents too, so a nested directory such as processing/half works without extra set-up.
  fs::create_directories(dir);
  // Zero-initialized before the init call, which fills it in for the path given.
  FLTFile file{};
  const std::string metadata = dir + "/metadata.fltrecord";
  // A fatal assertion here returns only from this helper, not from the calling test, which then
  // goes on with a partial report.
  ASSERT_TRUE(FLTFileInitWithPathMode(&file, metadata.c_str(), false, false));
  // Section and hash starts and ends are written in nested pairs; metadata carries the identifiers
  // that become the report's session id and key.
  FLTFileWriteSectionStart(&file, "identity");
  FLTFileWriteHashStart(&file);
  FLTFileWriteHashEntryString(&file, "session_id", sessionId.c_str());
  FLTFileWriteHashEntryString(&file, "api_key", "api-key-1");
  FLTFileWriteHashEnd(&file);
  FLTFileWriteSectionEnd(&file);
  ASSERT_TRUE(FLTFileCloseWithOffset(&file, nullptr));
  // A second record file, so each report directory holds both the metadata and the signal record
  // that the child test checks for.
  const std::string signal = dir + "/signal.fltrecord";
  ASSERT_TRUE(FLTFileInitWithPathMode(&file, signal.c_str(), false, false));
  FLTFileWriteSectionStart(&file, "signal");
  FLTFileWriteHashStart(&file);
  FLTFileWriteHashEntryUint64(&file, "time", 1700000000);
  FLTFileWriteHashEntryUint64(&file, "number", 11);
  FLTFileWriteHashEnd(&file);
  FLTFileWriteSectionEnd(&file);
  ASSERT_TRUE(FLTFileCloseWithOffset(&file, nullptr));
}

// Settings environment with no environment variables, no localized strings and a silent log; the
// info dictionary is captured by copy, so the returned closures outlive the argument.
FLTSettingsEnvironment settingsEnvironment(Value::Dictionary info) {
  FLTSettingsEnvironment env;
  env.environmentValue = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  env.configuration = [info] { return std::optional<Value::Dictionary>(info); };
  env.localizedString = [](std::string_view, std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  env.log = [](std::string_view) {};
  return env;
}

// The kit facade's answers, scripted per test.
class FacadeDelegate final : public FLTCrashReportingControllerDelegate {
 public:
  // Returns whatever `configure` last stored, so tests can swap settings between controllers.
  std::shared_ptr<const FLTSettings> settingsForCrashReportingController(FLTCrashReportingController&) override {
    return settings;
  }
  std::optional<std::string> APIKeyForCrashReportingController(FLTCrashReportingController&) override {
    return "api-key-1";
  }
  std::string installIDForCrashReportingController(FLTCrashReportingController&) override { return "install-1"; }
  bool isFirstInstallForCrashReportingController(FLTCrashReportingController&) override { return false; }
  // Only the key's presence is looked at: an entry mapped to false still counts as delivered.
  bool reportingControllerEnsureDeliveryOfUnixSignal(FLTCrashReportingController&, int signal) override {
    return deliveredSignals.count(signal) != 0;
  }
  bool reportingControllerMustInformDelegateOfReports(FLTCrashReportingController&) override {
    return mustInform;
  }
  // Records reports the controller handles without asking, such as urgent ones; appended under the
  // same mutex as `asked`.
  void reportingControllerInternalDidDetectReportForLastExecution(
      FLTCrashReportingController&, const std::shared_ptr<FLTInternalReport>& report) override {
    std::lock_guard<std::mutex> lock(mutex);
    detected.push_back(report->identifier());
  }
  void reportingControllerDidDetectReportForLastExecution(FLTCrashReportingController&,
                                                          const std::shared_ptr<FLTInternalReport>& report,
                                                          std::function<void(bool)> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      asked.push_back(report->identifier());
    }
    // Answers synchronously with the scripted `submit` value, then runs the hook, so a test's hook
    // sees the state right after the answer.
    completion(submit);
    if (afterAnswer) afterAnswer();
  }

  std::shared_ptr<const FLTSettings> settings;
  std::map<int, bool> deliveredSignals;
  bool mustInform = false;
  // The delegate's answer for every report it is asked about; false makes the controller remove
  // the report.
  bool submit = true;
  // Runs on the start thread once the answer is given.
  std::function<void()> afterAnswer;
  std::mutex mutex;
  std::vector<std::string> detected;
  std::vector<std::string> asked;
};

// ---- The launch of a re-executed child --------------------------------------

// Runs only in a child started by `runLaunchInChild`: a fresh process, so
// crash capture is installed in it and never in the test process.
TEST(FLTCrashReportingControllerChild, Launch) {
  // In a normal run the variable is unset, so this test skips itself and only the child started by
  // `runLaunchInChild` goes further.
  const char* root = std::getenv(kChildRootVariable);
  if (root == nullptr) GTEST_SKIP() << "runs only as a child launch";
  // Where this launch's program home is, for its parent to check.
  if (const char* report = std::getenv(kChildHomeReportVariable)) {
    // Written before anything can crash, so the parent can read it even after the child dies by
    // signal.
    std::ofstream(report) << kHome.root().string();
  }
  // An unset mode becomes the empty string, which ends the launch normally.
  const std::string mode = std::getenv(kChildModeVariable) ? std::getenv(kChildModeVariable) : "";
  // The launch ends in a crash on purpose: no core file for it.
  const rlimit noCore{0, 0};
  // Both soft and hard limits are set to zero.
  setrlimit(RLIMIT_CORE, &noCore);
  auto delegate = std::make_shared<FacadeDelegate>();
  // No cached settings; the endpoint comes only from the info dictionary.
  delegate->settings = std::make_shared<const FLTSettings>(
      std::nullopt, settingsEnvironment({{"ReportsEndpoint", Value("https://127.0.0.1:9")}}));
  FLTCrashReportingControllerEnvironment env;
  env.bundleIdentifier = [] { return std::string("com.example.app"); };
  env.executionIdentifier = [] { return std::string("child-launch"); };
  env.debug = [] { return false; };
  env.log = [](std::string_view) {};
  // The parent's store root, so this launch's report lands in the parent's active path under the
  // "child-launch" execution identifier.
  auto store = FLTFileManager::withRootPath(root);
  auto controller = FLTCrashReportingController::initWithFileManager(store, delegate, env);
  // Each failed check exits with its own status (10 to 13), which the parent prints when its
  // WIFSIGNALED check fails.
  if (!controller->startWithProfilingMark(FLTProfileStart(), std::nullopt)) _exit(10);
  // Real capture is installed here: the context must be initialized and hold a signal record.
  if (!FLTContextIsInitialized() || FLTContextReadOnly()->signal == nullptr) _exit(11);
  if (!controller->launchFailureMarkerPresent()) _exit(12);
  // Raised while the launch marker is still present, so the next launch treats the crash as one
  // during start-up.
  if (mode == "crash-early") raise(SIGSEGV);
  // The first main-queue turn after set-up ends the launch's risky phase.
  if (!platform::mainQueue().runUntil([&] { return !controller->launchFailureMarkerPresent(); }, 5s)) _exit(13);
  if (mode == "crash-late") raise(SIGSEGV);
  _exit(0);
}

// Starts this test binary again as a child running one launch; returns its
// wait status.
int runLaunchInChild(const std::string& root, const std::string& mode) {
  // Each entry is a NAME=value string; the strings must live until execve has copied them, which
  // holds since they are locals of this function.
  const std::string rootEntry = std::string(kChildRootVariable) + "=" + root;
  const std::string modeEntry = std::string(kChildModeVariable) + "=" + mode;
  // A fresh temporary directory per child launch, holding the one file the child writes its home
  // path into.
  const TempDir reportDir("flt-child-home");
  const fs::path report = reportDir.path() / "program-home";
  const std::string reportEntry = std::string(kChildHomeReportVariable) + "=" + report.string();
  // The options of a sanitized run go to the child too: it crashes on
  // purpose, and the sanitizer must leave that crash to the kit.
  // So do this test's temporary directory and home, and this program's
  // home, inside which the child makes its own: a crashing child removes
  // nothing, and what it leaves goes with this program's.
  std::vector<std::string> inherited;
  // Only names that are set in this process are passed on; everything else in the parent's
  // environment is dropped.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR",
                           "HOME", "XDG_RUNTIME_DIR", test_support::kProgramHomeVariable}) {
    if (const char* value = std::getenv(name)) inherited.push_back(std::string(name) + "=" + value);
  }
  // execve takes a null-terminated array of non-const char pointers, hence the const_cast on
  // strings it never writes.
  std::vector<char*> envp;
  envp.push_back(const_cast<char*>(rootEntry.c_str()));
  envp.push_back(const_cast<char*>(modeEntry.c_str()));
  envp.push_back(const_cast<char*>(reportEntry.c_str()));
  for (auto& entry : inherited) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Re-runs the current executable; the filter limits the child to the one launch test.
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=FLTCrashReportingControllerChild.Launch";
  char* argv[] = {self, filter, nullptr};
  // In the child, execve replaces the process; the exit with 127 runs only if it fails, and uses
  // _exit so no inherited gtest or static clean-up runs.
  const pid_t pid = fork();
  if (pid == 0) {
    execve(self, argv, envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  // Polls without blocking every 5 ms so a hung child is killed after 20 s instead of stalling the
  // suite.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child's home must be a direct child of this program's home, so what a crashing child
      // leaves is removed with this program's.
      const fs::path childHome = test_support::readFile(report);
      EXPECT_EQ(childHome.parent_path(), kHome.root())
          << "the child's program home lies outside this program's, and stays when it crashes";
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Kill then a blocking wait, so no zombie is left and the returned status is the killed one.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "child launch did not finish";
  return status;
}

// ---- In-process tests (capture set-up replaced) ------------------------------

class FLTCrashReportingControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first: `configure` reads its URL for the reports endpoint.
    server_ = ServiceStandin::https();
    replyWith(200);
    configure({}, {});
  }

  // The controllers reach the fixture's queue, scheduler, centre and log
  // through raw pointers: work they left in flight (an upload's completion
  // holds its controller) must be over before those go.
  void TearDown() override {
    // Weak pointers only: the test's own shared pointers are gone by now, so expiry means all
    // in-flight work has released them.
    for (const auto& [controller, client] : made_) {
      EXPECT_TRUE(waitUntil([&] { return controller.expired() && client.expired(); }))
          << "a controller outlived its test";
    }
  }

  void configure(Value::Dictionary features, Value::Dictionary info, Value::Dictionary prompt = {}) {
    info["ReportsEndpoint"] = Value(server_->url());
    Value::Dictionary settings{{"features", Value(std::move(features))}};
    // A prompt section is added only when given, so settings without one have no prompt at all.
    if (!prompt.empty()) settings["prompt"] = Value(std::move(prompt));
    delegate_->settings = std::make_shared<const FLTSettings>(settings, settingsEnvironment(info));
  }

  void replyWith(int status) {
    // Replaces the scripted reply; a test calls it again mid-test to change the status later
    // uploads get.
    server_->replyTo(kReportsPath, ScriptedReply{status, {{"Content-Type", "application/json"}}, "{}"});
  }

  std::shared_ptr<FLTCrashReportingController> makeController(std::string executionId = "launch-2") {
    FLTCrashReportingControllerEnvironment env;
    // Read on each call rather than at construction, so a test can change the identifier before
    // making its next controller.
    env.bundleIdentifier = [this] { return bundleIdentifier_; };
    env.executionIdentifier = [executionId] { return executionId; };
    env.debug = [] { return true; };
    env.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.emplace_back(line);
    };
    env.isExtension = [] { return false; };
    // Copied at construction: the prompt test sets `presenter_` before each `makeController`.
    env.presentPermissionAlert = presenter_;
    // Takes the place of real capture in the test process: it records the report directory, mask
    // and whether a crash callback was given, and reports success.
    env.initializeContext = [this](const FLTContextInitParameters* parameters) {
      std::lock_guard<std::mutex> lock(mutex_);
      reportDirectory_ = parameters->reportDirectory;
      mask_ = parameters->machExceptionMaskToIgnore;
      crashCallback_ = parameters->crashCallbackDelegate != nullptr;
      return true;
    };
    // Raw pointers to fixture members; the TearDown check keeps them valid for the controllers'
    // whole life.
    env.mainQueue = mainQueue_.get();
    env.scheduler = &scheduler_;
    env.notificationCenter = &center_;
    const auto& ca = TestCertificateAuthority::shared();
    env.networkClient.pinnedCertificates = std::vector<TRLCertificate>{
        TRLCertificatePinner::createCertificationWithData(ca.der().data(), ca.der().size()).value()};
    env.networkClient.debug = [] { return false; };
    env.networkClient.scheduler = &scheduler_;
    env.networkClient.log = [](std::string_view) {};
    env.networkClient.synchronousUploadTimeout = kTimeout;
    // Read live, so flipping the atomic affects a controller already made.
    env.reports.collectionEnabled = [this] { return collectionEnabled_.load(); };
    env.reports.localeIdentifier = [] { return std::string("en_US"); };
    env.reports.debug = [] { return false; };
    env.reports.log = [](std::string_view) {};
    env.reports.logCrash = [](double, bool) {};
    // A last-effort upload's own limit (2 s) is a crashing process's; the
    // tests wait for the upload as long as for everything else, which an
    // instrumented build on a busy machine needs.
    env.reports.urgentTimeoutWithoutBackground =
        std::chrono::duration<double>(kTimeout).count();
    auto controller = FLTCrashReportingController::initWithFileManager(store_, delegate_, env);
    // Stored weak, so this list never keeps a controller or client alive.
    made_.emplace_back(controller, controller->networkClient());
    return controller;
  }

  std::string earlierReport(const std::string& name) {
    // The directory name is the report's name; its session id is "session-" plus that name, e.g.
    // "old" gives "session-old".
    const std::string dir = store_.activePath() + "/" + name;
    writeReport(dir, "session-" + name);
    return dir;
  }

  // Waits until the work queue and the main-queue stand-in are idle twice
  // in a row (jobs on one may post to the other).
  void drain(const std::shared_ptr<FLTCrashReportingController>& controller) {
    // Three rounds, since a job on one queue can post to the other and a single pass may miss the
    // follow-up.
    for (int round = 0; round < 3; ++round) {
      controller->operationQueue()->sync([] {});
      mainQueue_->sync([] {});
    }
  }

  ::testing::AssertionResult waitUntil(const std::function<bool()>& done) {
    // Polls every 2 ms; returns an assertion result so callers can wrap it in EXPECT_TRUE or
    // ASSERT_TRUE.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "timed out";
      std::this_thread::sleep_for(2ms);
    }
    return ::testing::AssertionSuccess();
  }

  bool logged(const std::string& line) {
    // Exact whole-line match; the log is appended from controller threads under the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : log_) {
      if (entry == line) return true;
    }
    return false;
  }

  std::vector<std::string> activeNames() {
    std::vector<std::string> names;
    // File names only, in the order the store returns them.
    for (const auto& path : store_.activePathContents()) names.push_back(fs::path(path).filename());
    return names;
  }

  TempDir dir_{"flt-crash-reporting-controller"};
  // Nested under the temporary directory, so the whole store goes when `dir_` is removed.
  FLTFileManager store_ =
      FLTFileManager::withRootPath((dir_.path() / "com.faultline.data" / "com.example.app").string());
  std::shared_ptr<FacadeDelegate> delegate_ = std::make_shared<FacadeDelegate>();
  std::shared_ptr<platform::SerialQueue> mainQueue_ = std::make_shared<platform::SerialQueue>("test.ctl.main");
  // Time moves only when a test calls `advance`, so scheduled retries fire exactly when a test
  // chooses.
  platform::ManualClock clock_;
  platform::Scheduler scheduler_{clock_};
  platform::NotificationCenter center_;
  std::unique_ptr<ServiceStandin> server_;
  std::string bundleIdentifier_ = "com.example.app";
  std::atomic<bool> collectionEnabled_{true};
  // Empty by default: no user interface to present a prompt.
  FLTPermissionAlertPresenter presenter_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::string reportDirectory_;
  // Filled in by the `initializeContext` hook at start.
  std::uint32_t mask_ = 0;
  bool crashCallback_ = false;
  // Every controller made, with its upload client.
  std::vector<std::pair<std::weak_ptr<FLTCrashReportingController>,
                        std::weak_ptr<FLTNetworkClient>>>
      made_;
};

TEST_F(FLTCrashReportingControllerTest, LaunchInChildInstallsCaptureAndItsCrashIsSentAtTheNextLaunch) {
  // The child crashes after its launch marker is gone: a normal report.
  const int status = runLaunchInChild(store_.rootPath(), "crash-late");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  const fs::path childReport = fs::path(store_.activePath()) / "child-launch";
  ASSERT_TRUE(fs::exists(childReport / "signal.fltrecord"));
  ASSERT_TRUE(fs::exists(childReport / "metadata.fltrecord"));

  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  // This launch's own directory comes from the execution identifier "launch-2".
  EXPECT_EQ(reportDirectory_, store_.activePath() + "/launch-2");
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout));
  EXPECT_TRUE(waitUntil([&] { return store_.preparedPathContents().empty(); }));
  drain(controller);
  // The child's directory has been moved out of active and sent; only this launch's remains.
  EXPECT_EQ(activeNames(), std::vector<std::string>{"launch-2"});
  EXPECT_TRUE(store_.processingPathContents().empty());
  std::map<std::string, std::string> parts;
  const auto requests = server_->requestsTo(kReportsPath);
  // Maps part names to contents for the first request; its report identifier is the child's
  // execution identifier.
  for (const auto& part : requests[0].parts) parts[part.name] = part.content;
  EXPECT_EQ(parts["report_id"], "child-launch");
  EXPECT_EQ(delegate_->asked, std::vector<std::string>{"child-launch"});
}

TEST_F(FLTCrashReportingControllerTest, CrashBeforeTheFirstTurnMakesTheNextLaunchSendAtOnce) {
  const int status = runLaunchInChild(store_.rootPath(), "crash-early");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;

  auto controller = makeController();
  // The marker was left by the child that crashed before its first main-queue turn.
  ASSERT_TRUE(controller->launchFailureMarkerPresent()) << "left by the crashed launch";
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  // Sent synchronously before start returned, without asking the delegate.
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
  EXPECT_TRUE(store_.preparedPathContents().empty());
  EXPECT_EQ(activeNames(), std::vector<std::string>{"launch-2"});
  EXPECT_TRUE(delegate_->asked.empty());
  // Handled as urgent: reported to the delegate without being asked, and sent synchronously.
  EXPECT_EQ(delegate_->detected, std::vector<std::string>{"child-launch"});
  // The marker of this launch goes at the first main-queue turn.
  drain(controller);
  EXPECT_FALSE(controller->launchFailureMarkerPresent());
}

TEST_F(FLTCrashReportingControllerTest, UrgentReportsWaitForADelegateThatMustBeInformed) {
  // Urgent handling would send at once, but a delegate that must be informed is asked first, and
  // here it declines.
  delegate_->mustInform = true;
  delegate_->submit = false;
  earlierReport("old");
  {
    // A throwaway controller creates the launch marker; the block ends its test reference so it
    // can expire before TearDown.
    auto marker = makeController();
    ASSERT_TRUE(store_.prepareForNewLaunch());
    ASSERT_TRUE(marker->createLaunchFailureMarker());
  }
  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  drain(controller);
  EXPECT_EQ(delegate_->asked, std::vector<std::string>{"session-old"});
  EXPECT_TRUE(logged("[Faultline:Crash] Removing report at request of delegate"));
  EXPECT_EQ(activeNames(), std::vector<std::string>{"launch-2"});
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());
}

TEST_F(FLTCrashReportingControllerTest, StartStopsForNoIdentifierOrDisabledReporting) {
  const std::string old = earlierReport("old");
  // An empty identifier must stop start before any report directory is made.
  bundleIdentifier_ = "";
  auto controller = makeController();
  EXPECT_FALSE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  // Matched character for character against the logged line.
  EXPECT_TRUE(logged("[Faultline] An application must have a valid bundle idenifier in its Info.plist"));
  EXPECT_EQ(activeNames(), std::vector<std::string>{"old"}) << "no report directory made";

  bundleIdentifier_ = "com.example.app";
  // With collection off in settings, start also empties active and processing and never installs
  // capture.
  configure({{"collect_reports", Value(false)}}, {});
  ASSERT_TRUE(fs::create_directories(store_.processingPath() + "/p"));
  controller = makeController();
  EXPECT_FALSE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  EXPECT_TRUE(logged("[Faultline:Crash] Reporting is disabled"));
  EXPECT_TRUE(store_.activePathContents().empty());
  EXPECT_TRUE(store_.processingPathContents().empty());
  EXPECT_TRUE(reportDirectory_.empty()) << "no capture";
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());
}

TEST_F(FLTCrashReportingControllerTest, DataCollectionOffSendsNothingAndKeepsEveryReport) {
  // Consent off: start still succeeds and makes this launch's directory, but the report in active
  // and the one in processing both stay.
  collectionEnabled_ = false;
  earlierReport("old");
  ASSERT_TRUE(store_.prepareForNewLaunch());
  writeReport(store_.processingPath() + "/half", "session-half");
  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  drain(controller);
  EXPECT_EQ(activeNames(), (std::vector<std::string>{"launch-2", "old"}));
  EXPECT_EQ(store_.processingPathContents().size(), 1u);
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());
}

TEST_F(FLTCrashReportingControllerTest, LeftoversInProcessingAndPreparedAreSentAtStart) {
  ASSERT_TRUE(store_.prepareForNewLaunch());
  writeReport(store_.processingPath() + "/half", "session-half");
  // A package an earlier launch made but could not send.
  const std::string boundary = TRLMultipartMimeStreamEncoder::generateBoundary();
  const std::string package = store_.preparedPath() + "/" + boundary + ".multipartmime";
  TRLMultipartMimeStreamEncoder encoder(std::make_shared<TRLFileOutputStream>(package), boundary);
  ASSERT_TRUE(encoder.encode([&] { encoder.addValue("session-old", "report_id"); }).ok());
  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  // Two requests: the processing leftover and the prepared package.
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, 2));
  EXPECT_TRUE(waitUntil([&] { return store_.preparedPathContents().empty(); }));
  EXPECT_TRUE(store_.processingPathContents().empty());
  // The package goes before the delegate hears of it on the queues, which
  // use the fixture's main queue and scheduler.
  drain(controller);
}

TEST_F(FLTCrashReportingControllerTest, ProcessingJunkWithoutIdentifierIsSentAndNothingElseMoves) {
  ASSERT_TRUE(store_.prepareForNewLaunch());
  // A directory cut short before its metadata was written, and one whose
  // metadata is not a record at all: neither names a report.
  const std::string cut = store_.processingPath() + "/cut-short";
  fs::create_directories(cut);
  // A signal record whose text stops part-way, with no metadata file beside it.
  std::ofstream(cut + "/signal.fltrecord") << "{\"signal\":{\"number\":11}}\n{\"threads\":[";
  const std::string garbled = store_.processingPath() + "/garbled";
  fs::create_directories(garbled);
  std::ofstream(garbled + "/metadata.fltrecord") << "not a record\n";
  // A stray file is no report directory: it cannot be packaged and stays.
  std::ofstream(store_.processingPath() + "/stray") << "x";

  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, 2));
  EXPECT_TRUE(waitUntil([&] { return store_.preparedPathContents().empty(); }));
  drain(controller);
  // The stray file stays, and it is the only thing left in processing.
  EXPECT_EQ(store_.processingPathContents(),
            std::vector<std::string>{store_.processingPath() + "/stray"});
  std::multiset<std::string> firstParts;
  for (const auto& request : server_->requestsTo(kReportsPath)) {
    ASSERT_FALSE(request.parts.empty());
    // No identifier and no key: the package starts with the file parts.
    firstParts.insert(request.parts[0].name);
    for (const auto& part : request.parts) {
      EXPECT_NE(part.name, "report_id");
      EXPECT_NE(part.name, "api_key");
    }
  }
  // One package starts with the garbled directory's metadata file, the other with the cut-short
  // directory's signal file.
  EXPECT_EQ(firstParts, (std::multiset<std::string>{"metadata.fltrecord", "signal.fltrecord"}));
  EXPECT_TRUE(logged("[Faultline:Crash] Report in processing has no identifier: " + cut));
}

TEST_F(FLTCrashReportingControllerTest, FailedUploadIsRetriedAfterTenMinutes) {
  // A 400 reply fails the upload, so the package stays in prepared and a retry is scheduled.
  replyWith(400);
  earlierReport("old");
  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout));
  // The failure schedules the retry; the package waits in prepared.
  // Pending: the handler re-check two seconds after set-up, and the retry.
  ASSERT_TRUE(waitUntil([&] { return scheduler_.pendingCountForTesting() >= 2; }));
  ASSERT_EQ(store_.preparedPathContents().size(), 1u);
  replyWith(200);
  // At 599 s the retry must not yet have run: still exactly one request.
  clock_.advance(std::chrono::seconds(599));
  drain(controller);
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
  // One more second reaches 600 s and fires the retry.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, 2));
  EXPECT_TRUE(waitUntil([&] { return store_.preparedPathContents().empty(); }));
  drain(controller);
}

TEST_F(FLTCrashReportingControllerTest, PackageMadeWhileStartRunsIsNoLeftoverToSendAgain) {
  replyWith(400);
  earlierReport("old");
  // The work queue packages the report and its upload fails before start
  // looks for packages that earlier launches left behind.
  delegate_->afterAnswer = [this] {
    // Pending: the handler re-check and the failed upload's retry.
    EXPECT_TRUE(waitUntil([&] { return scheduler_.pendingCountForTesting() >= 2; }));
  };
  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  drain(controller);
  // The scan must not treat this launch's own failed package as a leftover and upload it a second
  // time.
  EXPECT_EQ(controller->networkClient()->liveUploadCount(), 0u) << "no second upload of the package";
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
  EXPECT_EQ(store_.preparedPathContents().size(), 1u) << "kept for the retry";
}

// The send prompt: the user's answer decides, and "always send" holds for
// the rest of the launch.
TEST_F(FLTCrashReportingControllerTest, PromptAnswersDecideWhatHappensToReports) {
  // One expected outcome per prompt answer: requests sent, reports left in active, and alerts
  // shown.
  struct Case {
    const char* name;
    bool hasPresenter;
    long response;
    FLTPromptChoice choice;
    std::size_t sent;
    std::size_t keptInActive;
    int alerts;
  } cases[] = {
      {"always send", true, kFLTAlertSecondButtonReturn, FLTPromptChoice::AlwaysSend, 2, 0, 1},
      {"send", true, kFLTAlertFirstButtonReturn, FLTPromptChoice::Send, 2, 0, 1},
      {"cancel", true, kFLTAlertThirdButtonReturn, FLTPromptChoice::Declined, 0, 0, 1},
      {"no user interface", false, 0, FLTPromptChoice::NotAsked, 0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from an empty store and a cleared request log.
    ASSERT_TRUE(store_.removeContentsOfAllPaths());
    server_->clearLog();
    configure({{"prompt_enabled", Value(true)}}, {}, {{"title", Value("Crashed")}});
    earlierReport("a");
    earlierReport("b");
    std::atomic<int> alerts{0};
    FLTPermissionAlert shown;
    presenter_ = nullptr;
    if (c.hasPresenter) {
      // The response is captured by value; the counter and last alert are captured by reference
      // and read after start.
      presenter_ = [&alerts, &shown, response = c.response](const FLTPermissionAlert& alert) {
        shown = alert;
        ++alerts;
        return response;
      };
    }
    auto controller = makeController();
    EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
    drain(controller);
    EXPECT_EQ(alerts.load(), c.alerts);
    if (c.alerts > 0) {
      EXPECT_EQ(shown.title, "Crashed");
      EXPECT_EQ(shown.alwaysSendTitle, std::optional<std::string>("Always Send"));
    }
    EXPECT_EQ(controller->promptChoice(), c.choice);
    if (c.sent > 0) {
      EXPECT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, c.sent));
    }
    EXPECT_EQ(server_->requestsTo(kReportsPath).size(), c.sent);
    // Every case also has this launch's own directory in active.
    EXPECT_EQ(store_.activePathContents().size(), c.keptInActive + 1) << "plus this launch";
    // The next round empties the store: this round's uploads end first, or
    // their completions would remove packages from under it.
    EXPECT_TRUE(waitUntil([&] {
      return store_.preparedPathContents().empty() &&
             controller->networkClient()->liveUploadCount() == 0;
    }));
    drain(controller);
  }
}

TEST_F(FLTCrashReportingControllerTest, ParameterBlockAndLaunchMarkerFollowTheDelegateAndStore) {
  // SIGKILL is in the set, but its table row maps to 0, so it adds nothing to the mask.
  delegate_->deliveredSignals = {{SIGSEGV, true}, {SIGABRT, true}, {SIGTRAP, true}, {SIGKILL, true}};
  auto controller = makeController();
  // The OR of the rows for signals 11, 6 and 5: 0x2 | 0x400 | 0x40 = 0x442.
  EXPECT_EQ(controller->machExceptionMask(), 0x2u | 0x400u | 0x40u);
  struct { int signal; std::uint32_t mask; } table[] = {
      {4, 0x4}, {5, 0x40}, {6, 0x400}, {7, 0}, {8, 0x8}, {9, 0}, {10, 0x2}, {11, 0x2}, {12, 0x400}, {13, 0}};
  for (const auto& row : table) {
    EXPECT_EQ(FLTCrashReportingController::machExceptionMaskForSignal(row.signal), row.mask) << row.signal;
  }
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  // The mask handed to capture at start equals the one the controller reported before start.
  EXPECT_EQ(mask_, 0x442u);
  EXPECT_FALSE(crashCallback_);
  // The marker lives in the store's structure path, under a fixed name.
  EXPECT_EQ(controller->launchFailureMarkerPath(), store_.structurePath() + "/launchmarker");
  drain(controller);
  // The first main-queue turn removes the marker.
  EXPECT_FALSE(controller->launchFailureMarkerPresent());
}

TEST_F(FLTCrashReportingControllerTest, LastEffortSubmissionSendsACopyOfTheOnlyActiveReport) {
  auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  // Start looks for earlier reports on its queues: done before this launch's
  // report appears, or it would be sent as an earlier one.
  drain(controller);
  const std::string current = store_.activePath() + "/launch-2";
  writeReport(current, "launch-2");

  // Sends synchronously from a copy; the copy's "-submit" directory is gone afterwards, while the
  // capture's own files stay.
  EXPECT_TRUE(controller->attemptCurrentReportSubmission());
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u) << "sent before the call returned";
  EXPECT_TRUE(fs::exists(current + "/signal.fltrecord")) << "the capture's own copy stays";
  EXPECT_FALSE(fs::exists(current + "-submit"));

  // A second directory: which one is current is unknown, so nothing is sent.
  earlierReport("other");
  // With two active directories the current one cannot be told apart, so the call declines to
  // send.
  EXPECT_FALSE(controller->attemptCurrentReportSubmission());
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
}

// Stands for the outside analytics framework: records listeners.
class RecordingAnalytics final : public BCNAnalyticsClass {
 public:
  // Events are ignored; only listener registration matters here.
  void logInternalEventWithOrigin(std::string_view, std::string_view, const Value::Dictionary&) override {}
  void addLogEventListener(std::shared_ptr<BCNAnalyticsEventListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex);
    listeners.push_back(std::move(listener));
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<BCNAnalyticsEventListener>> listeners;
};

TEST_F(FLTCrashReportingControllerTest, SettingsArrivalRegistersTheAnalyticsListenerOnce) {
  auto analytics = std::make_shared<RecordingAnalytics>();
  BCNAnalyticsRegisterClass(analytics);
  auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  // The first settings have mirroring off, so start registers nothing.
  EXPECT_TRUE(analytics->listeners.empty()) << "mirroring is off in the first settings";

  configure({{"beacon_faultline_enabled", Value(true)}}, {});
  center_.post(std::string(kTRLSettingsAvailableNotification));
  center_.post(std::string(kTRLSettingsAvailableNotification));
  // Two notifications plus a direct call must still leave exactly one listener.
  controller->registerAnalyticsEventListener();
  {
    std::lock_guard<std::mutex> lock(analytics->mutex);
    EXPECT_EQ(analytics->listeners.size(), 1u);
  }
  BCNAnalyticsRegisterClass(nullptr);
}

TEST_F(FLTCrashReportingControllerTest, UnfinishedPackagesOfAnEarlierLaunchAreRemovedAtStart) {
  ASSERT_TRUE(store_.prepareForNewLaunch());
  const fs::path prepared = store_.preparedPath();
  const std::string boundary = TRLMultipartMimeStreamEncoder::generateBoundary();
  // An unfinished package: a hidden name with an extra suffix after the package extension, and
  // content that stops part-way.
  const fs::path unfinished = prepared / ("." + boundary + ".multipartmime.a1B2c3");
  std::ofstream(unfinished) << "MIME-Version: 1.0\r\n--" << boundary << "\r\nContent-Disp";
  // A hidden file that is not a package must be left alone.
  const fs::path other = prepared / ".keep";
  std::ofstream(other) << "not a package";
  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  drain(controller);
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(other));
  // An unfinished package is removed, never uploaded.
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());
}

TEST_F(FLTCrashReportingControllerTest, LegacyStoreIsRemovedBeforeThisLaunchsReportIsMade) {
  earlierReport("old");
  // A directory of an older store layout at the root.
  fs::create_directories(fs::path(store_.rootPath()) / "sendable");
  auto controller = makeController();
  EXPECT_TRUE(controller->startWithProfilingMark(FLTProfileStart(), std::nullopt));
  drain(controller);
  EXPECT_FALSE(fs::exists(fs::path(store_.rootPath()) / "sendable"));
  EXPECT_EQ(activeNames(), std::vector<std::string>{"launch-2"}) << "this launch's directory survives";
  // The old report goes with no upload at all.
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());
}

}  // namespace
}  // namespace vandrel::crash
