/*
 * Tests the reports controller end to end against a local HTTPS test server. Each test writes a
 * report directory with the record writer and builds a controller over a serial work queue, a
 * certificate-pinned network client and a file store under a temporary directory. It then calls
 * prepareAndSubmitReport or the upload helpers and checks three things: the requests the server
 * recorded, where the report ended up among the active, processing and prepared directories, and
 * the completions the delegate received. The Delegate serves the controller its settings, key and
 * identifier, and hands the network client's upload outcome back to the controller. It records
 * completions under a mutex so tests can wait for them.
 */
#include "crash/reports/flt_reports_controller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/flt_record_writer.h"
#include "crash/kit/flt_network_client.h"
#include "crash/kit/flt_settings.h"
#include "crash/kit/trl_certificate_pinner.h"
#include "crash/reports/flt_internal_report.h"
#include "crash/reports/flt_package_report_operation.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/file_io.h"
#include "tests/support/service_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vandrel::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ServiceStandin;
using test_support::TempDir;
using test_support::TestCertificateAuthority;

// One bound for every wait on completions or requests and for the upload time-outs, so a slow
// machine does not turn a healthy exchange into a failure.
constexpr auto kTimeout = 10s;
// Contains the bundle identifier the Delegate returns; replies are scripted and requests recorded
// on this exact path.
constexpr char kReportsPath[] = "/sdk-api/v1/platforms/mac/apps/com.example_app/reports";
// Has no fraction, so the cast to uint64 when writing the record loses nothing and the logged
// crash timestamp can be compared with == to this value.
constexpr double kCrashTime = 1700000000.0;

// One report directory as the capture leaves it, written with the record
// writer: metadata with its session identifier and, for a crash, a signal
// record.
void writeReport(const std::string& dir, const std::string& sessionId, bool crash) {
  // Creates the whole directory chain, so a report can be placed under store paths that may not
  // exist yet.
  fs::create_directories(dir);
  const std::string metadata = dir + "/metadata.fltrecord";
  FLTFile file{};
  // A fatal assertion here leaves writeReport only, not the calling test, which then goes on with
  // a partial report.
  ASSERT_TRUE(FLTFileInitWithPathMode(&file, metadata.c_str(), false, false));
  FLTFileWriteSectionStart(&file, "identity");
  FLTFileWriteHashStart(&file);
  FLTFileWriteHashEntryString(&file, "session_id", sessionId.c_str());
  FLTFileWriteHashEntryString(&file, "api_key", "api-key-1");
  FLTFileWriteHashEntryUint64(&file, "started_at", 1699999990);
  FLTFileWriteHashEnd(&file);
  FLTFileWriteSectionEnd(&file);
  ASSERT_TRUE(FLTFileCloseWithOffset(&file, nullptr));
  // A crash gets a signal record, which later shows up as the "signal.fltrecord" upload part;
  // anything else gets an error record, and no crash is logged for it.
  const std::string record = dir + (crash ? "/signal.fltrecord" : "/errors_a.fltrecord");
  ASSERT_TRUE(FLTFileInitWithPathMode(&file, record.c_str(), false, false));
  FLTFileWriteSectionStart(&file, crash ? "signal" : "error");
  FLTFileWriteHashStart(&file);
  FLTFileWriteHashEntryUint64(&file, "time", static_cast<std::uint64_t>(kCrashTime));
  FLTFileWriteHashEntryUint64(&file, "number", 11);
  FLTFileWriteHashEntryString(&file, "name", "SIGSEGV");
  FLTFileWriteHashEnd(&file);
  FLTFileWriteSectionEnd(&file);
  ASSERT_TRUE(FLTFileCloseWithOffset(&file, nullptr));
}

// The crash-reporting controller's part: settings, key and identifier for
// the reports controller, and the upload client's outcome handed back to it.
class Delegate final : public FLTReportsControllerDelegate, public FLTNetworkClientDelegate {
 public:
  // One call of reportsControllerDidCompletePackageSubmission; an empty error means the upload
  // succeeded.
  struct Completion {
    std::string path;
    std::optional<KitError> error;
  };

