#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_item.h"
#include "core/region_records.h"
#include "core/result_data.h"
#include "platform/dispatch.h"
#include "platform/lifetime_gate.h"
#include "platform/promise.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/value.h"

namespace vandrel::core {
class MiscInfo;
class RemoteLog;
class qv_Network;
}  // namespace vandrel::core
namespace vandrel::platform {
class Clock;
class Defaults;
class NotificationCenter;
}  // namespace vandrel::platform

namespace vandrel::connection {

class AlertHelpers;
class AliveChecker;
class qv_ConnectionManager;
class qv_RegionModels;

// Encrypted-cache entries.
inline constexpr std::string_view kLinesModelCacheEntry = "LinesModelCache";
inline constexpr std::string_view kCurrentRegionCacheEntry = "currentRegionCache";
inline constexpr std::string_view kCurrentLineCacheEntry = "currentLineCache";
// Standard-defaults keys: "isAutoSelect" holds the text "true" or "false".
inline constexpr std::string_view kIsAutoSelectKey = "isAutoSelect";
inline constexpr std::string_view kIsAutoConnectKey = "isAutoConnect";
// Asks the main window to run its connect toggle.
inline constexpr std::string_view kWidgetConnectDidClickNotification =
    "WidgetConnectDidClickNotification";
inline constexpr std::string_view kAliveSendQueueLabel = "aliveSendQueue";
inline constexpr std::string_view kRegionListPath = "/api/2/line/region";

// The bounds of a line list, as the service sends it and as the cache
// keeps it: a list past any of them is refused (the catalogue, the cache
// and the ping cycle keep what they had), and a cached one past them is
// discarded at start. Each is far beyond any real catalogue (tens of
// regions, hundreds of lines, names and addresses of a few dozen bytes);
// the largest list they allow opens the window in well under a second on
// two cores (bench/line_list). Without them a list's cost to the window,
// the cycle, the cache and the next start had no bound.
inline constexpr std::size_t kMaxCatalogueLines = 5000;
// Regions of both lists ("regions" and "regionLines"), each a row of the
// window's table: rows are built for the part in view only, so it is the
// list's decoding and copies that this bounds.
inline constexpr std::size_t kMaxCatalogueRegions = 1000;
// The longest text (a key or a value, as the list writes it, escapes
// included) of a list.
inline constexpr std::size_t kMaxCatalogueTextBytes = 2048;
// A reply's whole text. A list the application re-encodes (the ping
// figures added, numbers written out in full) may grow: a cached one may
// take twice this.
inline constexpr std::size_t kMaxCatalogueBytes = 4u << 20;

// What the bounds measure of a line list's text, counted in one pass
// without decoding it: the regions of "regions" and "regionLines" (a key
// given twice counts by its last value, as decoding keeps it), the
// elements of each region's "lines", and the longest string as written. A
// leading UTF-8 byte-order mark is skipped, as decoding skips it. None when
// the text is not JSON.
struct CatalogueSize {
  std::size_t regions = 0;
  std::size_t lines = 0;
  std::size_t longestText = 0;
  bool operator==(const CatalogueSize&) const = default;
};
std::optional<CatalogueSize> catalogueSize(std::string_view text);
// What puts a line list's text past the bounds, as the end of a sentence
// ("holds 5001 lines, more than the 5000 this application takes"); none
// when it is within them (a text within the length that is no JSON too:
// decoding refuses it). `maxBytes`: the largest whole text taken.
std::optional<std::string> catalogueOverBounds(std::string_view text,
                                               std::size_t maxBytes = kMaxCatalogueBytes);
// The alert that tells a user who asked for the list that it was refused;
// its text is the refusal's message.
inline constexpr std::string_view kLineListRefusedTitle = "Line List Refused";
inline constexpr std::string_view kLineListRefusedButton = "OK";

inline constexpr std::string_view kSmartLocationName = "Smart Location";
inline constexpr std::string_view kSmartLocationIcon = "icon_autoselect";
// The name a session line gets when the catalogue does not hold it and the
// service names none. Kept as it is, though it differs from the automatic
// line's "自动选择路线": stored lines and the log carry this text.
inline constexpr std::string_view kSessionLineDefaultName = "自动选择线路";
inline constexpr std::string_view kDefaultMethod = "aes-128-cfb";
inline constexpr std::int64_t kDefaultMtu = 1380;

// Session-request failures.
inline constexpr std::string_view kSessionWhileConnected = "Could not get Session now.";
inline constexpr std::string_view kSessionNotSignedIn = "Please Login your account before connect.";
inline constexpr std::string_view kSessionNoConfig = "server not available at the moment";

// The default region: "Smart Location", icon "icon_autoselect", one fresh
// automatic line, no `region` and no `iconUrl`.
core::RegionsItem defaultRegion();

// The service's catalogue of regions and lines, the user's current region
// and line, and whether the line is chosen automatically; the refresh chain
// (fetch, ping cycle, hand-over, apply, restore, liveness probes,
// auto-connect) and the session request.
//
// Thread-safe: the main queue, global queues, the ping cycle and the probe
// callbacks use it. `model`, `currentLine`, `currentRegion`, `jsonData` and
// `isAutoSelect` sit behind one lock, which is never held while storing,
// posting, logging or calling out. Cache and defaults writes of a field go
// through one serial section each, which stores the field's value of that
// moment, so the last write is of the last assignment.
//
// Lifetime: the shared instance lives for the process; another instance
// must outlive the fetches it started: destroy it once pendingWorkCount()
// is 0. The ping model's hand-over and its group's notification may come at
// any time after that: they, and the work they start, find the manager gone
// and do nothing, and its destructor waits for those under way.
class LinesManager {
 public:
  // The process's instance (leaked), made on first use over the shared
  // transport, remote log, session, connection manager, ping model and
  // liveness probe, the standard defaults, the default notification center
  // and the system clock; started.
  static LinesManager& shared();

