/*
 * Drives FLTNetworkClient end to end against a scripted local HTTPS server. Each test writes a
 * real multipart package under the store's prepared directory, builds the upload request the way
 * the reports controller does, and starts it either asynchronously or immediately.
 * RecordingDelegate captures every finish callback, deletes the package on success and notes
 * whether it ran on the work queue, so tests can assert both the outcome and what happened to the
 * file. Retry delays run on a ManualClock-driven Scheduler that the fixture advances by hand, so
 * no test sleeps through a real delay, while every real wait is bounded by kTimeout.
 */
#include "crash/kit/flt_network_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crash/kit/trl_multipart_mime_stream_encoder.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "tests/support/scheduler_steps.h"
#include "tests/support/service_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vandrel::crash {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ServiceStandin;
using test_support::TempDir;
using test_support::TestCertificateAuthority;

// Upper bound for every real-time wait here (delegate finishes, server requests, scheduler
// settling); a test that reaches it fails instead of hanging.
constexpr auto kTimeout = test_support::kRequestBound;
// The one path the server scripts replies for and counts requests at; requestFor builds URLs to it
// and expectPackageRequest checks it.
constexpr char kReportsPath[] = "/sdk-api/v1/platforms/mac/apps/com.example.app/reports";

// Turns the authority's DER bytes into a pin; the result is unwrapped with value(), so the pinner
// must accept this data.
TRLCertificate certificateOf(const TestCertificateAuthority& ca) {
  return TRLCertificatePinner::createCertificationWithData(ca.der().data(), ca.der().size()).value();
}

// A second root that is never in the default pin list, used to stand up a server the client has to
// refuse. It is allocated once and never freed, so the returned reference stays valid in every
// test and at exit.
const TestCertificateAuthority& otherCa() {
  static const auto* ca = new TestCertificateAuthority("Unpinned Upload Root");
  return *ca;
}

// Acts as the reports controller does: a successful upload's package is
// deleted, a failed one kept.
class RecordingDelegate final : public FLTNetworkClientDelegate {
 public:
  // One recorded callback; onWorkQueue tells asynchronous finishes, made on the client's work
  // queue, from immediate ones made on the caller's thread.
  struct Finish {
    std::string path;
    std::optional<KitError> error;
    bool onWorkQueue;
  };

  explicit RecordingDelegate(std::shared_ptr<platform::SerialQueue> workQueue) : workQueue_(std::move(workQueue)) {}

  // Always allows background sessions, so a false supportsBackgroundRequests() in the last test
  // can only come from the client itself.
  bool networkClientCanUseBackgroundSessions(FLTNetworkClient&) override { return true; }
  void networkClientDidFinishUploadWithPath(FLTNetworkClient&, const std::string& path,
                                            const std::optional<KitError>& error) override {
    // The file is removed before the finish is recorded and waiters are woken, so as soon as
    // waitFor returns a test may assert that a successful package is gone.
    if (!error) std::filesystem::remove(path);
    std::lock_guard<std::mutex> lock(mutex_);
    // isCurrent() is read inside the callback itself, which is the only moment it says which queue
    // delivered the finish.
    finishes_.push_back({path, error, workQueue_->isCurrent()});
    cv_.notify_all();
  }