  std::shared_ptr<const FLTSettings> settingsForReportsController(FLTReportsController&) override {
    return settings;
  }
  std::optional<std::string> APIKeyForReportsController(FLTReportsController&) override { return "api-key-1"; }
  std::string bundleIdentifierForReportsController(FLTReportsController&) override {
    return "com.example_app";
  }
  void reportsControllerDidCompletePackageSubmission(FLTReportsController&, const std::string& path,
                                                     const std::optional<KitError>& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back({path, error});
    cv_.notify_all();
  }
  bool networkClientCanUseBackgroundSessions(FLTNetworkClient&) override { return false; }
  void networkClientDidFinishUploadWithPath(FLTNetworkClient&, const std::string& path,
                                            const std::optional<KitError>& error) override {
    // reports is weak, so the delegate does not own the controller; once the controller is gone,
    // the outcome is dropped.
    if (auto controller = reports.lock()) controller->reportUploadAtPathCompletedWithError(path, error);
  }

  ::testing::AssertionResult waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form also counts completions that arrived before the wait began and ignores
    // spurious wake-ups; it fails only after kTimeout with fewer than count.
    if (cv_.wait_for(lock, kTimeout, [&] { return completions_.size() >= count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << completions_.size() << " completions, expected " << count;
  }
  std::vector<Completion> completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can index it after the lock is released while the queue may still
    // append.
    return completions_;
  }

  // Replaced whole by configure; the controller reads it through settingsForReportsController.
  std::shared_ptr<const FLTSettings> settings;
  // Set by makeController so upload outcomes reach the newest controller.
  std::weak_ptr<FLTReportsController> reports;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Completion> completions_;
};

class FLTReportsControllerTest : public ::testing::Test {
 protected:
  // Starts the HTTPS server, prepares the store's directories for a launch and installs the
  // default configuration, with no extra switches.
  void SetUp() override {
    server_ = ServiceStandin::https();
    ASSERT_TRUE(store_.prepareForNewLaunch());
    configure({});
  }

  // App configuration of the kit: the stand-in (or `endpoint`) as reports
  // endpoint plus `extra`.
  void configure(std::map<std::string, bool> extra, std::optional<std::string> endpoint = {}) {
    platform::Value::Dictionary info;
    // Without an explicit endpoint, reports go to the test server's own URL.
    info["ReportsEndpoint"] = platform::Value(endpoint.value_or(server_->url()));
    for (const auto& [key, value] : extra) info[key] = platform::Value(value);
    FLTSettingsEnvironment env;
    // Environment variables and localized strings resolve to nothing, so `info` alone decides the
    // settings.
    env.environmentValue = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    env.configuration = [info] { return std::optional<platform::Value::Dictionary>(info); };
    env.localizedString = [](std::string_view, std::string_view) -> std::optional<std::string> {
      return std::nullopt;
    };
    env.log = [](std::string_view) {};
    // A new immutable settings object each time; an earlier controller that holds the old one is
    // not changed by it.
    delegate_->settings = std::make_shared<const FLTSettings>(std::nullopt, env);
  }

  std::shared_ptr<FLTReportsController> makeController() {
    FLTNetworkClientEnvironment clientEnv;
    const auto& ca = TestCertificateAuthority::shared();
    // Trusts only the test certificate authority that issued the server's certificate; value()
    // throws if the DER cannot be parsed.
    clientEnv.pinnedCertificates = std::vector<TRLCertificate>{
        TRLCertificatePinner::createCertificationWithData(ca.der().data(), ca.der().size()).value()};
    clientEnv.debug = [] { return false; };
    clientEnv.scheduler = &scheduler_;
    clientEnv.log = [](std::string_view) {};
    // Read when the client is built, so a test that changes synchronousUploadTimeout_ must do it
    // before makeController.
    clientEnv.synchronousUploadTimeout = synchronousUploadTimeout_;
    client_ = FLTNetworkClient::initWithQueue(workQueue_, store_, delegate_, clientEnv);

    FLTReportsControllerEnvironment env;
    // Reads the member on each call rather than copying it, so the current value of
    // collectionEnabled_ is what the controller sees.
    env.collectionEnabled = [this] { return collectionEnabled_; };
    // Expected back in the Accept-Language and Content-Language headers.
    env.localeIdentifier = [] { return std::string("de_CH"); };
    env.debug = [] { return true; };
    // Lines may come from the work queue's thread, hence the lock shared with logged().
    env.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.emplace_back(line);
    };
    // Each logged crash as (timestamp, beacon), checked after an upload.
    env.logCrash = [this](double timestamp, bool beacon) {
      std::lock_guard<std::mutex> lock(mutex_);
      crashes_.emplace_back(timestamp, beacon);
    };
    // An empty optional leaves the controller's default urgent time-out in force.
    env.urgentTimeoutWithoutBackground = urgentTimeout_;
    auto controller = FLTReportsController::initWithQueue(workQueue_, delegate_, client_, store_, env);
    // Needed before any upload, or the client's outcome finds no controller and no completion is
    // reported.
    delegate_->reports = controller;
    return controller;
  }

