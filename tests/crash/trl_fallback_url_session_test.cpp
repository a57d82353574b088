/*
 * Exercises the kit's fallback URL session against a local HTTPS test server. Each test builds a
 * session whose configuration pins the shared test root, then creates data, upload or download
 * tasks, resumes them and checks what arrives. Every outcome becomes a string in one Recorder,
 * coming either from a task's completion handler or from RecordingDelegate's callbacks on the
 * fixture's serial delegate queue. Tests first wait for the expected number of events. They then
 * call settle, so that no task is still live and no callback still queued, before comparing the
 * full event list and the server's request log.
 */
#include "crash/kit/trl_fallback_url_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/service_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vandrel::crash {
namespace {

using namespace std::chrono_literals;
using test_support::ServiceStandin;
using test_support::TestCertificateAuthority;

// Each wait is for a request or two to the stand-in: a guard against a hang
// (the first requests of the process, under ThreadSanitizer with every
// core busy, took about 10 s each).
constexpr auto kTimeout = test_support::kRequestBound;

const TestCertificateAuthority& otherCa() {
  // Created on first use and never destroyed, so the reference stays valid for every test. No
  // session here pins its root, so a server signed by it fails the pinning check.
  static const auto* ca = new TestCertificateAuthority("Unpinned Test Root");
  return *ca;
}

using test_support::readFile;

std::string describe(const std::optional<platform::Error>& error) {
  // Renders an error as its domain and code, such as "NSURLErrorDomain -999" for a cancellation,
  // and no error as "ok", so outcomes compare as plain strings.
  return error ? error->domain + " " + std::to_string(error->code) : "ok";
}

// Every callback of a test lands here, in order.
class Recorder {
 public:
  // Callbacks arrive from session threads and the delegate queue while the test thread waits.
  // Every access therefore goes through mutex_, and each append wakes waitForCount.
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can compare it while callbacks keep
  // arriving.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  ::testing::AssertionResult waitForCount(std::size_t count) {
    // Waits up to kTimeout for at least count events. The predicate form rechecks after each
    // wakeup, so it handles both spurious wakeups and events added before the call. On timeout the
    // failure message says how many events arrived.
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, kTimeout, [&] { return events_.size() >= count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "only " << events_.size() << " of " << count << " events";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Delegate that turns each callback into one Recorder event; a test can make it decline chosen
// callbacks through unanswered.
class RecordingDelegate : public FLTURLSessionDelegate {
 public:
  explicit RecordingDelegate(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}

  // Selectors listed here are reported as not implemented; the session is expected to skip those
  // callbacks entirely.
  std::set<FLTURLSessionDelegateSelector> unanswered;

  bool respondsToSelector(FLTURLSessionDelegateSelector selector) const override {
    return unanswered.count(selector) == 0;
  }
  // Records the status and always lets the task go on, so the data and completion callbacks can
  // follow.
  void URLSession(FLTURLSession&, FLTURLSessionDataTask&, const FLTHTTPURLResponse& response,
                  const std::function<void(FLTURLSessionResponseDisposition)>& handler) override {
    recorder_->add("response " + std::to_string(response.statusCode));
    handler(FLTURLSessionResponseDisposition::Allow);
  }
  void URLSession(FLTURLSession&, FLTURLSessionDataTask&, const std::string& data) override {
    recorder_->add("data " + data);
  }
  void URLSession(FLTURLSession&, FLTURLSessionDownloadTask&,
                  const std::filesystem::path& location) override {
    // Reads the downloaded file inside the callback, because the file is gone once the session is
    // done with it. An empty reply records "finished " with a trailing blank.
    recorder_->add("finished " + readFile(location));
  }
  void URLSession(FLTURLSession&, FLTURLSessionTask&,
                  const std::optional<platform::Error>& error) override {
    // The last callback of every delegate-driven task, recording "ok" when the task ended without
    // error.
    recorder_->add("complete " + describe(error));
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

class FLTURLSessionTest : public ::testing::Test {
 protected:
  // Builds a default configuration whose pinner trusts only anchor, which is the shared test root
  // unless a test passes another CA.
  std::shared_ptr<FLTURLSessionConfiguration> pinnedConfiguration(
      const TestCertificateAuthority& anchor = TestCertificateAuthority::shared()) {
    auto cert =
        TRLCertificatePinner::createCertificationWithData(anchor.der().data(), anchor.der().size());
    auto configuration = FLTURLSessionConfiguration::defaultSessionConfiguration();
    configuration->certificatePinner =
        std::make_shared<TRLCertificatePinner>(std::vector<TRLCertificate>{cert.value()});
    return configuration;
  }

  // A null configuration means the pinned default. The delegate and delegate queue are the
  // fixture's, so every session of a test reports into recorder_.
  std::shared_ptr<FLTURLSession> makeSession(
      std::shared_ptr<FLTURLSessionConfiguration> configuration = nullptr) {
    if (!configuration) configuration = pinnedConfiguration();
    return FLTURLSession::sessionWithConfiguration(configuration, delegate_, delegateQueue_);
  }

  // A request with only its URL set, aimed at path on the fixture's server.
  FLTURLRequest get(const std::string& path) {
    FLTURLRequest request;
    request.url = server_->url(path);
    return request;
  }

  // Records "handler <status> <data> <error>", using 0 as the status when there is no response. A
  // failure with no response and no data therefore reads like "handler 0  NSURLErrorDomain -1202",
  // with two blanks.
  FLTDataTaskCompletion recordingHandler() {
    return [recorder = recorder_](const std::string& data,
                                  const std::optional<FLTHTTPURLResponse>& response,
                                  const std::optional<platform::Error>& error) {
      recorder->add("handler " + std::to_string(response ? response->statusCode : 0) + " " + data +
                    " " + describe(error));
    };
  }

  // Every task of the session completed and the delegate queue ran dry.
  ::testing::AssertionResult settle(FLTURLSession& session) {
    // Polls every 2 ms until the session counts no live task, failing after kTimeout. It then runs
    // an empty job synchronously on the serial delegate queue, so anything queued before it, such
    // as a late delegate callback, has run by the time it returns. Without this step an event
    // could land after the test compared the list.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (session.liveTaskCount() != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << session.liveTaskCount() << " tasks still live";
      }
      std::this_thread::sleep_for(2ms);
    }
    delegateQueue_->sync([] {});
    return ::testing::AssertionSuccess();
  }

  // Each test gets its own HTTPS server; replies are scripted per path, and every request received
  // is logged.
  std::unique_ptr<ServiceStandin> server_ = ServiceStandin::https();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // Shares recorder_, so delegate callbacks and completion handlers land in one ordered list.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>(recorder_);
  std::shared_ptr<platform::SerialQueue> delegateQueue_ =
      std::make_shared<platform::SerialQueue>("test.delegate");
};

// A task given a completion handler bypasses the delegate: only the handler event appears, and the
// task keeps the response it got.
TEST_F(FLTURLSessionTest, DataTaskWithHandlerCompletesOnceAndSkipsTheDelegate) {
  server_->replyTo("/settings", 200, "hello");
  auto session = makeSession();
  auto task = session->dataTaskWithRequest(get("/settings"), recordingHandler());
  EXPECT_FALSE(task->invokesDelegate());
  task->resume();
  // A second resume on a running task must not start another request; the server log check below
  // expects exactly one.
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(1));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"handler 200 hello ok"}));
  EXPECT_EQ(server_->requestsTo("/settings").size(), 1u);
  ASSERT_TRUE(task->response().has_value());
  EXPECT_EQ(task->response()->statusCode, 200);
}

