// The session request against the HTTPS stand-in: which request goes out,
// which line is filled, what the configuration branches write, and the
// failures.

#include <gtest/gtest.h>

#include "connection/lines_manager.h"
#include "tests/connection/lines_manager_fixture.h"

namespace vandrel::connection {
namespace {

using namespace testing_support;

constexpr const char* kConnectAuto = "/api/2/line/connect/0";
constexpr const char* kConnectFree = "/api/2/line/connectfree";

// Builds the service's ok envelope and appends any extra fields: an empty string gives
// {"status":"ok","code":0}, and "x":1 gives {"status":"ok","code":0,"x":1}.
std::string sessionReply(const std::string& fields) {
  return R"({"status":"ok","code":0)" + (fields.empty() ? "" : "," + fields) + "}";
}

// Each test starts with the default catalogue loaded and account 77 signed in and not expired, so
// cases only change what they test.
class SessionTest : public LinesManagerTestBase {
 protected:
  void SetUp() override {
    LinesManagerTestBase::SetUp();
    if (HasFatalFailure()) return;
    // The catalogue is loaded first because that step also creates the manager that signIn's later
    // requests go through.
    loadCatalogue(regionListReply());
    signIn(77, "Kim", /*expired=*/false);
  }

  // A catalogue fetched while connected (no ping cycle), then off again.
  void loadCatalogue(const std::string& reply) {
    standin_->replyTo(std::string(kRegionListPath), 200, reply);
    connection_->setConnectStatus(qv_ConnectStatus::qv_on);
    // Only the first load creates the manager; a later load, as in the duplicate-id test, replaces
    // the catalogue of that same manager.
    if (!manager_) makeManager();
    ASSERT_TRUE(fetch().isSuccess);
    // The handling job reads the connection status when it runs, so it must end while the status
    // is still on; otherwise it could see off and start a ping cycle.
    ASSERT_TRUE(fetchHandled());
    // The status goes back to off because requestSession refuses with "Could not get Session now."
    // while connected, as the failure cases show.
    connection_->setConnectStatus(qv_ConnectStatus::qv_off);
  }

  // requestSession runs on a global queue (it blocks); the main queue is
  // pumped here meanwhile.
  ResultData session(std::shared_ptr<LineItem> line, LinesManager::WhileWanted whileWanted = {}) {
    platform::Promise<ResultData> outer;
    platform::globalQueue().async([this, line, whileWanted, outer] {
      // wait() blocks this global-queue thread until requestSession's own promise settles, then
      // hands its result to the outer promise that the test thread awaits.
      outer.resolve(manager_->requestSession(line, whileWanted).wait());
    });
    return await(outer);
  }

