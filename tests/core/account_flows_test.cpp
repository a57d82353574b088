// The account flows against the HTTPS stand-in: sign-in and its refresh,
// the refresh's throttle and replies, the expiry stop, sign-out and the
// clearing of a session.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/line_item.h"
#include "core/model_cache.h"
#include "tests/core/account_fixture.h"

namespace vandrel::core {
namespace {

using namespace account_testing;
using test_support::FakeConnectionPort;

// A links reply with all five links set, so a refresh that applies it leaves each link present;
// the sign-in test reads the payment link from it.
constexpr const char* kAllLinks =
    R"({"status":"ok","code":0,"links":{"signup":"https://s.invalid/up","forget_password":)"
    R"("https://s.invalid/forget","payment":"https://s.invalid/pay","verify_email":)"
    R"("https://s.invalid/verify","account_center":"https://s.invalid/account"}})";

class AccountFlowsTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // A fatal failure in the base setup leaves the fixture incomplete; returning lets gtest report
    // it instead of starting the flows on a half-built fixture.
    if (HasFatalFailure()) return;
    startFlows();
  }

  // Scripts the three replies a refresh asks for: address, links and user record. The user record
  // defaults to user 42, not expired.
  void scriptRefresh(const std::string& userInfo = userInfoJson(42, false)) {
    standin_->replyTo("/api/1/ip", 200, R"({"status":"ok","code":0,"ip":"1.2.3.4","location":"cn"})");
    standin_->replyTo("/api/1/app/links", 200, kAllLinks);
    standin_->replyTo("/api/1/user/misc-info", 200, userInfo);
  }

  void scriptSignIn(const std::string& cookie = "ABS_KRLWIFISS=tok") {
    standin_->replyTo("/api/1/login",
                      ScriptedReply{200, {{"Set-Cookie", cookie + "; Path=/"}}, kOkReply});
  }

  // A username-type account with a password, standing for the account kept from an earlier
  // sign-in.
  AccountModel storedAccount(std::string account, std::string password) {
    AccountModel stored;
    stored.account = std::move(account);
    stored.password = std::move(password);
    stored.authType = "username";
    return stored;
  }

  // Runs a refresh to its end: its three replies applied.
  ResultData refresh(std::int64_t interval = -1) {
    // The default interval -1 always sends, as the throttle cases show. EXPECT rather than ASSERT
    // is used here because gtest's ASSERT macros need a void function.
    const ResultData result = await(session_->updateMiscInfo(interval));
    EXPECT_TRUE(drain());
    return result;
  }
};

// ---- Sign-in and refresh ------------------------------------------------------

TEST_F(AccountFlowsTest, SignInStoresTheCookieThenRefreshesInOrderAndNotifiesOnce) {
  scriptSignIn();
  scriptRefresh();
  // The last two arguments are the call code and a further empty value. With username sign-in
  // neither is needed.
  const ResultData result = await(session_->login("someone@example.invalid", "pw",
                                                  LoginAuthType::username, "", ""));
  ASSERT_TRUE(result.isSuccess) << result.message;
  EXPECT_EQ(session_->loginCookie(), "ABS_KRLWIFISS=tok");
  EXPECT_EQ(storedCookie(), "ABS_KRLWIFISS=tok");
  ASSERT_TRUE(session_->accountInfo().has_value());
  EXPECT_EQ(session_->accountInfo()->account, "someone@example.invalid");
  EXPECT_EQ(loadModel<AccountModel>(kAccountInfoCacheEntry)->password, "pw");

  // The notification is posted asynchronously, so the test waits for it first and then drains.
  // Only the count after the drain proves no second notification follows.
  ASSERT_TRUE(pumpUntil([&] { return postedCount(kMiscInfoDidUpdateNotification) == 1; }));
  ASSERT_TRUE(drain());
  EXPECT_EQ(postedCount(kMiscInfoDidUpdateNotification), 1u);
  // The login comes first. The refresh it starts then sends its three requests in a fixed order:
  // address, links, user record.
  EXPECT_EQ(sentPaths(), (std::vector<std::string>{"login", "ip", "links", "misc-info"}));
  // Each refresh request is a single GET that carries the cookie the sign-in has just stored.
  for (const char* path : {"/api/1/ip", "/api/1/app/links", "/api/1/user/misc-info"}) {
    const auto seen = standin_->requestsTo(path);
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Cookie"), "ABS_KRLWIFISS=tok") << path;
  }
  EXPECT_EQ(countLogLines("[LOG]: login Success"), 1u);

  ASSERT_TRUE(session_->model().has_value());
  EXPECT_EQ(session_->model()->user_id, 42);
  const auto cached = loadModel<MiscInfoModel>(kMiscInfoCacheEntry);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->user_id, 42);
  EXPECT_EQ(session_->ipAddress(), "1.2.3.4");
  // The address reply's "cn" is kept upper-cased, and isChina follows from it.
  EXPECT_EQ(session_->countryCode(), "CN");
  EXPECT_TRUE(session_->isChina());
  EXPECT_EQ(session_->payment(), "https://s.invalid/pay");
  EXPECT_EQ(session_->lastUpdateTime(), 1700000123);

  // What the sign-in asked of connection control: the automatic line first,
  // then the line list, without waiting for it.
  ASSERT_FALSE(port_.assignedLines().empty());
  EXPECT_TRUE(port_.assignedLines().front()->isAutomatic());
  // The port is handed the session's last update time, 1700000123, once.
  EXPECT_EQ(port_.lastUpdateTimes(), (std::vector<std::int64_t>{1700000123}));
  EXPECT_EQ(port_.lineRequests().size(), 1u);
}

