/*
 * Runs HTTP data and download tasks on a URL session and sends each finished attempt through the
 * response handler, which either delivers it to the caller or asks for a retry. A retry waits for
 * a back-off delay on the scheduler and then starts again from the retry queue. One shared
 * Handlers object travels with every attempt of a request. Waiting retries sit in a keyed table
 * under the mutex, and the timer, invalidation and the destructor each try to take an entry from
 * it; whichever takes it ends that retry, so each request settles once. Pinning is fixed into the
 * session configuration when the client is made.
 */
#include "crash/kit/trl_network_client.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "crash/kit/trellis.h"

namespace vandrel::crash {
namespace {

// The session calls nothing on it: every task of the client carries a
// completion handler, and pinning is enforced on the wire. It exists so the
// session gets a delegate queue of its own when the caller gives none.
class SessionDelegate final : public FLTURLSessionDelegate {
 public:
  // Answering false for every selector means the session calls no delegate method on this object.
  bool respondsToSelector(FLTURLSessionDelegateSelector) const override { return false; }
};

// The 48-bit generator behind drand48, started where an unseeded one
// starts, so every launch draws the same sequence. Our own state: the C
// library's is shared with any other caller and not thread-safe.
double unseededUniform() {
  static platform::Mutex mutex;
  // The state is local to this function and read and written only under the mutex, so concurrent
  // callers each get a distinct step of one sequence.
  static std::uint64_t state VANDREL_GUARDED_BY(mutex) = 0x1234ABCD330EULL;
  constexpr std::uint64_t kMultiplier = 0x5DEECE66DULL;
  constexpr std::uint64_t kIncrement = 0xB;
  constexpr std::uint64_t kMask = (1ULL << 48) - 1;
  std::uint64_t next = 0;
  {
    platform::MutexLock lock(mutex);
    // One linear congruential step, kept to 48 bits by the mask.
    state = (kMultiplier * state + kIncrement) & kMask;
    next = state;
  }
  // Scaling the 48-bit state by 2^-48 gives a value in [0, 1).
  return std::ldexp(static_cast<double>(next), -48);
}

KitError noTaskError() {
  // The user info is empty: no retry limit or URL is attached, unlike the retry-limit error.
  return TRLNetworkResponseHandler::errorForCode(kTRLNetworkErrorNoTask, {});
}

}  // namespace

// The tag is defined only in this file, so outside code cannot build one. This keeps the public
// constructor usable by make_shared while only these factories can call it.
struct TRLNetworkClient::Private {};

// Each start function sets exactly one of these, and the same object is shared by every attempt of
// a request.
struct TRLNetworkClient::Handlers {
  DataCompletion data;          // set for the data family
  DownloadCompletion download;  // set for the download family