  // Creation: the cached catalogue, region and line (else none, the default
  // region and a fresh automatic line) and the stored "isAutoSelect".
  // Writes nothing.
  LinesManager(core::qv_Network& network, core::RemoteLog& remoteLog, core::MiscInfo& session,
               qv_ConnectionManager& connection, qv_RegionModels& pingModel,
               AliveChecker& aliveChecker, platform::Defaults& defaults,
               platform::NotificationCenter& notifications, const platform::Clock& clock);
  // Waits for the callbacks and the counted work that are using it; those
  // that come later do nothing. Never from inside its own callbacks.
  ~LinesManager();
  LinesManager(const LinesManager&) = delete;
  LinesManager& operator=(const LinesManager&) = delete;

  // Hands the ping model its hand-over (finishPing) and starts the first
  // catalogue fetch on a global queue.
  void start();
  // Where a refused list is said to a user who asked for it: alerts that
  // run on `alertQueue` (the main queue), one job at a time. Set once,
  // before the first fetch; without it a refusal is only logged.
  void setRefusalAlerts(AlertHelpers& alerts, platform::Queue& alertQueue);

  // ---- Fields -------------------------------------------------------------
  // Unix time, whole seconds, of the start of the last catalogue fetch.
  std::int64_t lastUpdateTime() const { return lastUpdateTime_.load(); }
  void setLastUpdateTime(std::int64_t seconds) { lastUpdateTime_.store(seconds); }
  // The data object of the last successful region-list reply.
  platform::Value::Dictionary jsonData() const;
  std::optional<core::RegionsModel> model() const;
  // The line the next connection uses; never null.
  std::shared_ptr<core::LineItem> currentLine() const;
  // Stores the line as "currentLineCache"; the automatic line turns
  // isAutoSelect on. A null line is taken as a fresh automatic line.
  void setCurrentLine(std::shared_ptr<core::LineItem> line);
  core::RegionsItem currentRegion() const;
  bool isAutoSelect() const;
  // Stores "true" or "false" under "isAutoSelect" and flushes it to the
  // disk. When that fails the value holds for this run, the store reads
  // what the file holds, and the error says why.
  platform::Result<void> setIsAutoSelect(bool value);
  // Whether the current cycle's complete figures are still to be applied.
  bool shouldHandlePing() const { return pingHandOver_.load() != kAllApplied; }
  // The retry count of the connection log; nothing here changes it.
  std::int64_t reconnectCount() const { return reconnectCount_.load(); }