TEST_F(AccountFlowsTest, SignInFallsBackToStoredThenSessionCredentials) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::string> password;
    std::optional<AccountModel> stored;
    std::string username, fallbackPassword;
    // The account and password sent; none: nothing is sent.
    std::optional<std::pair<std::string, std::string>> sent;
  };
  // A stored account with no password: the password then falls back to the session's, as the third
  // case shows.
  AccountModel noPassword;
  noPassword.account = "half@example.invalid";
  // The precedence the cases trace: explicit arguments, then the stored account (its password,
  // else the session's), then the session's username and password. An explicit empty account is
  // not replaced by a stored one, and nothing is sent.
  const std::vector<Case> cases = {
      {"stored account", std::nullopt, std::nullopt, storedAccount("kept@example.invalid", "k"),
       "u", "p", std::pair<std::string, std::string>{"kept@example.invalid", "k"}},
      {"session fallback", std::nullopt, std::nullopt, std::nullopt, "user", "secret",
       std::pair<std::string, std::string>{"user", "secret"}},
      {"stored account without password", std::nullopt, std::nullopt, noPassword, "u", "p",
       std::pair<std::string, std::string>{"half@example.invalid", "p"}},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, "", "", std::nullopt},
      {"explicit empty account", std::string(), std::string("pw"),
       storedAccount("kept@example.invalid", "k"), "u", "p", std::nullopt},
  };
  scriptSignIn();
  scriptRefresh();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clearLog();
    const std::size_t linesBefore = port_.assignedLines().size();
    // Sets the stored account and the fallback credentials directly in the session state for this
    // case.
    session_->update([&](MiscInfo::State& state) {
      state.accountInfo = c.stored;
      state.username = c.username;
      state.password = c.fallbackPassword;
    });
    const ResultData result =
        await(session_->login(c.account, c.password, LoginAuthType::username, "", ""));
    // Every attempt assigns the automatic line first, even one that sends nothing.
    ASSERT_EQ(port_.assignedLines().size(), linesBefore + 1) << "the automatic line first";
    EXPECT_TRUE(port_.assignedLines().back()->isAutomatic());
    const auto seen = standin_->requestsTo("/api/1/login");
    // With no credentials anywhere, the login fails locally with code -1 and the please-login
    // message, and no request is made.
    if (!c.sent) {
      EXPECT_FALSE(result.isSuccess);
      EXPECT_EQ(result.code, -1);
      EXPECT_EQ(result.message, kPleaseLoginMessage);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_TRUE(result.isSuccess);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].param("username"), c.sent->first);
    EXPECT_EQ(seen[0].param("password"), c.sent->second);
  }
  // Lets the refreshes started by the successful sign-ins finish before the fixture ends.
  ASSERT_TRUE(drain());
}