  // A line that is not in the catalogue, with earlier configuration values.
  static std::shared_ptr<LineItem> passedLine(std::optional<std::string> domain = std::nullopt) {
    // Id 500 makes a picked-line request go to /api/2/line/connect/500, and the old values let the
    // branch test see which fields a branch leaves alone.
    auto line = LineItem::create();
    line->update([&](LineItem::Fields& f) {
      f.id = 500;
      f.name = "picked";
      f.mtu = 1500;
      f.token = "old token";
      f.headerKey = "old key";
      f.encrypt = 7;
      f.url = "old url";
      // The domain stands in for an empty host in the W branch; it stays unset unless a case
      // passes one.
      f.domain = domain;
    });
    return line;
  }
};

TEST_F(SessionTest, TheRequestFollowsTheAccountAndTheAutomaticChoice) {
  struct Case {
    const char* name;
    bool expired;
    bool autoSelect;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"automatic", false, true, kConnectAuto},
      {"picked line", false, false, "/api/2/line/connect/500"},
      {"expired, automatic", true, true, kConnectFree},
      {"expired, picked line", true, false, kConnectFree},
  };
  const std::string reply = sessionReply(R"("config":{"SSConf":{}})");
  // All three paths get the same reply, so whichever path a case picks succeeds.
  for (const std::string path : {kConnectAuto, kConnectFree, "/api/2/line/connect/500"}) {
    standin_->replyTo(path, 200, reply);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing in again on each case changes only the expired flag the request path depends on.
    signIn(77, "Kim", c.expired);
    ASSERT_TRUE(manager_->setIsAutoSelect(c.autoSelect).ok());
    // Clearing the log makes the next two checks count only this case's requests: exactly one, to
    // the expected path, and nothing else.
    standin_->clearLog();
    EXPECT_TRUE(session(passedLine()).isSuccess);
    EXPECT_EQ(standin_->requestsTo(c.path).size(), 1u);
    EXPECT_EQ(standin_->requests().size(), 1u);
  }
}

TEST_F(SessionTest, TheLineFilledIsTheCataloguesOwnOrThePassedOne) {
  struct Case {
    const char* name;
    bool autoSelect;
    std::string replyFields;
    std::optional<std::int64_t> catalogueId;  // the current line is this catalogue line
    std::int64_t id;
    std::string lineName;
    bool autoSelectAfter;
    std::string boostSession;
  };
  const std::string config = R"("config":{"SSConf":{"server":"203.0.113.5","port":8388,"password":"pw"}})";
  // In these cases, without lineID the id becomes -999 and auto-select is turned on even when it
  // was off, without lineName a line outside the catalogue gets the fixed automatic name, and a
  // missing boostSession reads "None".
  const std::vector<Case> cases = {
      {"id in the catalogue", true, R"("lineID":12,"boostSession":"tok",)" + config, 12, 12,
       "Tokyo 2", true, "tok"},
      {"id in the catalogue, picked line", false, R"("lineID":12,)" + config, 12, 12, "Tokyo 2",
       false, "None"},
      {"id not in the catalogue", true, R"("lineID":555,"boostSession":"t2",)" + config,
       std::nullopt, 555, "自动选择线路", true, "t2"},
      {"id not in the catalogue, named", true, R"("lineID":555,"lineName":"Far",)" + config,
       std::nullopt, 555, "Far", true, "None"},
      {"no id", false, config, std::nullopt, -999, "自动选择线路", true, "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths answer, since the cases switch between the automatic and the picked request.
    for (const std::string path : {kConnectAuto, "/api/2/line/connect/500"}) {
      standin_->replyTo(path, 200, sessionReply(c.replyFields));
    }
    ASSERT_TRUE(manager_->setIsAutoSelect(c.autoSelect).ok());
    const auto passed = passedLine();
    const ResultData result = session(passed);
    ASSERT_TRUE(result.isSuccess) << result.message;
    EXPECT_EQ(result.message, "ok");
    EXPECT_EQ(result.code, 0);
    const auto current = manager_->currentLine();
    // A known id makes the catalogue's own shared line current and leaves the passed line
    // untouched; an unknown one makes the passed object itself current, rewritten with the reply's
    // id.
    if (c.catalogueId) {
      EXPECT_EQ(current, modelLine(*c.catalogueId));
      EXPECT_EQ(passed->name(), "picked") << "the passed line was written";
    } else {
      EXPECT_EQ(current, passed);
    }
    const LineItem::Fields f = current->fields();
    EXPECT_EQ(f.id, c.id);
    EXPECT_EQ(f.name, c.lineName);
    EXPECT_EQ(f.server, "203.0.113.5");
    EXPECT_EQ(f.port, 8388);
    EXPECT_EQ(f.password, "pw");
    // SSConf here has no method, so the line gets "aes-128-cfb".
    EXPECT_EQ(f.method, "aes-128-cfb");
    EXPECT_EQ(f.boostSession, c.boostSession);
    EXPECT_EQ(manager_->isAutoSelect(), c.autoSelectAfter);
    // The current line is also stored under kCurrentLineCacheEntry, and reading it back gives the
    // same id.
    EXPECT_EQ(core::loadModel<LineItem>(kCurrentLineCacheEntry)->id(), c.id);
  }
}

TEST_F(SessionTest, TheFirstMatchingBranchWritesItsFieldsAndTheRestKeepTheirs) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> domain;
    std::function<void(const LineItem::Fields&)> check;
    const char* debugLine;
  };
  // The cases show SSConf winning over GTSConf, a port sent as text giving 0, W writing "None" for
  // a missing url or username, and G writing defaults (mtu 1380, encrypt 1, empty token) while
  // leaving the old url alone.
  const std::vector<Case> cases = {
      {"S without method",
       R"({"SSConf":{"server":"s","port":8388,"password":"p"}})", std::nullopt,
       [](const LineItem::Fields& f) {
         EXPECT_EQ(f.method, "aes-128-cfb");
         EXPECT_EQ(f.port, 8388);
       },
       "[DEBUG]: Cache S Mode"},
      {"S and G: only S",
       R"({"GTSConf":{"mTU":1200,"token":"new"},"SSConf":{"server":"s","method":"m"}})",
       std::nullopt,
       [](const LineItem::Fields& f) {
         EXPECT_EQ(f.method, "m");
         EXPECT_EQ(f.mtu, 1500);
         EXPECT_EQ(f.token, "old token");
         EXPECT_EQ(f.headerKey, "old key");
       },
       "[DEBUG]: Cache S Mode"},
      {"port as text", R"({"SSConf":{"server":"s","port":"443"}})", std::nullopt,
       [](const LineItem::Fields& f) { EXPECT_EQ(f.port, 0); }, "[DEBUG]: Cache S Mode"},
      {"W with empty host takes the domain",
       R"({"SSWConf":{"host":"","username":"u","server":"w","port":9,"password":"p"}})",
       "d.example",
       [](const LineItem::Fields& f) {
         EXPECT_EQ(f.host, "d.example");
         EXPECT_EQ(f.url, "None");
         EXPECT_EQ(f.username, "u");
         EXPECT_EQ(f.server, "w");
         EXPECT_EQ(f.mtu, 1500);
       },
       "[DEBUG]: Cache W Mode"},
      {"W without host or domain", R"({"SSWConf":{"url":"https://u.example"}})", std::nullopt,
       [](const LineItem::Fields& f) {
         EXPECT_EQ(f.host, "");
         EXPECT_EQ(f.url, "https://u.example");
         EXPECT_EQ(f.username, "None");
       },
       "[DEBUG]: Cache W Mode"},
      {"G with lower-case mtu",
       R"({"GTSConf":{"mtu":1400,"headerKey":"h","net":"10.0.0.0/8","gateway":"10.0.0.1",)"
       R"("encrypt":0,"server":"g","port":5}})",
       std::nullopt,
       [](const LineItem::Fields& f) {
         // Only "mTU" is read, so the lower-case key is ignored and the default 1380 replaces the
         // old 1500.
         EXPECT_EQ(f.mtu, 1380);
         EXPECT_EQ(f.headerKey, "h");
         EXPECT_EQ(f.token, "");
         EXPECT_EQ(f.net, "10.0.0.0/8");
         EXPECT_EQ(f.gateway, "10.0.0.1");
         EXPECT_EQ(f.encrypt, 0);
         EXPECT_EQ(f.url, "old url");
       },
       "[DEBUG]: Cache G Mode"},
      {"G defaults", R"({"GTSConf":{"mTU":1300}})", std::nullopt,
       [](const LineItem::Fields& f) {
         EXPECT_EQ(f.mtu, 1300);
         EXPECT_EQ(f.encrypt, 1);
         EXPECT_EQ(f.token, "");
       },
       "[DEBUG]: Cache G Mode"},
      {"no branch", R"({"other":{}})", std::nullopt,
       [](const LineItem::Fields& f) {
         EXPECT_EQ(f.server, "");
         EXPECT_EQ(f.port, 0);
         EXPECT_EQ(f.password, "");
         EXPECT_EQ(f.method, "aes-128-cfb");
         EXPECT_EQ(f.mtu, 1500);
         EXPECT_EQ(f.boostSession, "None");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->replyTo(kConnectAuto, 200, sessionReply(R"("config":)" + c.config));
    // The log keeps growing across cases, so counts are taken before each session and compared as
    // differences afterwards.
    const std::size_t sLines = countLogLines("[DEBUG]: Cache S Mode");
    const std::size_t wLines = countLogLines("[DEBUG]: Cache W Mode");
    const std::size_t gLines = countLogLines("[DEBUG]: Cache G Mode");
    const auto passed = passedLine(c.domain);
    ASSERT_TRUE(session(passed).isSuccess);
    // The reply has no lineID, so the passed line itself is the one written and the one checked.
    c.check(passed->fields());
    // The sum of the three differences shows exactly one branch logged for a matching
    // configuration and none for "no branch".
    const std::size_t after = countLogLines("[DEBUG]: Cache S Mode") - sLines +
                              countLogLines("[DEBUG]: Cache W Mode") - wLines +
                              countLogLines("[DEBUG]: Cache G Mode") - gLines;
    EXPECT_EQ(after, c.debugLine ? 1u : 0u);
    if (c.debugLine) {
      EXPECT_GE(countLogLines(c.debugLine), 1u);
    }
  }
}

TEST_F(SessionTest, ALineIdInSeveralRegionsTakesTheLastRegionsLine) {
  // Id 7 appears twice in region A and once in B, so the expected "b7" shows that the last region
  // holding the id wins.
  loadCatalogue(
      R"({"status":"ok","code":0,"regions":[)"
      R"({"name":"A","lines":[{"id":1,"name":"a1"},{"id":7,"name":"a7"},{"id":7,"name":"a7 again"}]},)"
      R"({"name":"B","lines":[{"id":7,"name":"b7"}]},{"name":"C","lines":[{"id":2,"name":"c2"}]}]})");
  standin_->replyTo(kConnectAuto, 200, sessionReply(R"("lineID":7,"config":{"SSConf":{}})"));
  ASSERT_TRUE(session(passedLine()).isSuccess);
  EXPECT_EQ(manager_->currentLine()->name(), "b7");
  ASSERT_EQ(manager_->regionList().size(), 3u);
  ASSERT_TRUE(manager_->regionList()[1].lines && !manager_->regionList()[1].lines->empty());
  // The current line is the very object in region B's list, the same pointer and not an equal
  // value.
  EXPECT_EQ(manager_->currentLine(), manager_->regionList()[1].lines->front());
}

TEST_F(SessionTest, FailuresLeaveTheCurrentLineAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string reply;
    std::string message;
    bool requestSent;
  };
  // The first two cases fail before any request is sent; the last two fail on the reply. The
  // refusal's message comes from the reply's "error" field, and the result code is -1 even though
  // the reply says 4321.
  const std::vector<Case> cases = {
      {"connected", [&] { connection_->setConnectStatus(qv_ConnectStatus::qv_on); },
       sessionReply(R"("config":{"SSConf":{}})"), "Could not get Session now.", false},
      {"not signed in", [&] { session_->setModel(std::nullopt); },
       sessionReply(R"("config":{"SSConf":{}})"), "Please Login your account before connect.",
       false},
      {"refused", [] {}, R"({"status":"fail","code":4321,"error":"line is full"})",
       "line is full", true},
      {"no configuration", [] {}, sessionReply(R"("lineID":12,"config":"none")"),
       "server not available at the moment", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // prepare changes the connection or the sign-in, so both are reset before every case.
    connection_->setConnectStatus(qv_ConnectStatus::qv_off);
    signIn(77, "Kim", false);
    c.prepare();
    standin_->replyTo(kConnectAuto, 200, c.reply);
    standin_->clearLog();
    const auto before = manager_->currentLine();
    const std::string beforeJson = modelLine(12)->toJsonText();
    const std::size_t errors = countLogLines("[ERROR]: " + c.message);
    const ResultData result = session(passedLine());
    EXPECT_FALSE(result.isSuccess);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.jsonData.empty());
    EXPECT_EQ(manager_->currentLine(), before);
    EXPECT_EQ(modelLine(12)->toJsonText(), beforeJson);
    EXPECT_GE(countLogLines("[ERROR]: " + c.message), errors + 1);
    EXPECT_EQ(standin_->requestsTo(kConnectAuto).size(), c.requestSent ? 1u : 0u);
    // A refusal, and only it, is reported on the passed line.
    ASSERT_TRUE(drain());
    const auto records = sentLogRecords(*standin_, "client_log");
    const bool refused = c.message == "line is full";
    ASSERT_EQ(records.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(records[0].value("error"), "line is full");
      // The report carries the passed line's name, not a catalogue line's.
      EXPECT_EQ(records[0].value("name"), "picked");
    }
  }
}

// A connect attempt may end (its time-out, a cancel) at any moment while
// its session reply is read: before the reply is looked at, or after the
// reply is found good but before it is written. Either way nothing of it
// reaches the catalogue line or the current line, and the result is the
// time-out; an attempt still current gets its session written.
TEST_F(SessionTest, ASessionIsWrittenOnlyWhileItsAttemptIsCurrent) {
  struct Case {
    const char* name;
    int endsBeforeCall;  // the attempt has ended by this call of whileWanted; 0: never
  };
  // The callback counts its calls and, once the attempt counts as ended, returns false without
  // running the work it was handed; before that, it runs the work and returns true.
  const Case cases[] = {{"ended before the reply is looked at", 1},
                        {"ended between the check and the write", 2},
                        {"still current", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->replyTo(kConnectAuto, 200,
                      sessionReply(R"("lineID":12,"boostSession":"late","config":{"SSConf":{}})"));
    manager_->setCurrentLine(modelLine(11));
    const std::string beforeJson = modelLine(12)->toJsonText();
    int calls = 0;
    bool wroteWhileCurrent = false;
    const ResultData result = session(passedLine(), [&](const std::function<void()>& write) {
      ++calls;
      if (c.endsBeforeCall != 0 && calls >= c.endsBeforeCall) return false;
      write();
      wroteWhileCurrent =
          modelLine(12)->fields().boostSession == std::optional<std::string>("late");
      return true;
    });
    if (c.endsBeforeCall == 0) {
      EXPECT_TRUE(result.isSuccess);
      EXPECT_TRUE(wroteWhileCurrent) << "the session is written inside the attempt's hold";
      EXPECT_EQ(manager_->currentLine(), modelLine(12));
      continue;
    }
    EXPECT_FALSE(result.isSuccess);
    // An attempt that ended reports the connection manager's time-out id as its message.
    EXPECT_EQ(result.message, std::string(qv_ConnectionManager::kTimeoutConnectId));
    EXPECT_EQ(modelLine(12)->toJsonText(), beforeJson);
    EXPECT_EQ(manager_->currentLine(), modelLine(11));
  }
}

TEST_F(SessionTest, TheRequestIsLoggedWithTheLinesName) {
  standin_->replyTo(kConnectAuto, 200, sessionReply(R"("config":{"SSConf":{}})"));
  ASSERT_TRUE(session(passedLine()).isSuccess);
  auto unnamed = LineItem::create();
  // A line whose name is cleared still gets a session, and the request is logged as "unKnow".
  unnamed->setName(std::nullopt);
  ASSERT_TRUE(session(unnamed).isSuccess);
  // SetUp sends no session request, so each name appears in the log exactly once.
  EXPECT_EQ(countLogLines("[DEBUG]: Request Session: picked"), 1u);
  EXPECT_EQ(countLogLines("[DEBUG]: Request Session: unKnow"), 1u);
}

}  // namespace
}  // namespace vandrel::connection
