/*
 * Tests the upload coordinator together with the reachability wrapper, the lifecycle notices, the
 * application stub and the shared transport loader. The fixture builds a fresh coordinator from a
 * manual clock, a scheduler on that clock, a manual reachability source and a registrar, and a
 * RecordingUploader captures every uploadTarget call. drain() and advance() synchronise the test
 * thread with the coordination queue: advance() also moves the clock so the scheduler hands due
 * timer ticks to that queue. The tests then compare the recorded calls for timer cadence, start
 * and stop, background skipping, forced uploads, the conditions derived from reachability flags,
 * expiry sweeps and termination.
 */
#include "analytics/transport/evt_upload_coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/transport/evt_application.h"
#include "analytics/transport/evt_flat_file_storage.h"
#include "analytics/transport/evt_hub_uploader.h"
#include "analytics/transport/evt_load.h"
#include "analytics/transport/evt_log.h"
#include "analytics/transport/evt_reachability.h"
#include "analytics/transport/evt_registrar.h"
#include "analytics/transport/evt_transformer.h"
#include "analytics/transport/evt_transport.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "platform/sync.h"
#include "tests/support/temp_dir.h"

namespace vandrel::analytics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MutexLock;

// Short names for the flag bits that the start-up reads and the conditions table combine.
constexpr std::uint32_t kReachable = platform::reachability_flags::kReachable;
constexpr std::uint32_t kConnectionRequired = platform::reachability_flags::kConnectionRequired;

// One recorded uploader call; the defaulted equality lets whole call lists, order included, be
// compared with EXPECT_EQ.
struct UploadCall {
  std::int64_t target;
  EVTCORUploadConditions conditions;
  bool operator==(const UploadCall&) const = default;
};

// Records every call it gets; the coordinator calls it on its queue.
class RecordingUploader final : public EVTCORUploader {
 public:
  // Appends under the mutex because the coordinator calls this on its queue while the test thread
  // reads through takeCalls.
  void uploadTarget(std::int64_t target, EVTCORUploadConditions conditions) override {
    MutexLock lock(mutex_);
    calls_.push_back({target, conditions});
  }
  void appWillTerminate(EVTCORApplication&) override {
    MutexLock lock(mutex_);
    ++terminates_;
  }
  // Swaps in an empty list, so each check sees only the calls made since the previous take.
  std::vector<UploadCall> takeCalls() {
    MutexLock lock(mutex_);
    return std::exchange(calls_, {});
  }
  int terminates() {
    MutexLock lock(mutex_);
    return terminates_;
  }

 private:
  platform::Mutex mutex_;
  std::vector<UploadCall> calls_ VANDREL_GUARDED_BY(mutex_);
  int terminates_ VANDREL_GUARDED_BY(mutex_) = 0;
};

// Counts expiry sweeps and terminations; stores nothing.
class CountingStorage final : public EVTCORStorageProtocol {
 public:
  // Every completion is dropped uncalled; only the expiry sweep and termination leave a trace, in
  // the counters below.
  void storeEvent(std::optional<EVTCOREvent>, EVTCORStoreEventCompletion) override {}
  void batchWithEventSelector(EVTCORStorageEventSelector, platform::WallTime,
                              EVTCORBatchCompletion) override {}
  void removeBatchWithID(std::int64_t, bool, std::function<void()>) override {}
  void batchIDsForTarget(std::int64_t, EVTCORBatchIDsCompletion) override {}
  void libraryDataForKey(std::string, EVTCORLibraryDataFetchCompletion,
                         EVTCORLibraryDataNewValue) override {}
  void storeLibraryData(std::optional<std::string>, std::string, EVTCORErrorCompletion) override {}
  void removeLibraryDataForKey(std::string, EVTCORErrorCompletion) override {}
  void hasEventsForTarget(std::int64_t, std::function<void(bool)>) override {}
  void checkForExpirations() override { ++expirationChecks; }
  void storageSizeWithCallback(std::function<void(std::uint64_t)>) override {}
  void appWillTerminate(EVTCORApplication&) override { ++terminates; }