  ::testing::AssertionResult waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every finish since the delegate was made, not new ones, so callers that upload
    // several times pass a running total such as ++finished.
    if (cv_.wait_for(lock, kTimeout, [&] { return finishes_.size() >= count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << finishes_.size() << " uploads finished, expected " << count;
  }
  // Returns a copy so callers can index it after the lock is released while the client may still
  // append.
  std::vector<Finish> finishes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishes_;
  }

 private:
  const std::shared_ptr<platform::SerialQueue> workQueue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Finish> finishes_;
};

class FLTNetworkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh server per test; the pinned-root test replaces it before creating a client.
    server_ = ServiceStandin::https();
    // create_directories returns true only when it made the directory, so this also checks that
    // each test starts from an empty store.
    ASSERT_TRUE(std::filesystem::create_directories(store_.preparedPath()));
  }

  // Defaults pin the shared test authority, the one the default server is trusted through. debug_
  // is read through a lambda on every call, so a test may flip it after the client exists, and log
  // lines go through logMutex_ because log() can read them while the client writes.
  std::shared_ptr<FLTNetworkClient> makeClient(
      std::vector<TRLCertificate> pinned = {certificateOf(TestCertificateAuthority::shared())},
      unsigned maximumRestarts = kFLTNetworkClientMaximumRestarts) {
    FLTNetworkClientEnvironment environment;
    environment.pinnedCertificates = std::move(pinned);
    environment.debug = [this] { return debug_; };
    environment.scheduler = &scheduler_;
    environment.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.emplace_back(line);
    };
    environment.maximumRestarts = maximumRestarts;
    // Copied into the environment here, so a test must change synchronousUploadTimeout_ before
    // calling makeClient.
    environment.synchronousUploadTimeout = synchronousUploadTimeout_;
    return FLTNetworkClient::initWithQueue(workQueue_, store_, delegate_, environment);
  }

  // A real package: a multipart body in prepared/<boundary>.multipartmime.
  std::string makePackage(const std::string& report = "report-1") {
    // The boundary becomes the file's stem, which requestFor and expectPackageRequest read back to
    // rebuild the Content-Type.
    std::string boundary = TRLMultipartMimeStreamEncoder::generateBoundary();
    std::string path = store_.preparedPath() + "/" + boundary + ".multipartmime";
    TRLMultipartMimeStreamEncoder encoder(std::make_shared<TRLFileOutputStream>(path), boundary);
    // Two parts, report_id and file, which expectPackageRequest looks up by name; EXPECT rather
    // than ASSERT because this function returns a value.
    auto written = encoder.encode([&] {
      encoder.addValue(report, "report_id");
      encoder.addFileData("crash record of " + report, "report.fltrecord", "application/octet-stream", "file");
    });
    EXPECT_TRUE(written.ok());
    return path;
  }

  // The upload request the reports controller builds for a package.
  FLTURLRequest requestFor(const std::string& package) {
    FLTURLRequest request;
    request.method = "POST";
    request.url = server_->url(kReportsPath);
    // Redirects are not followed, so a 302 reaches the client's classifier as a reply in its own
    // right (the "redirect" case expects an error).
    request.redirects = platform::RedirectPolicy::DontFollow;
    request.idleTimeout = 10s;
    // For prepared/abc.multipartmime the stem, and so the boundary, is "abc".
    const std::string boundary = std::filesystem::path(package).stem().string();
    request.headers.add("Accept", "application/json");
    request.headers.add("X-Faultline-API-Key", "api-key-1");
    request.headers.add("Content-Type", TRLMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary));
    // Measured when the request is built; a package removed afterwards still gets a request
    // carrying its old length.
    request.headers.add("Content-Length", std::to_string(std::filesystem::file_size(package)));
    return request;
  }

  void reply(int status, std::string body = "{}", std::string contentType = "application/json",
             test_support::HeaderList extra = {}) {
    // Content-Type is put first, ahead of extras such as Retry-After. One scripted reply serves
    // every later request until the next call, as the restart test shows with three 503s from one
    // reply(503).
    extra.insert(extra.begin(), {"Content-Type", contentType});
    server_->replyTo(kReportsPath, ScriptedReply{status, std::move(extra), std::move(body)});
  }

  // Moves the clock and returns once the scheduler has handed out every job
  // due by then.
  ::testing::AssertionResult advance(platform::Duration by) {
    // Uses the same kTimeout bound, so a scheduler that never hands out its due jobs fails the
    // test.
    return test_support::advanceScheduler(clock_, scheduler_, by, kTimeout);
  }

  ::testing::AssertionResult waitForPendingRetries(std::size_t count) {
    // Succeeds once the scheduler's pending job count settles at count; tests use it to see that a
    // retry has been scheduled or that nothing is left.
    return test_support::schedulerSettlesAt(scheduler_, count, kTimeout);
  }

  // Moves the clock on in steps of `step` until the server has `count`
  // requests. The client schedules a restart only once it has read the
  // reply, which the test cannot see, and the scheduler's pending count
  // still holds advance()'s own marker a moment after it ran: counting
  // pending jobs cannot tell that the restart is waiting.
  ::testing::AssertionResult advanceUntilRequests(std::size_t count, platform::Duration step) {
    // Polls the server in 20 ms slices and advances the clock one step between polls. With
    // Retry-After 1 and a 1 s step, each step can release one restart until count requests have
    // arrived.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!server_->waitForRequest(kReportsPath, 20ms, count)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << server_->requestsTo(kReportsPath).size() << " requests";
      }
      auto advanced = advance(step);
      if (!advanced) return advanced;
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  TempDir dir_{"flt-network-client"};
  // The store root lies inside the per-test temp dir, so no package or prepared directory is
  // shared between tests.
  FLTFileManager store_ = FLTFileManager::withRootPath((dir_.path() / "com.faultline.data" / "com.example.app").string());
  // Serial work queue the client delivers asynchronous finishes on; the delegate is given the same
  // queue to check isCurrent().
  std::shared_ptr<platform::SerialQueue> workQueue_ = std::make_shared<platform::SerialQueue>("test.flt-client.work");
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>(workQueue_);
  platform::ManualClock clock_;
  // Built from clock_, which must be declared above it; field order also matters for store_ after
  // dir_ and delegate_ after workQueue_.
  platform::Scheduler scheduler_{clock_};
  bool debug_ = false;
  platform::Duration synchronousUploadTimeout_ = kTimeout;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  // Replaced in the pinned-root test before makeClient and before any request is built, since
  // requestFor takes its URL from the current server.
  std::unique_ptr<ServiceStandin> server_;
};