  // The catalogue's region list: `regions`, else `regionLines`, else none.
  std::vector<core::RegionsItem> regionList() const;

  // ---- Operations ---------------------------------------------------------
  // Makes `region` current and stores it as "currentRegionCache"; "Smart
  // Location" turns isAutoSelect on, any other region leaves it.
  void selectRegion(core::RegionsItem region);
  // Who learns of a refused list beyond the log and the fetch's result.
  enum class RefusalNotice {
    // No one: the fetch at start, which no user asked for, and the connect
    // road, whose own failure alert follows.
    logOnly,
    // The user who asked for the list (a sign-in, a refresh), in an alert:
    // one per refused fetch, and none while the last one still shows or
    // waits to, so refusals in a row never stack alerts.
    alertUser,
  };
  // Fetches the catalogue on a global queue and settles `resolver` with the
  // fetch's result, successful or not. A list past the bounds above, one
  // that does not decode (an element of a list that is not a region, a
  // value of the wrong type), and one without a region while regions are
  // held are failures that say so and change nothing.
  void requestLines(platform::Promise<core::ResultData> resolver,
                    RefusalNotice notice = RefusalNotice::logOnly);
  // A fetch when `maxAge` < 1, or when the connection is off and more than
  // `maxAge` whole seconds have passed since the last one; else an
  // already fulfilled success.
  platform::Promise<core::ResultData> loadLinesIfNeeded(std::int64_t maxAge);
  // Starts a ping cycle over the region dictionaries of `data` ("regions",
  // else "regionLines"); not while connected.
  void pingAllLines(const platform::Value::Dictionary& data);
  // Applies the ping model's figures: once per cycle, or twice when the
  // cycle's bound handed over before every line had booked its figures.
  void finishPing();
  // Takes region dictionaries as the new catalogue, then restores the
  // choice, starts the liveness probes and auto-connects. `partial`: some
  // lines were still booking their figures.
  void applyRegionList(const platform::Value::Array& regions, bool partial = false);
  // Decodes, holds, stores and announces region dictionaries as the model
  // (unless partial and the complete figures are already in); their region
  // list, or nothing when they do not decode.
  std::optional<std::vector<core::RegionsItem>> takeRegionList(
      const platform::Value::Array& regions, bool partial);

  // Runs `write` while the session's connect attempt is held current and
  // says whether it ran; an attempt that has ended runs nothing. The attempt
  // cannot end while `write` runs, so a time-out never lands between the
  // check and the write.
  using WhileWanted = std::function<bool(const std::function<void()>& write)>;

  // The session on `line` (or on the service's choice) and the tunnel
  // configuration written into the line that becomes current. Blocks the
  // calling thread for the request: never on the main queue. The returned
  // promise is settled. When `whileWanted` is given and the reply's connect
  // attempt has ended by the time it is in, nothing is written and the
  // result is the "timeout" failure.
  platform::Promise<core::ResultData> requestSession(const std::shared_ptr<core::LineItem>& line,
                                                     WhileWanted whileWanted = {});
  // A session request's result with the line that holds the session: the
  // line the tunnel starts with and the disconnect later releases, whatever
  // becomes current meanwhile. Null when no session was obtained.
  struct Session {
    core::ResultData result;
    std::shared_ptr<core::LineItem> line;
  };
  // requestSession, with the line the session was written into.
  Session obtainSession(const std::shared_ptr<core::LineItem>& line,
                        WhileWanted whileWanted = {});

  // Where liveness probes are started ("aliveSendQueue").
  platform::SerialQueue& aliveSendQueue() { return aliveSendQueue_; }
  // Work started on other queues that has not finished: fetches, the cycle
  // starts after them, line reports, probe starts.
  int pendingWorkCount() const { return pendingWork_.load(); }

