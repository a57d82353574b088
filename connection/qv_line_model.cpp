#include "connection/qv_line_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "connection/dictionary_reading.h"
#include "connection/qv_connection_manager.h"
#include "core/app_constants.h"
#include "core/log_util.h"
#include "ping/qv_ping_mannager.h"
#include "platform/check.h"
#include "platform/defaults.h"

namespace vandrel::connection {

using platform::MutexLock;
using platform::Value;

namespace {

using dictionary_reading::integerAt;
using dictionary_reading::textAt;

std::optional<Value> numberAt(const Value::Dictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(std::string(key));
  if (it == dictionary.end() || !it->second.asNumber()) return std::nullopt;
  return it->second;
}

// Truncation to an integer, as the dictionaries carry figures.
std::int64_t truncated(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

// ---- PingMannagerAdapter ---------------------------------------------------

PingMannagerAdapter::PingMannagerAdapter(std::shared_ptr<ping::qv_PingMannager> manager,
                                         std::shared_ptr<ping::PingSystem> system)
    : manager_(std::move(manager)), system_(std::move(system)) {
  VANDREL_CHECK(manager_ != nullptr, "PingMannagerAdapter needs a manager");
  VANDREL_CHECK(system_ != nullptr, "PingMannagerAdapter needs a ping system");
}

bool PingMannagerAdapter::isInMemoryWarningPause() { return manager_->isInMemoryWarningPause(); }
std::shared_ptr<ping::qv_Ping> PingMannagerAdapter::makePing() {
  return std::make_shared<ping::qv_Ping>(system_, platform::Scheduler::system());
}
void PingMannagerAdapter::add(const std::shared_ptr<ping::qv_Ping>& ping) { manager_->qv_add(ping); }
void PingMannagerAdapter::setupAll(std::function<void()> completion) {
  manager_->setupAll(std::move(completion));
}
void PingMannagerAdapter::setTimeout(double seconds) { manager_->setQv_timeout(seconds); }
void PingMannagerAdapter::setPingPeriod(double seconds) { manager_->setQv_pingPeriod(seconds); }
void PingMannagerAdapter::setEchoCount(std::uint64_t count) { manager_->setEchoCount(count); }
void PingMannagerAdapter::startPinging() { manager_->startPinging(); }
void PingMannagerAdapter::stopPinging() { manager_->stopPinging(); }
void PingMannagerAdapter::afterStop(std::function<void()> job) {
  // The manager's queue is serial and makes its stops there.
  manager_->qv_mainQueue()->async(std::move(job));
}
bool PingMannagerAdapter::isPinging() const { return manager_->qv_isPinging(); }

// ---- LinePingEnvironment ---------------------------------------------------

std::optional<double> LinePingEnvironment::pingTime(std::int64_t id) const {
  readStoredTimesOnce();
  MutexLock lock(timesMutex_);
  const auto it = times_.find(id);
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

void LinePingEnvironment::readStoredTimesOnce() const {
  {
    MutexLock lock(timesMutex_);
    if (storedTimesRead_) return;
  }
  // Outside the lock: the settings have a lock of their own.
  const std::optional<Value::Dictionary> stored = defaults.getDictionary(kLineModelPingTimeDicKey);
  MutexLock lock(timesMutex_);
  if (storedTimesRead_) return;
  storedTimesRead_ = true;
  if (!stored) return;
  for (const auto& [key, value] : *stored) {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    const std::optional<double> ms = value.asNumber();
    // Only the decimal text of an id names a line ("07" or "+7" name none).
    if (error != std::errc() || end != key.data() + key.size() || std::to_string(id) != key ||
        !ms) {
      continue;
    }
    // A figure taken meanwhile is the newer one.
    times_.emplace(id, *ms);
  }
}

void LinePingEnvironment::recordPingTime(std::int64_t id, double ms) {
  readStoredTimesOnce();
  MutexLock lock(timesMutex_);
  times_[id] = ms;
  unsavedTimes_[id] = ms;
}

void LinePingEnvironment::savePingTimesLater() {
  saves_.enter();
  setPingQueue.async([self = shared_from_this()] {
    const bool saved = self->savePingTimes();
    self->saves_.leave();
    // Said once done: the model's end waits for the saves, never for a log
    // line that a full pipe holds up.
    if (!saved) {
      core::LogUtil::reportError("the ping times could not be written to the settings file");
    }
  });
}

bool LinePingEnvironment::waitForSaves(platform::Duration timeout) { return saves_.wait(timeout); }

void LinePingEnvironment::waitForSaves() { saves_.wait(); }

bool LinePingEnvironment::savePingTimes() {
  std::map<std::int64_t, double> taken;
  {
    MutexLock lock(timesMutex_);
    taken = unsavedTimes_;
  }
  if (taken.empty()) return true;
  Value::Dictionary stored =
      defaults.getDictionary(kLineModelPingTimeDicKey).value_or(Value::Dictionary{});
  for (const auto& [id, ms] : taken) stored[std::to_string(id)] = ms;
  const bool saved = defaults.set(kLineModelPingTimeDicKey, std::move(stored));
  // The settings hold them now, in memory even when the write failed (the
  // next change of the settings writes them again). A figure taken again
  // meanwhile stays for the next save.
  MutexLock lock(timesMutex_);
  for (const auto& [id, ms] : taken) {
    const auto it = unsavedTimes_.find(id);
    if (it != unsavedTimes_.end() && it->second == ms) unsavedTimes_.erase(it);
  }
  return saved;
}

// ---- qv_LineModel ----------------------------------------------------------

qv_LineModel::qv_LineModel(std::shared_ptr<LinePingEnvironment> environment)
    : environment_(std::move(environment)) {
  VANDREL_CHECK(environment_ != nullptr, "qv_LineModel needs its environment");
}

qv_LineModel::~qv_LineModel() {
  std::shared_ptr<ping::qv_Ping> ping;
  std::shared_ptr<platform::Group> cycle;
  {
    MutexLock lock(mutex_);
    ping = std::move(ping_);
    cycle = std::move(cycleGroup_);
  }
  if (ping == nullptr) return;
  // Its time-out timers may keep the pinger a second longer: it leaves its
  // socket now, so that a socket nobody pings through any more closes.
  ping->closeSocket();
  environment_->linePingGroup.leave();
  if (cycle) cycle->leave();
}

std::shared_ptr<qv_LineModel> qv_LineModel::init(const Value::Dictionary& regionLine,
                                                 std::shared_ptr<LinePingEnvironment> environment) {
  const std::string* name = textAt(regionLine, "name");
  const std::string* location = textAt(regionLine, "location");
  const std::optional<std::int64_t> id = integerAt(regionLine, "id");
  const std::string* ipaddr = textAt(regionLine, "ipaddr");
  if (ipaddr == nullptr) ipaddr = textAt(regionLine, "iPAddr");
  if (name == nullptr || location == nullptr || !id || ipaddr == nullptr) return nullptr;

  auto line = std::make_shared<qv_LineModel>(std::move(environment));
  MutexLock lock(line->mutex_);
  Fields& f = line->fields_;
  f.qv_name = *name;
  f.qv_load = numberAt(regionLine, "load");
  f.qv_location = *location;
  const std::string* mode = textAt(regionLine, "mode");
  f.qv_mode = mode ? *mode : "";
  f.qv_id = *id;
  f.qv_detectPort = integerAt(regionLine, "detectPort").value_or(-1);
  f.qv_ipaddr = *ipaddr;
  const auto isPrivate = regionLine.find("private");
  f.qv_isPrivate = isPrivate != regionLine.end() && isPrivate->second.asBool().value_or(false);
  return line;
}

Value::Dictionary qv_LineModel::toDictionary() const {
  const Fields f = fields();
  const double pingTime = qv_pingTime();
  Value::Dictionary dictionary{
      {"ipaddr", f.qv_ipaddr},
      {"private", f.qv_isPrivate},
      {"location", f.qv_location},
      {"id", f.qv_id},
      {"name", f.qv_name},
      {"mode", f.qv_mode},
      {"protocol", f.qv_proto},
      {"detectPort", f.qv_detectPort},
      {"pingTime", truncated(pingTime)},
      {"packetLoss", truncated(f.qv_packetLoss)},
  };
  if (f.qv_load) dictionary.emplace("load", *f.qv_load);
  return dictionary;
}

qv_LineModel::Fields qv_LineModel::fields() const {
  MutexLock lock(mutex_);
  return fields_;
}

void qv_LineModel::update(const std::function<void(Fields&)>& mutate) {
  MutexLock lock(mutex_);
  mutate(fields_);
}

std::shared_ptr<ping::qv_Ping> qv_LineModel::qv_ping() const {
  MutexLock lock(mutex_);
  return ping_;
}

double qv_LineModel::qv_pingTime() const { return storedPingTime(); }

double qv_LineModel::storedPingTime() const {
  std::int64_t id;
  {
    MutexLock lock(mutex_);
    id = fields_.qv_id;
  }
  return environment_->pingTime(id).value_or(kUnmeasured);
}

void qv_LineModel::setQv_pingTime(double ms) {
  std::int64_t id;
  {
    MutexLock lock(mutex_);
    id = fields_.qv_id;
  }
  environment_->recordPingTime(id, ms);
}

std::shared_ptr<ping::qv_Ping> qv_LineModel::prepareCycle(LinePingManager& manager) {
  std::string address;
  {
    MutexLock lock(mutex_);
    if (ping_) return ping_;
    address = fields_.qv_ipaddr;
  }
  if (!core::isIP(address)) return nullptr;
  std::shared_ptr<ping::qv_Ping> ping = manager.makePing();
  ping->setQv_delegate(weak_from_this());
  ping->setQv_host(address);
  environment_->linePingGroup.enter();
  MutexLock lock(mutex_);
  ping_ = ping;
  fields_.qv_newPingTime = 0;
  fields_.qv_pingCount = 0;
  fields_.qv_packetLossCount = 0;
  counted_.clear();
  return ping;
}

bool qv_LineModel::joinCycle(const std::shared_ptr<platform::Group>& cycle) {
  // Entered before the line is seen in it: a stop racing with this leaves
  // whichever group it finds, and the one not found is left here.
  cycle->enter();
  std::shared_ptr<platform::Group> previous;
  bool joined;
  {
    MutexLock lock(mutex_);
    joined = ping_ != nullptr;
    if (joined) previous = std::exchange(cycleGroup_, cycle);
  }
  if (!joined) cycle->leave();
  if (previous) previous->leave();
  return joined;
}

void qv_LineModel::finishIfSetupFailed() {
  std::shared_ptr<ping::qv_Ping> ping = qv_ping();
  if (ping && !ping->qv_isPinging()) stopPingAction();
}

// ---- delegate ----------------------------------------------------------------

void qv_LineModel::qv_stop(ping::qv_Ping&) { stopPingAction(); }

void qv_LineModel::qv_didFailWithError(ping::qv_Ping&, const platform::Error&) {
  stopPingAction();
}

void qv_LineModel::qv_didTimeoutWith(ping::qv_Ping&, const ping::qv_PingResult& result) {
  countResult(result);
}

void qv_LineModel::qv_didReceiveReplyWith(ping::qv_Ping&, const ping::qv_PingResult& result) {
  countResult(result);
}

void qv_LineModel::qv_didReceiveUnexpectedReplyWith(ping::qv_Ping&,
                                                    const ping::qv_PingResult& result) {
  countResult(result);
}

void qv_LineModel::countResult(const ping::qv_PingResult& result) {
  const core::qv_ConnectStatus status = environment_->connection.qv_connectStatus();
  if (status != core::qv_ConnectStatus::qv_off &&
      status != core::qv_ConnectStatus::qv_disconnecting) {
    // No pings are measured while a tunnel is up or coming up.
    if (auto ping = qv_ping()) ping->stop();
    return;
  }
  const bool replied = result.qv_pingStatus() == ping::qv_PingStatus::qv_success;
  const std::int64_t ms = truncated(result.qv_time() * 1000.0);
  std::string name;
  bool done;
  {
    MutexLock lock(mutex_);
    if (!counted_.insert(result.qv_sequenceNumber()).second) return;
    if (replied) {
      fields_.qv_newPingTime += static_cast<double>(ms);
      ++fields_.qv_pingCount;
    } else {
      ++fields_.qv_packetLossCount;
    }
    name = fields_.qv_name;
    done = counted_.size() >= kCycleEchoCount;
  }
  if (replied) {
    core::LogUtil::debug("----- name: " + name + ", ping: " + std::to_string(ms) + " ms");
  }
  // Every request has its outcome: the line need not wait for the cycle.
  if (done) {
    if (auto ping = qv_ping()) ping->stop();
  }
}

void qv_LineModel::stopPingAction() {
  std::shared_ptr<ping::qv_Ping> ping;
  std::shared_ptr<platform::Group> cycle;
  std::string name;
  {
    MutexLock lock(mutex_);
    ping = std::move(ping_);
    ping_ = nullptr;
    cycle = std::move(cycleGroup_);
    cycleGroup_ = nullptr;
    name = fields_.qv_name;
  }
  if (!ping) {
    // A second stop for the same cycle: nothing to record, no group to leave.
    core::LogUtil::reportError(name + " stopPingAction is nil");
    return;
  }
  ping->stop();
  ping->setQv_delegate({});
  // A shared socket closes once the last of its lines is done.
  ping->closeSocket();

  const double stored = storedPingTime();
  double result;
  {
    MutexLock lock(mutex_);
    Fields& f = fields_;
    if (f.qv_pingCount == 0) {
      // A stored 0 counts as none.
      result = stored == 0 ? kUnmeasured : stored;
    } else {
      result = f.qv_newPingTime / static_cast<double>(f.qv_pingCount);
      // The share of the cycle's requests not answered: one without an
      // outcome when the cycle ended was not answered in time either.
      const auto sent = std::max<std::int64_t>(static_cast<std::int64_t>(kCycleEchoCount),
                                               f.qv_pingCount + f.qv_packetLossCount);
      f.qv_packetLoss = static_cast<double>(sent - f.qv_pingCount) / static_cast<double>(sent);
    }
    f.qv_newPingTime = result;
  }
  setQv_pingTime(result);
  environment_->linePingGroup.leave();
  if (cycle) cycle->leave();
}

// ---- qv_RegionLinesModel ---------------------------------------------------

std::optional<qv_RegionLinesModel> qv_RegionLinesModel::init(
    const Value::Dictionary& dictionary, const std::shared_ptr<LinePingEnvironment>& environment) {
  const std::string* icon = textAt(dictionary, "icon");
  if (icon == nullptr) icon = textAt(dictionary, "iconUrl");
  const std::string* name = textAt(dictionary, "name");
  if (name == nullptr) name = textAt(dictionary, "region");
  const std::string* code = textAt(dictionary, "code");
  if (icon == nullptr || name == nullptr || code == nullptr) return std::nullopt;

  qv_RegionLinesModel region{*code, *icon, *name, {}};
  const auto lines = dictionary.find("lines");
  if (lines == dictionary.end() || lines->second.asArray() == nullptr) return region;
  for (const Value& element : *lines->second.asArray()) {
    const Value::Dictionary* lineDictionary = element.asDictionary();
    if (lineDictionary == nullptr) continue;
    if (auto line = qv_LineModel::init(*lineDictionary, environment)) {
      region.qv_lines.push_back(std::move(line));
    }
  }
  return region;
}

Value::Dictionary qv_RegionLinesModel::toDictionary() const {
  Value::Array lines;
  lines.reserve(qv_lines.size());
  for (const auto& line : qv_lines) lines.emplace_back(line->toDictionary());
  return Value::Dictionary{
      {"code", qv_code}, {"icon", qv_icon}, {"name", qv_name}, {"lines", std::move(lines)}};
}

// ---- qv_RegionModels -------------------------------------------------------

qv_RegionModels& qv_RegionModels::shared() {
  // Leaked: cycles and late ping callbacks may run until the process ends.
  static qv_RegionModels* const instance = new qv_RegionModels(
      std::make_shared<PingMannagerAdapter>(ping::qv_PingMannager::qv_shared()),
      qv_ConnectionManager::shared(), platform::Defaults::standard(),
      platform::Scheduler::system());
  return *instance;
}

qv_RegionModels::qv_RegionModels(std::shared_ptr<LinePingManager> manager,
                                 const qv_ConnectionManager& connection,
                                 platform::Defaults& defaults, platform::Scheduler& scheduler)
    : manager_(std::move(manager)),
      environment_(std::make_shared<LinePingEnvironment>(defaults, connection)),
      scheduler_(scheduler) {
  VANDREL_CHECK(manager_ != nullptr, "qv_RegionModels needs a ping manager");
}

qv_RegionModels::~qv_RegionModels() {
  gate_.close();
  environment_->waitForSaves();
}

void qv_RegionModels::setFinishPing(FinishPing finish) {
  MutexLock lock(mutex_);
  finish_ = std::move(finish);
}

std::vector<qv_RegionLinesModel> qv_RegionModels::qv_models() const {
  MutexLock lock(mutex_);
  return models_;
}

void qv_RegionModels::setQv_models(std::vector<qv_RegionLinesModel> models) {
  MutexLock lock(mutex_);
  models_ = std::move(models);
}

std::vector<qv_RegionLinesModel> qv_RegionModels::qv_vdr_models() const {
  MutexLock lock(mutex_);
  return vdrModels_;
}

void qv_RegionModels::setQv_vdr_models(std::vector<qv_RegionLinesModel> models) {
  std::vector<qv_RegionLinesModel> old;
  {
    MutexLock lock(mutex_);
    old = std::exchange(vdrModels_, std::move(models));
  }
  // Lines dropped here may leave the ping group: outside the lock.
  old.clear();
}

std::vector<qv_RegionLinesModel> qv_RegionModels::regionsFrom(
    const std::vector<Value::Dictionary>& dictionaries) const {
  std::vector<qv_RegionLinesModel> regions;
  for (const auto& dictionary : dictionaries) {
    if (auto region = qv_RegionLinesModel::init(dictionary, environment_)) {
      regions.push_back(std::move(*region));
    }
  }
  return regions;
}

struct qv_RegionModels::Cycle {
  std::uint64_t number = 0;
  // Every line pinged in the cycle until its bookkeeping is done (or it
  // goes).
  const std::shared_ptr<platform::Group> lines = std::make_shared<platform::Group>();
  // The same lines, held weakly: those the catalogue drops go at once.
  std::vector<std::weak_ptr<qv_LineModel>> pinged;
  // The end is taken once, by whichever of its triggers comes first. The
  // bound hands over only when nothing has yet; the lines' bookkeeping
  // always does, since its figures are the whole cycle's.
  std::atomic<bool> ended{false};
  std::atomic<bool> handedOver{false};
};

bool qv_RegionModels::superseded(const Cycle& cycle) const {
  return cycle.number != cycle_.load();
}

void qv_RegionModels::pingAllLines() {
  std::vector<qv_RegionLinesModel> models = qv_models();
  std::vector<qv_RegionLinesModel> vdrModels = qv_vdr_models();
  if (manager_->isInMemoryWarningPause() && models.empty() && vdrModels.empty()) return;

  // A list of one region is not pinged.
  const std::vector<qv_RegionLinesModel>* chosen = nullptr;
  if (models.size() >= 2) {
    chosen = &models;
  } else if (vdrModels.size() >= 2) {
    chosen = &vdrModels;
  }
  auto cycle = std::make_shared<Cycle>();
  cycle->number = ++cycle_;
  std::vector<std::shared_ptr<qv_LineModel>> lines;
  if (chosen != nullptr) {
    for (const auto& region : *chosen) {
      for (const auto& line : region.qv_lines) {
        auto ping = line->prepareCycle(*manager_);
        if (!ping || !line->joinCycle(cycle->lines)) continue;
        manager_->add(ping);
        cycle->pinged.push_back(line);
        lines.push_back(line);
      }
    }
  }
  manager_->setupAll(
      gate_.guard([this, cycle, lines = std::move(lines)] { onSetupDone(cycle, lines); }));
}

void qv_RegionModels::onSetupDone(const std::shared_ptr<Cycle>& cycle,
                                  const std::vector<std::shared_ptr<qv_LineModel>>& lines) {
  // A pinger whose set-up failed has left the run without a stop: its line
  // would otherwise hold the process-wide group for ever.
  for (const auto& line : lines) line->finishIfSetupFailed();
  manager_->setTimeout(kCyclePingTimeout);
  manager_->setPingPeriod(kCyclePingPeriod);
  manager_->setEchoCount(kCycleEchoCount);
  manager_->startPinging();
  scheduler_.schedule(kCycleStopDelay, platform::globalQueue(),
                      gate_.guard([this, cycle] { endCycle(cycle); }));
  // Each line stops once all its requests have their outcome: when the
  // last one has, nothing is left to wait for. Lines that left the group by
  // going instead were dropped with their catalogue, whose next cycle (or
  // this one's bound) hands its own lines over.
  if (!lines.empty()) {
    cycle->lines->notify(platform::globalQueue(), gate_.guard([this, cycle] {
      const bool dropped = std::any_of(cycle->pinged.begin(), cycle->pinged.end(),
                                       [](const auto& line) { return line.expired(); });
      if (!dropped) endCycle(cycle);
    }));
  }
}

void qv_RegionModels::endCycle(const std::shared_ptr<Cycle>& cycle) {
  // A newer cycle has started: stopping now would cut it short, and it
  // hands its own figures over.
  if (superseded(*cycle) || cycle->ended.exchange(true)) return;
  // At the bound, lines may still be waiting: the stops reach them
  // asynchronously, and going on before their bookkeeping would hand over
  // the previous cycle's figures. The hand-over waits for the run's stop
  // (a cycle whose lines are all done is still pinging until then) and the
  // lines' bookkeeping after it, bounded on the cycle's clock, as the
  // cycle is timed: a stop that never comes delays the hand-over, never
  // blocks it, and a slow machine does not shorten the bound. When the
  // bound comes first, the lines' bookkeeping hands over again once it is
  // done: the figures it lacked, measured in time but booked late on a
  // starved machine, reach the window and the settings in this cycle, not
  // the next.
  if (manager_->isPinging()) manager_->stopPinging();
  scheduler_.schedule(kStopBookkeepingWait, platform::globalQueue(),
                      [this, key = gate_.key(), cycle] {
                        {
                          const platform::LifetimeGate::Pass pass = key.enter();
                          if (!pass || cycle->handedOver.exchange(true)) return;
                          handOver(cycle);
                        }
                        // Said once the cycle has been handed over and out
                        // of the gate: a log line is a write that a slow
                        // disk or a full pipe can hold up, and neither the
                        // hand-over nor the end of this object may wait for
                        // it.
                        core::LogUtil::debug("[ping] stop bookkeeping still pending, went on");
                      });
  manager_->afterStop(gate_.guard([this, cycle] {
    cycle->lines->notify(platform::globalQueue(), gate_.guard([this, cycle] {
      cycle->handedOver.store(true);
      handOver(cycle);
    }));
  }));
}

void qv_RegionModels::handOver(const std::shared_ptr<Cycle>& cycle) {
  if (superseded(*cycle)) return;
  FinishPing finish;
  {
    MutexLock lock(mutex_);
    finish = finish_;
  }
  // The figures are in memory and the hand-over reads them there; the one
  // settings write of the cycle runs on a queue of its own, so a slow disk
  // delays the file, never the figures. Queued first: whoever has the
  // figures may wait for the write, and after the hand-over this object may
  // be gone.
  environment_->savePingTimesLater();
  if (finish) finish();
}

}  // namespace vandrel::connection
