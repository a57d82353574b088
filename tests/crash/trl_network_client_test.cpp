/*
 * Tests the kit's network client in two layers. TRLNetworkResponseHandler is checked as plain
 * functions: how a status maps to a response type, which error and retry flag a completed response
 * yields, which transport errors are retryable, and how Content-Type and Retry-After are read.
 * TRLNetworkClient then runs against a local HTTPS server with a manual clock and scheduler, so a
 * retry's wait passes only when a test advances the clock. Outcomes are collected together with
 * the queue and thread they arrived on. Back-off arithmetic, jitter and construction checks close
 * the file.
 */
#include "crash/kit/trl_network_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "tests/support/scheduler_steps.h"
#include "tests/support/service_standin.h"
#include "tests/support/test_certs.h"

namespace vandrel::crash {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ServiceStandin;
using test_support::TestCertificateAuthority;

// A bound on each real-time wait for the client or server, not a timing under test; the client's
// own delays run on the manual clock.
constexpr auto kTimeout = 10s;

const TestCertificateAuthority& otherCa() {
  // Never destroyed, so the reference stays valid for all tests; no client here pins this root.
  static const auto* ca = new TestCertificateAuthority("Unpinned Network Client Root");
  return *ca;
}

// Turns a CA's DER into the pinner's certificate type, for use in a pinned list.
TRLCertificate certificateOf(const TestCertificateAuthority& ca) {
  return TRLCertificatePinner::createCertificationWithData(ca.der().data(), ca.der().size())
      .value();
}

// Only status and headers vary; the URL is the same in every case.
FLTHTTPURLResponse responseWith(int status, platform::HttpHeaders headers = {}) {
  return FLTHTTPURLResponse{"https://example.invalid/x", status, std::move(headers)};
}

// "ok", or "<domain> <code>", such as "TRLNetworkError -6" for a request that used up its retries.
std::string describe(const std::optional<KitError>& error) {
  return error ? error->domain + " " + std::to_string(error->code) : "ok";
}

// nullopt when the key is missing; otherwise whatever asInt gives for the stored value.
std::optional<std::int64_t> intInfo(const KitError& error, std::string_view key) {
  auto found = error.userInfo.find(std::string(key));
  if (found == error.userInfo.end()) return std::nullopt;
  return found->second.asInt();
}

// "<absent>" when the key is missing or its value is not a string. This keeps a missing key apart
// from an empty string, which the missing-headers test relies on.
std::string stringInfo(const KitError& error, std::string_view key) {
  auto found = error.userInfo.find(std::string(key));
  if (found == error.userInfo.end() || !found->second.asString()) return "<absent>";
  return *found->second.asString();
}

// ---- Classification ---------------------------------------------------------

TEST(TRLNetworkResponseHandlerTest, StatusesFallIntoTheirTypes) {
  using T = TRLNetworkResponseType;
  // Success covers only 200, 201, 202, 204 and 304. 408 and every tested 5xx are Retry, and 420
  // and 429 are RateLimited. The other listed 4xx codes are ClientError. Every remaining status in
  // the table is Unexpected, including 203, 205, 299, the redirects, 402, 405, 418, 499 and values
  // outside 100–599.
  const struct {
    int status;
    T type;
  } cases[] = {
      {0, T::Unexpected},     {100, T::Unexpected},   {200, T::Success},      {201, T::Success},
      {202, T::Success},      {203, T::Unexpected},   {204, T::Success},      {205, T::Unexpected},
      {299, T::Unexpected},   {301, T::Unexpected},   {302, T::Unexpected},   {304, T::Success},
      {400, T::ClientError},  {401, T::ClientError},  {402, T::Unexpected},   {403, T::ClientError},
      {404, T::ClientError},  {405, T::Unexpected},   {406, T::ClientError},  {408, T::Retry},
      {410, T::ClientError},  {411, T::ClientError},  {413, T::ClientError},  {418, T::Unexpected},
      {419, T::ClientError},  {420, T::RateLimited},  {422, T::ClientError},  {429, T::RateLimited},
      {431, T::ClientError},  {499, T::Unexpected},   {500, T::Retry},        {503, T::Retry},
      {599, T::Retry},        {600, T::Unexpected},   {999, T::Unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(TRLNetworkResponseTypeForStatus(c.status), c.type);
  }
}

// Error code, numeric type and retry flag go together: Unexpected gives -4 and type 1, ClientError
// -5 and type 2, Retry -1 and type 3, RateLimited -1 and type 4. Only the last two ask for a
// retry, and Success gives no error. Every error carries status_code and copies X-Request-Id and
// Content-Type from the response.
TEST(TRLNetworkResponseHandlerTest, CompletedResponsesGetTheirRetryFlagAndError) {
  const struct {
    int status;
    bool retry;
    std::optional<std::int64_t> code;
    std::int64_t type;
  } cases[] = {
      {200, false, std::nullopt, 0}, {304, false, std::nullopt, 0}, {203, false, -4, 1},
      {302, false, -4, 1},           {404, false, -5, 2},           {431, false, -5, 2},
      {408, true, -1, 3},            {503, true, -1, 3},            {420, true, -1, 4},
      {429, true, -1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    int calls = 0;
    TRLNetworkResponseHandler::handleCompletedResponse(
        responseWith(c.status, {{"X-Request-Id", "req-7"}, {"Content-Type", "text/plain"}}),
        FLTURLRequest{}, std::nullopt, [&](bool retry, const std::optional<KitError>& error) {
          ++calls;
          EXPECT_EQ(retry, c.retry);
          ASSERT_EQ(error.has_value(), c.code.has_value());
          if (!error) return;
          EXPECT_EQ(error->domain, "TRLNetworkError");
          EXPECT_EQ(error->code, *c.code);
          EXPECT_EQ(intInfo(*error, "type"), c.type);
          EXPECT_EQ(intInfo(*error, "status_code"), c.status);
          EXPECT_EQ(stringInfo(*error, "request_id"), "req-7");
          EXPECT_EQ(stringInfo(*error, "content_type"), "text/plain");
        });
    // Checked right after the call returns, so the callback must have run before then, and only
    // once.
    EXPECT_EQ(calls, 1);
  }
}

// A missing response is read as status 0, hence Unexpected (-4) without retry. Its missing headers
// appear as empty strings, not as absent keys.
TEST(TRLNetworkResponseHandlerTest, MissingHeadersAndMissingResponseReadAsEmptyAndStatusZero) {
  std::optional<KitError> seen;
  TRLNetworkResponseHandler::handleCompletedResponse(
      std::nullopt, FLTURLRequest{}, std::nullopt,
      [&](bool retry, const std::optional<KitError>& error) {
        EXPECT_FALSE(retry);
        seen = error;
      });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, -4);
  EXPECT_EQ(intInfo(*seen, "status_code"), 0);
  EXPECT_EQ(stringInfo(*seen, "request_id"), "");
  EXPECT_EQ(stringInfo(*seen, "content_type"), "");
}

// Retryability depends on domain and code: the same number that is retryable in NSURLErrorDomain
// is not retryable in another domain. A transport error is passed on with its own domain and code
// and alone sets the retry flag, even when a 200 response came with it.
TEST(TRLNetworkResponseHandlerTest, TransportErrorsDecideAloneWhetherToRetry) {
  const struct {
    std::string domain;
    std::int64_t code;
    bool retryable;
  } cases[] = {
      {"NSURLErrorDomain", -1009, true},  {"NSURLErrorDomain", -1001, true},
      {"NSURLErrorDomain", -1005, true},  {"NSURLErrorDomain", -999, true},
      {"NSURLErrorDomain", -1102, true},  {"NSURLErrorDomain", -1, true},
      {"NSURLErrorDomain", -1000, false}, {"NSURLErrorDomain", -1002, false},
      {"NSURLErrorDomain", -1007, false}, {"NSURLErrorDomain", -1010, false},
      {"NSURLErrorDomain", -1012, false}, {"NSURLErrorDomain", -1013, false},
      {"NSURLErrorDomain", -1022, false}, {"NSURLErrorDomain", -995, false},
      {"NSURLErrorDomain", -1100, false}, {"NSURLErrorDomain", -1101, false},
      {"NSURLErrorDomain", -1103, false}, {"NSURLErrorDomain", -1199, true},
      {"NSURLErrorDomain", -1200, false}, {"NSURLErrorDomain", -1202, false},
      {"NSURLErrorDomain", -1206, false}, {"NSURLErrorDomain", -1207, true},
      {"NSPOSIXErrorDomain", -1009, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
    platform::Error error{c.domain, c.code, "x"};
    EXPECT_EQ(TRLNetworkResponseHandler::retryableURLError(error), c.retryable);
    // A transport error wins over whatever response came with it.
    TRLNetworkResponseHandler::handleCompletedResponse(
        responseWith(200), FLTURLRequest{}, error,
        [&](bool retry, const std::optional<KitError>& failure) {
          EXPECT_EQ(retry, c.retryable);
          ASSERT_TRUE(failure);
          EXPECT_EQ(failure->domain, c.domain);
          EXPECT_EQ(failure->code, c.code);
        });
  }
}

// A reason is read only from a -999 error carrying the background-cancel key; without the key, or
// with any other code, the result is -1.
TEST(TRLNetworkResponseHandlerTest, CancelReasonComesOnlyFromACancellationWithTheKey) {
  KitError cancelled{"NSURLErrorDomain", -999, "x", {}, {}};
  EXPECT_EQ(TRLNetworkResponseHandler::cancelReasonFromURLError(cancelled), -1);
  cancelled.userInfo["NSURLErrorBackgroundTaskCancelledReasonKey"] = std::int64_t{2};
  EXPECT_EQ(TRLNetworkResponseHandler::cancelReasonFromURLError(cancelled), 2);
  // Keeps the key but changes the code, proving that the code is checked too.
  KitError timedOut = cancelled;
  timedOut.code = -1001;
  EXPECT_EQ(TRLNetworkResponseHandler::cancelReasonFromURLError(timedOut), -1);
}

// Without an Accept header, any Content-Type or none passes; with one, the media type must match,
// ignoring case. Parameters split off only at "; " with a blank, so
// "application/json;charset=utf-8" compares whole and fails. A charset is compared, ignoring case,
// only when both Accept-Charset and a charset parameter exist. A mismatch turns a 200 into -4
// without retry.
TEST(TRLNetworkResponseHandlerTest, ContentTypeMustMatchAcceptAndCharset) {
  const struct {
    const char* name;
    std::optional<std::string> accept;
    std::optional<std::string> acceptCharset;
    std::optional<std::string> contentType;
    bool matches;
  } cases[] = {
      {"no Accept, any type", std::nullopt, std::nullopt, "image/png", true},
      {"no Accept, no type", std::nullopt, std::nullopt, std::nullopt, true},
      {"Accept, no type", "application/json", std::nullopt, std::nullopt, false},
      {"exact", "application/json", std::nullopt, "application/json", true},
      {"case ignored", "application/json", std::nullopt, "Application/JSON", true},
      {"other type", "application/json", std::nullopt, "text/html", false},
      {"charset without blank is not split", "application/json", std::nullopt,
       "application/json;charset=utf-8", false},
      {"charset, none asked", "application/json", std::nullopt,
       "application/json; charset=UTF-8", true},
      {"charset matches ignoring case", "application/json", "utf-8",
       "application/json; charset=UTF-8", true},
      {"charset differs", "application/json", "utf-8", "application/json; charset=latin1",
       false},
      {"charset asked, none sent", "application/json", "utf-8", "application/json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FLTURLRequest request;
    if (c.accept) request.headers.add("Accept", *c.accept);
    if (c.acceptCharset) request.headers.add("Accept-Charset", *c.acceptCharset);
    platform::HttpHeaders headers;
    if (c.contentType) headers.add("Content-Type", *c.contentType);
    auto response = responseWith(200, headers);
    EXPECT_EQ(TRLNetworkResponseHandler::contentTypeForResponse(response, request), c.matches);
    TRLNetworkResponseHandler::handleCompletedResponse(
        response, request, std::nullopt, [&](bool retry, const std::optional<KitError>& error) {
          EXPECT_FALSE(retry);
          EXPECT_EQ(describe(error), c.matches ? "ok" : "TRLNetworkError -4");
        });
  }
}

// Retry-After yields the number it starts with, after leading blanks: " 5.5s" gives 5.5, "7e"
// gives 7 and "1e2" gives 100. Text starting with no number, an HTTP date included, gives 0. A
// missing header, a missing response or a negative value gives the default 2.
TEST(TRLNetworkResponseHandlerTest, RetryAfterReadsItsLeadingNumber) {
  const struct {
    std::optional<std::string> header;
    double value;
  } cases[] = {
      {std::nullopt, 2.0}, {"30", 30.0},   {"1", 1.0},      {"-3", 2.0},     {" 5.5s", 5.5},
      {"0", 0.0},          {"abc", 0.0},   {"Wed, 21 Oct 2026 07:28:00 GMT", 0.0},
      {"1e2", 100.0},      {"7e", 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    platform::HttpHeaders headers;
    if (c.header) headers.add("Retry-After", *c.header);
    EXPECT_DOUBLE_EQ(TRLNetworkResponseHandler::retryValueForResponse(responseWith(503, headers)),
                     c.value);
  }
  EXPECT_DOUBLE_EQ(TRLNetworkResponseHandler::retryValueForResponse(std::nullopt), 2.0);
}

// ---- The client against a real HTTPS server ------------------------------------

// The outcomes a client reports, in order.
class Outcomes {
 public:
  // One completion as the handler saw it, including whether it ran on the delegate queue and on
  // which thread, so a call made on the calling thread can be told apart from a queued one.
  struct Outcome {
    std::string data;
    std::string file;  // the downloaded file's content, read inside the handler
    std::optional<FLTHTTPURLResponse> response;
    std::optional<KitError> error;
    bool onDelegateQueue = false;
    std::thread::id thread;
  };

  // Handlers run on the client's queues while the test waits, hence the lock and the notify.
  void add(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    cv_.notify_all();
  }
  ::testing::AssertionResult waitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, kTimeout, [&] { return outcomes_.size() >= count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << outcomes_.size() << " of " << count << " outcomes";
  }
  std::vector<Outcome> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }
  // Throws std::out_of_range if nothing has arrived, so callers wait for a count first.
  Outcome first() { return all().at(0); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

// Each test gets a fresh HTTPS server, manual clock and scheduler, so no retry fires until
// advance() moves the clock.
class TRLNetworkClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = ServiceStandin::https(); }

  // Pins the shared test root by default; nullopt means no pinner. With retryQueue left null, the
  // client chooses where retry jobs run.
  std::shared_ptr<TRLNetworkClient> makeClient(
      std::optional<std::vector<TRLCertificate>> pinned =
          std::vector<TRLCertificate>{certificateOf(TestCertificateAuthority::shared())},
      platform::Queue* retryQueue = nullptr) {
    TRLNetworkClientEnvironment environment;
    environment.scheduler = &scheduler_;
    environment.retryQueue = retryQueue;
    // Reads debug_ on every call rather than once, so changing debug_ later changes a client
    // already made; the challenge test relies on that.
    environment.debug = [this] { return debug_; };
    environment.uniform = [] { return 0.5; };  // jitter 1.0
    auto client = TRLNetworkClient::initWithSessionConfiguration(
        FLTURLSessionConfiguration::defaultSessionConfiguration(), delegateQueue_,
        std::move(pinned), environment);
    EXPECT_TRUE(client);
    return client;
  }

  FLTURLRequest get(const std::string& path) {
    FLTURLRequest request;
    request.url = server_->url(path);
    // Redirects are not followed, so a 302 reaches the classifier as itself and counts as
    // Unexpected.
    request.redirects = platform::RedirectPolicy::DontFollow;
    return request;
  }

  // Records each outcome with whether it ran on the fixture's delegate queue and on which thread.
  TRLNetworkClient::DataCompletion record(std::shared_ptr<Outcomes> outcomes) {
    return [outcomes, queue = delegateQueue_](const std::string& data,
                                              const std::optional<FLTHTTPURLResponse>& response,
                                              const std::optional<KitError>& error) {
      outcomes->add({data, "", response, error, queue->isCurrent(), std::this_thread::get_id()});
    };
  }

  std::shared_ptr<Outcomes> start(TRLNetworkClient& client, const FLTURLRequest& request,
                                  unsigned retryLimit) {
    auto outcomes = std::make_shared<Outcomes>();
    client.startDataTaskWithRequest(request, retryLimit, record(outcomes));
    return outcomes;
  }

  // Succeeds once the client holds `count` retries waiting on the clock.
  // Waits until `count` retries wait, each with its timer armed on the
  // scheduler: a retry counts as pending a moment before its timer is set
  // (from the clock of that moment), and moving the clock in between would
  // put the timer off by as much.
  ::testing::AssertionResult waitForPendingRetries(TRLNetworkClient& client, std::size_t count) {
    // Polls every 1 ms and requires an exact match, so a stray extra retry or timer also fails
    // after kTimeout.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (client.pendingRetryCount() != count || scheduler_.pendingCountForTesting() != count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure()
               << client.pendingRetryCount() << " retries pending, "
               << scheduler_.pendingCountForTesting() << " timers armed";
      }
      std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Succeeds once nothing holds the client any more: the job that armed a
  // retry, and the finished task, may hold it a moment after its last owner
  // let go.
  static ::testing::AssertionResult waitUntilGone(const std::weak_ptr<TRLNetworkClient>& client) {
    // Polls the weak pointer every 1 ms until the last strong reference, possibly held by a queued
    // job, is gone.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!client.expired()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "the client is still alive";
      }
      std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Moves the clock and returns once the scheduler has handed out every
  // job due by then.
  ::testing::AssertionResult advance(platform::Duration by) {
    return test_support::advanceScheduler(clock_, scheduler_, by, kTimeout);
  }

  // The scheduler still counts advance()'s own marker until it has been
  // handed over, which can be a moment after the marker ran.
  ::testing::AssertionResult schedulerSettlesAt(std::size_t count) {
    return test_support::schedulerSettlesAt(scheduler_, count, kTimeout);
  }

  // The scheduler reads this clock, so the timers it holds fire only when advance() moves it.
  platform::ManualClock clock_;
  platform::Scheduler scheduler_{clock_};
  std::shared_ptr<platform::SerialQueue> delegateQueue_ =
      std::make_shared<platform::SerialQueue>("test.network-client.delegate");
  bool debug_ = false;
  std::unique_ptr<ServiceStandin> server_;
};

// With retry limit 0, each status is sent once and ends on the delegate queue. Non-retryable
// outcomes keep the response; a retryable status ends with -6, no response and no data.
TEST_F(TRLNetworkClientTest, EachStatusEndsAsClassifiedOnTheDelegateQueue) {
  const struct {
    int status;
    std::string expected;  // with retry limit 0, so a retryable status ends at -6
  } cases[] = {
      {200, "ok"},
      {204, "ok"},
      {304, "ok"},
      {203, "TRLNetworkError -4"},
      {302, "TRLNetworkError -4"},
      {404, "TRLNetworkError -5"},
      {401, "TRLNetworkError -5"},
      {408, "TRLNetworkError -6"},
      {420, "TRLNetworkError -6"},
      {429, "TRLNetworkError -6"},
      {500, "TRLNetworkError -6"},
      {503, "TRLNetworkError -6"},
  };
  auto client = makeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/status/" + std::to_string(c.status);
    // 204 and 304 carry no body by definition.
    const bool bodiless = c.status == 204 || c.status == 304;
    server_->replyTo(path,
                     ScriptedReply{c.status, {{"X-Request-Id", "r1"}}, bodiless ? "" : "body"});
    auto outcomes = start(*client, get(path), 0);
    ASSERT_TRUE(outcomes->waitForCount(1));
    auto outcome = outcomes->first();
    EXPECT_EQ(describe(outcome.error), c.expected);
    EXPECT_TRUE(outcome.onDelegateQueue);
    EXPECT_EQ(server_->requestsTo(path).size(), 1u);
    if (c.expected == "TRLNetworkError -6") {
      EXPECT_FALSE(outcome.response);
      EXPECT_TRUE(outcome.data.empty());
    } else {
      // Data and response are handed on as received, failures too.
      ASSERT_TRUE(outcome.response);
      EXPECT_EQ(outcome.response->statusCode, c.status);
    }
    // Every error except -6 must carry the reply's X-Request-Id.
    if (outcome.error && outcome.error->code != -6) {
      EXPECT_EQ(stringInfo(*outcome.error, "request_id"), "r1");
    }
  }
  // Limit 0 permits no retry, so none is left behind.
  EXPECT_EQ(client->pendingRetryCount(), 0u);
}

// Retry-After 5 with limit 1: the retry waits 5 s, which is 5 to the first power times jitter 1.0,
// then is sent, gets 503 again and, with no retries left, ends with -6. The error records the
// limit and the failing URL and carries no response.
TEST_F(TRLNetworkClientTest, RetryAfterSetsTheWaitAndTheLimitEndsWithMinusSix) {
  auto client = makeClient();
  server_->replyTo("/busy", ScriptedReply{503, {{"Retry-After", "5"}}, ""});
  auto outcomes = start(*client, get("/busy"), 1);

  ASSERT_TRUE(waitForPendingRetries(*client, 1));
  // One millisecond short of 5 s, the retry's timer must still be the only job armed.
  ASSERT_TRUE(advance(4999ms));
  EXPECT_TRUE(schedulerSettlesAt(1)) << "retried before the server's 5 s";
  EXPECT_EQ(server_->requestsTo("/busy").size(), 1u);
  // Crosses 5 s by 1 ms, letting the retry go out.
  ASSERT_TRUE(advance(2ms));
  ASSERT_TRUE(outcomes->waitForCount(1));

  EXPECT_EQ(server_->requestsTo("/busy").size(), 2u);
  auto outcome = outcomes->first();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, "TRLNetworkError");
  EXPECT_EQ(outcome.error->code, -6);
  EXPECT_EQ(intInfo(*outcome.error, "retryLimit"), 1);
  EXPECT_EQ(stringInfo(*outcome.error, "NSErrorFailingURLStringKey"), server_->url("/busy"));
  EXPECT_FALSE(outcome.response);
  EXPECT_TRUE(outcome.onDelegateQueue);
  // Exactly one outcome: the first 503 never reached the handler.
  EXPECT_EQ(outcomes->all().size(), 1u);
}

// Four requests in all: three 500s, each followed by a retry, then a 200 scripted just before the
// last retry goes out. The handler sees only the success.
TEST_F(TRLNetworkClientTest, BackOffDoublesFromTwoSecondsAndARetryCanSucceed) {
  auto client = makeClient();
  server_->replyTo("/flaky", 500, "");
  auto outcomes = start(*client, get("/flaky"), 10);

  // Waits after the attempts with tries 0, 1, 2: 2, 2 and 4 seconds.
  const platform::Duration waits[] = {2s, 2s, 4s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitForPendingRetries(*client, 1));
    // One millisecond before the wait ends, no new request may have arrived; the count is still i
    // + 1.
    ASSERT_TRUE(advance(waits[i] - 1ms));
    EXPECT_EQ(server_->requestsTo("/flaky").size(), i + 1) << "retried early";
    if (i + 1 == std::size(waits)) server_->replyTo("/flaky", 200, "finally");
    // 2 ms more passes the due time, and the server then sees request i + 2.
    ASSERT_TRUE(advance(2ms));
    // Allows 5 s of real time for the retried request to reach the server once its timer has
    // fired.
    ASSERT_TRUE(server_->waitForRequest("/flaky", 5000ms, i + 2));
  }
  ASSERT_TRUE(outcomes->waitForCount(1));
  auto outcome = outcomes->first();
  EXPECT_EQ(describe(outcome.error), "ok");
  EXPECT_EQ(outcome.data, "finally");
  EXPECT_EQ(server_->requestsTo("/flaky").size(), 4u);
  EXPECT_EQ(client->pendingRetryCount(), 0u);
}

// "application/json;charset=utf-8" is not split at the semicolon, so it fails Accept with -4 while
// the body is still handed on. With "; charset=UTF-8" and Accept-Charset utf-8, the same request
// succeeds.
TEST_F(TRLNetworkClientTest, ContentTypeIsCheckedAgainstTheRequestsAccept) {
  auto client = makeClient();
  server_->replyTo("/json",
                   ScriptedReply{200, {{"Content-Type", "application/json;charset=utf-8"}}, "{}"});
  auto request = get("/json");
  request.headers.add("Accept", "application/json");
  auto outcomes = start(*client, request, 3);
  ASSERT_TRUE(outcomes->waitForCount(1));
  auto outcome = outcomes->first();
  EXPECT_EQ(describe(outcome.error), "TRLNetworkError -4");
  EXPECT_EQ(outcome.data, "{}");
  EXPECT_EQ(stringInfo(*outcome.error, "content_type"), "application/json;charset=utf-8");

  server_->replyTo("/json",
                   ScriptedReply{200, {{"Content-Type", "application/json; charset=UTF-8"}}, "{}"});
  // Added to the same request object, which still has its Accept header.
  request.headers.add("Accept-Charset", "utf-8");
  outcomes = start(*client, request, 3);
  ASSERT_TRUE(outcomes->waitForCount(1));
  EXPECT_EQ(describe(outcomes->first().error), "ok");
}

// A dropped connection is a retryable transport error. After the default 2 s wait, the second
// attempt is dropped too and, with limit 1, ends as -6; both attempts appear in the server's log.
TEST_F(TRLNetworkClientTest, ATransportFailureIsRetried) {
  auto client = makeClient();
  server_->dropEveryConnection();
  auto outcomes = start(*client, get("/dropped"), 1);
  ASSERT_TRUE(waitForPendingRetries(*client, 1));
  ASSERT_TRUE(advance(2001ms));
  ASSERT_TRUE(outcomes->waitForCount(1));
  EXPECT_EQ(describe(outcomes->first().error), "TRLNetworkError -6");
  EXPECT_EQ(server_->requestsTo("/dropped").size(), 2u);
}

// Trust failures end with an NSURLErrorDomain code between -1206 and -1200, even with 10 retries
// allowed. Nothing is queued for retry, and the server logs no request.
TEST_F(TRLNetworkClientTest, CertificateFailuresAreNeverRetried) {
  const struct {
    const char* name;
    const TestCertificateAuthority* serverCa;
    std::optional<std::vector<TRLCertificate>> pinned;
    bool debug;
  } cases[] = {
      {"server outside the pinned roots", &otherCa(),
       std::vector<TRLCertificate>{certificateOf(TestCertificateAuthority::shared())}, false},
      {"empty pinned list trusts nobody", &TestCertificateAuthority::shared(),
       std::vector<TRLCertificate>{}, false},
      // Debug mode leaves trust to the system store, which does not know the
      // test root: proof that the pinner is off.
      {"debug turns pinning off", &TestCertificateAuthority::shared(),
       std::vector<TRLCertificate>{certificateOf(TestCertificateAuthority::shared())}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing server_ gives each case a server signed by its own CA.
    server_ = ServiceStandin::https(*c.serverCa);
    server_->replyTo("/pinned", 200, "secret");
    // Set before makeClient, though the client reads it again on each use.
    debug_ = c.debug;
    auto client = makeClient(c.pinned);
    auto outcomes = start(*client, get("/pinned"), 10);
    ASSERT_TRUE(outcomes->waitForCount(1));
    auto outcome = outcomes->first();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
    // A range rather than one code, so any of the trust-failure codes in it passes.
    EXPECT_LE(outcome.error->code, -1200);
    EXPECT_GE(outcome.error->code, -1206);
    EXPECT_EQ(client->pendingRetryCount(), 0u);
    EXPECT_TRUE(server_->requestsTo("/pinned").empty());
  }
}

// Outside debug mode the client installs its pinner in the session's configuration. In debug mode
// it still holds the pinner, but the session has none. With nullopt there is no pinner at all.
TEST_F(TRLNetworkClientTest, PinningAppliesOnlyWithCertificatesAndOutsideDebugMode) {
  auto pinnedClient = makeClient();
  ASSERT_TRUE(pinnedClient->certPinner());
  EXPECT_EQ(pinnedClient->session()->configuration().certificatePinner,
            pinnedClient->certPinner());

  debug_ = true;
  auto debugClient = makeClient();
  ASSERT_TRUE(debugClient->certPinner());
  EXPECT_FALSE(debugClient->session()->configuration().certificatePinner);

  auto unpinned = makeClient(std::nullopt);
  EXPECT_FALSE(unpinned->certPinner());
}

// A pinning client outside debug mode cancels a basic-auth challenge. In debug mode, or without
// pinned certificates, default handling applies.
TEST_F(TRLNetworkClientTest, ChallengesGoToThePinnerOutsideDebugMode) {
  auto challengeResult = [](TRLNetworkClient& client, const TRLAuthenticationChallenge& challenge) {
    // Stays empty if the client never calls back, which would then fail the comparison.
    std::optional<TRLAuthChallengeDisposition> disposition;
    client.URLSessionDidReceiveChallenge(
        client.session().get(), challenge,
        [&](TRLAuthChallengeDisposition d, std::optional<TRLURLCredential>) { disposition = d; });
    return disposition;
  };
  TRLAuthenticationChallenge password;
  password.protectionSpace.authenticationMethod = "NSURLAuthenticationMethodHTTPBasic";

  auto pinned = makeClient();
  EXPECT_EQ(challengeResult(*pinned, password), TRLAuthChallengeDisposition::CancelAuthenticationChallenge);
  debug_ = true;
  // The same client after debug_ flips, since the environment reads debug_ on each call.
  EXPECT_EQ(challengeResult(*pinned, password), TRLAuthChallengeDisposition::PerformDefaultHandling);
  debug_ = false;
  auto unpinned = makeClient(std::nullopt);
  EXPECT_EQ(challengeResult(*unpinned, password),
            TRLAuthChallengeDisposition::PerformDefaultHandling);
}

// invalidateAndCancel ends the request in flight and the one waiting for a retry, each once with
// -3, and leaves no pending retry. Later requests fail with -3 on the calling thread before start
// returns, and advancing the clock an hour sends nothing.
TEST_F(TRLNetworkClientTest, InvalidateAndCancelSettlesEveryRequestOnceAndEndsTheClient) {
  auto client = makeClient();
  server_->replyTo("/slow", ScriptedReply{200, {}, "late", 5000ms});
  server_->replyTo("/busy", 503, "");
  auto inFlight = start(*client, get("/slow"), 10);
  auto waiting = start(*client, get("/busy"), 10);
  // /busy has failed once and is waiting on the clock, while the server holds /slow for 5 s.
  ASSERT_TRUE(waitForPendingRetries(*client, 1));
  ASSERT_TRUE(server_->waitForRequest("/slow", 5000ms));

  client->invalidateAndCancel();
  ASSERT_TRUE(inFlight->waitForCount(1));
  ASSERT_TRUE(waiting->waitForCount(1));
  // The invalidated session makes no task for what would have been retried.
  EXPECT_EQ(describe(inFlight->first().error), "TRLNetworkError -3");
  EXPECT_EQ(describe(waiting->first().error), "TRLNetworkError -3");
  EXPECT_EQ(client->pendingRetryCount(), 0u);

  // A later request fails at once, on the calling thread.
  auto later = start(*client, get("/busy"), 10);
  // Checked without waiting: the outcome must already be there when start returns.
  ASSERT_EQ(later->all().size(), 1u);
  EXPECT_EQ(describe(later->first().error), "TRLNetworkError -3");
  EXPECT_EQ(later->first().thread, std::this_thread::get_id());

  // Nothing more arrives, whatever the clock does.
  ASSERT_TRUE(advance(1h));
  // Still only the first /busy request: neither the cancelled retry nor the later request reached
  // the server.
  EXPECT_EQ(server_->requestsTo("/busy").size(), 1u);
  EXPECT_EQ(inFlight->all().size(), 1u);
  EXPECT_EQ(waiting->all().size(), 1u);
}

// A waiting retry must not keep its client alive. Once the test drops its pointer, the client is
// destroyed and the request ends once with -3. No timer stays armed, and an hour later nothing has
// been sent.
TEST_F(TRLNetworkClientTest, AClientLetGoWhileARetryWaitsGoesAndItsRetryIsNeverSent) {
  auto client = makeClient();
  server_->replyTo("/busy", 503, "");
  auto outcomes = start(*client, get("/busy"), 10);
  ASSERT_TRUE(waitForPendingRetries(*client, 1));

  const std::weak_ptr<TRLNetworkClient> weak = client;
  client.reset();
  ASSERT_TRUE(waitUntilGone(weak)) << "the waiting retry keeps its client alive";
  // The request settles once, as an ended client's requests do.
  ASSERT_TRUE(outcomes->waitForCount(1));
  EXPECT_EQ(describe(outcomes->first().error), "TRLNetworkError -3");
  // Its timer went with it: nothing is sent, whatever the clock does.
  EXPECT_TRUE(schedulerSettlesAt(0));
  ASSERT_TRUE(advance(1h));
  EXPECT_EQ(server_->requestsTo("/busy").size(), 1u);
  EXPECT_EQ(outcomes->all().size(), 1u);
}

// Covers the case where a retry's timer has fired but its job has not yet run when the client
// goes; the job must end the request once with -3 and send nothing.
TEST_F(TRLNetworkClientTest, ARetryWhoseTimerFiredAsItsClientWentEndsOnceUnsent) {
  // The retry queue is held shut, so the fired timer's job waits there
  // while the client goes, and runs after its destructor.
  const auto retryQueue = std::make_shared<platform::SerialQueue>("test.network-client.retry");
  auto client =
      makeClient(std::vector<TRLCertificate>{certificateOf(TestCertificateAuthority::shared())},
                 retryQueue.get());
  server_->replyTo("/busy", 503, "");
  auto outcomes = start(*client, get("/busy"), 10);
  ASSERT_TRUE(waitForPendingRetries(*client, 1));
  // shut is left only after the client is gone, so the job queued first holds the serial retry
  // queue until then.
  platform::Group shut;
  shut.enter();
  retryQueue->async([shut]() mutable { shut.wait(kTimeout); });
  // The timer fires and its job queues behind the blocking one, so the scheduler holds nothing
  // while the client still counts one pending retry.
  ASSERT_TRUE(advance(2001ms));
  ASSERT_TRUE(schedulerSettlesAt(0));
  EXPECT_EQ(client->pendingRetryCount(), 1u);

  const std::weak_ptr<TRLNetworkClient> weak = client;
  client.reset();
  ASSERT_TRUE(waitUntilGone(weak)) << "the fired timer's job keeps its client alive";
  shut.leave();
  ASSERT_TRUE(outcomes->waitForCount(1));
  // Flushes the retry queue, so any late request would already have been sent before the counts
  // are checked.
  retryQueue->sync([] {});
  EXPECT_EQ(describe(outcomes->first().error), "TRLNetworkError -3");
  EXPECT_EQ(outcomes->all().size(), 1u);
  EXPECT_EQ(server_->requestsTo("/busy").size(), 1u);
}

// Downloads follow the same classification and delegate queue: a 200 hands over the file, read in
// the handler, and a 404 ends with -5.
TEST_F(TRLNetworkClientTest, DownloadsHandOverTheFileAndFollowTheSameRules) {
  auto client = makeClient();
  server_->replyTo("/file", 200, "file body");
  server_->replyTo("/missing", 404, "");
  auto download = [&](const std::string& path) {
    auto outcomes = std::make_shared<Outcomes>();
    client->startDownloadTaskWithRequest(
        get(path), 0,
        [outcomes, queue = delegateQueue_](const std::filesystem::path& location,
                                           const std::optional<FLTHTTPURLResponse>& response,
                                           const std::optional<KitError>& error) {
          // Read while the handler runs, since the recorded content must come from the file at the
          // location handed over.
          std::ifstream in(location, std::ios::binary);
          std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
          outcomes->add({"", content, response, error, queue->isCurrent(),
                         std::this_thread::get_id()});
        });
    return outcomes;
  };
  auto ok = download("/file");
  ASSERT_TRUE(ok->waitForCount(1));
  EXPECT_EQ(describe(ok->first().error), "ok");
  EXPECT_EQ(ok->first().file, "file body");
  EXPECT_TRUE(ok->first().onDelegateQueue);

  auto missing = download("/missing");
  ASSERT_TRUE(missing->waitForCount(1));
  EXPECT_EQ(describe(missing->first().error), "TRLNetworkError -5");
}

// ---- Back-off arithmetic ----------------------------------------------------------

TEST(TRLNetworkClientBackOffTest, DelayIsAPowerOfTheRetryValueTimesJitter) {
  // A client whose uniform draw u the test sets directly. Jitter is the lower bound plus u times
  // the width, so u = 0.5 lands exactly on 1.0, the midpoint of the two single-precision bounds.
  platform::ManualClock clock;
  platform::Scheduler scheduler(clock);
  double u = 0.0;
  TRLNetworkClientEnvironment environment;
  environment.scheduler = &scheduler;
  environment.debug = [] { return false; };
  environment.uniform = [&u] { return u; };
  auto client = TRLNetworkClient::initWithSessionConfiguration(
      FLTURLSessionConfiguration::defaultSessionConfiguration(), nullptr, std::nullopt,
      environment);
  ASSERT_TRUE(client);

  // Jitter bounds: the single-precision 0.9 and 1.1.
  EXPECT_DOUBLE_EQ(client->generateRandomJitter(), 0.8999999761581421);
  u = 1.0;
  EXPECT_DOUBLE_EQ(client->generateRandomJitter(), 1.100000023841858);

  u = 0.5;
  auto withRetryAfter = [](std::optional<std::string> value) {
    platform::HttpHeaders headers;
    if (value) headers.add("Retry-After", *value);
    return std::optional<FLTHTTPURLResponse>(responseWith(503, headers));
  };
  // The expected delays fit: base raised to max(retryCount, 1), with base the Retry-After value,
  // or 2 when that value reads 1 or less. Absent gives 2, 2, 4, 8, 16; "30" gives 30, 30, then
  // 900. "-3" reads as 2 and "1" becomes 2, so both give 4 at count 2. The HTTP date reads 0 and
  // gives 2 at count 1.
  const struct {
    std::optional<std::string> retryAfter;
    unsigned retryCount;
    double seconds;
  } cases[] = {
      {std::nullopt, 0, 2},  {std::nullopt, 1, 2},  {std::nullopt, 2, 4}, {std::nullopt, 3, 8},
      {std::nullopt, 4, 16}, {"30", 0, 30},         {"30", 1, 30},        {"30", 2, 900},
      {"-3", 2, 4},          {"1", 2, 4},           {"Fri, 01 Jan 2027 00:00:00 GMT", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter.value_or("<absent>") + " / " + std::to_string(c.retryCount));
    // A relative tolerance of 1e-9 absorbs rounding in the power and the jitter.
    EXPECT_NEAR(client->computeDelayForResponse(withRetryAfter(c.retryAfter), c.retryCount),
                c.seconds, c.seconds * 1e-9);
  }
}

// Retry-After 1e300 at retry count 9 asks for a wait far beyond any clock. The retry still fires
// just after 24 hours: it is pending 1 s before and has run 1 s after.
TEST(TRLNetworkClientBackOffTest, HugeWaitsAreBoundedToADay) {
  platform::ManualClock clock;
  platform::Scheduler scheduler(clock);
  TRLNetworkClientEnvironment environment;
  environment.scheduler = &scheduler;
  environment.debug = [] { return false; };
  environment.uniform = [] { return 0.5; };
  auto client = TRLNetworkClient::initWithSessionConfiguration(
      FLTURLSessionConfiguration::defaultSessionConfiguration(), nullptr, std::nullopt,
      environment);
  ASSERT_TRUE(client);
  platform::HttpHeaders headers{{"Retry-After", "1e300"}};
  std::atomic<bool> ran{false};
  platform::Group group;
  group.enter();
  client->runAfterRetryValueFromResponse(responseWith(429, headers), 9, [&ran, group]() mutable {
    ran = true;
    group.leave();
  });
  // One second short of a day, the retry is still waiting.
  clock.advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_EQ(client->pendingRetryCount(), 1u);
  clock.advance(std::chrono::seconds(2));
  // Waits in real time for the job the scheduler released once the clock passed the day.
  EXPECT_TRUE(group.wait(kTimeout));
  EXPECT_TRUE(ran);
}

// Without uniform set, two draws in a row must appear as consecutive entries of the sequence built
// below, mapped onto the same jitter range.
TEST(TRLNetworkClientBackOffTest, DefaultJitterDrawsTheUnseededSequence) {
  // The 48-bit generator from its unseeded state, drawn here on a buffer
  // of our own; the client's draws are consecutive members of it.
  unsigned short state[3] = {0x330E, 0xABCD, 0x1234};
  std::vector<double> jitters;
  for (int i = 0; i < 1000; ++i) {
    // The same mapping as the client's: lower bound plus the draw times the width of the range.
    jitters.push_back(0.8999999761581421 + erand48(state) * (1.100000023841858 - 0.8999999761581421));
  }
  TRLNetworkClientEnvironment environment;
  environment.debug = [] { return false; };
  auto client = TRLNetworkClient::initWithSessionConfiguration(
      FLTURLSessionConfiguration::defaultSessionConfiguration(), nullptr, std::nullopt,
      environment);
  ASSERT_TRUE(client);
  double first = client->generateRandomJitter();
  double second = client->generateRandomJitter();
  // Exact comparison works because both sides compute the same expression from the same draws.
  auto at = std::find(jitters.begin(), jitters.end(), first);
  ASSERT_NE(at, jitters.end()) << first << " is not from the unseeded sequence";
  // The second draw needs a following entry; a first draw at the last of the 1000 would leave none
  // to compare.
  ASSERT_NE(at + 1, jitters.end());
  EXPECT_EQ(*(at + 1), second);
}

// A null configuration yields no client, whatever the environment holds.
TEST(TRLNetworkClientInitTest, NoConfigurationGivesNoClient) {
  EXPECT_FALSE(TRLNetworkClient::initWithSessionConfiguration(nullptr, nullptr, std::nullopt,
                                                              {nullptr, nullptr, [] { return false; }, {}}));
}

}  // namespace
}  // namespace vandrel::crash