// Without a handler, the delegate sees the response, then the data, then the completion; waiting
// for three events covers all of them.
TEST_F(FLTURLSessionTest, DataTaskWithoutHandlerReportsThroughTheDelegateInOrder) {
  server_->replyTo("/settings", 200, "hello");
  auto session = makeSession();
  auto task = session->dataTaskWithRequest(get("/settings"));
  EXPECT_TRUE(task->invokesDelegate());
  // A task counts as live from creation, before resume.
  EXPECT_EQ(session->liveTaskCount(), 1u);
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(3));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(),
            (std::vector<std::string>{"response 200", "data hello", "complete ok"}));
}

// The kit's anchors decide on the wire: only a chain ending in a pinned
// root gets a request through; every other server fails closed.
TEST_F(FLTURLSessionTest, OnlyServersChainingToAPinnedRootAreReached) {
  // Each case pins anchors, points at a server signed by serverCa and names the one event
  // expected. A rejected chain gives no response (status 0) and empty data.
  struct Case {
    const char* name;
    const TestCertificateAuthority* serverCa;
    std::vector<const TestCertificateAuthority*> anchors;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chain ends in the pinned root",
       &TestCertificateAuthority::shared(),
       {&otherCa(), &TestCertificateAuthority::shared()},
       "handler 200 pinned ok"},
      {"chain ends in another root",
       &otherCa(),
       {&TestCertificateAuthority::shared()},
       "handler 0  NSURLErrorDomain -1202"},
      {"pinner without anchors",
       &TestCertificateAuthority::shared(),
       {},
       "handler 0  NSURLErrorDomain -1202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, because the server's certificate authority differs per case.
    auto server = ServiceStandin::https(*c.serverCa);
    server->replyTo("/pinned", 200, "pinned");
    std::vector<TRLCertificate> anchors;
    for (const auto* ca : c.anchors) {
      anchors.push_back(
          TRLCertificatePinner::createCertificationWithData(ca->der().data(), ca->der().size())
              .value());
    }
    auto configuration = FLTURLSessionConfiguration::defaultSessionConfiguration();
    // An empty anchor list still installs a pinner, one that accepts no chain, as the third case
    // checks.
    configuration->certificatePinner = std::make_shared<TRLCertificatePinner>(anchors);
    auto session = makeSession(configuration);
    auto recorder = std::make_shared<Recorder>();
    FLTURLRequest request;
    request.url = server->url("/pinned");
    auto task = session->dataTaskWithRequest(
        request,
        [recorder](const std::string& data, const std::optional<FLTHTTPURLResponse>& response,
                   const std::optional<platform::Error>& error) {
          recorder->add("handler " + std::to_string(response ? response->statusCode : 0) + " " +
                        data + " " + describe(error));
        });
    task->resume();
    ASSERT_TRUE(recorder->waitForCount(1));
    ASSERT_TRUE(settle(*session));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{c.expected}));
    // Only the case whose expected event has status 200 may reach the server. The others must fail
    // before any request is logged.
    EXPECT_EQ(server->requestsTo("/pinned").size(),
              c.expected.find("200") != std::string::npos ? 1u : 0u);
  }
}

