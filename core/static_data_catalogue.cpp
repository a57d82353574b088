// The catalogue part of StaticData: restoring it, the start-up fetches and
// their replies, the static-data refresh and the terms flag.

#include <cmath>
#include <string>
#include <utility>

#include "core/model_cache.h"
#include "core/qv_network.h"
#include "core/result_data.h"
#include "core/result_model.h"
#include "core/static_data.h"
#include "platform/check.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"

namespace vandrel::core {

using platform::MutexLock;
using platform::Value;

namespace {

CallCodeItem builtInCallCode() {
  return CallCodeItem{.country_name = "中国", .country_code = "CN", .calling_code = "+86"};
}

}  // namespace

CallCodeItem chooseCallCode(const std::optional<AccountModel>& inputAccountInfo,
                            const std::optional<CallCodeModel>& codes) {
  // An empty typed code would be found at offset 0 of every calling code and so match the first
  // listed item; `typed` is false for an empty code as well as for a missing account or code.
  const bool typed =
      inputAccountInfo && inputAccountInfo->callCode && !inputAccountInfo->callCode->empty();
  if (typed && codes && codes->list) {
    const std::string& wanted = *inputAccountInfo->callCode;
    // A substring test, as it always was: "86" is found in "+886" as well,
    // so the first such item wins.
    for (const CallCodeItem& item : *codes->list) {
      if (item.calling_code && item.calling_code->find(wanted) != std::string::npos) return item;
    }
  }
  // Reached as well when the list has no matching item or `codes` has no list.
  if (codes && codes->default_option) return *codes->default_option;
  return builtInCallCode();
}

StaticData::Catalogue StaticData::restoreCatalogue(
    const std::optional<AccountModel>& inputAccountInfo) const {
  // Every timestamp starts at construction time, even when nothing was restored, so
  // refreshStaticData with a positive interval declines until that many seconds after
  // construction; startUpFetch passes -1 to get past this.
  Catalogue restored;
  const std::int64_t now = nowSeconds();
  restored.lastGoodsUpdate = now;
  restored.lastStaticDataUpdate = now;
  restored.lastNotificationUpdate = now;
  restored.lastRulesUpdate = now;
  restored.lastLinksUpdate = now;
  // A flag the defaults cannot give reads as false.
  restored.isAgreeTerms = defaults_.getBool(kStaticModelTermsKey).value_or(false);
  restored.staticDataInfo = loadModel<StaticDataModel>(kStaticModelCacheEntry);
  restored.urlSource = loadModel<UrlSourceT>(kUrlSourceCacheEntry);
  restored.cnList = loadModel<RuleModel>(kCnListCacheEntry);
  restored.blackCn = loadModel<RuleModel>(kBlackCnCacheEntry);
  restored.goodsModel = loadModel<GoodsModel>(kGoodsModelCacheEntry);
  restored.callCode = loadModel<CallCodeModel>(kCallingCodeCacheEntry);
  // Chosen once, from the restored calling codes only; chooseCallCode always returns an item, so
  // currentCallCode is set from construction on.
  restored.currentCallCode = chooseCallCode(inputAccountInfo, restored.callCode);
  return restored;
}

std::int64_t StaticData::nowSeconds() const {
  // trunc cuts toward zero: 12.9 seconds gives 12.
  return static_cast<std::int64_t>(std::trunc(clock_.secondsSince1970()));
}

qv_Network& StaticData::network() const {
  // start and refreshStaticData return before queueing anything when network_ is empty, so their
  // jobs reach this check only with a transport.
  VANDREL_CHECK(static_cast<bool>(network_), "StaticData: no transport to fetch with");
  return network_();
}

void StaticData::start() {
  if (!network_) return;
  // Counted before the job is queued, so pendingWorkCount is already nonzero when start returns.
  pendingWork_.fetch_add(1);
  platform::globalQueue().async([this] {
    startUpFetch();
    pendingWork_.fetch_sub(1);
  });
}

void StaticData::startUpFetch() {
  qv_Network& transport = network();
  // Each reply step is counted before the job that registers it ends, so
  // the count never reads zero while a reply is still to be applied.
  pendingWork_.fetch_add(1);
  transport.goods("boost_service", "yearly,monthly")
      .then(platform::mainQueue(), [this](const ResultData& result) {
        applyGoodsReply(result);
        pendingWork_.fetch_sub(1);
      });
  pendingWork_.fetch_add(1);
  transport.notifications().then(platform::mainQueue(), [this](const ResultData& result) {
    applyNotificationsReply(result);
    pendingWork_.fetch_sub(1);
  });
  // Its own count is added before this job's count is released in start, so the total never passes
  // through zero in between.
  refreshStaticData(-1);
}

bool StaticData::refreshStaticData(std::int64_t interval) {
  if (!network_) return false;
  // With interval 600 and the last update at 1000, a call at 1500 declines (500 < 600) and a call
  // at 1600 fetches (600 is not below 600).
  if (interval > 0 && nowSeconds() - lastStaticDataUpdate() < interval) return false;
  // One count for the job and its reply step: it ends once the reply is
  // applied.
  pendingWork_.fetch_add(1);
  platform::globalQueue().async([this] {
    network()
        .request("/app/static-data", qv_Network::Method::POST, std::nullopt,
                 qv_Network::Encoding::url)
        .then(platform::mainQueue(), [this](const ResultData& result) {
          applyStaticDataReply(result);
          pendingWork_.fetch_sub(1);
        });
  });
  return true;
}

void StaticData::applyGoodsReply(const ResultData& result) {
  std::optional<GoodsModel> record = toModel<GoodsModel>(result);
  // A reply that toModel cannot decode leaves the model, its timestamp and the cache unchanged and
  // posts nothing.
  if (!record) return;
  {
    MutexLock lock(mutex_);
    catalogue_.lastGoodsUpdate = nowSeconds();
    catalogue_.goodsModel = record;
  }
  // The cache is written and the notification posted after the lock is released, so observers of
  // the notification already read the new goodsModel.
  saveModel(*record, kGoodsModelCacheEntry);
  notifications_.post(std::string(kGoodsInfoUpdateNotification));
}

void StaticData::applyStaticDataReply(const ResultData& result) {
  std::optional<StaticDataModel> record = toModel<StaticDataModel>(result);
  if (!record) return;
  {
    MutexLock lock(mutex_);
    // Timestamp of application on the main queue, not of the request; this is the value
    // refreshStaticData measures the interval from.
    catalogue_.lastStaticDataUpdate = nowSeconds();
    catalogue_.staticDataInfo = record;
  }
  saveModel(*record, kStaticModelCacheEntry);
}

void StaticData::applyNotificationsReply(const ResultData& result) {
  // A failure, a missing or non-array "notifications", an empty list or a first entry that is not
  // a dictionary leaves lastNotificationUpdate unchanged.
  if (!result.isSuccess) return;
  const auto list = result.jsonData.find("notifications");
  if (list == result.jsonData.end() || list->second.asArray() == nullptr) return;
  const Value::Array& notifications = *list->second.asArray();
  if (notifications.empty() || notifications.front().asDictionary() == nullptr) return;
  const Value::Dictionary& first = *notifications.front().asDictionary();
  {
    MutexLock lock(mutex_);
    // Moved as soon as the first entry is a dictionary, even when the field checks below then
    // return.
    catalogue_.lastNotificationUpdate = nowSeconds();
  }
  const Value* id = first.contains("id") ? &first.at("id") : nullptr;
  const Value* title = first.contains("title") ? &first.at("title") : nullptr;
  const Value* content = first.contains("content") ? &first.at("content") : nullptr;
  // Only the first notification is looked at; its integer id is sent as decimal text, e.g. 42
  // becomes "42".
  if (!id || !id->asInt() || !title || !title->asString() || !content || !content->asString()) {
    return;
  }
  // Only marked as read: the title and the content are not shown.
  (void)network().readNotification(std::to_string(*id->asInt()));
}

// Each accessor copies its field under the lock, so no caller keeps a reference into the guarded
// catalogue.
#define VANDREL_STATIC_DATA_FIELD(type, name) \
  type StaticData::name() const {             \
    MutexLock lock(mutex_);                   \
    return catalogue_.name;                   \
  }

VANDREL_STATIC_DATA_FIELD(std::optional<StaticDataModel>, staticDataInfo)
VANDREL_STATIC_DATA_FIELD(std::optional<UrlSourceT>, urlSource)
VANDREL_STATIC_DATA_FIELD(std::optional<RuleModel>, cnList)
VANDREL_STATIC_DATA_FIELD(std::optional<CallCodeModel>, callCode)
VANDREL_STATIC_DATA_FIELD(std::optional<CallCodeItem>, currentCallCode)
VANDREL_STATIC_DATA_FIELD(std::optional<RuleModel>, blackCn)
VANDREL_STATIC_DATA_FIELD(std::optional<GoodsModel>, goodsModel)
VANDREL_STATIC_DATA_FIELD(std::int64_t, lastGoodsUpdate)
VANDREL_STATIC_DATA_FIELD(std::int64_t, lastStaticDataUpdate)
VANDREL_STATIC_DATA_FIELD(std::int64_t, lastNotificationUpdate)
VANDREL_STATIC_DATA_FIELD(std::int64_t, lastRulesUpdate)
VANDREL_STATIC_DATA_FIELD(std::int64_t, lastLinksUpdate)
VANDREL_STATIC_DATA_FIELD(bool, isAgreeTerms)
#undef VANDREL_STATIC_DATA_FIELD

platform::Result<void> StaticData::setIsAgreeTerms(bool value) {
  {
    MutexLock lock(mutex_);
    catalogue_.isAgreeTerms = value;
    // The version lets storeTermsFlag notice an assignment made while it was writing.
    ++termsVersion_;
  }
  return storeTermsFlag();
}

// Takes the value and version under the lock, writes without it, then rechecks: if A stores true
// (version 1) and B sets false (version 2) during A's write, A sees 2 and writes again, so the
// defaults end with false. Returns the result of the last write.
platform::Result<void> StaticData::storeTermsFlag() {
  for (;;) {
    bool value = false;
    std::uint64_t version = 0;
    {
      MutexLock lock(mutex_);
      value = catalogue_.isAgreeTerms;
      version = termsVersion_;
    }
    platform::Result<void> stored = defaults_.store(kStaticModelTermsKey, value);
    MutexLock lock(mutex_);
    if (termsVersion_ == version) return stored;
  }
}

}  // namespace vandrel::core
