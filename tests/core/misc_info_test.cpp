// The account session object: restore from a prepared home, the stored
// cookie, isLogin, and the asynchronous first refresh.

#include "core/misc_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app_constants.h"
#include "core/model_cache.h"
#include "platform/dispatch.h"
#include "platform/defaults.h"
#include "platform/notification_center.h"
#include "tests/support/fake_connection_port.h"
#include "tests/support/temp_home.h"

namespace vandrel::core {
namespace {

using namespace std::chrono_literals;

// Tests MiscInfo, the account session object, against a temporary home. Construction reads the
// login cookie, the credentials and the cached records from the Defaults store and the model
// cache, and isLogin is decided from the restored record. userRecord gives one fixed record, and
// the fixture builds each session from one fake port, store, notification center and manual clock,
// with an optional refresh hook. Construction must not refresh: start() runs the hook on another
// thread. update() applies a change to the State as one read-modify-write.
MiscInfoModel userRecord() {
  auto record = MiscInfoModel::fromJsonText(
      R"({"remaining_days":3,"expired":false,"expire_at_time":1700000000,"user_id":42,
          "password_setup":true,"ads_free":false,"remaining_seconds":259200,"code":0,
          "email":"someone@example.invalid"})");
  // EXPECT rather than ASSERT, because gtest's ASSERT_* macros can only be used in functions that
  // return void.
  EXPECT_TRUE(record.ok());
  return record.value();
}

class MiscInfoTest : public ::testing::Test {
 protected:
  std::unique_ptr<MiscInfo> makeSession(MiscInfo::RefreshHook hook = {}) {
    return std::make_unique<MiscInfo>(port_, defaults_, notifications_, clock_, std::move(hook));
  }