// The configuration's extra headers join the request's instead of replacing them: for X-Kit the
// request's value comes first, then the configuration's.
TEST_F(FLTURLSessionTest, ConfigurationHeadersJoinTheRequestsOwn) {
  server_->replyTo("/headers", 200, "");
  auto configuration = pinnedConfiguration();
  configuration->HTTPAdditionalHeaders = {{"X-Kit", "config"}, {"X-Only-Config", "1"}};
  auto session = makeSession(configuration);
  auto request = get("/headers");
  request.headers.add("X-Kit", "request");
  auto task = session->dataTaskWithRequest(request, recordingHandler());
  // The task's originalRequest already carries the merged headers before resume.
  EXPECT_EQ(task->originalRequest().headers.joined("X-Kit"), "request, config");
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(1));
  ASSERT_TRUE(settle(*session));
  auto received = server_->requestsTo("/headers");
  ASSERT_EQ(received.size(), 1u);
  std::vector<std::string> kit;
  // Every received X-Kit entry is collected in order and joined with ", ", so the check holds
  // whether the server logged one entry or two.
  for (const auto& [name, value] : received[0].headers) {
    if (platform::equalsIgnoringCase(name, "X-Kit")) kit.push_back(value);
  }
  std::string all;
  for (const auto& value : kit) all += (all.empty() ? "" : ", ") + value;
  EXPECT_EQ(all, "request, config");
  EXPECT_EQ(received[0].header("X-Only-Config"), "1");
}

TEST_F(FLTURLSessionTest, UploadTaskStreamsTheFileAsItsBody) {
  server_->replyTo("/upload", 201, "stored");
  test_support::TempDir dir("upload");
  // Twelve bytes with an embedded NUL, so a body cut short at the first zero byte would show.
  ASSERT_TRUE(test_support::writeTextFile(dir.file("package"), std::string("report\0bytes", 12)));
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  // A readable file uploads as the body; a file that cannot be opened ends the task with an error
  // and no response.
  const std::vector<Case> cases = {
      {"readable file", dir.file("package"), "handler 201 stored ok"},
      {"missing file", dir.file("missing"), "handler 0  NSURLErrorDomain -1100"},
  };
  auto session = makeSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case, so the request count below belongs to this case alone.
    server_->clearLog();
    auto recorder = std::make_shared<Recorder>();
    auto request = get("/upload");
    request.method = "POST";
    // Set on purpose: the server must receive the file's bytes, not this text.
    request.body = platform::HttpBody::bytes("replaced by the file");
    auto task = session->uploadTaskWithRequest(
        request, c.file,
        [recorder](const std::string& data, const std::optional<FLTHTTPURLResponse>& response,
                   const std::optional<platform::Error>& error) {
          recorder->add("handler " + std::to_string(response ? response->statusCode : 0) + " " +
                        data + " " + describe(error));
        });
    task->resume();
    ASSERT_TRUE(recorder->waitForCount(1));
    ASSERT_TRUE(settle(*session));
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{c.expected}));
    // Only the successful case reaches the server; for the missing file the request log is not
    // checked.
    if (c.expected.find("201") != std::string::npos) {
      auto received = server_->requestsTo("/upload");
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].method, "POST");
      EXPECT_EQ(received[0].body, std::string("report\0bytes", 12));
    }
  }
}

