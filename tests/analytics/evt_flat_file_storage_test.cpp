/*
 * Tests the flat-file event storage. Events are archived into one directory per target, under a
 * name built from event ID, QoS tier, expiry seconds and mapping ID. Batching moves the selected
 * files into a batch directory, with an ID taken from a counter kept as library data. Removing a
 * batch deletes its files or returns them, and an expiry sweep returns expired batches and deletes
 * expired events. Every storage call is asynchronous: each fixture helper passes a completion that
 * fulfils a promise, then waits at most ten seconds for it, so a lost completion fails the test
 * instead of hanging. A ManualClock drives both expiries and the sweep.
 */
#include "analytics/transport/evt_flat_file_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytics/transport/evt_archive.h"
#include "platform/sync.h"
#include "tests/support/sanitizers.h"

namespace vandrel::analytics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Error;

// Waits for a completion; a missing call fails the test instead of hanging.
template <typename T>
T await(std::future<T>& future) {
  // The thrown exception ends the test as a failure, so a completion that is never called cannot
  // hang the run.
  if (future.wait_for(10s) != std::future_status::ready) {
    throw std::runtime_error("the completion was not called in time");
  }
  return future.get();
}

// The storage is built over the fixture's temporary directory, with a callback that records each
// target it is told to force-upload, and with clock_ as its clock.
class EVTCORFlatFileStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "evt_storage_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    storage_ = std::make_unique<EVTCORFlatFileStorage>(
        dir_ / "gryphon-sdks-events",
        [this](std::int64_t target) {
          // The callback may run on the storage's queue rather than the test thread, so forced_ is
          // reached only under mutex_.
          platform::MutexLock lock(mutex_);
          forced_.push_back(target);
        },
        clock_);
  }
  void TearDown() override {
    // storage_ is released first, while mutex_ and forced_, which its callback uses, still exist;
    // only then is the directory removed.
    storage_.reset();
    fs::remove_all(dir_);
  }

  // Events are created on clock_, so their default expiry follows the manual time. The default
  // tier is 3, which never forces an upload.
  EVTCOREvent event(std::string mappingID = "137", std::int64_t target = kEVTCORTargetFLL,
                    std::int64_t tier = 3) {
    auto e = EVTCOREvent::initWithMappingID(std::move(mappingID), target, clock_);
    e->setDataObject(std::make_shared<EVTCORDataBytes>("payload"));
    e->setQosTier(tier);
    return *e;
  }

  // Takes an optional so that a null event can be passed. The completion's flag and error are
  // returned as a pair.
  std::pair<bool, std::optional<Error>> store(std::optional<EVTCOREvent> e) {
    auto p = std::make_shared<std::promise<std::pair<bool, std::optional<Error>>>>();
    auto f = p->get_future();
    storage_->storeEvent(std::move(e), [p](bool ok, std::optional<Error> error) {
      p->set_value({ok, std::move(error)});
    });
    return await(f);
  }

  std::pair<std::optional<std::int64_t>, std::optional<std::vector<EVTCOREvent>>> batch(
      EVTCORStorageEventSelector selector, platform::WallTime expiration = {}) {
    using R = std::pair<std::optional<std::int64_t>, std::optional<std::vector<EVTCOREvent>>>;
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    // A default WallTime means "not given" and becomes ten minutes after the manual clock's
    // current time.
    if (expiration == platform::WallTime{}) expiration = clock_.wallNow() + 600s;
    storage_->batchWithEventSelector(std::move(selector), expiration,
                                     [p](auto id, auto events) { p->set_value({id, events}); });
    return await(f);
  }

  void removeBatch(std::int64_t id, bool deleteEvents) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    storage_->removeBatchWithID(id, deleteEvents, [p] { p->set_value(); });
    await(f);
  }

  // Both no value and an empty set occur. Below, a target without batches gets an empty set while
  // other batches exist, and no value once every batch has been removed.
  std::optional<std::set<std::int64_t>> batchIDs(std::int64_t target) {
    auto p = std::make_shared<std::promise<std::optional<std::set<std::int64_t>>>>();
    auto f = p->get_future();
    storage_->batchIDsForTarget(target, [p](auto ids) { p->set_value(ids); });
    return await(f);
  }

  bool hasEvents(std::int64_t target) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    storage_->hasEventsForTarget(target, [p](bool any) { p->set_value(any); });
    return await(f);
  }

  // A synchronous empty block on the storage queue returns only after the work queued before it,
  // so the test can then inspect the disk.
  void drain() { storage_->storageQueue().sync([] {}); }

  // Walks recursively and collects only regular files, so empty directories do not count. A
  // missing directory gives an empty list.
  std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
  // Each target's events live in a directory named by the target's decimal number.
  fs::path targetDir(std::int64_t target) {
    return storage_->eventDataStoragePath() / std::to_string(target);
  }

  fs::path dir_;
  // The manual clock starts 1700000000 seconds after the WallTime epoch. Expiry values in the file
  // names below are counted from that same epoch.
  platform::ManualClock clock_{platform::WallTime{} + 1700000000s};
  platform::Mutex mutex_;
  std::vector<std::int64_t> forced_ VANDREL_GUARDED_BY(mutex_);
  std::unique_ptr<EVTCORFlatFileStorage> storage_;
};