// Checks a request against a package made with the default report name "report-1".
void expectPackageRequest(const test_support::RecordedRequest& request, const std::string& package) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kReportsPath);
  EXPECT_EQ(request.header("X-Faultline-API-Key"), "api-key-1");
  const std::string boundary = std::filesystem::path(package).stem().string();
  EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
  // The stand-in lists parts by name.
  ASSERT_EQ(request.parts.size(), 2u);
  std::map<std::string, test_support::RecordedPart> parts;
  // Keyed by name, so the order of the parts on the wire does not matter.
  for (const auto& part : request.parts) parts[part.name] = part;
  EXPECT_EQ(parts["report_id"].content, "report-1");
  EXPECT_EQ(parts["file"].filename, "report.fltrecord");
  EXPECT_EQ(parts["file"].content, "crash record of report-1");
}

TEST_F(FLTNetworkClientTest, UploadSendsThePackageFileAndReportsSuccessOnTheWorkQueue) {
  reply(201);
  auto client = makeClient();
  const std::string package = makePackage();
  const auto size = std::filesystem::file_size(package);
  // false selects the asynchronous path: the call returns at once and the finish arrives later on
  // the work queue.
  client->startUploadRequest(requestFor(package), package, false);

  ASSERT_TRUE(delegate_->waitFor(1));
  auto requests = server_->requestsTo(kReportsPath);
  ASSERT_EQ(requests.size(), 1u);
  expectPackageRequest(requests[0], package);
  // The server saw exactly the length requestFor took from the file.
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(size));

  auto finishes = delegate_->finishes();
  EXPECT_EQ(finishes[0].path, package);
  EXPECT_FALSE(finishes[0].error);
  EXPECT_TRUE(finishes[0].onWorkQueue);
  // Gone because the delegate deletes on success, not because the client did.
  EXPECT_FALSE(std::filesystem::exists(package));
  // A finished upload no longer counts as live.
  EXPECT_EQ(client->liveUploadCount(), 0u);
}