TEST_F(AccountFlowsTest, OnlyARefusalByTheServiceForgetsTheStoredAccount) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool forgets;
    bool lostOnTheWire = false;  // the log says why, in the transport's words
  };
  // Only the first case is a reply in which the service itself refuses. Being offline, an
  // unreadable reply and the forbidden area all keep the account.
  const std::vector<Case> cases = {
      {"refused by the service",
       [&] {
         standin_->replyTo("/api/1/login", 200,
                           R"({"status":"fail","code":10002,"error":"bad password"})");
       },
       true},
      {"offline", [&] { standin_->dropEveryConnection(); }, false, true},
      {"unreadable reply", [&] { standin_->replyTo("/api/1/login", 200, "<html>"); }, false},
      {"forbidden area", [&] { session_->setIsForbiddenArea(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores an ok login reply, live connections, the allowed area, the stored account
    // in memory and in the cache, and the old cookie, so one case's setup never carries into the
    // next.
    standin_->replyTo("/api/1/login", 200, kOkReply);
    standin_->dropEveryConnection(false);
    session_->setIsForbiddenArea(false);
    const AccountModel stored = storedAccount("kept@example.invalid", "k");
    session_->setAccountInfo(stored);
    saveModel(stored, kAccountInfoCacheEntry);
    session_->setLoginCookie("ABS_KRLWIFISS=old");
    c.arrange();
    // Remembers where the log ends now, so the transfer-error check looks only at lines this
    // attempt wrote.
    const std::size_t logged = logLines().size();

    const ResultData result =
        await(session_->login(std::nullopt, std::nullopt, LoginAuthType::username, "", ""));
    EXPECT_FALSE(result.isSuccess);
    // Every failed sign-in logs its result message under [LOG].
    EXPECT_GE(countLogLines("[LOG]: " + result.message), 1u);
    const auto lines = logLines();
    const auto saysWhy = [](const std::string& line) {
      return line.starts_with("[DEBUG]: [NET FAILED] Path: login: transfer error ");
    };
    const auto since = lines.begin() + static_cast<std::ptrdiff_t>(logged);
    // Only the dropped connection logs the transfer error; the other failures must not.
    EXPECT_EQ(c.lostOnTheWire, std::any_of(since, lines.end(), saysWhy));
    if (c.forgets) {
      EXPECT_EQ(result.message, "bad password");
      EXPECT_FALSE(session_->accountInfo().has_value());
      // Forgetting keeps the cache file but leaves nothing loadable in it: the entry is
      // overwritten, not removed.
      EXPECT_TRUE(fs::exists(modelCachePath(kAccountInfoCacheEntry)));
      EXPECT_FALSE(loadModel<AccountModel>(kAccountInfoCacheEntry).has_value());
      EXPECT_EQ(session_->loginCookie(), "");
      EXPECT_EQ(storedCookie(), "");
    } else {
      ASSERT_TRUE(session_->accountInfo().has_value());
      EXPECT_EQ(session_->accountInfo()->account, "kept@example.invalid");
      ASSERT_TRUE(loadModel<AccountModel>(kAccountInfoCacheEntry).has_value());
      EXPECT_EQ(session_->loginCookie(), "ABS_KRLWIFISS=old");
      EXPECT_EQ(storedCookie(), "ABS_KRLWIFISS=old");
    }
  }
  standin_->dropEveryConnection(false);
  session_->setIsForbiddenArea(false);
  ASSERT_TRUE(drain());
}

// A success reply after which the user is not signed in is a failed
// sign-in: it says why, leaves no session behind, and forgets the stored
// credentials when the service's own replies said so. An older record in
// the session signs nobody in.
TEST_F(AccountFlowsTest, ASuccessReplyThatLeavesTheUserSignedOutIsAFailedSignIn) {
  // Status ok, but user_id is text and email an array, so it does not decode as a user record. It
  // also serves as the login reply when no cookie is set.
  const std::string undecodable = R"({"status":"ok","code":0,"user_id":"x","email":[]})";
  struct Case {
    const char* name;
    std::string cookie;
    std::string userInfo;
    std::string message;
    bool forgets;
  };
  // Three cases forget the stored account. Only the reply that is no JSON at all keeps it.
  const std::vector<Case> cases = {
      {"no session cookie", "", userInfoJson(42, false), std::string(kNoSessionMessage), true},
      {"user information that does not decode", "ABS_KRLWIFISS=tok", undecodable,
       std::string(kUnreadableAccountMessage), true},
      {"user information refused", "ABS_KRLWIFISS=tok",
       R"({"status":"fail","code":10009,"error":"no such user"})", "no such user", true},
      {"user information that is no JSON", "ABS_KRLWIFISS=tok", "<html>", "Data Decode Error",
       false},
  };
  const MiscInfoModel older = MiscInfoModel::fromJsonText(userInfoJson(7, false)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty cookie gives a Set-Cookie of just "; Path=/", which leaves the session with no
    // cookie.
    standin_->replyTo("/api/1/login", ScriptedReply{200, {{"Set-Cookie", c.cookie + "; Path=/"}},
                                                    c.cookie.empty() ? undecodable : kOkReply});
    scriptRefresh(c.userInfo);
    // A user record for user 7, already in the session. It must not make the new sign-in count as
    // signed in.
    session_->setModel(older);
    session_->setAccountInfo(storedAccount("kept@example.invalid", "k"));
    session_->setLoginCookie("ABS_KRLWIFISS=old");
    // Counts the earlier success lines, so the check below proves this attempt added none.
    const std::size_t successes = countLogLines("[LOG]: login Success");

    const ResultData result =
        await(session_->login("someone@example.invalid", "pw", LoginAuthType::username, "", ""));
    EXPECT_FALSE(result.isSuccess);
    EXPECT_EQ(result.message, c.message);
    // Whether or not the account is forgotten, the session cookie is cleared both in memory and in
    // the settings.
    EXPECT_EQ(session_->loginCookie(), "");
    EXPECT_EQ(storedCookie(), "");
    EXPECT_EQ(session_->accountInfo().has_value(), !c.forgets);
    EXPECT_GE(countLogLines("[LOG]: " + c.message), 1u);
    EXPECT_EQ(countLogLines("[LOG]: login Success"), successes);
    ASSERT_TRUE(drain());
  }
}

// Where the session's stores fail: the settings folder (a file stands where
// it belongs) or the account's cache entry (a folder stands there).
struct OutOfReach {
  // True: the settings folder is replaced by a regular file.
  bool settings;
  // True: a folder stands at the account's cache entry.
  bool account;
};

class UnstorableSessionTest : public AccountFlowsTest {
 protected:
  fs::path settingsFolder() const { return home_.configHome(); }
  fs::path accountEntry() const { return modelCachePath(kAccountInfoCacheEntry); }
  std::string settingsWhy() const {
    return "cannot create the folder " + settingsFolder().string() + ": Not a directory";
  }
  std::string accountWhy() const {
    return "cannot write " + accountEntry().string() + ": Is a directory";
  }

  // Clears each chosen place and puts an obstacle there, so the next write to it fails with the
  // reason the why-strings give.
  void block(OutOfReach where) {
    if (where.settings) {
      fs::remove_all(settingsFolder());
      std::ofstream(settingsFolder()) << "not a folder";
    }
    if (where.account) {
      fs::remove_all(accountEntry());
      // A subfolder makes the entry a non-empty folder, so it cannot be written as a file.
      fs::create_directories(accountEntry() / "in the way");
    }
  }
  // Puts back an empty settings folder and removes the account entry entirely, so the next case
  // starts from stores that work.
  void unblock() {
    fs::remove_all(settingsFolder());
    fs::create_directories(settingsFolder());
    fs::remove_all(accountEntry());
  }

  // The alerts since `before`: none, or the one notice saying `said`.
  void expectSaid(std::size_t before, const std::string& said) {
    // The port's alerts accumulate across cases, so counts are taken relative to `before`.
    const auto alerts = port_.alerts();
    if (said.empty()) {
      EXPECT_EQ(alerts.size(), before) << "nothing to say";
      return;
    }
    // Exactly one new alert, titled "Notice", with a single OK button.
    ASSERT_EQ(alerts.size(), before + 1) << "said once";
    EXPECT_EQ(alerts.back().title, "Notice");
    EXPECT_EQ(alerts.back().message, said);
    EXPECT_EQ(alerts.back().button1, "OK");
    EXPECT_FALSE(alerts.back().button2.has_value());
  }
};

// A sign-in whose session or account cannot be stored is a sign-in for this
// run all the same; it says so once, with why and what the next start finds,
// and the settings then read what their file holds.
TEST_F(UnstorableSessionTest, ASignInThatCannotBeStoredHoldsForThisRunAndIsSaidOnce) {
  // The expected notice: fixed text, the settings folder's reason, then the fixed ending.
  const std::string session = std::string(kSignInNotSavedMessage) + settingsWhy() +
                              std::string(kSignInNotSavedEnd);
  const struct {
    const char* name;
    OutOfReach where;
    std::string said;
    // The session stored before.
    std::string earlier;
  } cases[] = {
      {"both stored", {false, false}, "", ""},
      {"the session", {true, false}, session, ""},
      // The one stored before is over: a sign-out ended it at the service,
      // or the service did. The next start is signed out all the same.
      {"the session, with an earlier one stored", {true, false}, session, "ABS_KRLWIFISS=old"},
      {"the account",
       {false, true},
       std::string(kAccountNotSavedMessage) + accountWhy() + std::string(kAccountNotSavedEnd),
       ""},
      {"both", {true, true}, session, ""},
  };
  scriptSignIn();
  scriptRefresh();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier cookie is set while the settings can still be written, so it is what the
    // settings file holds once the folder is blocked.
    session_->setLoginCookie(c.earlier);
    // An empty name and password form no complete pair, so any stored account is cleared before
    // the case.
    session_->saveAccount("", "", "", LoginAuthType::username);
    block(c.where);
    const std::size_t before = port_.alerts().size();

    const ResultData result =
        await(session_->login("someone@example.invalid", "pw", LoginAuthType::username, "", ""));
    ASSERT_TRUE(result.isSuccess) << result.message;
    ASSERT_TRUE(drain());
    // In memory the user is signed in whatever failed to store.
    EXPECT_EQ(session_->loginCookie(), "ABS_KRLWIFISS=tok");
    EXPECT_TRUE(session_->isLogin());
    EXPECT_TRUE(session_->accountInfo().has_value());
    expectSaid(before, c.said);
    // With the settings blocked they read back what their file held before: the earlier cookie, or
    // empty.
    EXPECT_EQ(defaults_.getString(kMiscInfoLoginCookieCacheKey),
              c.where.settings ? c.earlier : "ABS_KRLWIFISS=tok");
    // The account entry loads only when it was not blocked.
    EXPECT_EQ(loadModel<AccountModel>(kAccountInfoCacheEntry).has_value(), !c.where.account);
    unblock();
  }
}

// A sign-out whose cleared session or account cannot be stored signs out for
// this run and says, once, that the next start may sign the user in again:
// the settings still hold the session.
TEST_F(UnstorableSessionTest, ASignOutThatCannotBeStoredIsSaidOnce) {
  const std::string end(kSignOutNotSavedEnd);
  const std::string start(kSignOutNotSavedMessage);
  const struct {
    const char* name;
    OutOfReach where;
    std::string said;
  } cases[] = {
      {"both stored", {false, false}, ""},
      {"the session", {true, false}, start + settingsWhy() + end},
      {"the account", {false, true}, start + accountWhy() + end},
      {"both", {true, true}, start + settingsWhy() + end},
  };
  standin_->replyTo("/api/1/logout", 200, kOkReply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_->setLoginCookie("ABS_KRLWIFISS=c");
    session_->saveAccount("kept@example.invalid", "k", "", LoginAuthType::username);
    // Each case starts with a cookie, a stored account and a user record, so the sign-out has
    // something to clear.
    signIn(42, "nick", false);
    block(c.where);
    const std::size_t before = port_.alerts().size();
    // The drop's last step logs this line, so a new copy of it marks the sign-out as done.
    const std::string dropLine = "[ERROR]: Please Login your account before connect.";
    const std::size_t drops = countLogLines(dropLine);

    session_->logout(true);
    ASSERT_TRUE(pumpUntil([&] { return countLogLines(dropLine) > drops; }));
    ASSERT_TRUE(drain());
    EXPECT_EQ(session_->loginCookie(), "");
    EXPECT_FALSE(session_->accountInfo().has_value());
    EXPECT_FALSE(session_->isLogin());
    expectSaid(before, c.said);
    // With the settings blocked they still hold the old cookie, which the notice warns may sign
    // the user in again at the next start.
    EXPECT_EQ(defaults_.getString(kMiscInfoLoginCookieCacheKey),
              c.where.settings ? "ABS_KRLWIFISS=c" : "");
    unblock();
  }
}

TEST_F(AccountFlowsTest, ACancelledSignInKeepsTheStoredAccount) {
  // The login reply is held back for ten seconds, so the request is still pending when it is
  // cancelled.
  standin_->replyTo("/api/1/login", ScriptedReply{200, {}, kOkReply, 10s});
  session_->setAccountInfo(storedAccount("kept@example.invalid", "k"));
  session_->setLoginCookie("ABS_KRLWIFISS=old");
  const auto pending =
      session_->login(std::nullopt, std::nullopt, LoginAuthType::username, "", "");
  ASSERT_TRUE(standin_->waitForRequest("/api/1/login", 5s));
  // A cancel is not a refusal by the service, so the stored account and the old cookie both stay.
  network_->cancelAllTasks();
  const ResultData result = await(pending);
  EXPECT_EQ(result.message, kCancelledMessage);
  EXPECT_TRUE(session_->accountInfo().has_value());
  EXPECT_EQ(session_->loginCookie(), "ABS_KRLWIFISS=old");
}

TEST_F(AccountFlowsTest, SignInCompletesTheTypedAccountByTheKindOfAccount) {
  struct Case {
    const char* name;
    std::string account;
    std::optional<AccountModel> typed;
    std::optional<std::string> email, phone, callCode;
  };
  // A typed record that already holds a phone and call code, to show that an e-mail sign-in keeps
  // them.
  AccountModel withPhone;
  withPhone.phone = "555";
  withPhone.callCode = "1";
  // An e-mail account sets the e-mail and keeps the phone. An all-digit account becomes the phone,
  // with the call code "86" taken from the login call. Any other name sets neither.
  const std::vector<Case> cases = {
      {"e-mail account keeps the phone", "new@example.invalid", withPhone,
       "new@example.invalid", "555", "1"},
      {"all-digit account", "13800138000", AccountModel{}, std::nullopt, "13800138000", "86"},
      {"user name", "someone", AccountModel{}, std::nullopt, std::nullopt, std::nullopt},
  };
  scriptSignIn();
  scriptRefresh();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_->setInputAccountInfo(c.typed);
    ASSERT_TRUE(await(session_->login(c.account, "pw", LoginAuthType::mobile, "86", "")).isSuccess);
    const auto typed = session_->inputAccountInfo();
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->authType, "mobile");
    EXPECT_EQ(typed->email, c.email);
    EXPECT_EQ(typed->phone, c.phone);
    EXPECT_EQ(typed->callCode, c.callCode);
    const auto cached = loadModel<AccountModel>(kInputAccountInfoCacheEntry);
    ASSERT_TRUE(cached.has_value());
    // The cached typed record matches the one in memory, field for field.
    EXPECT_EQ(cached->toJsonText(), typed->toJsonText());
  }
  session_->setInputAccountInfo(std::nullopt);
  // With no typed record, a sign-in creates none: the cache file stays but holds nothing loadable.
  ASSERT_TRUE(await(session_->login("a@b.c", "pw", LoginAuthType::email, "", "")).isSuccess);
  EXPECT_FALSE(session_->inputAccountInfo().has_value());
  EXPECT_TRUE(fs::exists(modelCachePath(kInputAccountInfoCacheEntry)));
  EXPECT_FALSE(loadModel<AccountModel>(kInputAccountInfoCacheEntry).has_value());
  ASSERT_TRUE(drain());
}