TEST_F(EVTCORFlatFileStorageTest, StoredEventLiesInItsTargetDirectoryUnderANameOfItsRoutingData) {
  const EVTCOREvent e = event("137", kEVTCORTargetFLL, 1);
  const auto [ok, error] = store(e);
  ASSERT_TRUE(ok) << (error ? error->message : "");
  // The name is eventID-tier-expiry-mappingID. The expiry is 604800 seconds after the clock's time
  // because the event sets none of its own, and kEVTCORTargetFLL maps to the directory 1001.
  const fs::path expected = dir_ / "gryphon-sdks-events" / "EVTCORFlatFileStorage" /
                            "evt_event_data" / "1001" /
                            (e.eventID() + "-1-" + std::to_string(1700000000 + 604800) + "-137");
  ASSERT_TRUE(fs::exists(expected)) << expected;
  auto decoded = EVTCORReadArchive<EVTCOREvent>(expected);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded.value(), e);
}

TEST_F(EVTCORFlatFileStorageTest, EventsWithoutPayloadOrWithUnsafeIDsAreRefused) {
  // A null event is refused with the domain "NSInternalInconsistencyException" and code -1.
  auto [ok, error] = store(std::nullopt);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "NSInternalInconsistencyException");
  EXPECT_EQ(error->code, -1);

  auto bare = EVTCOREvent::initWithMappingID("137", kEVTCORTargetFLL);
  // An event with no data object has no payload to store, and is refused.
  EXPECT_FALSE(store(bare).first);

  // The event ID starts the file name, so IDs with path parts, with a dash (the field separator),
  // starting with a dot (hidden files are never selected) or empty are all refused. None of them
  // may leave a file behind.
  for (const char* id : {"../../escape", "A-B", ".hidden", ""}) {
    SCOPED_TRACE(id);
    EVTCOREvent e = event();
    e.setEventID(id);
    EXPECT_FALSE(store(e).first);
  }
  EXPECT_TRUE(filesIn(dir_).empty());
}

TEST_F(EVTCORFlatFileStorageTest, OnlyTierFourForcesAnUploadOfItsTarget) {
  ASSERT_TRUE(store(event("137", kEVTCORTargetCSH, 3)).first);
  ASSERT_TRUE(store(event("137", kEVTCORTargetCSH, 4)).first);
  // The force callback may run later on the queue, so the queue is drained before forced_ is read.
  // Only the tier-4 event adds its target.
  drain();
  platform::MutexLock lock(mutex_);
  EXPECT_EQ(forced_, std::vector<std::int64_t>{kEVTCORTargetCSH});
}