TEST_F(FLTNetworkClientTest, EachReplyEndsAsClassifiedAndOnlySuccessLosesThePackage) {
  // One row per reply kind: 200 and 201 succeed whatever the body; the wrong content type, the
  // other 2xx and the 3xx share one TRLNetworkError code and the 4xx rows another, each carrying
  // the status in userInfo.
  const struct {
    std::string name;
    int status;
    std::string contentType;
    std::string body;
    std::optional<std::int64_t> code;  // TRLNetworkError code; none: success
  } cases[] = {
      {"created", 201, "application/json", R"({"ok": true})", std::nullopt},
      // The body is the service's business: a success stays one.
      {"malformed JSON", 200, "application/json", R"({"ok": tr)", std::nullopt},
      {"wrong content type", 200, "text/html", "<html>", -4},
      {"unexpected status", 203, "application/json", "{}", -4},
      {"redirect", 302, "application/json", "{}", -4},
      {"not found", 404, "application/json", "{}", -5},
      {"payload too large", 413, "text/plain", "no", -5},
  };
  // One client serves all cases; each reply() replaces the script and waitFor is given the running
  // total of finishes.
  auto client = makeClient();
  std::size_t finished = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.status, c.body, c.contentType);
    const std::string package = makePackage();
    client->startUploadRequest(requestFor(package), package, false);
    ASSERT_TRUE(delegate_->waitFor(++finished));
    auto finish = delegate_->finishes().back();
    EXPECT_EQ(finish.path, package);
    ASSERT_EQ(finish.error.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(finish.error->domain, "TRLNetworkError");
      EXPECT_EQ(finish.error->code, *c.code);
      EXPECT_EQ(finish.error->userInfo.at("status_code"), platform::Value(c.status));
    }
    // The package survives exactly when an error was reported, as the delegate deletes only on
    // success.
    EXPECT_EQ(std::filesystem::exists(package), c.code.has_value());
  }
}

TEST_F(FLTNetworkClientTest, RetryableReplyUploadsTheSameFileAgainAfterTheServersDelay) {
  reply(503, "busy", "text/plain", {{"Retry-After", "7"}});
  auto client = makeClient();
  const std::string package = makePackage();
  client->startUploadRequest(requestFor(package), package, false);
  // The first attempt reached the server, and its 503 carried Retry-After 7.
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, 1));
  // The client has scheduled one retry on the manual scheduler and is holding the upload as live
  // meanwhile.
  ASSERT_TRUE(waitForPendingRetries(1));
  EXPECT_EQ(client->liveUploadCount(), 1u);

  // Starting it again while it waits is a duplicate.
  client->startUploadRequest(requestFor(package), package, false);
  // Swapped before the retry fires, so the second attempt succeeds.
  reply(200);
  // Six of the seven seconds: the retry is still pending and nothing new reached the server.
  ASSERT_TRUE(advance(6s));
  EXPECT_TRUE(waitForPendingRetries(1));  // not due yet
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
  // The last second makes the retry due at exactly seven seconds.
  ASSERT_TRUE(advance(1s));

  ASSERT_TRUE(delegate_->waitFor(1));
  auto requests = server_->requestsTo(kReportsPath);
  ASSERT_EQ(requests.size(), 2u);
  expectPackageRequest(requests[1], package);
  // The retry sends the same file, so its boundary and Content-Type match the first attempt.
  EXPECT_EQ(requests[1].header("Content-Type"), requests[0].header("Content-Type"));
  auto finishes = delegate_->finishes();
  // The duplicate start added no second upload and no second finish.
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].path, package);
  EXPECT_FALSE(finishes[0].error);
  EXPECT_FALSE(std::filesystem::exists(package));
}

TEST_F(FLTNetworkClientTest, RestartsStopAtTheLimitAndTheLastErrorKeepsThePackage) {
  reply(503, "busy", "text/plain", {{"Retry-After", "1"}});
  // Two restarts allowed: the first request plus two restarts make three requests before the
  // client gives up.
  auto client = makeClient({certificateOf(TestCertificateAuthority::shared())}, /*maximumRestarts=*/2);
  const std::string package = makePackage();
  client->startUploadRequest(requestFor(package), package, false);
  ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, 1));
  // advanceUntilRequests is needed here because the pending count cannot show when each restart is
  // waiting, as its comment explains.
  ASSERT_TRUE(advanceUntilRequests(3, 1s));
  ASSERT_TRUE(delegate_->waitFor(1));
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 3u);
  auto finish = delegate_->finishes().at(0);
  ASSERT_TRUE(finish.error);
  EXPECT_EQ(finish.error->domain, "TRLNetworkError");
  // The last attempt's 503 is reported with this code rather than as a success, and the package is
  // left for later.
  EXPECT_EQ(finish.error->code, -1);
  EXPECT_TRUE(std::filesystem::exists(package));
  EXPECT_EQ(client->liveUploadCount(), 0u);
}