  // The session identifier follows the name, so "R1" gives "session-R1", which the upload test
  // expects as report_id.
  std::string activeReport(const std::string& name = "R1", bool crash = true) {
    const std::string dir = store_.activePath() + "/" + name;
    writeReport(dir, "session-" + name, crash);
    return dir;
  }

  // Whole-line equality only; a line that merely contains `line` does not match.
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : log_) {
      if (entry == line) return true;
    }
    return false;
  }

  // Every request to the reports path gets this status with an empty JSON body: 200 for success,
  // 400 for a failed upload.
  void replyWith(int status) {
    server_->replyTo(kReportsPath, ScriptedReply{status, {{"Content-Type", "application/json"}}, "{}"});
  }

  TempDir dir_{"flt-reports-controller"};
  // Built from dir_, which must stay declared above it because members initialize in declaration
  // order.
  FLTFileManager store_ =
      FLTFileManager::withRootPath((dir_.path() / "com.faultline.data" / "com.example_app").string());
  std::shared_ptr<platform::SerialQueue> workQueue_ = std::make_shared<platform::SerialQueue>("test.reports.work");
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
  platform::ManualClock clock_;
  // Takes clock_ by reference, so clock_ must be declared first.
  platform::Scheduler scheduler_{clock_};
  std::unique_ptr<ServiceStandin> server_;
  std::shared_ptr<FLTNetworkClient> client_;
  // Read through the lambda in makeController at every check, not copied.
  bool collectionEnabled_ = true;
  // The product's urgent uploads give up after 2 s without progress, which
  // a busy machine may take for one exchange: a test of what such an
  // upload does gets the test's own bound.
  std::optional<double> urgentTimeout_ = std::chrono::duration<double>(kTimeout).count();
  platform::Duration synchronousUploadTimeout_ = kTimeout;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::pair<double, bool>> crashes_;
};