TEST_F(EVTCORFlatFileStorageTest, EventFileNamesParse) {
  struct Case {
    const char* name;
    bool ok;
    const char* mappingID;
  } cases[] = {
      {"ABC-3-1700000000-137", true, "137"},
      {"ABC-3-1700000000-a-b-c", true, "a-b-c"},
      {"ABC-3-1700000000", false, ""},
      {"ABC-x-1700000000-137", false, ""},
      {"ABC-3-soon-137", false, ""},
      {"ABC-3-1700000000-", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping ID is everything after the third dash, so it may contain dashes. A name needs
    // four parts with numeric tier and expiry, and a non-empty mapping ID.
    auto parts = EVTCORFlatFileStorage::eventComponentsFromFilename(c.name);
    ASSERT_EQ(parts.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.value().eventID, "ABC");
    EXPECT_EQ(parts.value().qosTier, 3);
    EXPECT_EQ(parts.value().expiration, platform::WallTime{} + 1700000000s);
    EXPECT_EQ(parts.value().mappingID, c.mappingID);
  }
  // Batch names are target-batchID-expiry: exactly three parts, each numeric. A fourth part, or
  // any non-number, fails.
  for (const char* bad : {"1001-5", "1001-5-17-1", "x-5-17", "1001-5-soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EVTCORFlatFileStorage::batchComponentsFromFilename(bad).ok());
  }
  auto batch = EVTCORFlatFileStorage::batchComponentsFromFilename("1001-7-1700000600");
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch.value().target, 1001);
  EXPECT_EQ(batch.value().batchID, 7);
}

TEST_F(EVTCORFlatFileStorageTest, MappingIDsWithDashesAndSlashesRoundTripThroughSelection) {
  const EVTCOREvent dashed = event("a-b/c d");
  const EVTCOREvent plain = event("137");
  ASSERT_TRUE(store(dashed).first);
  ASSERT_TRUE(store(plain).first);
  // The mapping ID ends the file name, so the '/' in it must not split the path into a directory.
  EXPECT_EQ(filesIn(targetDir(kEVTCORTargetFLL)).size(), 2u);  // no stray sub-directory

  // The selector's arguments are target, event IDs, mapping IDs and tiers. Here only the mapping
  // ID set narrows the choice, and only the dashed event matches.
  auto [id, events] = batch(EVTCORStorageEventSelector(
      kEVTCORTargetFLL, std::nullopt, std::set<std::string>{"a-b/c d"}, std::nullopt));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front(), dashed);
}

TEST_F(EVTCORFlatFileStorageTest, BatchesMoveSelectedFilesAndGetConsecutiveIDs) {
  const EVTCOREvent telemetry = event("137", kEVTCORTargetFLL, 1);
  const EVTCOREvent normal = event("137", kEVTCORTargetFLL, 3);
  ASSERT_TRUE(store(telemetry).first);
  ASSERT_TRUE(store(normal).first);

  // The tier set {1} selects only the telemetry event, and the first batch gets ID 0.
  auto [first, firstEvents] = batch(EVTCORStorageEventSelector(
      kEVTCORTargetFLL, std::nullopt, std::nullopt, std::set<std::int64_t>{1}));
  ASSERT_EQ(first, 0);
  ASSERT_EQ(firstEvents->size(), 1u);
  EXPECT_EQ(firstEvents->front(), telemetry);

  // Selecting by event ID takes the other event, and the counter gives the next ID, 1.
  auto [second, secondEvents] = batch(EVTCORStorageEventSelector(
      kEVTCORTargetFLL, std::set<std::string>{normal.eventID()}, std::nullopt, std::nullopt));
  ASSERT_EQ(second, 1);
  ASSERT_EQ(secondEvents->size(), 1u);
  // Batched files leave the target directory and live under the batch area, one file per event.
  EXPECT_TRUE(filesIn(targetDir(kEVTCORTargetFLL)).empty());
  EXPECT_EQ(filesIn(storage_->batchDataStoragePath()).size(), 2u);
  EXPECT_EQ(batchIDs(kEVTCORTargetFLL), (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(batchIDs(kEVTCORTargetHUB), std::set<std::int64_t>{});

  // Nothing left to select: (none, none), though the counter still moves.
  auto [none, noEvents] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL));
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(noEvents.has_value());

  // A lost counter starts again at 0, but passes over the IDs that batches
  // 0 and 1 still carry.
  fs::remove(storage_->libraryDataStoragePath() / "EVTCORFlatFileStorageBatchIDCounter");
  ASSERT_TRUE(store(event()).first);
  // With the counter gone, counting restarts at 0, but 0 and 1 belong to batches still on disk, so
  // the new batch gets 2.
  EXPECT_EQ(batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL)).first, 2);
}