  // Declared first so the temporary home exists before defaults_ is built from its configHome
  // path; members are constructed in declaration order.
  test_support::TempHome home_;
  test_support::FakeConnectionPort port_;
  platform::Defaults defaults_{home_.configHome() / "session.json"};
  platform::NotificationCenter notifications_;
  // Starts 1700000123900 ms after the epoch, so a reading in whole seconds truncates to 1700000123
  // and drops the 0.9 s instead of rounding it up.
  platform::ManualClock clock_{platform::WallTime{} + std::chrono::milliseconds(1700000123900)};
};

TEST_F(MiscInfoTest, RestoresCookieCredentialsAndRecordsFromAPreparedHome) {
  // A stored cookie is what lets the cached record be restored; in the next test the same record
  // without a cookie leaves model() empty.
  defaults_.set(kMiscInfoLoginCookieCacheKey, "ABS_KRLWIFISS=abc");
  defaults_.set(kMiscInfoUsernameCacheKey, "user");
  defaults_.set(kMiscInfoPasswordCacheKey, "pass");
  saveModel(userRecord(), kMiscInfoCacheEntry);
  AccountModel account;
  account.account = "someone@example.invalid";
  account.password = "pw";
  account.authType = "username";
  saveModel(account, kAccountInfoCacheEntry);
  AccountModel input;
  input.phone = "12345";
  saveModel(input, kInputAccountInfoCacheEntry);

  const auto session = makeSession();
  EXPECT_EQ(session->loginCookie(), "ABS_KRLWIFISS=abc");
  EXPECT_EQ(session->username(), "user");
  EXPECT_EQ(session->password(), "pass");
  ASSERT_TRUE(session->model().has_value());
  EXPECT_EQ(session->model()->toJsonText(), userRecord().toJsonText());
  ASSERT_TRUE(session->accountInfo().has_value());
  EXPECT_EQ(session->accountInfo()->toJsonText(), account.toJsonText());
  EXPECT_EQ(session->inputAccountInfo()->phone, "12345");
  EXPECT_TRUE(session->isLogin());

  EXPECT_EQ(session->lastUpdateTime(), 1700000123) << "construction time, truncated";
  const MiscInfo::State state = session->snapshot();
  EXPECT_EQ(state.ipAddress, "unknow");
  EXPECT_EQ(state.countryCode, "unknow");
  EXPECT_TRUE(state.shouldRestore);
  EXPECT_TRUE(state.updateStaticData);
  EXPECT_FALSE(state.isForbiddenArea);
  EXPECT_FALSE(session->isUpdate());

  // Each link is the web site address plus a fixed path; signup, forget_password and payment add
  // source=mac as a query.
  const std::string site = webSiteAddress();
  EXPECT_EQ(session->signup(), site + "/sign/signup?source=mac");
  EXPECT_EQ(session->forget_password(), site + "/sign/forget?source=mac");
  EXPECT_EQ(session->payment(), site + "/payment?source=mac");
  EXPECT_EQ(session->verify_email(), site + "/sign/signup?verifyEmail=source=mac");
  EXPECT_EQ(session->account_center(), site + "/account");
  EXPECT_TRUE(site.starts_with("https://"));
}


// A user record cached without a stored session (it could not be stored
// when the session began, or the settings were reset) signs nobody in: the
// record stays in the cache, the credentials are restored.
TEST_F(MiscInfoTest, ARecordWithoutAStoredSessionSignsNobodyIn) {
  saveModel(userRecord(), kMiscInfoCacheEntry);
  AccountModel account;
  account.account = "someone@example.invalid";
  account.password = "pw";
  saveModel(account, kAccountInfoCacheEntry);

  // The session finds the record but no cookie, so model() stays empty while the cache file is
  // kept, as the last check reads it straight from the cache.
  const auto session = makeSession();
  EXPECT_EQ(session->loginCookie(), "");
  EXPECT_FALSE(session->model().has_value());
  EXPECT_FALSE(session->isLogin());
  EXPECT_TRUE(session->accountInfo().has_value());
  EXPECT_TRUE(loadModel<MiscInfoModel>(kMiscInfoCacheEntry).has_value());
}

TEST_F(MiscInfoTest, MissingOrWrongTypedStoreReadsAsEmpty) {
  // Each string key holds a value of another type (a number, a boolean, raw data), and all three
  // read back as empty strings.
  defaults_.set(kMiscInfoLoginCookieCacheKey, 5);
  defaults_.set(kMiscInfoUsernameCacheKey, true);
  defaults_.set(kMiscInfoPasswordCacheKey, platform::Value::Data{'p', 'w'});
  // An absent optional is saved, so the entry exists but decodes to nothing.
  saveModel(std::optional<MiscInfoModel>{}, kMiscInfoCacheEntry);
  // Plain text over the account entry fails to decrypt, so accountInfo comes back absent instead
  // of failing construction.
  std::ofstream(modelCachePath(kAccountInfoCacheEntry), std::ios::trunc) << "not encrypted";

  const auto session = makeSession();
  EXPECT_EQ(session->loginCookie(), "");
  EXPECT_EQ(session->username(), "");
  EXPECT_EQ(session->password(), "");
  EXPECT_FALSE(session->model().has_value());
  EXPECT_FALSE(session->accountInfo().has_value());
  EXPECT_FALSE(session->inputAccountInfo().has_value());
  EXPECT_FALSE(session->isLogin());
}

TEST_F(MiscInfoTest, EveryCookieAssignmentIsStored) {
  const auto session = makeSession();
  session->setLoginCookie("ABS_KRLWIFISS=1");
  EXPECT_EQ(defaults_.getString(kMiscInfoLoginCookieCacheKey), "ABS_KRLWIFISS=1");
  // Also an assignment of the same value writes (a value changed behind the
  // session's back is overwritten).
  defaults_.set(kMiscInfoLoginCookieCacheKey, "stale");
  session->setLoginCookie("ABS_KRLWIFISS=1");
  EXPECT_EQ(defaults_.getString(kMiscInfoLoginCookieCacheKey), "ABS_KRLWIFISS=1");
  // The store is on the disk: a session on a fresh store reads it back.
  platform::Defaults reopened(defaults_.path());
  // Built without a hook, using the constructor's default.
  MiscInfo restored(port_, reopened, notifications_, clock_);
  EXPECT_EQ(restored.loginCookie(), "ABS_KRLWIFISS=1");
}

TEST_F(MiscInfoTest, ConcurrentCookieAssignmentsStoreTheLastOne) {
  const auto session = makeSession();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&session, t] {
      // Thread t writes t*100 to t*100+49, so every assignment is a distinct value.
      for (int i = 0; i < 50; ++i) session->setLoginCookie(std::to_string(t * 100 + i));
    });
  }
  for (auto& thread : threads) thread.join();
  // The store can equal the in-memory cookie only if each assignment updates both as one step;
  // interleaved updates could leave the store holding another thread's last value.
  EXPECT_EQ(defaults_.getString(kMiscInfoLoginCookieCacheKey), session->loginCookie());
}

