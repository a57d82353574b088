#include "connection/lines_manager.h"

#include <cmath>
#include <cstring>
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

// Counts the lines of the region list a line-list reply holds from the
// events of a scan over its text: the list is the one the catalogue takes
// ("regions" when it is a list of dictionaries, else "regionLines"), and a
// key given twice counts by its last value, as decoding keeps it.
class CatalogueLineCounter {
 public:
  std::size_t lines() const {
    for (const List* list : {&regions_, &regionLines_}) {
      if (list->isList && list->allDictionaries) return list->lines;
    }
    return 0;
  }

  void scalar() { (void)begin(false, false); }

  // False when the text nests deeper than decoding takes.
  bool open(bool isObject) {
    if (levels_.size() >= static_cast<std::size_t>(platform::kMaxJsonDepth)) return false;
    const Role role = begin(isObject, !isObject);
    levels_.push_back(Level{role});
    return true;
  }

  void close() {
    const Level done = levels_.back();
    levels_.pop_back();
    if (levels_.empty()) return;
    Level& parent = levels_.back();
    if (done.role == Role::lines) {
      parent.lines = done.lines;
    } else if (done.role == Role::region) {
      parent.lines += done.lines;
    } else if (done.role == Role::regionList) {
      parent.list->lines = done.lines;
      parent.list->allDictionaries = done.allDictionaries;
    }
  }

  void key(std::string_view key) {
    Level& level = levels_.back();
    if (level.role == Role::top) {
      level.list = key == "regions" ? &regions_ : key == "regionLines" ? &regionLines_ : nullptr;
    } else if (level.role == Role::region) {
      level.atLines = key == "lines";
    }
  }

 private:
  enum class Role { other, top, regionList, region, lines };
  struct List {
    bool isList = false;
    bool allDictionaries = true;
    std::size_t lines = 0;
  };
  struct Level {
    Role role = Role::other;
    List* list = nullptr;  // top: the list the current key names
    bool atLines = false;  // region: the current key is "lines"
    bool allDictionaries = true;
    std::size_t lines = 0;  // region list, region, lines: lines so far
  };

  // What a value that begins here is, and what its beginning tells the
  // level it begins in.
  Role begin(bool isObject, bool isArray) {
    if (levels_.empty()) return isObject ? Role::top : Role::other;
    Level& parent = levels_.back();
    switch (parent.role) {
      case Role::top:
        if (parent.list == nullptr) return Role::other;
        *parent.list = List{isArray, true, 0};
        return isArray ? Role::regionList : Role::other;
      case Role::regionList:
        if (!isObject) parent.allDictionaries = false;
        return isObject ? Role::region : Role::other;
      case Role::region:
        if (!parent.atLines) return Role::other;
        parent.lines = 0;
        return isArray ? Role::lines : Role::other;
      case Role::lines:
        ++parent.lines;
        return Role::other;
      case Role::other:
        return Role::other;
    }
    return Role::other;
  }

  List regions_;
  List regionLines_;
  std::vector<Level> levels_;
};

// The text of a key with its escapes undone: only ever compared with plain
// ASCII names, so an escape outside ASCII becomes a byte no name has.
std::string unescapedKey(std::string_view raw) {
  std::string key;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      key += raw[i];
      continue;
    }
    const char escaped = raw[++i];
    if (escaped == 'u' && i + 4 < raw.size()) {
      unsigned code = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        const char h = raw[i + k];
        code = code * 16 + static_cast<unsigned>(h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
      }
      key += code < 0x80 ? static_cast<char>(code) : '\x80';
      i += 4;
    } else {
      key += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r'
           : escaped == 'b' ? '\b' : escaped == 'f' ? '\f' : escaped;
    }
  }
  return key;
}

// Why a line-list reply is refused, or none: its region list holds more
// than kMaxCatalogueLines lines. Looked at before the reply is decoded, so
// a huge list costs one pass over its text and no tree.
std::optional<std::string> refusalOf(std::string_view body) {
  const std::optional<std::size_t> lines = catalogueLineCount(body);
  if (!lines || *lines <= kMaxCatalogueLines) return std::nullopt;
  return "The service's line list holds " + std::to_string(*lines) + " lines, more than the " +
         std::to_string(kMaxCatalogueLines) +
         " this application takes; it was refused and the lines shown stay as they were.";
}