TEST_F(EVTCORFlatFileStorageTest, BatchCounterWrapsInsteadOfRepeatingTheLastID) {
  // The counter is kept as four raw bytes in native byte order, so the maximum unsigned 32-bit
  // value is written straight into it.
  std::uint32_t counter = 0xFFFFFFFF;
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &counter, 4);
  auto p = std::make_shared<std::promise<std::optional<Error>>>();
  auto f = p->get_future();
  storage_->storeLibraryData(bytes, "EVTCORFlatFileStorageBatchIDCounter",
                             [p](auto error) { p->set_value(error); });
  ASSERT_FALSE(await(f).has_value());

  ASSERT_TRUE(store(event()).first);
  auto [big, events] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL));
  // The stored maximum is still used as an ID, 4294967295.
  EXPECT_EQ(big, 4294967295);
  EXPECT_EQ(batchIDs(kEVTCORTargetFLL), std::set<std::int64_t>{4294967295});
  ASSERT_TRUE(store(event()).first);
  // The next batch wraps to 0 instead of taking 4294967295 again.
  EXPECT_EQ(batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL)).first, 0);
}

TEST_F(EVTCORFlatFileStorageTest, UndecodableAndMisnamedFilesAreHandled) {
  const fs::path dir = targetDir(kEVTCORTargetHUB);
  fs::create_directories(dir);
  // Both names parse, but one file is cut-off JSON and the other is empty, so neither can be read
  // back.
  std::ofstream(dir / "ABC-3-1700604800-137") << "{broken";
  std::ofstream(dir / "DEF-3-1700604800-138") << "";
  auto [id, events] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetHUB));
  // Batching deletes unreadable files rather than keeping them, and with nothing readable left it
  // reports neither an ID nor events.
  EXPECT_FALSE(id.has_value());
  EXPECT_FALSE(events.has_value());
  EXPECT_TRUE(filesIn(dir).empty());
  EXPECT_TRUE(filesIn(storage_->batchDataStoragePath()).empty());

  // A three-part name is skipped by filtered selection; a hidden file is
  // never selected but still counts as something stored.
  const EVTCOREvent e = event("137", kEVTCORTargetHUB);
  ASSERT_TRUE(EVTCORWriteArchive(e, dir / "ABC-3-1700604800").ok());
  ASSERT_TRUE(EVTCORWriteArchive(e, dir / ".hidden").ok());
  // The tier filter needs the tier field from the name, so the three-part name is skipped, and the
  // hidden file is never selected, so nothing is batched.
  auto filtered = batch(EVTCORStorageEventSelector(kEVTCORTargetHUB, std::nullopt, std::nullopt,
                                                   std::set<std::int64_t>{3}));
  EXPECT_FALSE(filtered.second.has_value());
  fs::remove(dir / "ABC-3-1700604800");
  // With only the hidden file left, even an unfiltered batch finds nothing. Yet hasEventsForTarget
  // still reports events, because it counts any stored file.
  EXPECT_FALSE(batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetHUB)).second);
  EXPECT_TRUE(hasEvents(kEVTCORTargetHUB));
  EXPECT_FALSE(hasEvents(kEVTCORTargetCSH));
}