TEST_F(FLTNetworkClientTest, RetryDelayBeyondAnyClockWaitsADayInstead) {
  // Numbers no duration holds: read as they are they would restart at once.
  std::size_t finished = 0;
  // Both values are too large for any duration; each must be capped to one day rather than
  // restarting at once.
  for (const char* retryAfter : {"1e400", "31536000000"}) {
    SCOPED_TRACE(retryAfter);
    // Nothing is left of the last round, advance()'s marker included.
    ASSERT_TRUE(waitForPendingRetries(0));
    // The server's log is cleared so request counts start over in each round.
    server_->clearLog();
    reply(503, "busy", "text/plain", {{"Retry-After", retryAfter}});
    // A new client per round, allowed one restart, so the second request is also the last.
    auto client = makeClient({certificateOf(TestCertificateAuthority::shared())}, /*maximumRestarts=*/1);
    const std::string package = makePackage();
    client->startUploadRequest(requestFor(package), package, false);
    ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, 1));
    ASSERT_TRUE(waitForPendingRetries(1));
    // One second short of the day: the single restart has not gone out.
    ASSERT_TRUE(advance(24h - 1s));
    EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
    // At exactly 24 h the restart fires.
    ASSERT_TRUE(advance(1s));
    ASSERT_TRUE(server_->waitForRequest(kReportsPath, kTimeout, 2));
    // The restart's 503 ends the upload, since no more restarts are allowed; finished counts
    // across both rounds because the delegate is shared.
    ASSERT_TRUE(delegate_->waitFor(++finished));
    EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 2u);
  }
}

TEST_F(FLTNetworkClientTest, StartingALivePackageTwiceSendsItOnce) {
  // The reply is held back 300 ms, so the second start arrives while the first upload is still
  // live.
  server_->replyTo(kReportsPath, ScriptedReply{200, {{"Content-Type", "application/json"}}, "{}", 300ms});
  auto client = makeClient();
  const std::string package = makePackage();
  client->startUploadRequest(requestFor(package), package, false);
  client->startUploadRequest(requestFor(package), package, false);
  ASSERT_TRUE(delegate_->waitFor(1));
  // Anything started twice would have reached the server by the time the
  // work queue has run everything queued behind the first reply.
  platform::Group drained;
  // A job queued behind all earlier work on the serial queue; when it has run, anything the second
  // start queued has run too.
  drained.enter();
  workQueue_->async([drained]() mutable { drained.leave(); });
  ASSERT_TRUE(drained.wait(kTimeout));
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
  EXPECT_EQ(delegate_->finishes().size(), 1u);
}

TEST_F(FLTNetworkClientTest, VanishedPackageIsReportedAsUnreadableForItsPath) {
  auto client = makeClient();
  const std::string package = makePackage();
  // Built while the file exists, because requestFor reads its size.
  const FLTURLRequest request = requestFor(package);
  std::filesystem::remove(package);
  // Starting a package that no longer exists sends nothing and reports an error for its path on
  // the work queue.
  client->startUploadRequest(request, package, false);
  ASSERT_TRUE(delegate_->waitFor(1));
  auto finish = delegate_->finishes().at(0);
  EXPECT_EQ(finish.path, package);
  ASSERT_TRUE(finish.error);
  EXPECT_EQ(finish.error->domain, "FLTNetworkError");
  EXPECT_EQ(finish.error->code, -2);
  EXPECT_EQ(finish.error->userInfo.at("path"), platform::Value(package));
  EXPECT_TRUE(finish.onWorkQueue);
  // Empty for every path, not just the reports path.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(client->liveUploadCount(), 0u);
}