  void deliver(const std::string& body, const std::filesystem::path& location,
               const std::optional<FLTHTTPURLResponse>& response,
               const std::optional<KitError>& error) const {
    // Only the set callback runs; a data handler ignores the path and a download handler ignores
    // the body.
    if (data) data(body, response, error);
    if (download) download(location, response, error);
  }
  // A failure carries an empty body, an empty path and no response.
  void fail(const KitError& error) const { deliver({}, {}, std::nullopt, error); }
};

std::shared_ptr<TRLNetworkClient> TRLNetworkClient::init() { return initWithQueue(nullptr); }

std::shared_ptr<TRLNetworkClient> TRLNetworkClient::initWithQueue(
    std::shared_ptr<platform::Queue> queue) {
  return initWithQueue(std::move(queue), std::nullopt);
}

std::shared_ptr<TRLNetworkClient> TRLNetworkClient::initWithQueue(
    std::shared_ptr<platform::Queue> queue,
    std::optional<std::vector<TRLCertificate>> pinnedCertificates) {
  return initWithSessionConfiguration(FLTURLSessionConfiguration::defaultSessionConfiguration(),
                                      std::move(queue), std::move(pinnedCertificates));
}

std::shared_ptr<TRLNetworkClient> TRLNetworkClient::initWithSessionConfiguration(
    const std::shared_ptr<const FLTURLSessionConfiguration>& configuration,
    std::shared_ptr<platform::Queue> queue,
    std::optional<std::vector<TRLCertificate>> pinnedCertificates,
    TRLNetworkClientEnvironment environment) {
  // A null configuration yields a null client rather than a session built without one.
  if (!configuration) return nullptr;
  std::shared_ptr<const TRLCertificatePinner> pinner;
  if (pinnedCertificates) {
    // An empty vector still makes a pinner, which then accepts no server.
    pinner = std::make_shared<TRLCertificatePinner>(std::move(*pinnedCertificates));
  }
  std::shared_ptr<const FLTURLSessionConfiguration> sessionConfiguration = configuration;
  if (pinner) {
    // Our session answers no trust challenges: the pinner goes on the
    // wire instead, except in debug mode, where the system's store decides.
    // Made while the registry itself is being made (its settings download):
    // the flag comes without asking for the registry.
    bool debug = environment.debug ? environment.debug() : Trellis::processDebugEnabled();
    if (!debug) {
      // The pinner goes on a copy, so the caller's configuration is never changed.
      auto pinned = configuration->copy();
      pinned->certificatePinner = pinner;
      sessionConfiguration = std::move(pinned);
    }
  }
  auto session = FLTURLSession::sessionWithConfiguration(
      sessionConfiguration, std::make_shared<SessionDelegate>(), std::move(queue));
  if (!session) return nullptr;
  // The client keeps the pinner even in debug mode, where the session has none; the challenge
  // handler still checks the debug flag.
  return std::make_shared<TRLNetworkClient>(Private{}, std::move(session), std::move(pinner),
                                            std::move(environment));
}

TRLNetworkClient::TRLNetworkClient(Private, std::shared_ptr<FLTURLSession> session,
                                   std::shared_ptr<const TRLCertificatePinner> pinner,
                                   TRLNetworkClientEnvironment environment)
    : session_(std::move(session)),
      certPinner_(std::move(pinner)),
      environment_(std::move(environment)) {}

TRLNetworkClient::~TRLNetworkClient() {
  // Entries are taken out under the lock and ended outside it, so the scheduler and queue are not
  // called while mutex_ is held. A firing timer takes mutex_ in takePendingRetry.
  std::map<std::uint64_t, PendingRetry> pending;
  {
    platform::MutexLock lock(mutex_);
    pending.swap(pendingRetries_);
  }
  // Every timer id is known here: whoever is arming one holds the client.
  // A timer already handed to its queue finds the client gone and does
  // nothing; the entry taken here is the retry's only ending.
  for (auto& [key, retry] : pending) {
    // A timer id of 0 means scheduleRetry had not yet recorded the id; the timer callback then
    // finds no entry or no client.
    if (retry.timer != 0) scheduler().cancel(retry.timer);
    // The abandon job, not run, is used here: the client is going, so no new attempt can start.
    if (retry.abandon) retryQueue().async(std::move(retry.abandon));
  }
  session_->finishTasksAndInvalidate();
}

platform::Scheduler& TRLNetworkClient::scheduler() const {
  return environment_.scheduler ? *environment_.scheduler : platform::Scheduler::system();
}

platform::Queue& TRLNetworkClient::retryQueue() const {
  return environment_.retryQueue ? *environment_.retryQueue : platform::globalQueue();
}

// ---- Starting attempts ----------------------------------------------------------

void TRLNetworkClient::startDataTaskWithRequest(const FLTURLRequest& request,
                                                DataCompletion completionHandler) {
  startDataTaskWithRequest(request, kDefaultRetryLimit, std::move(completionHandler));
}

void TRLNetworkClient::startDataTaskWithRequest(const FLTURLRequest& request, unsigned retryLimit,
                                                DataCompletion completionHandler) {
  // A public start always begins at tries 0, so a default request is sent at most 11 times.
  startDataTaskWithRequest(request, retryLimit, 0, std::move(completionHandler));
}

void TRLNetworkClient::startDataTaskWithRequest(const FLTURLRequest& request, unsigned retryLimit,
                                                unsigned tries, DataCompletion completionHandler) {
  // Each request gets its own Handlers, so attempts of different requests never share a callback.
  auto handlers = std::make_shared<Handlers>();
  handlers->data = std::move(completionHandler);
  startAttempt(request, retryLimit, tries, std::move(handlers));
}

void TRLNetworkClient::startDownloadTaskWithRequest(const FLTURLRequest& request,
                                                    DownloadCompletion completionHandler) {
  startDownloadTaskWithRequest(request, kDefaultRetryLimit, std::move(completionHandler));
}

void TRLNetworkClient::startDownloadTaskWithRequest(const FLTURLRequest& request,
                                                    unsigned retryLimit,
                                                    DownloadCompletion completionHandler) {
  startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completionHandler));
}