// The completion handler gets the downloaded file, which no longer exists once the handler has
// returned. The target path is fixed at creation, inside the system temp directory.
TEST_F(FLTURLSessionTest, DownloadHandlerGetsTheFileWhichIsDeletedRightAfter) {
  server_->replyTo("/beta", 200, "manifest");
  auto session = makeSession();
  std::filesystem::path location;
  auto task = session->downloadTaskWithRequest(
      get("/beta"), [&, recorder = recorder_](const std::filesystem::path& file,
                                              const std::optional<FLTHTTPURLResponse>& response,
                                              const std::optional<platform::Error>& error) {
        location = file;
        recorder->add("handler " + std::to_string(response ? response->statusCode : 0) + " " +
                      readFile(file) + " " + describe(error));
      });
  // The target path is already known before resume.
  EXPECT_EQ(task->targetFileURL().parent_path(), std::filesystem::temp_directory_path());
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(1));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"handler 200 manifest ok"}));
  EXPECT_EQ(location, task->targetFileURL());
  EXPECT_FALSE(std::filesystem::exists(location));
}

// Through the delegate the order is response, then finished with the file's content, then
// complete; the file is gone afterwards.
TEST_F(FLTURLSessionTest, DownloadThroughTheDelegateHandsOverTheFileThenDeletesIt) {
  server_->replyTo("/beta", 200, "manifest");
  server_->replyTo("/empty", 200, "");
  auto session = makeSession();
  auto task = session->downloadTaskWithURL(server_->url("/beta"));
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(3));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(),
            (std::vector<std::string>{"response 200", "finished manifest", "complete ok"}));
  EXPECT_FALSE(std::filesystem::exists(task->targetFileURL()));

  // An empty reply still hands over a file, an empty one.
  auto empty = session->downloadTaskWithURL(server_->url("/empty"));
  empty->resume();
  // Counts are cumulative on the shared recorder: the second download adds events four to six.
  ASSERT_TRUE(recorder_->waitForCount(6));
  ASSERT_TRUE(settle(*session));
  auto events = recorder_->events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
            (std::vector<std::string>{"response 200", "finished ", "complete ok"}));
}

// The target directory comes from TMPDIR at task creation, so TMPDIR is set only for creation and
// the directory is removed before resume. The response still arrives, but no finished event
// follows, and the task completes with the download-task error -1.
TEST_F(FLTURLSessionTest, DownloadWhoseFileCannotBeWrittenFailsWithTheDownloadError) {
  server_->replyTo("/beta", 200, "manifest");
  test_support::TempDir dir("download");
  std::filesystem::create_directories(dir.path() / "gone");
  auto session = makeSession();
  std::shared_ptr<FLTURLSessionDownloadTask> task;
  {
    // ScopedEnv restores TMPDIR at the end of this block, so only this task's target path is
    // affected.
    test_support::ScopedEnv tmp("TMPDIR", (dir.path() / "gone").string());
    task = session->downloadTaskWithRequest(get("/beta"));
  }
  ASSERT_EQ(task->targetFileURL().parent_path(), dir.path() / "gone");
  std::filesystem::remove_all(dir.path() / "gone");
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(2));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(
      recorder_->events(),
      (std::vector<std::string>{"response 200", "complete FLTURLSessionDownloadTaskError -1"}));
}