TEST_F(FLTReportsControllerTest, UrgentReportIsProcessedPackagedSentAndDeletedFromEveryState) {
  // Scripted before the controller exists, so even the first request gets this reply.
  replyWith(200);
  auto controller = makeController();
  const std::string dir = activeReport();
  auto report = FLTInternalReport::reportWithPath(dir);
  ASSERT_NE(report, nullptr);

  // Urgent: a synchronous upload on this thread, done when the call returns.
  EXPECT_TRUE(controller->prepareAndSubmitReport(report, true, true));

  // The urgent call is synchronous, so the request is already recorded and no wait is needed.
  const auto requests = server_->requestsTo(kReportsPath);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("User-Agent"), "Faultline Mac SDK/3.14.0");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Accept-Charset"), "utf-8");
  EXPECT_EQ(request.header("Accept-Language"), "de_CH");
  EXPECT_EQ(request.header("Content-Language"), "de_CH");
  EXPECT_EQ(request.header("X-Faultline-Developer-Token"), "5c1e09a7d3b248f6e0a9c4b71d2e83f05a6b9c3d");
  EXPECT_EQ(request.header("X-Faultline-API-Client-Id"), "com.kestrel.faultline.mac");
  EXPECT_EQ(request.header("X-Faultline-API-Client-Display-Version"), "3.14.0");
  EXPECT_EQ(request.header("X-Faultline-API-Client-Build-Version"), "144");
  EXPECT_EQ(request.header("X-Faultline-API-Key"), "api-key-1");
  const auto contentType = request.header("Content-Type").value_or("");
  // rfind from position 0 is a prefix test: it returns 0 only if the header starts with the
  // boundary form.
  ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u) << contentType;
  std::map<std::string, test_support::RecordedPart> parts;
  // A name missing from the request yields an empty RecordedPart through operator[], so its check
  // fails instead of crashing.
  for (const auto& part : request.parts) parts[part.name] = part;
  EXPECT_EQ(parts["api_key"].content, "api-key-1");
  EXPECT_EQ(parts["report_id"].content, "session-R1");
  EXPECT_EQ(parts["signal.fltrecord"].filename, "signal.fltrecord.gz");

  // active → processing → prepared → deleted.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(store_.processingPathContents().empty());
  EXPECT_TRUE(store_.preparedPathContents().empty());
  // The delegate's completion still goes through the work queue, so it is awaited even after a
  // synchronous upload.
  ASSERT_TRUE(delegate_->waitFor(1));
  EXPECT_FALSE(delegate_->completions()[0].error);
  // The completion names the package inside the prepared directory, even though a successful
  // upload has already removed it.
  EXPECT_EQ(fs::path(delegate_->completions()[0].path).parent_path(), fs::path(store_.preparedPath()));
  EXPECT_TRUE(logged("[Faultline:Crash:Reports] Packaged report with id 'session-R1' for submission"));
  EXPECT_TRUE(logged("[Faultline:Crash:Reports] Submitting report as urgent"));
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(crashes_.size(), 1u);
  EXPECT_EQ(crashes_[0].first, kCrashTime);
  // The second field, beacon, is false for this crash.
  EXPECT_FALSE(crashes_[0].second);
}

// The start of the application waits for an urgent upload: a reports
// server that takes the connection and never answers holds it up for the
// urgent time-out alone, and the package stays for the next launch.
TEST_F(FLTReportsControllerTest, AnUrgentUploadToAServerThatNeverAnswersEndsAfterTheUrgentTimeout) {
  // Listens and never accepts: the kernel takes the connection, nobody reads.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // sin_port stays zero, so bind lets the kernel pick a free port, which getsockname then reads
  // back.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(bound);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&bound), length), 0);
  // With a backlog the kernel completes the TCP handshake itself; since nothing accepts or reads,
  // the TLS handshake gets no reply.
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  // Points the reports endpoint at the silent socket instead of the test server.
  configure({}, "https://127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));
  urgentTimeout_.reset();  // the product's own
  synchronousUploadTimeout_ = std::chrono::hours(1);  // so only the urgent time-out can end it
  auto controller = makeController();
  auto report = FLTInternalReport::reportWithPath(activeReport());
  ASSERT_NE(report, nullptr);

  const auto start = std::chrono::steady_clock::now();
  // Runs on its own thread so the test can bound the wait at 60 s.
  auto submitted = std::async(std::launch::async, [&] {
    const bool started = controller->prepareAndSubmitReport(report, true, true);
    return std::pair(started, std::chrono::steady_clock::now() - start);
  });
  if (submitted.wait_for(60s) != std::future_status::ready) {
    // Closing the listening socket breaks the connection, so get() below can return.
    silent.reset();  // lets the upload fail, so the test can end
    ADD_FAILURE() << "the urgent upload did not end within 60 s";
  }
  // get() blocks until the task ends, even after the 60 s wait ran out.
  const auto [started, took] = submitted.get();
  EXPECT_TRUE(started);
  // The call must have lasted at least the controller's own urgent time-out.
  EXPECT_GE(took, std::chrono::duration<double>(kFLTReportsUrgentTimeoutWithoutBackground));
  // The unsent package stays in prepared for the next launch.
  EXPECT_EQ(store_.preparedPathContents().size(), 1u);
  EXPECT_TRUE(delegate_->completions().empty()) << "a failed urgent upload stays silent";
}

TEST_F(FLTReportsControllerTest, FailedUploadKeepsThePackageAndTellsTheDelegate) {
  replyWith(400);
  auto controller = makeController();
  const std::string dir = activeReport("R2", false);
  auto report = FLTInternalReport::reportWithPath(dir);
  ASSERT_NE(report, nullptr);

  // In these tests the third argument is true for reports still in the active directory and false
  // for ones already under processing.
  EXPECT_TRUE(controller->prepareAndSubmitReport(report, false, true));
  ASSERT_TRUE(delegate_->waitFor(1));
  const auto completion = delegate_->completions()[0];
  EXPECT_TRUE(completion.error);
  EXPECT_TRUE(fs::exists(completion.path)) << "kept for another try";
  // Exactly one package is left, and it is the one the completion named.
  EXPECT_EQ(store_.preparedPathContents(), std::vector<std::string>{completion.path});
  EXPECT_FALSE(fs::exists(dir));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(crashes_.empty()) << "not a crash";
}

TEST_F(FLTReportsControllerTest, ReportInProcessingIsPackagedWithoutMovingAgain) {
  replyWith(200);
  auto controller = makeController();
  const std::string dir = store_.processingPath() + "/R3";
  writeReport(dir, "session-R3", true);
  auto report = FLTInternalReport::reportWithPath(dir);
  ASSERT_NE(report, nullptr);

  // The report is already under processing, so no move comes first; a successful upload then
  // leaves nothing on disk.
  EXPECT_TRUE(controller->prepareAndSubmitReport(report, false, false));
  ASSERT_TRUE(delegate_->waitFor(1));
  EXPECT_FALSE(delegate_->completions()[0].error);
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout));
  // At least the API key part and the report identifier part.
  EXPECT_EQ(server_->requestsTo(kReportsPath)[0].parts.size() >= 2, true);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(store_.preparedPathContents().empty());
}