void TRLNetworkClient::startDownloadTaskWithRequest(const FLTURLRequest& request,
                                                    unsigned retryLimit, unsigned tries,
                                                    DownloadCompletion completionHandler) {
  auto handlers = std::make_shared<Handlers>();
  handlers->download = std::move(completionHandler);
  startAttempt(request, retryLimit, tries, std::move(handlers));
}

void TRLNetworkClient::startAttempt(const FLTURLRequest& request, unsigned retryLimit,
                                    unsigned tries, std::shared_ptr<const Handlers> handlers) {
  // Checked before a task is made; the failure is reported on the calling thread.
  if (invalidated_.load()) {
    // An invalidated session makes no more tasks.
    handlers->fail(noTaskError());
    return;
  }
  // The strong reference in the task's callback keeps the client alive until the reply has been
  // handled.
  auto self = shared_from_this();
  // Which family runs is chosen by which callback the Handlers carries.
  if (handlers->download) {
    auto task = session_->downloadTaskWithRequest(
        request, [self, request, retryLimit, tries, handlers](
                     const std::filesystem::path& location,
                     const std::optional<FLTHTTPURLResponse>& response,
                     const std::optional<platform::Error>& error) {
          // The session deletes the file when this returns: the handler
          // must run before, on the delegate queue.
          self->session_->delegateQueue()->sync([&] {
            self->finishAttempt(request, retryLimit, tries, handlers, {}, location, response,
                                error);
          });
        });
    if (!task) {
      // No task means no callback will ever come, so the request settles here on the calling
      // thread.
      handlers->fail(noTaskError());
      return;
    }
    task->resume();
    return;
  }
  auto task = session_->dataTaskWithRequest(
      request, [self, request, retryLimit, tries, handlers](
                   const std::string& data, const std::optional<FLTHTTPURLResponse>& response,
                   const std::optional<platform::Error>& error) {
        // Async suffices for data: the body, response and error are copied into the job, so
        // nothing depends on the session's buffers.
        self->session_->delegateQueue()->async(
            [self, request, retryLimit, tries, handlers, data, response, error] {
              self->finishAttempt(request, retryLimit, tries, handlers, data, {}, response, error);
            });
      });
  if (!task) {
    handlers->fail(noTaskError());
    return;
  }
  task->resume();
}