// A running task cancelled twice, and an idle task cancelled before and after resume, each
// complete exactly once with -999.
TEST_F(FLTURLSessionTest, CancelledTaskCompletesOnceWithTheCancellationError) {
  // A 20 s delay keeps the reply pending long enough to cancel while the request is in flight.
  server_->replyTo("/slow", {200, {}, "late", 20s});
  auto session = makeSession();

  auto running = session->dataTaskWithRequest(get("/slow"));
  running->resume();
  // Cancels only after the server has the request, so the in-flight path is exercised rather than
  // cancellation before sending.
  ASSERT_TRUE(server_->waitForRequest("/slow", kTimeout));
  running->cancel();
  running->cancel();
  ASSERT_TRUE(recorder_->waitForCount(1));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"complete NSURLErrorDomain -999"}));

  auto idle = session->dataTaskWithRequest(get("/slow"), recordingHandler());
  // Cancelled before resume: the later resume must not send anything, and the handler still runs
  // once, without a response.
  idle->cancel();
  idle->resume();
  idle->cancel();
  ASSERT_TRUE(recorder_->waitForCount(2));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events().back(), "handler 0  NSURLErrorDomain -999");
  // Two events in all, one from each task.
  EXPECT_EQ(recorder_->events().size(), 2u);
}

// Cancelling a finished task neither adds an event nor gives the task an error.
TEST_F(FLTURLSessionTest, CancelAfterCompletionChangesNothing) {
  server_->replyTo("/settings", 200, "hello");
  auto session = makeSession();
  auto task = session->dataTaskWithRequest(get("/settings"), recordingHandler());
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(1));
  task->cancel();
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"handler 200 hello ok"}));
  EXPECT_FALSE(task->error().has_value());
}

// invalidateAndCancel ends running, downloading and never-resumed tasks alike with -999 and clears
// the delegate; the session still runs tasks made later.
TEST_F(FLTURLSessionTest, InvalidateAndCancelCancelsEveryLiveTaskAndDropsTheDelegate) {
  server_->replyTo("/slow", {200, {}, "late", 20s});
  server_->replyTo("/fast", 200, "fast");
  auto session = makeSession();
  auto first = session->dataTaskWithRequest(get("/slow"), recordingHandler());
  auto second = session->downloadTaskWithRequest(
      get("/slow"),
      [recorder = recorder_](const std::filesystem::path&, const std::optional<FLTHTTPURLResponse>&,
                             const std::optional<platform::Error>& error) {
        recorder->add("download " + describe(error));
      });
  auto neverStarted = session->dataTaskWithRequest(get("/slow"), recordingHandler());
  first->resume();
  second->resume();
  // Waits for both slow requests to reach the server; the third task, never resumed, still counts
  // as live.
  ASSERT_TRUE(server_->waitForRequest("/slow", kTimeout, 2));
  EXPECT_EQ(session->liveTaskCount(), 3u);

  session->invalidateAndCancel();
  ASSERT_TRUE(recorder_->waitForCount(3));
  ASSERT_TRUE(settle(*session));
  auto events = recorder_->events();
  // Compared as a multiset because the three cancellations may complete in any order.
  std::multiset<std::string> got(events.begin(), events.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"handler 0  NSURLErrorDomain -999",
                                             "handler 0  NSURLErrorDomain -999",
                                             "download NSURLErrorDomain -999"}));
  EXPECT_EQ(session->delegate(), nullptr);

  // Tasks made afterwards still run; their delegate callbacks go nowhere.
  auto later = session->dataTaskWithRequest(get("/fast"));
  later->resume();
  ASSERT_TRUE(server_->waitForRequest("/fast", kTimeout));
  ASSERT_TRUE(settle(*session));
  // Still three events: the later task's delegate callbacks have no delegate to reach.
  EXPECT_EQ(recorder_->events().size(), 3u);
}

// finishTasksAndInvalidate drops the delegate at once, yet the 100 ms reply still arrives and the
// handler reports success.
TEST_F(FLTURLSessionTest, FinishTasksAndInvalidateLetsRunningTasksFinish) {
  server_->replyTo("/settings", {200, {}, "hello", 100ms});
  auto session = makeSession();
  auto task = session->dataTaskWithRequest(get("/settings"), recordingHandler());
  task->resume();
  session->finishTasksAndInvalidate();
  EXPECT_EQ(session->delegate(), nullptr);
  ASSERT_TRUE(recorder_->waitForCount(1));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"handler 200 hello ok"}));
}