// A launch that ended between packaging a report and removing its
// directory leaves both: the next launch must not package it a second time.
TEST_F(FLTReportsControllerTest, ReportAlreadyPackagedIsNotPackagedAgain) {
  replyWith(200);
  auto controller = makeController();
  // A package of another report, waiting for its upload.
  const std::string sent = store_.processingPath() + "/R5";
  writeReport(sent, "session-R5", true);
  // Packages R5 and removes its directory, so prepared holds a package with a different
  // identifier.
  FLTPackageReportOperation::initWithReport(FLTInternalReport::reportWithPath(sent), &store_)->start();
  fs::remove_all(sent);
  const std::string dir = store_.processingPath() + "/R4";
  writeReport(dir, "session-R4", true);
  // R4 is packaged but its directory is kept: the state an interrupted launch leaves behind.
  auto left = FLTPackageReportOperation::initWithReport(FLTInternalReport::reportWithPath(dir), &store_);
  left->start();
  ASSERT_TRUE(left->finalPath());
  // The identifier is read back from the package file itself, which is how an existing package is
  // recognized.
  ASSERT_EQ(FLTPackageReportOperation::reportIdentifierOfPackage(*left->finalPath()), "session-R4");
  ASSERT_EQ(store_.preparedPathContents().size(), 2u);

  // Returns false, removes the leftover directory and sends nothing, because a package with the
  // same identifier exists.
  EXPECT_FALSE(controller->prepareAndSubmitReport(FLTInternalReport::reportWithPath(dir), false, false));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(store_.preparedPathContents().size(), 2u) << "no second package of session-R4";
  EXPECT_TRUE(fs::exists(*left->finalPath()));
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());

  // A report of its own id is still packaged and sent.
  const std::string other = store_.processingPath() + "/R6";
  writeReport(other, "session-R6", true);
  // session-R6 matches no package, so the normal path runs and the delegate is told.
  EXPECT_TRUE(controller->prepareAndSubmitReport(FLTInternalReport::reportWithPath(other), false, false));
  ASSERT_TRUE(delegate_->waitFor(1));
  EXPECT_FALSE(fs::exists(other));
}