void TRLNetworkClient::finishAttempt(const FLTURLRequest& request, unsigned retryLimit,
                                     unsigned tries, const std::shared_ptr<const Handlers>& handlers,
                                     const std::string& data,
                                     const std::filesystem::path& location,
                                     const std::optional<FLTHTTPURLResponse>& response,
                                     const std::optional<platform::Error>& error) {
  // The classifier's callback writes these by reference, and they are read right after the call
  // returns.
  bool retry = false;
  std::optional<KitError> classified;
  TRLNetworkResponseHandler::handleCompletedResponse(
      response, request, error, [&](bool shouldRetry, const std::optional<KitError>& failure) {
        retry = shouldRetry;
        classified = failure;
      });
  if (!retry) {
    // Success and non-retryable failures both end here; classified is empty on success.
    handlers->deliver(data, location, response, classified);
    return;
  }
  // With retryLimit 10, attempts at tries 0 through 9 may retry, and a retryable result at tries
  // 10 fails: 11 sends in all. With 0, the first retryable result fails at once.
  if (tries >= retryLimit) {
    platform::Value::Dictionary userInfo{
        {std::string(kTRLNetworkErrorRetryLimitKey), static_cast<std::int64_t>(retryLimit)},
        {std::string(kNSURLErrorFailingURLStringErrorKey), request.url},
    };
    handlers->fail(
        TRLNetworkResponseHandler::errorForCode(kTRLNetworkErrorRetryLimitReached, userInfo));
    return;
  }
  if (invalidated_.load()) {
    // What the retry would meet, without waiting for it.
    handlers->fail(noTaskError());
    return;
  }
  // Weak so that a waiting retry does not keep the client alive.
  std::weak_ptr<TRLNetworkClient> weakSelf = weak_from_this();
  scheduleRetry(
      response, tries, retryQueue(),
      [weakSelf, request, retryLimit, tries, handlers] {
        // Run at invalidation, the job may find its client gone by the
        // time the retry queue gets to it.
        if (auto self = weakSelf.lock()) {
          // The same Handlers object is passed on, so the caller's callback is shared across
          // attempts.
          self->startAttempt(request, retryLimit, tries + 1, handlers);
        } else {
          handlers->fail(noTaskError());
        }
      },
      [handlers] { handlers->fail(noTaskError()); });
}

// ---- Back-off -----------------------------------------------------------------

double TRLNetworkClient::randomDoubleWithMin(double min, double max) const {
  double u = environment_.uniform ? environment_.uniform() : unseededUniform();
  // Maps u in [0, 1) linearly onto [min, max).
  return min + u * (max - min);
}