TEST_F(EVTCORFlatFileStorageTest, RemovingABatchDeletesOrReturnsItsEvents) {
  ASSERT_TRUE(store(event()).first);
  ASSERT_TRUE(store(event()).first);
  auto [kept, keptEvents] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL));
  ASSERT_TRUE(kept.has_value());
  // With deleteEvents false the files go back to the target directory and the batch directory ends
  // up empty.
  removeBatch(*kept, false);
  EXPECT_EQ(filesIn(targetDir(kEVTCORTargetFLL)).size(), 2u);
  EXPECT_TRUE(fs::is_empty(storage_->batchDataStoragePath()));

  auto [sent, sentEvents] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL));
  ASSERT_EQ(sentEvents->size(), 2u);
  // With deleteEvents true the events are gone for good, and no batch IDs remain for the target.
  removeBatch(*sent, true);
  EXPECT_TRUE(filesIn(dir_ / "gryphon-sdks-events" / "EVTCORFlatFileStorage" / "evt_event_data").empty());
  EXPECT_TRUE(fs::is_empty(storage_->batchDataStoragePath()));
  EXPECT_FALSE(batchIDs(kEVTCORTargetFLL).has_value());
}

TEST_F(EVTCORFlatFileStorageTest, ExpirySweepReturnsExpiredBatchesAndDeletesExpiredEvents) {
  // Worked timeline from the clock's start, t: the short-lived event expires at t+100, the other
  // one a week later, and the batch at t+50.
  EVTCOREvent shortLived = event();
  shortLived.setExpirationDate(clock_.wallNow() + 100s);
  ASSERT_TRUE(store(shortLived).first);
  ASSERT_TRUE(store(event()).first);
  auto [id, events] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL),
                            clock_.wallNow() + 50s);
  ASSERT_TRUE(id.has_value());

  // At t, nothing has expired, so both events stay in the batch.
  storage_->checkForExpirations();
  drain();
  EXPECT_EQ(filesIn(storage_->batchDataStoragePath()).size(), 2u);  // nothing due yet

  // At t+60 the batch has expired, so the sweep returns its two events to the target directory
  // without deleting them.
  clock_.setWall(clock_.wallNow() + 60s);
  storage_->checkForExpirations();
  drain();
  EXPECT_TRUE(fs::is_empty(storage_->batchDataStoragePath()));
  EXPECT_EQ(filesIn(targetDir(kEVTCORTargetFLL)).size(), 2u);

  // At t+120 the short-lived event has expired and is deleted; only the week-long one remains.
  clock_.setWall(clock_.wallNow() + 60s);
  storage_->checkForExpirations();
  drain();
  const auto left = filesIn(targetDir(kEVTCORTargetFLL));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().filename().string().find(shortLived.eventID()), std::string::npos);
}

