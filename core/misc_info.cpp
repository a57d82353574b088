/*
 * Implements the account session's state and plumbing. Construction restores the cookie, the
 * fallback credentials and the cached records, then publishes them under the one mutex. shared()
 * builds the process instance, attaches lazily resolved providers for the transport and connection
 * log, and only then calls start(), which queues the first refresh through the counted
 * inBackground. Every accessor copies its value while holding mutex_. Cookie assignments bump a
 * version so that storeLoginCookie rewrites until the stored text is the newest one. Macros
 * generate the link getters and the getter/setter pair of each field.
 */
#include "core/misc_info.h"

#include <cmath>
#include <utility>

#include "core/app_constants.h"
#include "core/connection_port.h"
#include "core/model_cache.h"
#include "core/qv_connect_log.h"
#include "core/qv_network.h"
#include "core/whole_integer.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/check.h"
#include "platform/notification_center.h"

namespace vandrel::core {

using platform::MutexLock;

namespace {

// A stored text, or "" when it is missing or holds another type.
std::string storedText(const platform::Defaults& defaults, std::string_view key) {
  // A key that is absent or holds a non-string reads as "", which the constructor treats as no
  // session.
  return defaults.getString(key).value_or("");
}

// Truncation goes towards zero, so 12.7 gives 12 and -1.5 gives -1.
std::int64_t truncatedSeconds(const platform::Clock& clock) {
  return static_cast<std::int64_t>(std::trunc(clock.secondsSince1970()));
}

}  // namespace

MiscInfo::Links MiscInfo::Links::defaults() {
  const std::string& site = webSiteAddress();
  return Links{
      .signup = site + "/sign/signup?source=mac",
      .forget_password = site + "/sign/forget?source=mac",
      .payment = site + "/payment?source=mac",
      .verify_email = site + "/sign/signup?verifyEmail=source=mac",
      .account_center = site + "/account",
  };
}

MiscInfo& MiscInfo::shared() {
  // Leaked: the session outlives every thread that may still use it.
  static MiscInfo* const instance = [] {
    auto* info = new MiscInfo(sharedConnectionPort(), platform::Defaults::standard(),
                              platform::NotificationCenter::shared(),
                              platform::SystemClock::shared(), defaultFirstRefresh());
    // Resolved at first use: the transport's own shared() builds on this
    // session, so reaching it here would construct it from inside ours.
    info->attach(Services{
        .network = []() -> qv_Network& { return qv_Network::shared(); },
        .connectLog = []() -> qv_ConnectLog* { return &qv_ConnectLog::shared(); },
    });
    // attach comes before start because the hook runs on a global queue, and network() aborts
    // through its check when no provider is installed yet.
    info->start();
    return info;
  }();
  return *instance;
}

MiscInfo::MiscInfo(ConnectionPort& port, platform::Defaults& defaults,
                   platform::NotificationCenter& notifications, const platform::Clock& clock,
                   RefreshHook firstRefresh)
    : port_(port),
      defaults_(defaults),
      notifications_(notifications),
      clock_(clock),
      firstRefresh_(std::move(firstRefresh)) {
  // Restored before anything else can see the object; the cache reads are
  // file I/O, so they happen outside the lock.
  State restored;
  // The clock's current whole seconds, not the State default of 0.
  restored.lastUpdateTime = truncatedSeconds(clock_);
  std::string cookie = storedText(defaults_, kMiscInfoLoginCookieCacheKey);
  restored.username = storedText(defaults_, kMiscInfoUsernameCacheKey);
  restored.password = storedText(defaults_, kMiscInfoPasswordCacheKey);
  // A record without a session is no signed-in user (the session could not
  // be stored when it began, or the settings were reset): shown, it would
  // promise an account that no request can reach, and a connect would not
  // sign in first.
  if (!cookie.empty()) restored.model = loadModel<MiscInfoModel>(kMiscInfoCacheEntry);
  restored.accountInfo = loadModel<AccountModel>(kAccountInfoCacheEntry);
  restored.inputAccountInfo = loadModel<AccountModel>(kInputAccountInfoCacheEntry);
  MutexLock lock(mutex_);
  state_ = std::move(restored);
  loginCookie_ = std::move(cookie);
}

void MiscInfo::start() {
  // A default-constructed hook, as in tests that omit it, leaves start a no-op.
  if (!firstRefresh_) return;
  inBackground([this] { firstRefresh_(*this); });
}

void MiscInfo::inBackground(std::function<void()> job) {
  // The count rises before the job is queued, so pendingWorkCount() reads the job as pending for
  // as long as it is scheduled or running.
  pendingWork_.fetch_add(1);
  platform::globalQueue().async([this, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what it holds goes before the count says the work is done
    pendingWork_.fetch_sub(1);
  });
}

void MiscInfo::attach(Services services) {
  MutexLock lock(mutex_);
  services_ = std::move(services);
}

qv_Network& MiscInfo::network() const {
  std::function<qv_Network&()> provider;
  {
    MutexLock lock(mutex_);
    provider = services_.network;
  }
  // This fires when attach() was never called, or was given an empty network provider.
  VANDREL_CHECK(static_cast<bool>(provider),
                "MiscInfo: no transport attached; call attach() before the first flow");
  return provider();
}

qv_ConnectLog* MiscInfo::connectLog() const {
  std::function<qv_ConnectLog*()> provider;
  {
    MutexLock lock(mutex_);
    provider = services_.connectLog;
  }
  // A missing provider yields nullptr, which means no "login" mark.
  return provider ? provider() : nullptr;
}

std::int64_t MiscInfo::nowSeconds() const { return truncatedSeconds(clock_); }

MiscInfo::State MiscInfo::snapshot() const {
  MutexLock lock(mutex_);
  return state_;
}

void MiscInfo::update(const std::function<void(State&)>& mutate) {
  MutexLock lock(mutex_);
  // mutate runs with mutex_ held, so the fields it changes are seen by other threads only all
  // together.
  mutate(state_);
}

std::string MiscInfo::loginCookie() const {
  MutexLock lock(mutex_);
  return loginCookie_;
}

void MiscInfo::setLoginCookie(std::string cookie) {
  // The store reports a failure on stderr; the flows that must say it use
  // assignLoginCookie.
  (void)assignLoginCookie(std::move(cookie));
}

platform::Result<void> MiscInfo::assignLoginCookie(std::string cookie) {
  {
    MutexLock lock(mutex_);
    loginCookie_ = std::move(cookie);
    // The bump shares the lock with the assignment, letting storeLoginCookie tell whether a newer
    // cookie arrived during its write.
    ++cookieVersion_;
  }
  return storeLoginCookie();
}

platform::Result<void> MiscInfo::storeLoginCookie() {
  // For example, A assigns "a" (version 1) and B assigns "b" (version 2). B stores "b", then A's
  // slower store of "a" lands. A finds version 2, not 1, and loops to store "b" again.
  for (;;) {
    std::string value;
    std::uint64_t version = 0;
    {
      MutexLock lock(mutex_);
      value = loginCookie_;
      version = cookieVersion_;
    }
    // The write happens outside the lock, since it is file I/O.
    platform::Result<void> stored = defaults_.store(kMiscInfoLoginCookieCacheKey, std::move(value));
    MutexLock lock(mutex_);
    // Only the result of a write whose version is still current is returned; earlier results are
    // dropped.
    if (cookieVersion_ == version) return stored;
  }
}

bool MiscInfo::isLogin() const {
  const std::optional<MiscInfoModel> record = model();
  if (!record) return false;
  // A valid e-mail decides the answer. An invalid or missing one falls back to the phone check, so
  // a bad e-mail with a numeric phone still counts as signed in.
  if (record->email && isEmail(*record->email)) return true;
  return record->phone && readsAsWholeInteger(*record->phone);
}

MiscInfo::Links MiscInfo::links() const {
  MutexLock lock(mutex_);
  return state_.links;
}

void MiscInfo::setLinks(Links links) {
  MutexLock lock(mutex_);
  state_.links = std::move(links);
}

#define VANDREL_MISC_INFO_LINK(name)                \
  std::optional<std::string> MiscInfo::name() const { \
    MutexLock lock(mutex_);                           \
    return state_.links.name;                         \
  }

// Each generated link getter, and each getter/setter pair of VANDREL_MISC_INFO_FIELD below, locks
// for one field only. Changing several fields together needs update().
VANDREL_MISC_INFO_LINK(signup)
VANDREL_MISC_INFO_LINK(forget_password)
VANDREL_MISC_INFO_LINK(payment)
VANDREL_MISC_INFO_LINK(verify_email)
VANDREL_MISC_INFO_LINK(account_center)
#undef VANDREL_MISC_INFO_LINK

#define VANDREL_MISC_INFO_FIELD(type, name, setter) \
  type MiscInfo::name() const {                     \
    MutexLock lock(mutex_);                         \
    return state_.name;                             \
  }                                                 \
  void MiscInfo::setter(type value) {               \
    MutexLock lock(mutex_);                         \
    state_.name = std::move(value);                 \
  }

VANDREL_MISC_INFO_FIELD(std::int64_t, lastUpdateTime, setLastUpdateTime)
VANDREL_MISC_INFO_FIELD(bool, isRegistered, setIsRegistered)
VANDREL_MISC_INFO_FIELD(bool, updateStaticData, setUpdateStaticData)
VANDREL_MISC_INFO_FIELD(bool, isLoading, setIsLoading)
VANDREL_MISC_INFO_FIELD(bool, shouldCheckBind, setShouldCheckBind)
VANDREL_MISC_INFO_FIELD(std::string, username, setUsername)
VANDREL_MISC_INFO_FIELD(std::string, password, setPassword)
VANDREL_MISC_INFO_FIELD(std::optional<AccountModel>, accountInfo, setAccountInfo)
VANDREL_MISC_INFO_FIELD(std::optional<AccountModel>, inputAccountInfo, setInputAccountInfo)
VANDREL_MISC_INFO_FIELD(bool, isChina, setIsChina)
VANDREL_MISC_INFO_FIELD(bool, isForbiddenArea, setIsForbiddenArea)
VANDREL_MISC_INFO_FIELD(bool, shouldRestore, setShouldRestore)
VANDREL_MISC_INFO_FIELD(bool, isJailbreak, setIsJailbreak)
VANDREL_MISC_INFO_FIELD(std::string, ipAddress, setIpAddress)
VANDREL_MISC_INFO_FIELD(std::string, countryCode, setCountryCode)
VANDREL_MISC_INFO_FIELD(std::optional<MiscInfoModel>, model, setModel)
VANDREL_MISC_INFO_FIELD(std::int64_t, lastRegisterTime, setLastRegisterTime)
#undef VANDREL_MISC_INFO_FIELD

}  // namespace vandrel::core