 private:
  void fetchLines(platform::Promise<core::ResultData> resolver, RefusalNotice notice);
  void sayRefusal(const std::string& message);
  // Takes a successful reply's list as the catalogue; why it was refused
  // instead, changing nothing.
  std::optional<std::string> takeFetchedLines(const core::ResultData& result);
  // The cached catalogue, or none; a list past the bounds is removed and
  // kept in discardedCache_ for start() to say.
  std::optional<core::RegionsModel> loadCachedModel();
  void storeModel();
  void storeCurrentLine();
  void storeCurrentRegion();
  platform::Result<void> storeIsAutoSelect();
  void reportLines(const std::vector<core::RegionsItem>& regions);
  void restoreChoice(const std::vector<core::RegionsItem>& regions);
  void startLivenessProbes(const std::vector<core::RegionsItem>& regions);
  void autoConnect();
  core::ResultData sessionFailure(std::string_view message);
  Session askForSession(const std::shared_ptr<core::LineItem>& line,
                        const WhileWanted& whileWanted);
  std::shared_ptr<core::LineItem> catalogueLine(std::int64_t id) const;
  static std::vector<core::RegionsItem> regionListOf(const std::optional<core::RegionsModel>& model);
  // Runs `job` on `queue`, counted in pendingWork_ until it returns; once
  // the manager is going, nothing.
  void runCounted(platform::Queue& queue, platform::Job job);

  core::qv_Network& network_;
  core::RemoteLog& remoteLog_;
  core::MiscInfo& session_;
  qv_ConnectionManager& connection_;
  qv_RegionModels& pingModel_;
  AliveChecker& aliveChecker_;
  platform::Defaults& defaults_;
  platform::NotificationCenter& notifications_;
  const platform::Clock& clock_;

  platform::SerialQueue aliveSendQueue_{std::string(kAliveSendQueueLabel)};
  // One section per stored field: the stores of one field never overlap.
  platform::SerialQueue modelStore_{"LinesModelCache"};
  platform::SerialQueue lineStore_{"currentLineCache"};
  platform::SerialQueue regionStore_{"currentRegionCache"};
  platform::SerialQueue autoSelectStore_{"isAutoSelect"};

  std::atomic<std::int64_t> lastUpdateTime_;
  // What of the current cycle's figures has been applied.
  enum PingHandOver : int { kNoneApplied, kPartApplied, kAllApplied };
  std::atomic<int> pingHandOver_{kAllApplied};
  // Counts the cycles started here: the group's notification of a cycle
  // that a newer one replaced hands nothing over.
  std::atomic<std::uint64_t> pingCycle_{0};
  std::atomic<std::int64_t> reconnectCount_{0};
  std::atomic<int> pendingWork_{0};
  std::atomic<AlertHelpers*> refusalAlerts_{nullptr};
  std::atomic<platform::Queue*> refusalAlertQueue_{nullptr};
  // A refusal alert shows or waits to show.
  std::atomic<bool> refusalAlertUp_{false};
  // Why the cached list was discarded at creation, said by start().
  std::optional<std::string> discardedCache_;
  // The ping group outlives a cycle and may empty at any later time (when
  // the lines of a dropped cycle go), and the ping model may hand over
  // late: their callbacks, and the counted work, run inside it.
  platform::LifetimeGate gate_;

  mutable platform::Mutex mutex_;
  platform::Value::Dictionary jsonData_ VANDREL_GUARDED_BY(mutex_);
  std::optional<core::RegionsModel> model_ VANDREL_GUARDED_BY(mutex_);
  std::shared_ptr<core::LineItem> currentLine_ VANDREL_GUARDED_BY(mutex_);
  core::RegionsItem currentRegion_ VANDREL_GUARDED_BY(mutex_);
  bool isAutoSelect_ VANDREL_GUARDED_BY(mutex_) = true;
};

}  // namespace vandrel::connection