  // Atomic so the test thread's load() does not race with increments made on whichever thread
  // calls in.
  std::atomic<int> expirationChecks{0};
  std::atomic<int> terminates{0};
};

// Collects the transport's log lines while alive.
class LogCapture {
 public:
  // Lowers the console threshold to 1 and routes each line into lines_; the destructor clears the
  // sink and sets the threshold to 4, so capture lasts exactly for this object's scope.
  LogCapture() {
    EVTCORSetConsoleLogThreshold(1);
    EVTCORSetConsoleLogSink([this](std::string_view line) {
      MutexLock lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    EVTCORSetConsoleLogSink({});
    EVTCORSetConsoleLogThreshold(4);
  }
  // Counts lines containing `text` anywhere; a line holding it twice still counts once.
  int count(std::string_view text) {
    MutexLock lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  platform::Mutex mutex_;
  std::vector<std::string> lines_ VANDREL_GUARDED_BY(mutex_);
};

class UploadCoordinatorTest : public testing::Test {
 protected:
  // The reachability source answers `startFlags` to the start-up read.
  void SetUp() override { makeCoordinator(kReachable); }

  // The coordinator is reset before the reachability it was built from, so it never outlives it;
  // flags are set on the source before construction so the start-up read sees them.
  void makeCoordinator(std::optional<std::uint32_t> startFlags) {
    coordinator_.reset();
    reachability_.reset();
    auto source = std::make_unique<platform::ManualReachabilitySource>();
    source_ = source.get();
    source_->setFlags(startFlags);
    reachability_ = std::make_unique<EVTCORReachability>(std::move(source));
    coordinator_ = std::make_unique<EVTCORUploadCoordinator>(registrar_, *reachability_,
                                                             application_, scheduler_);
  }

  // One shared recorder serves every target, so a single call list shows the order in which
  // targets were called.
  void registerUploader(std::vector<std::int64_t> targets) {
    for (auto target : targets) registrar_.registerUploader(uploader_, target);
  }

  // Lets the coordination queue run what is queued now and what that posts.
  void drain() {
    // Each empty sync returns only after everything queued before it has run, so three rounds also
    // cover jobs posted two hops deep: a job posted during round one runs before round two
    // returns.
    for (int i = 0; i < 3; ++i) coordinator_->coordinationQueue().sync([] {});
  }

  // Moves the clock by `by` and returns once every timer tick due by then
  // has run on the coordination queue, together with the uploads it queued.
  testing::AssertionResult advance(std::chrono::seconds by) {
    // Finishes work already queued (such as startTimer's immediate round) so it is not mistaken
    // for what the clock move causes.
    drain();
    // Shared ownership keeps the promise alive if the wait below times out and the sentinel sets
    // it later.
    auto reached = std::make_shared<std::promise<void>>();
    auto& queue = coordinator_->coordinationQueue();
    // Due at the same instant as a tick but scheduled after it, so the
    // scheduler hands it to the queue after the tick; two more hops pass
    // the upload jobs the tick queued.
    scheduler_.schedule(by, queue, [&queue, reached] {
      queue.async([&queue, reached] { queue.async([reached] { reached->set_value(); }); });
    });
    // Moving the manual clock is what lets the scheduler release every entry due by the new time,
    // the sentinel included.
    clock_.advance(by);
    // A bounded wait turns a stuck queue into a failed assertion instead of a hung test.
    if (reached->get_future().wait_for(5s) != std::future_status::ready) {
      return testing::AssertionFailure() << "the coordination queue did not reach the sentinel";
    }
    // Catches any jobs the upload jobs themselves posted.
    drain();
    return testing::AssertionSuccess();
  }

  // Declaration order matters: the scheduler and application are initialised from the members
  // above them, and the coordinator, declared after reachability_, is destroyed first.
  platform::ManualClock clock_;
  platform::Scheduler scheduler_{clock_};
  platform::NotificationCenter center_;
  EVTCORApplication application_{center_};
  EVTCORRegistrar registrar_;
  // Non-owning; reachability_ owns the source, so this is valid only until the next
  // makeCoordinator.
  platform::ManualReachabilitySource* source_ = nullptr;
  std::unique_ptr<EVTCORReachability> reachability_;
  std::unique_ptr<EVTCORUploadCoordinator> coordinator_;
  // Outlives makeCoordinator calls, as does registrar_, so registrations made before rebuilding
  // still apply.
  std::shared_ptr<RecordingUploader> uploader_ = std::make_shared<RecordingUploader>();
};

// One round at start, none at 29 s, then one at 30 s and another at 60 s; 4 is what
// uploadConditions() gives when the start-up read is kReachable, as the conditions table shows.
TEST_F(UploadCoordinatorTest, TimerFiresAtOnceAndThenEveryThirtySeconds) {
  registerUploader({1000, 1001, 1002});
  coordinator_->startTimer();
  drain();
  const std::vector<UploadCall> round = {{1000, 4}, {1001, 4}, {1002, 4}};
  EXPECT_EQ(uploader_->takeCalls(), round);

  ASSERT_TRUE(advance(29s));
  EXPECT_TRUE(uploader_->takeCalls().empty());
  ASSERT_TRUE(advance(1s));
  EXPECT_EQ(uploader_->takeCalls(), round);
  ASSERT_TRUE(advance(30s));
  EXPECT_EQ(uploader_->takeCalls(), round);
}

// Start flags 0 give no network; three log lines come from the start fire plus the ticks at 30 s
// and 60 s, yet the uploader is never called.
TEST_F(UploadCoordinatorTest, WithoutNetworkTheTimerStillFiresButNoUploaderIsCalled) {
  makeCoordinator(0);
  registerUploader({1000});
  LogCapture log;
  coordinator_->startTimer();
  drain();
  ASSERT_TRUE(advance(30s));
  ASSERT_TRUE(advance(30s));
  EXPECT_EQ(log.count("Upload timer fired"), 3);
  EXPECT_TRUE(uploader_->takeCalls().empty());
}

// A second start adds no timer: one call at start and one at 30 s, not two of each.
TEST_F(UploadCoordinatorTest, StartingTwiceLeavesOneTimer) {
  registerUploader({1001});
  coordinator_->startTimer();
  coordinator_->startTimer();
  drain();
  EXPECT_EQ(uploader_->takeCalls().size(), 1u);
  ASSERT_TRUE(advance(30s));
  EXPECT_EQ(uploader_->takeCalls().size(), 1u);
}

// Without the stop, 90 s would have brought three more ticks; restarting fires immediately again.
TEST_F(UploadCoordinatorTest, StoppedTimerNoLongerFiresAndCanStartAgain) {
  registerUploader({1001});
  coordinator_->startTimer();
  drain();
  uploader_->takeCalls();
  coordinator_->stopTimer();
  // Checked without a drain, so stopTimer has already dropped the timer when it returns.
  EXPECT_FALSE(coordinator_->hasTimerForTesting());
  ASSERT_TRUE(advance(90s));
  EXPECT_TRUE(uploader_->takeCalls().empty());

  coordinator_->startTimer();
  drain();
  EXPECT_EQ(uploader_->takeCalls(), (std::vector<UploadCall>{{1001, 4}}));
}

// No drain before advance, but advance drains first, so the start fire and the 30 s tick both fall
// in the background and are skipped; the 60 s tick uploads.
TEST_F(UploadCoordinatorTest, FiringIsSkippedWhileTheApplicationRunsInTheBackground) {
  registerUploader({1001});
  application_.setRunningInBackground(true);
  coordinator_->startTimer();
  ASSERT_TRUE(advance(30s));
  EXPECT_TRUE(uploader_->takeCalls().empty());
  application_.setRunningInBackground(false);
  ASSERT_TRUE(advance(30s));
  EXPECT_EQ(uploader_->takeCalls(), (std::vector<UploadCall>{{1001, 4}}));
}

// Only the named target is called, with 4 | 16 (20) rather than the timer's plain 4.
TEST_F(UploadCoordinatorTest, ForcedUploadReachesOnlyItsTargetWithHighPriority) {
  registerUploader({1000, 1001});
  coordinator_->forceUploadForTarget(1001);
  drain();
  EXPECT_EQ(uploader_->takeCalls(), (std::vector<UploadCall>{{1001, 4 | 16}}));

  // A target without an uploader is passed over.
  coordinator_->forceUploadForTarget(999);
  drain();
  EXPECT_TRUE(uploader_->takeCalls().empty());
}

// Reachable but needing a connection reads as no network (conditions 1 in the table), so nothing
// is sent.
TEST_F(UploadCoordinatorTest, ForcedUploadWithoutNetworkDoesNothing) {
  makeCoordinator(kReachable | kConnectionRequired);
  registerUploader({1001});
  coordinator_->forceUploadForTarget(1001);
  drain();
  EXPECT_TRUE(uploader_->takeCalls().empty());
}

// Each row rebuilds the coordinator so its start-up read returns the row's flags; only rows with
// kReachable and without kConnectionRequired give 4, and an unreadable read behaves like 0.
TEST_F(UploadCoordinatorTest, UploadConditionsFollowTheReachabilityFlags) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> flags;
    EVTCORUploadConditions expected;
  } cases[] = {
      {"unreadable", std::nullopt, 1},
      {"nothing", 0, 1},
      {"reachable", kReachable, 4},
      {"reachable, connection required", kReachable | kConnectionRequired, 1},
      {"connection required only", kConnectionRequired, 1},
      {"reachable on traffic", kReachable | platform::reachability_flags::kConnectionOnTraffic, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCoordinator(c.flags);
    EXPECT_EQ(coordinator_->uploadConditions(), c.expected);
  }
}

// One storage behind three targets gets three sweeps, read without a drain, so the signal reaches
// the storages before returning; an unregistered target yields nullptr.
TEST_F(UploadCoordinatorTest, ExpirySweepReachesTheStorageOncePerTarget) {
  auto storage = std::make_shared<CountingStorage>();
  for (std::int64_t target : {999, 1000, 1001}) registrar_.registerStorage(storage, target);
  coordinator_->signalToStoragesToCheckExpirations();
  EXPECT_EQ(storage->expirationChecks.load(), 3);
  EXPECT_EQ(coordinator_->storageForTarget(1000), storage);
  EXPECT_EQ(coordinator_->storageForTarget(1002), nullptr);
}

// Foreground starts the timer, sweeps once, and the immediate fire makes one call; background then
// removes the timer without a drain, and 60 s bring no calls.
TEST_F(UploadCoordinatorTest, ForegroundStartsTheTimerAndSweepsBackgroundStopsIt) {
  auto storage = std::make_shared<CountingStorage>();
  registrar_.registerStorage(storage, 1001);
  registerUploader({1001});
  coordinator_->appWillForeground(application_);
  drain();
  EXPECT_TRUE(coordinator_->hasTimerForTesting());
  EXPECT_EQ(storage->expirationChecks.load(), 1);
  EXPECT_EQ(uploader_->takeCalls().size(), 1u);

  coordinator_->appWillBackground(application_);
  EXPECT_FALSE(coordinator_->hasTimerForTesting());
  ASSERT_TRUE(advance(60s));
  EXPECT_TRUE(uploader_->takeCalls().empty());
}

// startTimer is followed directly by terminate, with no drain between.
TEST_F(UploadCoordinatorTest, TerminateStopsTheTimerBeforeReturning) {
  coordinator_->startTimer();
  coordinator_->appWillTerminate(application_);
  // No drain in between: terminate itself waited for the queue.
  EXPECT_FALSE(coordinator_->hasTimerForTesting());
}

// A real flat-file storage whose callback forces an upload for the target it reports, wired to the
// coordinator.
TEST_F(UploadCoordinatorTest, StoringAFastTierEventForcesAnUploadOfItsTarget) {
  test_support::TempDir dir("evt-coordinator");
  auto storage = std::make_shared<EVTCORFlatFileStorage>(
      dir.path(), [this](std::int64_t target) { coordinator_->forceUploadForTarget(target); });
  registrar_.registerStorage(storage, 1002);
  registerUploader({1001, 1002});
  EVTCORTransformer transformer(registrar_, application_);
  // The transport sends to target 1002, the one target whose storage is registered here.
  auto transport = EVTCORTransport::create("137", {}, 1002, transformer);
  for (std::int64_t tier : {3, 4}) {
    auto event = transport->eventForTransport();
    event->setDataObject(std::make_shared<EVTCORDataBytes>("payload"));
    event->setQosTier(tier);
    // A fresh promise per event; the completion sets it once, reporting whether the event was
    // written.
    std::promise<bool> stored;
    transport->sendDataEvent(*event, [&](bool written, std::optional<platform::Error>) {
      stored.set_value(written);
    });
    auto future = stored.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(future.get());
  }
  // Waiting on the storage queue lets its callback post the forced upload; the drain then runs it.
  // The timer never started, so the single call 1002 with 4 | 16 comes only from the storage
  // callback.
  storage->storageQueue().sync([] {});
  drain();
  EXPECT_EQ(uploader_->takeCalls(), (std::vector<UploadCall>{{1002, 4 | 16}}));
}

// ---- Reachability --------------------------------------------------------

TEST(ReachabilityTest, ChangesWinOverTheStartUpRead) {
  // The raw pointer lets the test drive changes after ownership moves into the wrapper.
  auto owned = std::make_unique<platform::ManualReachabilitySource>();
  auto* source = owned.get();
  source->setFlags(0);
  EVTCORReachability reachability(std::move(owned));
  EXPECT_EQ(reachability.flags(), 0u);
  // A later change replaces the start-up value, in both directions.
  source->change(kReachable);
  EXPECT_EQ(reachability.flags(), kReachable);
  // Losing the route afterwards is reported, not hidden behind the
  // start-up read.
  source->change(0);
  EXPECT_EQ(reachability.flags(), 0u);
}

// A failed registration with an unreadable start-up read, and a null source, both report flags 0;
// each of the three log lines appears exactly once across the two.
TEST(ReachabilityTest, FailuresAtStartReadAsNoNetworkAndAreLogged) {
  LogCapture log;
  {
    auto owned = std::make_unique<platform::ManualReachabilitySource>();
    owned->setFlags(std::nullopt);
    owned->setFailRegistration(true);
    EVTCORReachability reachability(std::move(owned));
    EXPECT_EQ(reachability.flags(), 0u);
  }
  {
    EVTCORReachability reachability(nullptr);
    EXPECT_EQ(reachability.flags(), 0u);
  }
  EXPECT_EQ(log.count("[I-EVTCOR000004] The reachability callback wasn't set."), 1);
  EXPECT_EQ(log.count("[I-EVTCOR000004] Determining reachability failed."), 1);
  EXPECT_EQ(log.count("[I-EVTCOR000004] The reachability queue wasn't set."), 1);
}

// ---- Lifecycle -------------------------------------------------------------

TEST_F(UploadCoordinatorTest, ApplicationTerminationShutsTheTransportDown) {
  // One storage behind targets 999 and 1001, so termination reaches it twice, while the uploader
  // registered for one target terminates once.
  auto storage = std::make_shared<CountingStorage>();
  for (std::int64_t target : {999, 1001}) registrar_.registerStorage(storage, target);
  registerUploader({1001});
  EVTCORTransformer transformer(registrar_, application_);
  EVTCORLifecycle lifecycle(center_, application_, transformer, *coordinator_, registrar_);
  coordinator_->startTimer();
  drain();
  uploader_->takeCalls();

  // The lifecycle forwards the notice; the checks below run without any drain.
  postApplicationWillTerminate(center_);

  // Delivered on the posting thread: all done when the post returns.
  EXPECT_FALSE(coordinator_->hasTimerForTesting());
  EXPECT_EQ(uploader_->terminates(), 1);
  EXPECT_EQ(storage->terminates.load(), 2);  // once per registered target
  ASSERT_TRUE(advance(60s));
  EXPECT_TRUE(uploader_->takeCalls().empty());
}

// Both notices act before the post returns, so the timer state is checked directly.
TEST_F(UploadCoordinatorTest, BackgroundAndForegroundNoticesReachTheCoordinator) {
  registerUploader({1001});
  EVTCORTransformer transformer(registrar_, application_);
  EVTCORLifecycle lifecycle(center_, application_, transformer, *coordinator_, registrar_);
  postApplicationWillEnterForeground(center_);
  EXPECT_TRUE(coordinator_->hasTimerForTesting());
  postApplicationDidEnterBackground(center_);
  EXPECT_FALSE(coordinator_->hasTimerForTesting());
}

// Beginning a task returns the invalid handle, the expiry handler never runs, and the application
// is not in the background unless set.
TEST(ApplicationTest, HasNoBackgroundTasksHere) {
  platform::NotificationCenter center;
  EVTCORApplication application(center);
  bool expired = false;
  const auto task = application.beginBackgroundTaskWithName("EVTStorage", [&] { expired = true; });
  EXPECT_EQ(task, EVTCORApplication::kInvalidBackgroundTask);
  application.endBackgroundTask(task);
  EXPECT_FALSE(expired);
  EXPECT_FALSE(application.isRunningInBackground());
}

// ---- Load ------------------------------------------------------------------

TEST(LoadEventTransportTest, RegistersTheStorageForItsFourTargetsAndTheUploaderForThreeOnce) {
  // The caches folder is pointed at a temporary directory so the shared storage writes only there.
  test_support::TempDir caches("evt-load");
  test_support::ScopedEnv env("XDG_CACHE_HOME", caches.path().string());
  // Loading twice still leaves exactly four storage and three uploader entries, each the shared
  // instance.
  loadEventTransport();
  loadEventTransport();
  auto& registrar = EVTCORRegistrar::sharedInstance();
  const auto storages = registrar.targetToStorage();
  ASSERT_EQ(storages.size(), 4u);
  for (std::int64_t target : {999, 1000, 1001, 1002}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(storages.count(target), 1u);
    EXPECT_EQ(storages.at(target), EVTCORFlatFileStorage::sharedInstance());
  }
  const auto uploaders = registrar.targetToUploader();
  ASSERT_EQ(uploaders.size(), 3u);
  for (std::int64_t target : {1000, 1001, 1002}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(uploaders.count(target), 1u);
    EXPECT_EQ(uploaders.at(target), EVTHUBUploader::sharedInstance());
  }
  EXPECT_TRUE(EVTCORUploadCoordinator::sharedInstance().hasTimerForTesting());
  // The process-wide terminate notice shuts the shared transport down.
  postApplicationWillTerminate();
  EXPECT_FALSE(EVTCORUploadCoordinator::sharedInstance().hasTimerForTesting());
  // And the foreground notice brings the timer back.
  postApplicationWillEnterForeground();
  EXPECT_TRUE(EVTCORUploadCoordinator::sharedInstance().hasTimerForTesting());

  // The transport goes on after the test: stopped before the caches
  // folder goes, and what it had started comes to its end first. The
  // foreground notice had the timer fire at once, and its upload round
  // (and the look for expired events) writes in the caches folder at each
  // of its hops between the coordinator, the uploader and the storage.
  postApplicationWillTerminate();
  // Alternates the uploader and storage queues eight times so each hop, which posts to the other
  // queue, gets to run.
  auto& storage = *EVTCORFlatFileStorage::sharedInstance();
  const auto settle = [&] {
    EVTCORUploadCoordinator::sharedInstance().coordinationQueue().sync([] {});
    for (int i = 0; i < 8; ++i) {
      EVTHUBUploader::sharedInstance()->uploaderQueue().sync([] {});
      storage.storageQueue().sync([] {});
    }
  };
  settle();
  // Nothing is left that writes: a folder taken away stays away.
  std::error_code error;
  // Removing the state root and settling again, then finding the caches folder empty, shows
  // nothing wrote after the shutdown.
  fs::remove_all(storage.stateRoot(), error);
  ASSERT_FALSE(error) << error.message();
  settle();
  EXPECT_TRUE(fs::is_empty(caches.path()));
}

}  // namespace
}  // namespace vandrel::analytics
