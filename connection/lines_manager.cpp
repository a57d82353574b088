#include "connection/lines_manager.h"

#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>
#include <utility>

#include "connection/alert_helpers.h"
#include "connection/alive_checker.h"
#include "connection/qv_connection_manager.h"
#include "connection/qv_line_model.h"
#include "core/connection_port.h"
#include "core/log_util.h"
#include "core/misc_info.h"
#include "core/model_cache.h"
#include "core/qv_network.h"
#include "core/remote_log.h"
#include "core/result_model.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/json.h"
#include "platform/notification_center.h"

namespace vandrel::connection {

using core::LineItem;
using core::LogUtil;
using core::RegionsItem;
using core::RegionsModel;
using core::ResultData;
using platform::MutexLock;
using platform::Promise;
using platform::Value;

namespace {

std::int64_t nowSeconds(const platform::Clock& clock) {
  return static_cast<std::int64_t>(std::trunc(clock.secondsSince1970()));
}

// The value under `key` when it is a list whose every element is a
// dictionary.
std::optional<std::vector<Value::Dictionary>> dictionaryList(const Value::Dictionary& data,
                                                             std::string_view key) {
  const auto it = data.find(std::string(key));
  if (it == data.end() || it->second.asArray() == nullptr) return std::nullopt;
  std::vector<Value::Dictionary> list;
  for (const Value& element : *it->second.asArray()) {
    const Value::Dictionary* dictionary = element.asDictionary();
    if (dictionary == nullptr) return std::nullopt;
    list.push_back(*dictionary);
  }
  return list;
}

// Whether the catalogue's region list (`regions`, else `regionLines`) holds
// a region.
bool showsRegions(const RegionsModel& model) {
  if (model.regions) return !model.regions->empty();
  return model.regionLines && !model.regionLines->empty();
}

// The sentence that refuses a list from the service: why, then what
// stays.
std::string refusalOf(const std::string& why) {
  return "The service's line list " + why +
         "; it was refused and the lines shown stay as they were.";
}

// A line of the system log (standard error here), not of the application's.
void systemLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

RegionsItem defaultRegion() {
  RegionsItem region;
  region.icon = std::string(kSmartLocationIcon);
  region.name = std::string(kSmartLocationName);
  region.lines = std::vector<std::shared_ptr<LineItem>>{LineItem::automaticLine()};
  return region;
}

LinesManager& LinesManager::shared() {
  // Leaked: fetches, cycles and probes may run until the process ends.
  static LinesManager* const instance = [] {
    auto* manager = new LinesManager(
        core::qv_Network::shared(), core::RemoteLog::shared(), core::MiscInfo::shared(),
        qv_ConnectionManager::shared(), qv_RegionModels::shared(), AliveChecker::shared(),
        platform::Defaults::standard(), platform::NotificationCenter::shared(),
        platform::SystemClock::shared());
    // Looked up here, not when the alert helpers are made: they reach this
    // manager themselves.
    manager->setRefusalAlerts(AlertHelpers::shared(), platform::mainQueue());
    manager->start();
    return manager;
  }();
  return *instance;
}

LinesManager::LinesManager(core::qv_Network& network, core::RemoteLog& remoteLog,
                           core::MiscInfo& session, qv_ConnectionManager& connection,
                           qv_RegionModels& pingModel, AliveChecker& aliveChecker,
                           platform::Defaults& defaults, platform::NotificationCenter& notifications,
                           const platform::Clock& clock)
    : network_(network),
      remoteLog_(remoteLog),
      session_(session),
      connection_(connection),
      pingModel_(pingModel),
      aliveChecker_(aliveChecker),
      defaults_(defaults),
      notifications_(notifications),
      clock_(clock),
      lastUpdateTime_(nowSeconds(clock)) {
  std::optional<RegionsModel> model = loadCachedModel();
  auto region = core::loadModel<RegionsItem>(kCurrentRegionCacheEntry);
  auto line = core::loadModel<LineItem>(kCurrentLineCacheEntry);
  // A missing value, or one that is not text, counts as "true".
  const std::optional<std::string> autoSelect = defaults.getString(kIsAutoSelectKey);
  MutexLock lock(mutex_);
  model_ = std::move(model);
  currentRegion_ = region ? std::move(*region) : defaultRegion();
  currentLine_ = line ? std::move(line) : LineItem::automaticLine();
  isAutoSelect_ = !autoSelect || *autoSelect == "true";
}

LinesManager::~LinesManager() { gate_.close(); }

std::optional<RegionsModel> LinesManager::loadCachedModel() {
  std::optional<std::string> text = core::loadModelText(kLinesModelCacheEntry);
  // Looked at before it is decoded, on the thread that builds the first
  // window: a list kept before the bounds (or put there by someone else)
  // must cost neither the start nor the window. Re-encoding may have grown
  // a list that was taken, hence twice a reply's length.
  const std::optional<std::string> over =
      text ? catalogueOverBounds(*text, 2 * kMaxCatalogueBytes) : std::nullopt;
  if (!over) return core::decodeModel<RegionsModel>(text, kLinesModelCacheEntry);
  std::string said = "The line list kept from an earlier run " + *over +
                     "; it was discarded, and the list is fetched again.";
  const platform::Result<void> removed = core::removeModel(kLinesModelCacheEntry);
  if (!removed.ok()) said += " It could not be removed: " + removed.error().message + ".";
  discardedCache_ = std::move(said);
  return std::nullopt;
}

void LinesManager::setRefusalAlerts(AlertHelpers& alerts, platform::Queue& alertQueue) {
  refusalAlertQueue_.store(&alertQueue);
  refusalAlerts_.store(&alerts);
}

void LinesManager::start() {
  if (discardedCache_) {
    LogUtil::reportError(*discardedCache_);
    sayRefusal(*discardedCache_);
  }
  pingModel_.setFinishPing(gate_.guard([this] { finishPing(); }));
  runCounted(platform::globalQueue(), [this] {
    setLastUpdateTime(nowSeconds(clock_));
    requestLines(Promise<ResultData>());
  });
}

// ---- fields ----------------------------------------------------------------

Value::Dictionary LinesManager::jsonData() const {
  MutexLock lock(mutex_);
  return jsonData_;
}

std::optional<RegionsModel> LinesManager::model() const {
  MutexLock lock(mutex_);
  return model_;
}

std::shared_ptr<LineItem> LinesManager::currentLine() const {
  MutexLock lock(mutex_);
  return currentLine_;
}

void LinesManager::setCurrentLine(std::shared_ptr<LineItem> line) {
  if (!line) line = LineItem::automaticLine();
  const bool automatic = line->isAutomatic();
  {
    MutexLock lock(mutex_);
    currentLine_ = std::move(line);
  }
  storeCurrentLine();
  // A failed store is said where the user made the choice (the region
  // list); the store itself reports it on stderr.
  if (automatic) (void)setIsAutoSelect(true);
}

RegionsItem LinesManager::currentRegion() const {
  MutexLock lock(mutex_);
  return currentRegion_;
}

bool LinesManager::isAutoSelect() const {
  MutexLock lock(mutex_);
  return isAutoSelect_;
}

platform::Result<void> LinesManager::setIsAutoSelect(bool value) {
  {
    MutexLock lock(mutex_);
    isAutoSelect_ = value;
  }
  return storeIsAutoSelect();
}

std::vector<RegionsItem> LinesManager::regionListOf(const std::optional<RegionsModel>& model) {
  if (!model) return {};
  if (model->regions) return *model->regions;
  if (model->regionLines) return *model->regionLines;
  return {};
}

std::vector<RegionsItem> LinesManager::regionList() const { return regionListOf(model()); }

// Each store writes the field's value at the time it runs, inside a section
// of its own: whatever the interleaving, the last section stores the last
// assignment.
void LinesManager::storeModel() {
  modelStore_.sync([this] { core::saveModel(model(), kLinesModelCacheEntry); });
}

void LinesManager::storeCurrentLine() {
  lineStore_.sync([this] { core::saveModel(currentLine(), kCurrentLineCacheEntry); });
}

void LinesManager::storeCurrentRegion() {
  regionStore_.sync([this] { core::saveModel(currentRegion(), kCurrentRegionCacheEntry); });
}

platform::Result<void> LinesManager::storeIsAutoSelect() {
  platform::Result<void> stored;
  autoSelectStore_.sync([this, &stored] {
    stored = defaults_.store(kIsAutoSelectKey, isAutoSelect() ? "true" : "false");
  });
  return stored;
}

// ---- choice and fetch ------------------------------------------------------

void LinesManager::selectRegion(RegionsItem region) {
  const bool smartLocation = region.name == kSmartLocationName;
  {
    MutexLock lock(mutex_);
    currentRegion_ = std::move(region);
  }
  storeCurrentRegion();
  // Clearing it for another region is the caller's business, and so is
  // saying a failed store.
  if (smartLocation) (void)setIsAutoSelect(true);
}

void LinesManager::runCounted(platform::Queue& queue, platform::Job job) {
  ++pendingWork_;
  queue.async(gate_.guard([this, job = std::move(job)] {
    job();
    --pendingWork_;
  }));
}

void LinesManager::requestLines(Promise<ResultData> resolver, RefusalNotice notice) {
  // Counted until the reply is handled, which happens on another job.
  ++pendingWork_;
  platform::globalQueue().async([this, resolver, notice] { fetchLines(resolver, notice); });
}

void LinesManager::fetchLines(Promise<ResultData> resolver, RefusalNotice notice) {
  // Set by the check on the transport's job, read after the promise that
  // job fulfils.
  auto refused = std::make_shared<std::optional<std::string>>();
  network_
      .request(kRegionListPath, core::qv_Network::Method::GET, std::nullopt,
               core::qv_Network::Encoding::url, std::nullopt,
               [refused](std::string_view body) {
                 const std::optional<std::string> over = catalogueOverBounds(body);
                 return *refused = over ? std::optional(refusalOf(*over)) : std::nullopt;
               })
      .then(platform::globalQueue(), [this, resolver, notice, refused](const ResultData& result) {
        // An unsuccessful fetch changes nothing, nor does a refused one.
        std::optional<std::string> refusal = *refused;
        ResultData settled = result;
        if (!refusal && result.isSuccess) {
          refusal = takeFetchedLines(result);
          if (refusal) settled = ResultData::failure(*refusal);
        }
        if (refusal) {
          LogUtil::reportError(*refusal);
          if (notice == RefusalNotice::alertUser) sayRefusal(*refusal);
        }
        resolver.resolve(settled);
        --pendingWork_;
      });
}

void LinesManager::sayRefusal(const std::string& message) {
  AlertHelpers* alerts = refusalAlerts_.load();
  platform::Queue* alertQueue = refusalAlertQueue_.load();
  if (alerts == nullptr || alertQueue == nullptr) return;
  // One refused list after another is the same news: no alert while the
  // last one still shows or waits to.
  if (refusalAlertUp_.exchange(true)) return;
  alerts->showAlert(std::string(kLineListRefusedTitle), message,
                    std::string(kLineListRefusedButton));
  // Queued behind the alert, which runs modally on that queue and lets no
  // later job start until it ends, whichever way the user ends it.
  runCounted(*alertQueue, [this] { refusalAlertUp_.store(false); });
}

std::optional<std::string> LinesManager::takeFetchedLines(const ResultData& result) {
  // Decoded whole before anything changes: one element that is no region,
  // or one value of the wrong type, fails the whole list, and a list that
  // did not decode must not take the place of one that did.
  auto decoded = RegionsModel::fromJsonText(result.response);
  if (!decoded.ok()) return refusalOf("could not be read (" + decoded.error().message + ")");
  RegionsModel model = std::move(decoded).value();
  {
    MutexLock lock(mutex_);
    // No service empties a catalogue it keeps: a list without a region
    // where regions are held is a broken reply, not news.
    if (!showsRegions(model) && model_ && showsRegions(*model_)) {
      return refusalOf("holds no region");
    }
    jsonData_ = result.jsonData;
    model_ = std::move(model);
  }
  storeModel();
  notifications_.post(std::string(core::kLinesDidUpdateNotification));
  // The cycle reads jsonData when it runs: a newer fetch may have replaced it.
  runCounted(platform::globalQueue(), [this] { pingAllLines(jsonData()); });
  return std::nullopt;
}

Promise<ResultData> LinesManager::loadLinesIfNeeded(std::int64_t maxAge) {
  bool refresh = maxAge < 1;
  if (!refresh && connection_.qv_connectStatus() == core::qv_ConnectStatus::qv_off) {
    const std::int64_t elapsed = nowSeconds(clock_) - lastUpdateTime();
    refresh = elapsed >= 0 && elapsed > maxAge;
  }
  if (!refresh) return Promise<ResultData>::resolved(ResultData::success());
  setLastUpdateTime(nowSeconds(clock_));
  Promise<ResultData> promise;
  requestLines(promise);
  return promise;
}

// ---- ping cycle and hand-over --------------------------------------------

void LinesManager::pingAllLines(const Value::Dictionary& data) {
  if (connection_.qv_connectStatus() == core::qv_ConnectStatus::qv_on) {
    LogUtil::debug("connected can't ping");
    return;
  }
  LogUtil::debug("Ping Start");
  // Before the old lines go: their leaving may empty the group at once.
  const std::uint64_t cycle = ++pingCycle_;
  pingHandOver_.store(kNoneApplied);
  std::optional<std::vector<Value::Dictionary>> regions = dictionaryList(data, "regions");
  if (!regions) regions = dictionaryList(data, "regionLines");
  pingModel_.setQv_vdr_models(pingModel_.regionsFrom(regions.value_or(std::vector<Value::Dictionary>{})));
  pingModel_.manager().stopPinging();
  pingModel_.pingAllLines();
  // The group is the process's: dropping the previous cycle's lines above
  // may have emptied it and woken that cycle's notification, which must not
  // hand this cycle's unmeasured lines over.
  pingModel_.linePingGroup().notify(platform::mainQueue(), gate_.guard([this, cycle] {
    if (cycle == pingCycle_.load()) finishPing();
  }));
}

void LinesManager::finishPing() {
  // The ping cycle calls this from its own job: counted from before the
  // cycle is marked handled, so whoever sees it handled also sees the work.
  ++pendingWork_;
  struct Uncount {
    std::atomic<int>& count;
    ~Uncount() { --count; }
  } uncount{pendingWork_};
  // Of a cycle's calls, the first with every line's figures booked goes on.
  // One before that (the cycle's bound, on a machine too starved for the
  // bookkeeping) applies what there is, and the complete one still follows.
  const bool complete = pingModel_.linePingGroup().wait(platform::Duration::zero());
  int applied = pingHandOver_.load();
  do {
    if (applied == kAllApplied || (!complete && applied == kPartApplied)) return;
  } while (!pingHandOver_.compare_exchange_weak(applied, complete ? kAllApplied : kPartApplied));
  Value::Array regions;
  for (const auto& region : pingModel_.qv_vdr_models()) regions.emplace_back(region.toDictionary());
  LogUtil::debug("Ping Done.");
  // After a partial one, only the figures are new: the choice, the probes,
  // the report and the automatic connect have had this cycle's turn.
  if (applied == kPartApplied) {
    (void)takeRegionList(regions, false);
    return;
  }
  applyRegionList(regions, !complete);
}

std::optional<std::vector<RegionsItem>> LinesManager::takeRegionList(const Value::Array& regions,
                                                                      bool partial) {
  const Value document =
      Value::Dictionary{{"code", 0}, {"status", "ok"}, {"regions", regions}};
  auto decoded = RegionsModel::fromJsonText(document.toJson());
  if (!decoded.ok()) {
    systemLog("AAAAAAAAAA");
    return std::nullopt;
  }
  std::vector<RegionsItem> list = regionListOf(decoded.value());
  {
    MutexLock lock(mutex_);
    // A partial hand-over read before the complete one may get here after
    // it: the complete figures stay.
    if (partial && pingHandOver_.load() == kAllApplied) return list;
    model_ = std::move(decoded).value();
  }
  storeModel();
  notifications_.post(std::string(core::kLinesDidUpdateNotification));
  return list;
}

void LinesManager::applyRegionList(const Value::Array& regions, bool partial) {
  const std::optional<std::vector<RegionsItem>> taken = takeRegionList(regions, partial);
  if (!taken) return;
  const std::vector<RegionsItem>& list = *taken;
  runCounted(platform::globalQueue(), [this, list] { reportLines(list); });
  restoreChoice(list);
  startLivenessProbes(list);
  autoConnect();
}

void LinesManager::reportLines(const std::vector<RegionsItem>& regions) {
  for (const auto& region : regions) {
    // A region without a name is reported.
    if (region.name == kSmartLocationName) continue;
    for (const auto& line : region.lines.value_or(std::vector<std::shared_ptr<LineItem>>{})) {
      remoteLog_.reportClientLog(*line, std::nullopt);
      std::this_thread::yield();
    }
  }
}

void LinesManager::restoreChoice(const std::vector<RegionsItem>& regions) {
  const RegionsItem held = currentRegion();
  const std::string heldIdentifier = held.identifier(clock_);
  const RegionsItem* found = nullptr;
  for (const auto& region : regions) {
    if (region.identifier(clock_) == heldIdentifier) {
      found = &region;
      break;
    }
  }
  if (found == nullptr) {
    LogUtil::debug("cache region miss, select default region");
    selectRegion(defaultRegion());
    setCurrentLine(LineItem::automaticLine());
    return;
  }
  const std::optional<std::int64_t> currentId = currentLine()->id();
  for (const auto& line : found->lines.value_or(std::vector<std::shared_ptr<LineItem>>{})) {
    if (line->id() == currentId) return;
  }
  LogUtil::debug("cache server miss, select first");
  // The first line of the region held, not of the matching new one; a held
  // region without lines has no first line: the automatic line stands in.
  const bool hasLine = held.lines && !held.lines->empty() && held.lines->front();
  setCurrentLine(hasLine ? held.lines->front() : LineItem::automaticLine());
}

void LinesManager::startLivenessProbes(const std::vector<RegionsItem>& regions) {
  for (const auto& region : regions) {
    for (const auto& line : region.lines.value_or(std::vector<std::shared_ptr<LineItem>>{})) {
      const LineItem::Fields fields = line->fields();
      const std::optional<std::string> address = fields.ipaddr ? fields.ipaddr : fields.iPAddr;
      if (!address || !fields.detectPort) continue;
      runCounted(aliveSendQueue_, [this, line, address = *address, port = *fields.detectPort] {
        aliveChecker_.checkAlive(address, port, [line, address](bool alive) {
          // A false answer changes nothing; nothing here clears isAlive.
          if (!alive) return;
          line->setIsAlive(true);
          systemLog(address + " ----- isAlive");
        });
      });
    }
  }
}

void LinesManager::autoConnect() {
  if (defaults_.getBool(kIsAutoConnectKey) != true) return;
  // The notification toggles the connection: from any status but off it
  // would cancel a connect under way or take the tunnel down.
  if (connection_.qv_connectStatus() != core::qv_ConnectStatus::qv_off) return;
  notifications_.post(std::string(kWidgetConnectDidClickNotification));
}

}  // namespace vandrel::connection