TEST_F(AccountFlowsTest, SaveAccountKeepsOnlyACompletePair) {
  session_->update([](MiscInfo::State& state) {
    state.username = "u";
    state.password = "p";
  });
  // An empty password makes the pair incomplete. This clears the stored account and also the
  // session's fallback username and password.
  session_->saveAccount("name", "", "86", LoginAuthType::username);
  EXPECT_FALSE(session_->accountInfo().has_value());
  EXPECT_EQ(session_->username(), "");
  EXPECT_EQ(session_->password(), "");
  session_->saveAccount("name", "pw", "86", LoginAuthType::mobile);
  const auto stored = loadModel<AccountModel>(kAccountInfoCacheEntry);
  ASSERT_TRUE(stored.has_value());
  // Only the given fields are written, in this order. The call code is kept even though the pair
  // is no phone account.
  EXPECT_EQ(stored->toJsonText(),
            R"({"account":"name","password":"pw","authType":"mobile","callCode":"86"})");
}

// ---- Refresh ------------------------------------------------------------------

TEST_F(AccountFlowsTest, RefreshThrottleMeasuresFromTheLastRefresh) {
  struct Case {
    std::int64_t interval;
    std::int64_t secondsSinceLast;  // negative: the clock stands before it
    bool requests;
  };
  // Worked cases: an interval of 0 or -1 always sends. With 600, waits of 10 or 599 seconds are
  // throttled, 600 sends, and a clock 5 seconds behind the last refresh also sends nothing.
  const std::vector<Case> cases = {{0, 0, true},     {-1, 0, true},     {600, 10, false},
                                   {600, 599, false}, {600, 600, true}, {600, -5, false},
                                   {1, 1, true}};
  scriptRefresh();
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " / " << c.secondsSinceLast);
    standin_->clearLog();
    // Sets the last refresh relative to the session's own clock, so the gap is exact.
    session_->setLastUpdateTime(session_->nowSeconds() - c.secondsSinceLast);
    const auto promise = session_->updateMiscInfo(c.interval);
    // A throttled refresh resolves at once as success, with message "ok" and code 0.
    if (!c.requests) {
      // Decided before anything is sent: nothing may be in flight.
      EXPECT_EQ(network_->pendingCount(), 0u);
      ASSERT_TRUE(promise.isSettled());
      const ResultData result = *promise.wait(0s);
      EXPECT_TRUE(result.isSuccess);
      EXPECT_EQ(result.message, "ok");
      EXPECT_EQ(result.code, 0);
      continue;
    }
    EXPECT_TRUE(await(promise).isSuccess);
    ASSERT_TRUE(drain());
    EXPECT_EQ(standin_->requestsTo("/api/1/user/misc-info").size(), 1u);
  }
  // A successful refresh restarts the count.
  clock_.advance(10s);
  // The last case's refresh set the last time to now, so 10 seconds later, under 600, nothing is
  // sent.
  EXPECT_TRUE(session_->updateMiscInfo(600).isSettled());
  EXPECT_EQ(network_->pendingCount(), 0u);
}