// Each switch stops at its own state on disk, and nothing is sent.
TEST_F(FLTReportsControllerTest, SwitchesStopTheReportWhereTheySay) {
  struct Case {
    const char* name;
    bool collection;
    std::map<std::string, bool> configuration;
    bool answer;
    const char* line;
    // Where the report must be afterwards: still active, moved to processing, or packaged into
    // prepared.
    bool inActive, inProcessing, inPrepared;
  } cases[] = {
      {"collection off", false, {}, true,
       "[Faultline:Crash:Reports] Data collection disabled and will not submit report", true, false, false},
      {"packaging off", true, {{"PackageReports", false}}, false,
       "[Faultline:Crash:Reports] Report packaging disabled", false, true, false},
      {"submission off", true, {{"SubmitReports", false}}, false,
       "[Faultline:Crash:Reports] Submission disabled", false, false, true},
  };
  replyWith(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes R1 again, so every state directory is emptied first.
    ASSERT_TRUE(store_.removeContentsOfAllPaths());
    collectionEnabled_ = c.collection;
    configure(c.configuration);
    // A new controller per case, reading this case's settings and switch.
    auto controller = makeController();
    const std::string dir = activeReport();
    EXPECT_EQ(controller->prepareAndSubmitReport(FLTInternalReport::reportWithPath(dir), false, true), c.answer);
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(fs::exists(dir), c.inActive);
    EXPECT_EQ(store_.processingPathContents().size(), c.inProcessing ? 1u : 0u);
    EXPECT_EQ(store_.preparedPathContents().size(), c.inPrepared ? 1u : 0u);
  }
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());
  EXPECT_TRUE(delegate_->completions().empty());
}

TEST_F(FLTReportsControllerTest, EmptyOrMissingPackageIsNotSent) {
  replyWith(200);
  auto controller = makeController();
  // An empty file in the prepared directory, named like a package.
  const std::string empty = store_.preparedPath() + "/0A0B0C0D-0000-0000-0000-000000000000.multipartmime";
  std::ofstream(empty).close();
  // An empty package counts as already submitted: the call returns false and leaves the file in
  // place.
  EXPECT_FALSE(controller->uploadPackagedReportAtPath(empty, false));
  EXPECT_TRUE(logged("[Faultline:Crash:Reports] Already-submitted report being ignored"));
  // A missing package fails too, even as urgent, and sends nothing.
  EXPECT_FALSE(controller->uploadPackagedReportAtPath(store_.preparedPath() + "/gone.multipartmime", true));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(server_->requestsTo(kReportsPath).empty());
}

TEST_F(FLTReportsControllerTest, RequestCarriesHeadersInOrderAndTheEscapedIdentifier) {
  auto controller = makeController();
  // The configured endpoint joined with kReportsPath, which carries the bundle identifier.
  const auto url = controller->reportURL();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, server_->url(kReportsPath));

  // The second argument becomes the request's idle time-out, checked below as 2 s.
  auto request = controller->mutableRequestWithURL(*url, kFLTReportsUrgentTimeoutWithoutBackground);
  const std::string package = store_.preparedPath() + "/ABCDEF.multipartmime";
  std::ofstream(package) << "12345";
  // The boundary is the package file's stem, "ABCDEF", and Content-Length is its size: the 5 bytes
  // of "12345".
  ASSERT_TRUE(controller->fillInRequestForMultipartMimeDataAtPath(request, package));
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "User-Agent", "Accept", "Accept-Charset", "Accept-Language", "Content-Language",
                       "X-Faultline-Developer-Token", "X-Faultline-API-Client-Id",
                       "X-Faultline-API-Client-Display-Version", "X-Faultline-API-Client-Build-Version",
                       "X-Faultline-API-Key", "Content-Type", "Content-Length"}));
  EXPECT_EQ(request.headers.value("Content-Type"), "multipart/form-data; boundary=ABCDEF");
  EXPECT_EQ(request.headers.value("Content-Length"), "5");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.idleTimeout, std::chrono::duration_cast<platform::Duration>(2s));
  // Fails once the package file is missing.
  EXPECT_FALSE(controller->fillInRequestForMultipartMimeDataAtPath(request, package + ".gone"));
}

}  // namespace
}  // namespace vandrel::crash