// With the finished-downloading and completed callbacks declined, only the response event is
// recorded, and the downloaded file is still removed.
TEST_F(FLTURLSessionTest, DelegateThatDoesNotAnswerGetsNothingAndFilesStillGo) {
  server_->replyTo("/beta", 200, "manifest");
  delegate_->unanswered = {FLTURLSessionDelegateSelector::DownloadTaskDidFinishDownloading,
                           FLTURLSessionDelegateSelector::TaskDidCompleteWithError};
  auto session = makeSession();
  auto task = session->downloadTaskWithURL(server_->url("/beta"));
  task->resume();
  ASSERT_TRUE(recorder_->waitForCount(1));
  ASSERT_TRUE(settle(*session));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"response 200"}));
  EXPECT_FALSE(std::filesystem::exists(task->targetFileURL()));
}

// getTasksWithCompletionHandler reports no tasks at all, even though a data task exists, and calls
// back on the delegate queue.
TEST_F(FLTURLSessionTest, GetTasksReportsThreeEmptyListsOnTheDelegateQueue) {
  auto session = makeSession();
  auto pending = session->dataTaskWithRequest(get("/never"));
  session->getTasksWithCompletionHandler([this](auto data, auto upload, auto download) {
    recorder_->add(std::string(delegateQueue_->isCurrent() ? "delegate queue " : "elsewhere ") +
                   std::to_string(data.size() + upload.size() + download.size()));
  });
  ASSERT_TRUE(recorder_->waitForCount(1));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"delegate queue 0"}));
}

// The kit never defers to the system session, offers no background configurations, and makes no
// session without a configuration. A session keeps its own configuration taken at creation: only
// the additional headers and the pinner carry over, the timeouts, cellular flag and cookie policy
// read as 0 or false, and headers added to the original afterwards are not seen.
TEST(FLTURLSessionFactoryTest, FactoriesHandOutTheKitsOwnSessionAndConfigurations) {
  EXPECT_FALSE(FLTURLSession::NSURLSessionShouldBeUsed());
  EXPECT_EQ(FLTURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
                "io.tally.background-session"),
            nullptr);
  EXPECT_EQ(FLTURLSessionConfiguration::backgroundSessionConfiguration("x"), nullptr);
  EXPECT_NE(FLTURLSessionConfiguration::ephemeralSessionConfiguration(), nullptr);
  EXPECT_EQ(FLTURLSession::sessionWithConfiguration(nullptr), nullptr);

  auto configuration = FLTURLSessionConfiguration::defaultSessionConfiguration();
  configuration->HTTPAdditionalHeaders = {{"User-Agent", "kit"}};
  configuration->timeoutIntervalForRequest = 10;
  configuration->timeoutIntervalForResource = 20;
  configuration->allowsCellularAccess = true;
  configuration->HTTPCookieAcceptPolicy = 2;
  // Launch events cannot be switched on: the getter still reads false.
  configuration->setSessionSendsLaunchEvents(true);
  configuration->certificatePinner =
      std::make_shared<TRLCertificatePinner>(std::vector<TRLCertificate>{});
  EXPECT_FALSE(configuration->sessionSendsLaunchEvents());

  auto withDelegate = FLTURLSession::sessionWithConfiguration(
      configuration, std::make_shared<FLTURLSessionDelegate>(), nullptr);
  ASSERT_NE(withDelegate, nullptr);
  ASSERT_NE(withDelegate->delegateQueue(), nullptr);
  EXPECT_EQ(std::string(withDelegate->delegateQueue()->label()).rfind("FLTURLSession 0x", 0), 0u)
      << withDelegate->delegateQueue()->label();
  // Changed after the session was made; the session's configuration checked below must not show
  // it.
  configuration->HTTPAdditionalHeaders["Later"] = "change";

  const auto& copied = withDelegate->configuration();
  EXPECT_EQ(copied.HTTPAdditionalHeaders,
            (std::map<std::string, std::string>{{"User-Agent", "kit"}}));
  // The pinner is shared: the same pointer as the original's.
  EXPECT_EQ(copied.certificatePinner, configuration->certificatePinner);
  EXPECT_EQ(copied.timeoutIntervalForRequest, 0);
  EXPECT_EQ(copied.timeoutIntervalForResource, 0);
  EXPECT_FALSE(copied.allowsCellularAccess);
  EXPECT_EQ(copied.HTTPCookieAcceptPolicy, 0);

  // Without a delegate, the session gets neither a delegate nor a queue.
  auto plain = FLTURLSession::sessionWithConfiguration(configuration);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->delegateQueue(), nullptr);
  EXPECT_EQ(plain->delegate(), nullptr);
}

}  // namespace
}  // namespace vandrel::crash