TEST_F(AccountFlowsTest, RefreshWithoutCookieSendsNothing) {
  // With no cookie, the refresh fails locally with code -1, logs the please-login error once and
  // sends nothing.
  const auto promise = session_->updateMiscInfo(0);
  EXPECT_EQ(network_->pendingCount(), 0u);
  const ResultData result = await(promise);
  EXPECT_FALSE(result.isSuccess);
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.message, kPleaseLoginMessage);
  EXPECT_EQ(countLogLines("[ERROR]: Please Login your account before connect."), 1u);
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(AccountFlowsTest, AddressReplySetsAddressAndCountry) {
  struct Case {
    const char* reply;
    std::string ip, country;
    bool isChina;
  };
  const std::vector<Case> cases = {
      {R"({"status":"ok","code":0,"ip":"1.2.3.4","location":"cn"})", "1.2.3.4", "CN", true},
      {R"({"status":"ok","code":0,"location":"us"})", "0.0.0.0", "US", false},
      {R"({"status":"ok","code":0,"ip":7,"location":"de"})", "0.0.0.0", "DE", false},
      {R"({"status":"ok","code":0,"ip":"9.9.9.9","location":5})", "9.9.9.9", "DE", false},
      {R"({"status":"fail","code":3,"ip":"8.8.8.8","location":"fr"})", "9.9.9.9", "DE", false},
  };
  scriptRefresh();
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    standin_->replyTo("/api/1/ip", 200, c.reply);
    refresh();
    EXPECT_EQ(session_->ipAddress(), c.ip);
    EXPECT_EQ(session_->countryCode(), c.country);
    EXPECT_EQ(session_->isChina(), c.isChina);
  }
}