TEST_F(FLTNetworkClientTest, ImmediateUploadBlocksAndOnlySuccessIsReported) {
  auto client = makeClient();
  // Success: reported on this thread before the call returns.
  reply(200);
  const std::string sent = makePackage();
  // true selects the immediate path: the call blocks until the upload ends.
  client->startUploadRequest(requestFor(sent), sent, true);
  auto finishes = delegate_->finishes();
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].path, sent);
  EXPECT_FALSE(finishes[0].error);
  // Reported on the calling thread, not the work queue.
  EXPECT_FALSE(finishes[0].onWorkQueue);
  EXPECT_FALSE(std::filesystem::exists(sent));
  ASSERT_EQ(server_->requestsTo(kReportsPath).size(), 1u);
  expectPackageRequest(server_->requestsTo(kReportsPath)[0], sent);

  // Failures are silent: the package waits for the next launch. A
  // retryable reply is not retried here.
  for (int status : {500, 404}) {
    SCOPED_TRACE(status);
    reply(status);
    const std::string kept = makePackage();
    client->startUploadRequest(requestFor(kept), kept, true);
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
  // A transport failure on the immediate path is also silent and keeps the package.
  server_->dropEveryConnection();
  const std::string dropped = makePackage();
  client->startUploadRequest(requestFor(dropped), dropped, true);
  EXPECT_TRUE(std::filesystem::exists(dropped));
  EXPECT_EQ(delegate_->finishes().size(), 1u);
  // One success plus 500, 404 and the dropped connection: each was sent once, so the 500 was not
  // retried.
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 4u);

  // An unreadable package is not sent at all.
  client->startUploadRequest(requestFor(dropped), store_.preparedPath() + "/missing.multipartmime", true);
  EXPECT_EQ(server_->requestsTo(kReportsPath).size(), 4u);
}

TEST_F(FLTNetworkClientTest, ImmediateUploadThatHangsIsGivenUpAndKeepsThePackage) {
  synchronousUploadTimeout_ = 200ms;
  // The reply is held for 5 s while the immediate upload allows only 200 ms.
  server_->replyTo(kReportsPath, ScriptedReply{200, {{"Content-Type", "application/json"}}, "{}", 5s});
  auto client = makeClient();
  const std::string package = makePackage();
  const auto started = std::chrono::steady_clock::now();
  client->startUploadRequest(requestFor(package), package, true);
  // Returning well before the 5 s reply shows the client gave up on its own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(std::filesystem::exists(package));
  // A given-up immediate upload is not reported.
  EXPECT_TRUE(delegate_->finishes().empty());
}

TEST_F(FLTNetworkClientTest, ImmediateUploadMayRunOnTheWorkQueueItself) {
  reply(200);
  auto client = makeClient();
  const std::string package = makePackage();
  platform::Group done;
  done.enter();
  // The immediate upload is started from a job on the work queue itself; it must finish there
  // without waiting on that same queue. client and package are captured by reference, which holds
  // because the test waits on done before returning.
  workQueue_->async([&, done]() mutable {
    client->startUploadRequest(requestFor(package), package, true);
    done.leave();
  });
  ASSERT_TRUE(done.wait(kTimeout));
  ASSERT_EQ(delegate_->finishes().size(), 1u);
  // The finish is reported on the caller's thread, which here is the work queue.
  EXPECT_TRUE(delegate_->finishes()[0].onWorkQueue);
  EXPECT_FALSE(std::filesystem::exists(package));
}