TEST_F(EVTCORFlatFileStorageTest, LibraryDataStoresFetchesUpdatesAndRemoves) {
  // The optional next function gives a new value to store after the current one is returned.
  // Omitting it only reads.
  auto fetch = [&](const std::string& key, EVTCORLibraryDataNewValue next = nullptr) {
    auto p = std::make_shared<std::promise<std::optional<std::string>>>();
    auto f = p->get_future();
    storage_->libraryDataForKey(key, [p](auto data, auto) { p->set_value(data); }, next);
    return await(f);
  };
  auto storeData = [&](std::optional<std::string> data, const std::string& key) {
    auto p = std::make_shared<std::promise<std::optional<Error>>>();
    auto f = p->get_future();
    storage_->storeLibraryData(std::move(data), key, [p](auto error) { p->set_value(error); });
    return await(f);
  };
  auto remove = [&](const std::string& key) {
    auto p = std::make_shared<std::promise<std::optional<Error>>>();
    auto f = p->get_future();
    storage_->removeLibraryDataForKey(key, [p](auto error) { p->set_value(error); });
    return await(f);
  };

  EXPECT_FALSE(fetch("k").has_value());
  EXPECT_FALSE(storeData("v1", "k").has_value());
  // The fetch returns the old "v1" and stores "v2". A next value that is absent or empty leaves
  // "v2" in place, as the following fetches show.
  EXPECT_EQ(fetch("k", [] { return std::optional<std::string>("v2"); }), "v1");
  EXPECT_EQ(fetch("k", [] { return std::optional<std::string>(); }), "v2");
  EXPECT_EQ(fetch("k", [] { return std::optional<std::string>(""); }), "v2");
  EXPECT_EQ(fetch("k"), "v2");

  // An empty value is refused rather than stored, and so is a key that would reach outside the
  // library directory.
  auto empty = storeData(std::string(), "k");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->domain, "NSInternalInconsistencyException");
  EXPECT_TRUE(storeData("x", "../escape").has_value());
  EXPECT_FALSE(fs::exists(storage_->libraryDataStoragePath().parent_path() / "escape"));

  // Removing a key that exists and removing one already gone both complete without an error.
  EXPECT_FALSE(remove("k").has_value());
  EXPECT_FALSE(fetch("k").has_value());
  EXPECT_FALSE(remove("k").has_value());  // already gone: still answered
}

// Stored, batched and stored again, so that files sit in both the event and batch areas. The
// reported size must equal the sum of every regular file under the fixture's directory.
TEST_F(EVTCORFlatFileStorageTest, StorageSizeSumsEveryFile) {
  ASSERT_TRUE(store(event()).first);
  ASSERT_TRUE(store(event()).first);
  ASSERT_TRUE(batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL)).first);
  ASSERT_TRUE(store(event()).first);
  std::uint64_t expected = 0;
  for (const auto& f : filesIn(dir_)) expected += fs::file_size(f);
  auto p = std::make_shared<std::promise<std::uint64_t>>();
  auto f = p->get_future();
  storage_->storageSizeWithCallback([p](std::uint64_t size) { p->set_value(size); });
  EXPECT_EQ(await(f), expected);
  EXPECT_GT(expected, 0u);
}

// A delivered batch removes every directory of its ID, so a batch must never
// get an ID that a batch still on disk carries: not when the counter is lost
// (reads as 0) nor when it cannot be written (every batch would get 0).
TEST_F(EVTCORFlatFileStorageTest, ABatchNeverSharesItsIDWithABatchStillOnDisk) {
  // Two ways of breaking the counter: deleting it, or putting a directory where its file should be
  // so that it cannot be written.
  const fs::path counter =
      storage_->libraryDataStoragePath() / "EVTCORFlatFileStorageBatchIDCounter";
  auto all = [](std::int64_t target) {
    return EVTCORStorageEventSelector::eventSelectorForTarget(target);
  };
  const struct {
    const char* name;
    void (*breakCounter)(const fs::path&);
  } cases[] = {
      {"lost", [](const fs::path& p) { fs::remove(p); }},
      {"unwritable", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }},
  };
  // Each round starts with no counter, leaves a HUB batch on disk, breaks the counter, then
  // batches FLL. The FLL batch must get a different ID, and delivering it must leave the HUB batch
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(counter);
    // A HUB batch left behind (say the process died during its upload).
    ASSERT_TRUE(store(event("137", kEVTCORTargetHUB)).first);
    const auto leftover = batch(all(kEVTCORTargetHUB)).first;
    ASSERT_TRUE(leftover.has_value());
    c.breakCounter(counter);

    ASSERT_TRUE(store(event("137", kEVTCORTargetFLL)).first);
    const auto sent = batch(all(kEVTCORTargetFLL)).first;
    ASSERT_TRUE(sent.has_value());
    EXPECT_NE(*sent, *leftover);
    removeBatch(*sent, true);  // delivered
    EXPECT_EQ(batchIDs(kEVTCORTargetHUB), std::set<std::int64_t>{*leftover});
    EXPECT_EQ(filesIn(storage_->batchDataStoragePath()).size(), 1u);
    removeBatch(*leftover, true);
    // The counter path is cleared again, since in the second case it is a directory.
    fs::remove_all(counter);
  }
}