// A line of the system log (standard error here), not of the application's.
void systemLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::optional<std::size_t> catalogueLineCount(std::string_view body) {
  // A scan, not a validation: it finds strings, brackets and the separators
  // between them and skips everything else, so a 25 MB list costs one pass
  // with few branches per byte (the JSON parser's lexer costs five times as
  // much, and far more under a sanitizer). Text that is not JSON may count
  // oddly; decoding refuses it anyway.
  CatalogueLineCounter counter;
  std::vector<bool> containers;  // true for an object
  bool expectKey = false;
  bool seenValue = false;
  // Decoding takes a NUL byte outside a string for the end of the text
  // (and one inside a string as an error), so the scan ends there too.
  const char* const text = body.data();
  const void* nul = std::memchr(text, '\0', body.size());
  const std::size_t size =
      nul == nullptr ? body.size() : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '{':
      case '[':
        if (!containers.empty() && containers.back() && expectKey) return std::nullopt;
        if (containers.empty() && seenValue) return std::nullopt;
        if (!counter.open(c == '{')) return std::nullopt;
        containers.push_back(c == '{');
        expectKey = c == '{';
        seenValue = true;
        ++i;
        break;
      case '}':
      case ']':
        if (containers.empty() || containers.back() != (c == '}')) return std::nullopt;
        containers.pop_back();
        counter.close();
        expectKey = false;
        ++i;
        break;
      case ',':
        if (containers.empty()) return std::nullopt;
        expectKey = containers.back();
        ++i;
        break;
      case ':':
        expectKey = false;
        ++i;
        break;
      case '"': {
        // The closing quote is the first one after an even run of
        // backslashes.
        std::size_t end = i + 1;
        for (;;) {
          const void* quote = std::memchr(text + end, '"', size - end);
          if (quote == nullptr) return std::nullopt;
          end = static_cast<std::size_t>(static_cast<const char*>(quote) - text);
          std::size_t backslashes = 0;
          while (text[end - 1 - backslashes] == '\\') ++backslashes;
          if (backslashes % 2 == 0) break;
          ++end;
        }
        const std::string_view raw(text + i + 1, end - i - 1);
        if (containers.empty() && seenValue) return std::nullopt;
        if (expectKey && raw.find('\\') != std::string_view::npos) {
          counter.key(unescapedKey(raw));
        } else if (expectKey) {
          counter.key(raw);
        } else {
          counter.scalar();
        }
        expectKey = false;
        seenValue = true;
        i = end + 1;
        break;
      }
      default:
        // A number or a literal: it ends where a separator begins.
        if (containers.empty() && seenValue) return std::nullopt;
        if (expectKey) return std::nullopt;
        counter.scalar();
        seenValue = true;
        while (i < size && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
               text[i] != ' ' && text[i] != '\n' && text[i] != '\r' && text[i] != '\t') {
          ++i;
        }
        break;
    }
  }
  if (!seenValue || !containers.empty()) return std::nullopt;
  return counter.lines();
}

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
  auto model = core::loadModel<RegionsModel>(kLinesModelCacheEntry);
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

void LinesManager::setRefusalAlerts(AlertHelpers& alerts, platform::Queue& alertQueue) {
  refusalAlertQueue_.store(&alertQueue);
  refusalAlerts_.store(&alerts);
}

void LinesManager::start() {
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
               [refused](std::string_view body) { return *refused = refusalOf(body); })
      .then(platform::globalQueue(), [this, resolver, notice, refused](const ResultData& result) {
        // An unsuccessful fetch changes nothing, nor does a refused one.
        if (*refused) {
          LogUtil::reportError(**refused);
          if (notice == RefusalNotice::alertUser) sayRefusal(**refused);
          resolver.resolve(result);
        } else if (!result.isSuccess) {
          resolver.resolve(result);
        } else {
          takeFetchedLines(result);
          resolver.resolve(result);
        }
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

void LinesManager::takeFetchedLines(const ResultData& result) {
  std::optional<RegionsModel> model = core::toModel<RegionsModel>(result);
  {
    MutexLock lock(mutex_);
    jsonData_ = result.jsonData;
    model_ = std::move(model);
  }
  storeModel();
  notifications_.post(std::string(core::kLinesDidUpdateNotification));
  // The cycle reads jsonData when it runs: a newer fetch may have replaced it.
  runCounted(platform::globalQueue(), [this] { pingAllLines(jsonData()); });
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
  shouldHandlePing_.store(true);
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
  // Test and clear in one step: of the two calls of a cycle, one goes on.
  if (!shouldHandlePing_.exchange(false)) return;
  Value::Array regions;
  for (const auto& region : pingModel_.qv_vdr_models()) regions.emplace_back(region.toDictionary());
  LogUtil::debug("Ping Done.");
  applyRegionList(regions);
}

void LinesManager::applyRegionList(const Value::Array& regions) {
  const Value document =
      Value::Dictionary{{"code", 0}, {"status", "ok"}, {"regions", regions}};
  auto decoded = RegionsModel::fromJsonText(document.toJson());
  if (!decoded.ok()) {
    systemLog("AAAAAAAAAA");
    return;
  }
  const std::vector<RegionsItem> list = regionListOf(decoded.value());
  {
    MutexLock lock(mutex_);
    model_ = std::move(decoded).value();
  }
  storeModel();
  notifications_.post(std::string(core::kLinesDidUpdateNotification));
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