TEST_F(AccountFlowsTest, LinksReplyReplacesAllLinksOrNone) {
  scriptRefresh();
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  const MiscInfo::Links defaults = MiscInfo::Links::defaults();

  // A links value that is no object, or any field that is not text, leaves every link as it was.
  standin_->replyTo("/api/1/app/links", 200, R"({"status":"ok","code":0,"links":7})");
  refresh();
  EXPECT_EQ(session_->links(), defaults) << "no links object: nothing changes";
  standin_->replyTo("/api/1/app/links", 200,
                    R"({"status":"ok","code":0,"links":{"signup":"https://s.invalid/up","x":1}})");
  refresh();
  EXPECT_EQ(session_->links(), defaults) << "a value that is not text: nothing changes";

  // A valid object replaces all links: the ones it lacks become none rather than keeping their
  // defaults.
  standin_->replyTo("/api/1/app/links", 200,
                    R"({"status":"ok","code":0,"links":{"signup":"https://s.invalid/up",)"
                    R"("account_center":"https://s.invalid/account"}})");
  refresh();
  EXPECT_EQ(session_->signup(), "https://s.invalid/up");
  EXPECT_EQ(session_->account_center(), "https://s.invalid/account");
  EXPECT_FALSE(session_->forget_password().has_value());
  EXPECT_FALSE(session_->verify_email().has_value());
  EXPECT_FALSE(session_->payment().has_value());
  // "Upgrade" still leads somewhere.
  EXPECT_EQ(session_->paymentPageAddress(), *defaults.payment);
}

TEST_F(AccountFlowsTest, AnUndecodableUserRecordChangesNothing) {
  // user_id as text does not decode. The refresh still succeeds, but the session keeps no record,
  // keeps last update time 5 and posts nothing.
  scriptRefresh(R"({"status":"ok","code":0,"user_id":"42"})");
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  session_->setLastUpdateTime(5);
  const ResultData result = refresh();
  EXPECT_TRUE(result.isSuccess) << "the reply's own result";
  EXPECT_FALSE(session_->model().has_value());
  EXPECT_EQ(session_->lastUpdateTime(), 5);
  EXPECT_EQ(postedCount(kMiscInfoDidUpdateNotification), 0u);
}

TEST_F(AccountFlowsTest, ExpiredAccountWhileOffOnlyReplacesTheRecord) {
  // An expired account while disconnected only replaces the record. It posts one update, makes no
  // stop call and shows no alert.
  scriptRefresh(userInfoJson(42, true));
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  refresh();
  EXPECT_TRUE(session_->model()->expired);
  EXPECT_EQ(postedCount(kMiscInfoDidUpdateNotification), 1u);
  EXPECT_EQ(port_.stopTunnelsCalls(), 0);
  EXPECT_TRUE(port_.alerts().empty());
}

TEST_F(AccountFlowsTest, ExpiredAccountWhileOnStopsOffTheMainThreadAndTurnsTheStatusOff) {
  scriptRefresh(userInfoJson(42, true));
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  // With the status on, an expired record makes the session stop the tunnels.
  port_.setConnectStatus(qv_ConnectStatus::qv_on);
  refresh();
  ASSERT_TRUE(pumpUntil([&] { return postedCount(kVPNStatusChangeNotification) == 1; }));
  // Runs what the stop's completion left on the main queue before checking the status.
  platform::mainQueue().runPending();
  EXPECT_EQ(port_.stopTunnelsCalls(), 1);
  // The stop is called, but never on the main thread.
  EXPECT_EQ(port_.stopTunnelsCallsOnMainThread(), 0);
  EXPECT_EQ(port_.connectStatus(), qv_ConnectStatus::qv_off);
  EXPECT_EQ(port_.lastConnectStatus(), qv_ConnectStatus::qv_off);
  EXPECT_EQ(postedCount(kVPNStatusChangeNotification), 1u);
  EXPECT_EQ(countLogLines("[DEBUG]: check expired and break connected"), 1u);

  const auto alerts = port_.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Upgrade Required");
  EXPECT_EQ(alerts[0].message, "Your account has expired please renew or change to Smart Location");
  EXPECT_EQ(alerts[0].button1, "Upgrade");
  EXPECT_EQ(alerts[0].button2, "Not Now");
  // The two actions are the alert's buttons: the first opens the upgrade page, the second switches
  // to Smart Location.
  ASSERT_TRUE(alerts[0].action1 && alerts[0].action2);
  alerts[0].action1();
  EXPECT_EQ(port_.upgradePageOpens(), 1);
  alerts[0].action2();
  EXPECT_EQ(port_.smartLocationSwitches(), 1);
}

TEST_F(AccountFlowsTest, AFailedExpiryStopLeavesTheStatusOn) {
  scriptRefresh(userInfoJson(42, true));
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  port_.setConnectStatus(qv_ConnectStatus::qv_on);
  // The stop resolves as failed, so the status must stay on and no status change may be posted.
  port_.setStopResult(platform::Promise<ResultData>::resolved(ResultData::failure("helper gone")));
  refresh();
  ASSERT_TRUE(pumpUntil([&] { return port_.stopTunnelsCalls() == 1; }));
  ASSERT_TRUE(drain());
  EXPECT_EQ(port_.connectStatus(), qv_ConnectStatus::qv_on);
  EXPECT_EQ(postedCount(kVPNStatusChangeNotification), 0u);
}

// ---- Sign-out and clearing ------------------------------------------------------

TEST_F(AccountFlowsTest, SignOutWhileOffCancelsEveryRequestBeforeLogoutAndDropsTheCookieAfter) {
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  session_->setAccountInfo(storedAccount("kept@example.invalid", "k"));
  signIn(42, "nick", false);
  // Links that differ from the defaults, so the sign-out's reset to defaults can be seen.
  MiscInfo::Links changed = MiscInfo::Links::defaults();
  changed.signup = "https://s.invalid/up";
  session_->setLinks(changed);
  // The goods reply is held back for ten seconds, so that request is still in flight when the
  // sign-out cancels everything.
  standin_->replyTo("/api/1/goods", ScriptedReply{200, {}, kOkReply, 10s});
  standin_->replyTo("/api/1/logout", 200, kOkReply);
  const auto slow = network_->goods("boost_service", "");
  ASSERT_TRUE(standin_->waitForRequest("/api/1/goods", 5s));

  session_->logout(true);
  ASSERT_TRUE(pumpUntil([&] { return session_->loginCookie().empty(); }));
  ASSERT_TRUE(slow.isSettled());
  // The in-flight goods request settles with the cancelled message.
  EXPECT_EQ(slow.wait(0s)->message, kCancelledMessage);
  const auto logout = standin_->requestsTo("/api/1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].method, "POST");
  // The cookie is cleared only after /logout has gone, so it still goes with that request.
  EXPECT_EQ(logout[0].header("Cookie"), "ABS_KRLWIFISS=c") << "the cookie goes with /logout";
  EXPECT_EQ(storedCookie(), "");

  const std::size_t cancel = indexOfLine("[LOG]: logout cancel all request");
  const std::size_t sent = indexOfLine("[DEBUG]: [NET OUT] Path: logout");
  const std::size_t dropped = indexOfLine("[ERROR]: Please Login your account before connect.");
  // The log order: every request is cancelled, then /logout is sent, then the cookie is dropped.
  EXPECT_LT(cancel, sent);
  EXPECT_LT(sent, dropped);
  EXPECT_LT(dropped, logLines().size());

  EXPECT_FALSE(session_->model().has_value());
  EXPECT_FALSE(loadModel<MiscInfoModel>(kMiscInfoCacheEntry).has_value());
  EXPECT_EQ(postedCount(kMiscInfoDidUpdateNotification), 1u);
  EXPECT_EQ(session_->links(), MiscInfo::Links::defaults());
  // The region is reset to Smart Location, with one line that is automatic.
  ASSERT_FALSE(port_.selectedRegions().empty());
  EXPECT_EQ(port_.selectedRegions().back().name, "Smart Location");
  EXPECT_EQ(port_.selectedRegions().back().icon, "icon_autoselect");
  ASSERT_EQ(port_.selectedRegions().back().lines->size(), 1u);
  EXPECT_TRUE(port_.selectedRegions().back().lines->front()->isAutomatic());
  EXPECT_TRUE(port_.assignedLines().back()->isAutomatic());
  EXPECT_FALSE(session_->accountInfo().has_value());
  // While disconnected, the sign-out neither stops tunnels nor posts a status change.
  EXPECT_EQ(port_.stopTunnelsCalls(), 0) << "the connection manager is left alone";
  EXPECT_EQ(postedCount(kVPNStatusChangeNotification), 0u);
}

TEST_F(AccountFlowsTest, SignOutWithoutNotifyingDropsTheCookieWithoutLogout) {
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  // With false no /logout is sent; only the local drop runs.
  session_->logout(false);
  // The drop's last step is its error line.
  ASSERT_TRUE(pumpUntil(
      [&] { return countLogLines("[ERROR]: Please Login your account before connect.") == 1; }));
  EXPECT_EQ(session_->loginCookie(), "");
  EXPECT_EQ(storedCookie(), "");
  ASSERT_TRUE(drain());
  EXPECT_TRUE(standin_->requestsTo("/api/1/logout").empty());
}

TEST_F(AccountFlowsTest, ARefreshReplyAlreadyOnItsWayDoesNotUndoASignOut) {
  scriptRefresh();
  // The user record comes 300 ms late, so the sign-out can be placed between its arrival and its
  // last step.
  standin_->replyTo("/api/1/user/misc-info",
                    ScriptedReply{200, {}, userInfoJson(42, false), 300ms});
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  // An interval of 0 always sends.
  const auto refresh = session_->updateMiscInfo(0);
  // The user record has arrived and is processed off the main thread; its
  // last step waits on the main queue, which is not turning. The file is
  // read as it stands: countLogLines would pump the queue, and could run
  // that step before the sign-out.
  ASSERT_TRUE(platform::mainQueue().runUntil(
      [&] {
        return readBytes(home_.dataCache() / "vandrel.log").find("[NET IN] Path: misc-info") !=
               std::string::npos;
      },
      20s));
  // Waits by sleeping, not by pumping the main queue, until no request is pending. This keeps the
  // refresh's last step queued.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (network_->pendingCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(network_->pendingCount(), 0u);

  // The sign-out comes before the refresh's last step has run on the main queue.
  session_->logout(false);
  ASSERT_TRUE(pumpUntil([&] { return refresh.isSettled() && session_->loginCookie().empty(); }));
  // Runs what remains queued, including the refresh's last step. That step must not bring back the
  // record, the cache or the links.
  platform::mainQueue().runPending();
  EXPECT_FALSE(session_->model().has_value());
  EXPECT_FALSE(loadModel<MiscInfoModel>(kMiscInfoCacheEntry).has_value());
  EXPECT_EQ(session_->links(), MiscInfo::Links::defaults());
  EXPECT_EQ(postedCount(kMiscInfoDidUpdateNotification), 1u) << "only the sign-out's";
}

TEST_F(AccountFlowsTest, SignOutWhileOnWithASlowStopKeepsTheMainQueueTurning) {
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  signIn(42, std::nullopt, false);
  standin_->replyTo("/api/1/logout", 200, kOkReply);
  port_.setConnectStatus(qv_ConnectStatus::qv_on);
  // A promise left unresolved, so the stop stays pending until the helper thread resolves it.
  platform::Promise<ResultData> stop;
  port_.setStopResult(stop);

  session_->logout(true);  // on the main thread, as the window calls it
  ASSERT_TRUE(pumpUntil([&] { return port_.stopTunnelsCalls() == 1; }));
  EXPECT_EQ(port_.stopTunnelsCallsOnMainThread(), 0);
  bool turned = false;
  // A task posted while the stop is pending still runs, which shows that the sign-out does not
  // block the main queue.
  platform::mainQueue().async([&] { turned = true; });
  ASSERT_TRUE(pumpUntil([&] { return turned; }));
  EXPECT_TRUE(session_->model().has_value()) << "the rest waits for the stop";
  EXPECT_TRUE(standin_->requestsTo("/api/1/logout").empty());

  // Resolves the stop from another thread. The rest of the sign-out then goes on.
  std::thread helper([&] { stop.resolve(ResultData::success()); });
  helper.join();
  ASSERT_TRUE(pumpUntil([&] { return session_->loginCookie().empty(); }));
  EXPECT_EQ(port_.connectStatus(), qv_ConnectStatus::qv_off);
  EXPECT_EQ(port_.lastConnectStatus(), qv_ConnectStatus::qv_off);
  EXPECT_FALSE(session_->model().has_value());
  // The status change is posted before the record's update.
  EXPECT_EQ(posted(), (std::vector<std::string>{std::string(kVPNStatusChangeNotification),
                                                std::string(kMiscInfoDidUpdateNotification)}));
  EXPECT_EQ(standin_->requestsTo("/api/1/logout").size(), 1u);
}

TEST_F(AccountFlowsTest, SignOutAfterAFailedStopKeepsTheStatusButStillSignsOut) {
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  standin_->replyTo("/api/1/logout", 200, kOkReply);
  port_.setConnectStatus(qv_ConnectStatus::qv_on);
  // The stop fails, so the status stays on and no status change is posted, but the sign-out still
  // clears the cookie and posts the update.
  port_.setStopResult(platform::Promise<ResultData>::resolved(ResultData::failure("no helper")));
  session_->logout(true);
  ASSERT_TRUE(pumpUntil([&] { return session_->loginCookie().empty(); }));
  EXPECT_EQ(port_.connectStatus(), qv_ConnectStatus::qv_on);
  EXPECT_EQ(postedCount(kVPNStatusChangeNotification), 0u);
  EXPECT_EQ(postedCount(kMiscInfoDidUpdateNotification), 1u);
}

TEST_F(AccountFlowsTest, ClearingWithStopWhileOffStopsNothing) {
  session_->setLoginCookie("ABS_KRLWIFISS=c");
  session_->setAccountInfo(storedAccount("kept@example.invalid", "k"));
  signIn(42, std::nullopt, false);
  // Clearing is done by the time the call returns: the checks run without waiting. While
  // disconnected, the stop option stops nothing.
  session_->clearUserInfo(true);
  EXPECT_EQ(session_->loginCookie(), "");
  EXPECT_EQ(storedCookie(), "");
  EXPECT_FALSE(session_->model().has_value());
  EXPECT_FALSE(session_->accountInfo().has_value());
  EXPECT_EQ(postedCount(kMiscInfoDidUpdateNotification), 1u);
  platform::mainQueue().runPending();
  EXPECT_EQ(port_.stopTunnelsCalls(), 0);
}

TEST_F(AccountFlowsTest, SignOutAndClearingEndAConnectUnderWayAndOnlyThat) {
  struct Case {
    qv_ConnectStatus status;
    int cancels;
  };
  // Only a connect under way is cancelled: once by the sign-out and once by clearing with the stop
  // option. Clearing without it cancels nothing.
  for (const Case& c : {Case{qv_ConnectStatus::qv_off, 0}, Case{qv_ConnectStatus::qv_connecting, 1},
                        Case{qv_ConnectStatus::qv_disconnecting, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.status));
    const int before = port_.cancelConnectAttemptCalls();
    port_.setConnectStatus(c.status);
    session_->setLoginCookie("ABS_KRLWIFISS=c");
    session_->logout(false);
    ASSERT_TRUE(pumpUntil([&] { return session_->loginCookie().empty(); }));
    EXPECT_EQ(port_.cancelConnectAttemptCalls() - before, c.cancels) << "sign-out";
    session_->clearUserInfo(true);
    EXPECT_EQ(port_.cancelConnectAttemptCalls() - before, 2 * c.cancels) << "clearing";
    session_->clearUserInfo(false);
    EXPECT_EQ(port_.cancelConnectAttemptCalls() - before, 2 * c.cancels) << "clearing, no stop";
    platform::mainQueue().runPending();
    EXPECT_EQ(port_.stopTunnelsCalls(), 0);
  }
}

TEST_F(AccountFlowsTest, MarkDisconnectedActsOnlyOnASuccessfulStop) {
  port_.setConnectStatus(qv_ConnectStatus::qv_on);
  // A failed stop leaves the status on and posts nothing. Only a successful one turns it off and
  // posts one status change.
  session_->markDisconnected(ResultData::failure("still up"));
  EXPECT_EQ(port_.connectStatus(), qv_ConnectStatus::qv_on);
  EXPECT_EQ(postedCount(kVPNStatusChangeNotification), 0u);
  session_->markDisconnected(ResultData::success());
  EXPECT_EQ(port_.connectStatus(), qv_ConnectStatus::qv_off);
  EXPECT_EQ(port_.lastConnectStatus(), qv_ConnectStatus::qv_off);
  EXPECT_EQ(postedCount(kVPNStatusChangeNotification), 1u);
}

}  // namespace
}  // namespace vandrel::core