// Delivering a batch deletes what its directory holds; an event that could
// not be moved there would stay in storage and go out again next time.
TEST_F(EVTCORFlatFileStorageTest, AnEventThatCannotBeMovedIntoTheBatchIsNotBatched) {
  ASSERT_TRUE(store(event()).first);
  const fs::path batches = storage_->batchDataStoragePath();
  // A regular file in place of the batch directory makes every move into a batch fail.
  fs::remove(batches);
  std::ofstream(batches) << "not a directory";
  auto [id, events] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL));
  // No batch is reported, and the event stays where it was stored, still counted as stored.
  EXPECT_FALSE(events.has_value());
  EXPECT_FALSE(id.has_value());
  EXPECT_EQ(filesIn(targetDir(kEVTCORTargetFLL)).size(), 1u);
  EXPECT_TRUE(hasEvents(kEVTCORTargetFLL));
}

// Opening a FIFO for reading waits for a writer: one put where the storage
// expects a file must not stall its queue (and every caller behind it).
TEST_F(EVTCORFlatFileStorageTest, AFIFOInAFilesPlaceNeverStallsTheQueue) {
  // Three places a FIFO can take: an event file in the FLL directory, the batch counter, and the
  // library key "k".
  const struct {
    const char* name;
    fs::path (*where)(EVTCORFlatFileStorage&);
  } cases[] = {
      {"event file", [](EVTCORFlatFileStorage& s) {
         return s.eventDataStoragePath() / "1001" / "ABC-3-1800000000-137";
       }},
      {"batch counter", [](EVTCORFlatFileStorage& s) {
         return s.libraryDataStoragePath() / "EVTCORFlatFileStorageBatchIDCounter";
       }},
      {"library key", [](EVTCORFlatFileStorage& s) { return s.libraryDataStoragePath() / "k"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = c.where(*storage_);
    fs::create_directories(fifo.parent_path());
    fs::remove(fifo);
    // Any file already there is removed first, since mkfifo fails when the path exists.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(store(event()).first);

    auto batched = std::make_shared<std::promise<std::size_t>>();
    storage_->batchWithEventSelector(
        EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL),
        clock_.wallNow() + 600s,
        [batched](auto, auto events) { batched->set_value(events ? events->size() : 0); });
    auto fetched = std::make_shared<std::promise<bool>>();
    storage_->libraryDataForKey(
        "k", [fetched](auto data, auto) { fetched->set_value(data.has_value()); }, nullptr);
    auto batchDone = batched->get_future();
    auto fetchDone = fetched->get_future();
    // The batch and the fetch must both complete within the wait. When they do, the batch holds
    // only the real event, and the fetch finds no data in the FIFO.
    const bool finished = batchDone.wait_for(5s) == std::future_status::ready &&
                          fetchDone.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(finished);
    if (!finished) {
      // Lets a reader stuck in open() go on, so the fixture can end.
      for (int i = 0; i < 3; ++i) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      drain();
    } else {
      EXPECT_EQ(batchDone.get(), 1u);
      EXPECT_FALSE(fetchDone.get());
    }
    drain();
    fs::remove(fifo);
    // Any batch made in this round is deleted, so the next case starts with no batches.
    for (const auto id : batchIDs(kEVTCORTargetFLL).value_or(std::set<std::int64_t>{})) {
      removeBatch(id, true);
    }
  }
}

// Expiries beyond the clock's range come from damaged or foreign names only;
// they must hold at the range's ends, not wrap (20000000000 s in nanoseconds
// wraps to a date in 2019, which the sweep would take for expired).
TEST_F(EVTCORFlatFileStorageTest, AnExpiryBeyondTheClocksRangeNeverWrapsAround) {
  const platform::WallTime now = clock_.wallNow();
  const struct {
    const char* name;
    bool batch;
    bool future;
  } cases[] = {
      {"ABC-3-20000000000-137", false, true}, {"ABC-3-9223372036854775807-137", false, true},
      {"ABC-3-1600000000-137", false, false},  {"1001-7-20000000000", true, true},
      {"1001-7-1e300", true, true},            {"1001-7-1.6e9", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expiration =
        c.batch ? EVTCORFlatFileStorage::batchComponentsFromFilename(c.name).value().expiration
                : EVTCORFlatFileStorage::eventComponentsFromFilename(c.name).value().expiration;
    EXPECT_EQ(expiration > now, c.future);
  }
  const fs::path kept = targetDir(kEVTCORTargetFLL) / "ABC-3-20000000000-137";
  fs::create_directories(kept.parent_path());
  ASSERT_TRUE(EVTCORWriteArchive(event(), kept).ok());
  // The sweep must keep an event whose name holds a huge expiry, since that expiry is clamped and
  // not wrapped into the past.
  storage_->checkForExpirations();
  drain();
  EXPECT_TRUE(fs::exists(kept));
}

// The batch step reads back what was stored and deletes what it cannot
// read: an event too large for the reader must be refused when stored
// (completion NO), never stored and deleted unsent later.
TEST_F(EVTCORFlatFileStorageTest, AnEventTooLargeToReadBackIsRefusedWhenStored) {
  if (test_support::kUnderThreadSanitizer) {
    GTEST_SKIP() << "stores and reads back events of several MiB on one queue; instrumented, one "
                    "store takes longer than the wait that guards against a lost completion";
  }
  // The payload travels as Base64 (4 bytes for 3) beside about 400 bytes of
  // keys and routing data.
  const std::size_t fitting = kEVTCORMaxArchiveBytes / 4 * 3 - 768;
  const std::size_t tooLarge = kEVTCORMaxArchiveBytes / 4 * 3;
  for (const std::size_t size : {fitting, tooLarge}) {
    SCOPED_TRACE(size);
    EVTCOREvent e = event();
    e.setDataObject(std::make_shared<EVTCORDataBytes>(std::string(size, 'x')));
    // Each size is stored and then batched; the batch step reads back every file it selects.
    const auto [stored, error] = store(e);
    const auto [id, events] = batch(EVTCORStorageEventSelector::eventSelectorForTarget(kEVTCORTargetFLL));
    if (size == fitting) {
      EXPECT_TRUE(stored);
      ASSERT_TRUE(events.has_value());
      ASSERT_EQ(events->size(), 1u);
      EXPECT_EQ(events->front().serializedDataObjectBytes()->size(), size);
      removeBatch(*id, true);
    } else {
      EXPECT_FALSE(stored);
      ASSERT_TRUE(error.has_value());
      // The refusal is reported as EFBIG, and nothing is left to batch.
      EXPECT_EQ(error->code, EFBIG) << error->message;
      EXPECT_FALSE(events.has_value());
    }
    // Whichever way it went, nothing may remain in either area: the fitting event's batch was
    // deleted above.
    EXPECT_TRUE(filesIn(storage_->eventDataStoragePath()).empty());
    EXPECT_TRUE(filesIn(storage_->batchDataStoragePath()).empty());
  }
}

// The file name is what selection by tier and the expiry sweep read: an
// event whose name would not parse back would never leave the store.
TEST_F(EVTCORFlatFileStorageTest, AnEventWhoseNameWouldNotParseBackIsRefused) {
  // A tier of -1 writes a second dash into the name, so the name would not split back into its
  // four parts; the storage refuses the event and writes no file.
  EVTCOREvent negative = event("137", kEVTCORTargetFLL, -1);
  auto [ok, error] = store(negative);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "NSInternalInconsistencyException");
  EXPECT_TRUE(filesIn(dir_).empty());
}

}  // namespace
}  // namespace vandrel::analytics