double TRLNetworkClient::generateRandomJitter() const {
  // The float literals are widened, so the bounds are float's nearest values to 0.9 and 1.1, not
  // the exact double decimals.
  return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double TRLNetworkClient::computeDelayForResponse(const std::optional<FLTHTTPURLResponse>& response,
                                                 unsigned retryCount) const {
  // The base is at least 2. For example, a retry value of 3 with retryCount 2 gives 3^2 = 9
  // seconds, times a jitter of about 0.9 to 1.1, so roughly 8.1 to 9.9 seconds.
  double base = std::max(2.0, TRLNetworkResponseHandler::retryValueForResponse(response));
  // Counts 0 and 1 both give exponent 1, so the first two delays have the same size before jitter.
  double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
  return std::pow(base, exponent) * generateRandomJitter();
}

void TRLNetworkClient::runAfterRetryValueFromResponse(
    const std::optional<FLTHTTPURLResponse>& response, unsigned attempts, platform::Job block) {
  runAfterRetryValueFromResponse(response, attempts, retryQueue(), std::move(block));
}

void TRLNetworkClient::runAfterRetryValueFromResponse(
    const std::optional<FLTHTTPURLResponse>& response, unsigned attempts, platform::Queue& queue,
    platform::Job block) {
  // There is no abandon job, so the block is dropped silently if the client is destroyed first.
  scheduleRetry(response, attempts, queue, std::move(block), nullptr);
}

void TRLNetworkClient::scheduleRetry(const std::optional<FLTHTTPURLResponse>& response,
                                     unsigned attempts, platform::Queue& queue, platform::Job run,
                                     platform::Job abandon) {
  // The power grows past any clock's range (and a double past uint64
  // nanoseconds is undefined): bound it.
  constexpr double kMaxSeconds =
      std::chrono::duration<double>(kTRLNetworkClientMaximumRetryDelay).count();
  double seconds = computeDelayForResponse(response, attempts);
  // The negated test also catches NaN, which compares false to everything, turning it into 0.
  if (!(seconds >= 0)) seconds = 0;
  seconds = std::min(seconds, kMaxSeconds);
  // The value is capped before the cast, so the conversion to uint64 nanoseconds stays in range.
  auto delay = std::chrono::duration_cast<platform::Duration>(
      std::chrono::nanoseconds(static_cast<std::uint64_t>(seconds * 1e9)));

  std::uint64_t key = 0;
  bool settleNow = false;
  {
    platform::MutexLock lock(mutex_);
    // The flag is checked under the same lock invalidateAndCancel takes to drain the table. Either
    // the entry lands before the drain and is run by it, or the flag is already seen here.
    if (invalidated_.load()) {
      settleNow = true;
    } else {
      key = nextRetryKey_++;
      pendingRetries_.emplace(key, PendingRetry{0, std::move(run), std::move(abandon)});
    }
  }
  if (settleNow) {
    // Posted at once; for an attempt's retry, startAttempt then finds the client invalidated and
    // fails the request.
    queue.async(std::move(run));
    return;
  }
  std::weak_ptr<TRLNetworkClient> weakSelf = weak_from_this();
  // The timer holds only the key and a weak client, and runs on the given queue once the delay has
  // passed.
  auto timer = scheduler().schedule(delay, queue, [weakSelf, key] {
    auto self = weakSelf.lock();
    if (!self) return;  // its destructor has ended the retry
    if (auto job = self->takePendingRetry(key)) job();
  });
  // The id is recorded after scheduling. If the timer already fired or the table was drained, the
  // key is gone and nothing is stored.
  platform::MutexLock lock(mutex_);
  auto found = pendingRetries_.find(key);
  if (found != pendingRetries_.end()) found->second.timer = timer;
}

platform::Job TRLNetworkClient::takePendingRetry(std::uint64_t key) {
  platform::Job job;
  platform::MutexLock lock(mutex_);
  auto found = pendingRetries_.find(key);
  if (found == pendingRetries_.end()) return job;
  // Removing the entry under the lock means only one of the timer, invalidation or the destructor
  // can end a retry.
  job = std::move(found->second.run);
  pendingRetries_.erase(found);
  return job;
}

std::size_t TRLNetworkClient::pendingRetryCount() const {
  platform::MutexLock lock(mutex_);
  return pendingRetries_.size();
}

// ---- Ending -------------------------------------------------------------------

void TRLNetworkClient::invalidateAndCancel() {
  // The flag is set first so that starts racing with this call fail instead of making tasks on a
  // dying session.
  invalidated_.store(true);
  session_->invalidateAndCancel();
  std::map<std::uint64_t, PendingRetry> pending;
  {
    platform::MutexLock lock(mutex_);
    pending.swap(pendingRetries_);
  }
  // Each waiting retry runs now (and fails as the invalidated session
  // makes no task) so its caller hears back exactly once; a timer that
  // fires anyway finds its job taken.
  for (auto& [key, retry] : pending) {
    if (retry.timer != 0) scheduler().cancel(retry.timer);
    // The run job, not abandon, is posted; it meets the invalidated client and fails, so the
    // caller hears back once.
    retryQueue().async(std::move(retry.run));
  }
}

// ---- Session delegate -----------------------------------------------------------

void TRLNetworkClient::URLSessionDidReceiveChallenge(
    FLTURLSession* session, const TRLAuthenticationChallenge& challenge,
    const TRLChallengeCompletion& completionHandler) const {
  // Here the flag comes from the registry, unlike at creation, where the process flag is used.
  bool debug = environment_.debug ? environment_.debug() : Trellis::sharedSDK().debug();
  if (debug || !certPinner_) {
    completionHandler(TRLAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    return;
  }
  // The pinner's verdict goes straight to the session's completion handler.
  certPinner_->handleChallenge(challenge, session, completionHandler);
}

}  // namespace vandrel::crash