TEST_F(MiscInfoTest, IsLoginNeedsAnEmailOrAWholeNumberPhone) {
  struct Case {
    const char* name;
    bool hasRecord;
    std::optional<std::string> email, phone;
    bool expected;
  };
  // Traced cases: " 12345\n" passes because the blanks around it are trimmed, "+8612345" passes as
  // a signed whole number, "138-0000" fails on the hyphen, and a bad e-mail is outweighed by a
  // good phone.
  const std::vector<Case> cases = {
      {"no record", false, std::nullopt, std::nullopt, false},
      {"e-mail address", true, "name@domain.com", std::nullopt, true},
      {"text that is no e-mail", true, "name", std::nullopt, false},
      {"all-digit phone", true, std::nullopt, "13800000000", true},
      {"phone with a hyphen", true, std::nullopt, "138-0000", false},
      {"phone with blanks around", true, std::nullopt, " 12345\n", true},
      {"signed phone", true, std::nullopt, "+8612345", true},
      {"bad e-mail, good phone", true, "nobody", "12345", true},
      {"empty e-mail and phone", true, "", "", false},
      {"neither", true, std::nullopt, std::nullopt, false},
  };
  const auto session = makeSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MiscInfoModel> record;
    if (c.hasRecord) {
      record = userRecord();
      record->email = c.email;
      record->phone = c.phone;
    }
    // One session serves every case: setModel replaces the record each round, and nullopt clears
    // it.
    session->setModel(record);
    EXPECT_EQ(session->isLogin(), c.expected);
  }
}

TEST_F(MiscInfoTest, FirstRefreshRunsLaterOnTheGlobalQueue) {
  std::mutex mutex;
  std::condition_variable ran;
  std::optional<std::thread::id> refreshThread;
  MiscInfo* refreshed = nullptr;
  // The hook records the thread it ran on and the session it was given, under the mutex, then
  // wakes the waiting test.
  const auto session = makeSession([&](MiscInfo& info) {
    std::lock_guard lock(mutex);
    refreshThread = std::this_thread::get_id();
    refreshed = &info;
    ran.notify_all();
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(refreshThread.has_value()) << "construction must not refresh";
  }
  // start() schedules the first refresh; the wait below gives it 10 s.
  session->start();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ran.wait_for(lock, 10s, [&] { return refreshThread.has_value(); }));
  // The refresh must run on another thread than the test's own.
  EXPECT_NE(*refreshThread, std::this_thread::get_id());
  EXPECT_EQ(refreshed, session.get());
  lock.unlock();
  // Pumps the main queue on this thread until the session reports no pending work, failing after
  // 10 s.
  EXPECT_TRUE(platform::mainQueue().runUntil([&] { return session->pendingWorkCount() == 0; }, 10s));
}

TEST_F(MiscInfoTest, UpdateIsOneReadModifyWrite) {
  const auto session = makeSession();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&session] {
      for (int i = 0; i < 500; ++i) {
        // Each call reads and writes lastRegisterTime in one step: 8 threads of 500 calls must
        // give exactly 4000, and any lost update would leave a smaller count.
        session->update([](MiscInfo::State& s) { ++s.lastRegisterTime; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(session->lastRegisterTime(), 8 * 500);
}

}  // namespace
}  // namespace vandrel::core