TEST_F(FLTNetworkClientTest, ServerOutsideThePinnedRootsNeverGetsThePackage) {
  // A server trusted only through the unpinned root; it must be in place before makeClient and
  // requestFor.
  server_ = ServiceStandin::https(otherCa());
  reply(200);
  auto client = makeClient();
  const std::string package = makePackage();
  client->startUploadRequest(requestFor(package), package, false);
  ASSERT_TRUE(delegate_->waitFor(1));
  auto finish = delegate_->finishes().at(0);
  ASSERT_TRUE(finish.error);
  EXPECT_EQ(finish.error->domain, "NSURLErrorDomain");
  EXPECT_EQ(finish.error->code, -1202);
  EXPECT_TRUE(std::filesystem::exists(package));
  // No request at all was recorded: the connection was refused before anything was sent.
  EXPECT_TRUE(server_->requests().empty());

  // Synchronously neither.
  client->startUploadRequest(requestFor(package), package, true);
  EXPECT_TRUE(std::filesystem::exists(package));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(FLTNetworkClientTest, TrustChallengesGetThePinnersVerdictExceptInDebugMode) {
  auto client = makeClient();
  auto challengeFor = [](const TestCertificateAuthority& ca) {
    auto identity = ca.issue({"127.0.0.1"});
    TRLAuthenticationChallenge challenge;
    challenge.protectionSpace.host = "127.0.0.1";
    challenge.protectionSpace.serverTrust = std::make_shared<TRLServerTrust>(
        "127.0.0.1", std::vector<std::string>{identity.certificateDer});
    return challenge;
  };
  auto disposition = [&](const TRLAuthenticationChallenge& challenge) {
    std::optional<TRLAuthChallengeDisposition> seen;
    // seen is read right after the call, so the completion must be invoked before the call
    // returns; if it is not, seen stays empty and the comparison fails.
    client->URLSessionDidReceiveChallenge(nullptr, challenge,
                                          [&](TRLAuthChallengeDisposition d, std::optional<TRLURLCredential>) { seen = d; });
    return seen;
  };
  EXPECT_EQ(disposition(challengeFor(TestCertificateAuthority::shared())), TRLAuthChallengeDisposition::UseCredential);
  // A leaf from the unpinned root is refused outright.
  EXPECT_EQ(disposition(challengeFor(otherCa())), TRLAuthChallengeDisposition::CancelAuthenticationChallenge);
  // Takes effect on the existing client because debug_ is read through the environment's lambda;
  // in debug mode the unpinned root is left to default handling.
  debug_ = true;
  EXPECT_EQ(disposition(challengeFor(otherCa())), TRLAuthChallengeDisposition::PerformDefaultHandling);
}

TEST_F(FLTNetworkClientTest, TaskDescriptionsArePathsBelowTheStoreRoot) {
  auto client = makeClient();
  const std::string root = store_.rootPath();
  const struct {
    std::string path;
    std::optional<std::string> description;
  } cases[] = {
      {root + "/v3/prepared/A.multipartmime", "v3/prepared/A.multipartmime"},
      // The root's text deeper in the path belongs to the name.
      {root + "/v3/prepared" + root + "/B.multipartmime", "v3/prepared" + root + "/B.multipartmime"},
      {root + "2/v3/prepared/C.multipartmime", std::nullopt},
      {root, std::nullopt},
      {root + "/", std::nullopt},
      {"/elsewhere/D.multipartmime", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Only a path below the root, right after a "/" separator and with a name after it, gets a
    // relative description; a longer root (root + "2"), the root itself and root + "/" get none.
    auto description = client->relativeTaskPathForAbsolutePath(c.path);
    EXPECT_EQ(description, c.description);
    if (description) {
      // Every description that is given maps back to the exact absolute path.
      EXPECT_EQ(client->absolutePathForRelativeTaskPath(*description), c.path);
    }
  }
}

TEST_F(FLTNetworkClientTest, NoBackgroundSessionsExistSoReconnectingRunsAtOnce) {
  // Set before the client is made; with debug on, construction logs exactly one line.
  debug_ = true;
  auto client = makeClient();
  EXPECT_FALSE(FLTNetworkClient::NSURLSessionAvailable());
  EXPECT_FALSE(client->supportsBackgroundRequests());  // though the delegate would allow them
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[Faultline:Crash:Client] Background session uploading not supported, asynchronous uploading will be used");
  bool ran = false;
  // With no background sessions, the completion runs before the call returns.
  client->attemptToReconnectBackgroundSessionWithCompletionBlock([&ran] { ran = true; });
  EXPECT_TRUE(ran);

  // A null session only makes the client log the line checked below.
  client->URLSessionDidFinishEventsForBackgroundURLSession(nullptr);
  EXPECT_EQ(log().back(), "[Faultline:Crash:Client] background callback is nil?");
}

}  // namespace
}  // namespace vandrel::crash
