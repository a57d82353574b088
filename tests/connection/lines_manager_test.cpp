// The lines manager against the HTTPS stand-in: creation from the caches,
// the fetch, the ping cycle's hand-over and its application, the restore of
// the choice, the liveness probes, auto-connect and the stored state.

#include "connection/lines_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "connection/alert_helpers.h"
#include "tests/connection/connect_fakes.h"
#include "tests/connection/lines_manager_fixture.h"
#include "tests/connection/loopback_server.h"

namespace vandrel::connection {
namespace {

using namespace testing_support;

class LinesManagerTest : public LinesManagerTestBase {};

// A region dictionary as the ping model hands it over.
Value::Dictionary appliedRegion(std::string name, std::vector<std::int64_t> ids) {
  Value::Array lines;
  for (std::int64_t id : ids) {
    lines.emplace_back(Value::Dictionary{{"id", id},
                                         {"name", "line " + std::to_string(id)},
                                         {"location", "x"},
                                         {"ipaddr", "10.0.0." + std::to_string(id % 250)},
                                         {"detectPort", -1},
                                         {"pingTime", 999},
                                         {"packetLoss", 999}});
  }
  // The region's name is the only field that changes between calls. code and icon are fixed, so
  // tests tell regions apart by name alone.
  return Value::Dictionary{{"code", "c"}, {"icon", "i"}, {"name", name}, {"lines", lines}};
}

RegionsItem heldRegion(std::string name, std::vector<std::int64_t> ids) {
  // Only name and lines are set, and each LineItem carries nothing but its id. The restore cases
  // therefore match by id and region name, not by any other field.
  RegionsItem region;
  region.name = std::move(name);
  // Assigned before the loop so that an empty id list still gives lines a value: an empty list
  // rather than no list, which the "held region empty" restore case relies on.
  region.lines = std::vector<std::shared_ptr<LineItem>>{};
  for (std::int64_t id : ids) {
    auto line = LineItem::create();
    line->setId(id);
    region.lines->push_back(line);
  }
  return region;
}

// ---- creation ------------------------------------------------------------------

TEST_F(LinesManagerTest, FirstStartWithoutCacheChoosesSmartLocationAndWritesNothing) {
  // No cache entries and no stored auto-select exist here, so creation has nothing to restore and
  // must fall back to the default region.
  makeManager();
  const RegionsItem region = manager_->currentRegion();
  EXPECT_EQ(region.name, "Smart Location");
  EXPECT_EQ(region.icon, "icon_autoselect");
  EXPECT_FALSE(region.region.has_value());
  EXPECT_FALSE(region.iconUrl.has_value());
  ASSERT_TRUE(region.lines.has_value());
  ASSERT_EQ(region.lines->size(), 1u);
  EXPECT_TRUE(region.lines->front()->isAutomatic());
  // The automatic line's name is compared as a fixed text; the test does not look inside it.
  EXPECT_EQ(region.lines->front()->name(), "自动选择路线");
  EXPECT_TRUE(manager_->currentLine()->isAutomatic());
  EXPECT_TRUE(manager_->isAutoSelect());
  EXPECT_FALSE(manager_->model().has_value());

  // Its first fetch fails (nothing scripted): still nothing is written.
  manager_->start();
  // start() sends the region-list request; nothing is scripted for it, so the reply is a failure.
  // The test waits up to 10 s for the request to arrive.
  ASSERT_TRUE(standin_->waitForRequest(kRegionListPath, 10s));
  ASSERT_TRUE(drain());
  // Checked after drain() so that any write the failed fetch queued would already have landed.
  for (auto entry : {kLinesModelCacheEntry, kCurrentRegionCacheEntry, kCurrentLineCacheEntry}) {
    EXPECT_FALSE(cacheEntryExists(entry)) << entry;
  }
  // isAutoSelect() reads true above, yet the key is never written: the default comes from the key
  // being absent, not from a stored value.
  EXPECT_FALSE(defaults_.object(kIsAutoSelectKey).has_value());
  EXPECT_EQ(linesUpdates_.load(), 0);
}

TEST_F(LinesManagerTest, StoredAutoSelectCountsOnlyAsTheTextFalseOrTrue) {
  struct Case {
    const char* name;
    std::optional<Value> stored;
    bool expected;
  };
  // Traced rows: a stored text reads true only when it is exactly "true" ("no" and "false" both
  // read false). A boolean, a number or no value reads true, so stored boolean false still means
  // auto-select on.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},     {"text true", Value("true"), true},
      {"text false", Value("false"), false}, {"boolean false", Value(false), true},
      {"other text", Value("no"), false},  {"number 0", Value(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      defaults_.set(kIsAutoSelectKey, *c.stored);
    } else {
      defaults_.remove(kIsAutoSelectKey);
    }
    // The value is set before creation and a fresh manager is made for each row, so each row
    // checks what creation reads from the defaults.
    makeManager();
    EXPECT_EQ(manager_->isAutoSelect(), c.expected);
    // Asserted so the next row never builds over a manager that failed to go.
    ASSERT_TRUE(dropManager());
  }
}

TEST_F(LinesManagerTest, ChoiceAndCatalogueSurviveARestartThroughTheCache) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  // Connected, the fetch is stored and announced without a ping cycle, so the cache holds exactly
  // the fetched catalogue.
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  const auto japan = modelRegion("Japan");
  ASSERT_TRUE(japan.has_value());
  manager_->selectRegion(*japan);
  manager_->setCurrentLine(modelLine(12));
  ASSERT_TRUE(manager_->setIsAutoSelect(false).ok());
  // The choice is stored as the text "false", the one form the creation rule in the test above
  // reads back as off.
  EXPECT_EQ(defaults_.getString(kIsAutoSelectKey), "false");
  // The catalogue's JSON text is captured so the restored model can be compared byte for byte
  // after the restart.
  const std::string catalogue = manager_->model()->toJsonText();

  ASSERT_TRUE(dropManager());
  // The new manager reads model, region, line and auto-select only from the cache and defaults,
  // since no fetch is made before the checks.
  makeManager();
  ASSERT_TRUE(manager_->model().has_value());
  EXPECT_EQ(manager_->model()->toJsonText(), catalogue);
  EXPECT_EQ(manager_->currentRegion().name, "Japan");
  EXPECT_EQ(manager_->currentRegion().lines->size(), 2u);
  EXPECT_EQ(manager_->currentLine()->id(), 12);
  // The restored line carries the catalogue's full fields, its name included, not only the id that
  // was chosen.
  EXPECT_EQ(manager_->currentLine()->name(), "Tokyo 2");
  EXPECT_FALSE(manager_->isAutoSelect());
}

TEST_F(LinesManagerTest, SelectingSmartLocationTurnsAutoSelectOnAndOthersLeaveIt) {
  makeManager();
  ASSERT_TRUE(manager_->setIsAutoSelect(false).ok());
  // A named region leaves auto-select as it was and is written to the current-region cache entry
  // right away.
  manager_->selectRegion(heldRegion("Japan", {11}));
  EXPECT_FALSE(manager_->isAutoSelect());
  EXPECT_EQ(core::loadModel<RegionsItem>(kCurrentRegionCacheEntry)->name, "Japan");
  // Selecting the default region is what turns auto-select on and stores the text "true".
  manager_->selectRegion(defaultRegion());
  EXPECT_TRUE(manager_->isAutoSelect());
  EXPECT_EQ(defaults_.getString(kIsAutoSelectKey), "true");
  ASSERT_TRUE(manager_->setIsAutoSelect(false).ok());
  // Auto-select is turned off first so that the check below can only pass if setting the automatic
  // line itself turns it back on.
  manager_->setCurrentLine(LineItem::automaticLine());
  EXPECT_TRUE(manager_->isAutoSelect()) << "the automatic line turns the automatic choice on";
}

// ---- fetch -------------------------------------------------------------------

TEST_F(LinesManagerTest, LoadLinesIfNeededFetchesOnlyWhenDue) {
  struct Case {
    const char* name;
    std::int64_t maxAge;
    std::int64_t elapsed;
    qv_ConnectStatus status;
    bool fetches;
  };
  // Traced rows: a fetch is due only past maxAge (61 s against 60; exactly 60 is not due) and only
  // while the connection is off. A clock that moved back never fetches. A maxAge of 0 or below
  // fetches whatever the status and elapsed time.
  const std::vector<Case> cases = {
      {"30 s after", 60, 30, qv_ConnectStatus::qv_off, false},
      {"60 s after", 60, 60, qv_ConnectStatus::qv_off, false},
      {"61 s after", 60, 61, qv_ConnectStatus::qv_off, true},
      {"61 s after, on", 60, 61, qv_ConnectStatus::qv_on, false},
      {"61 s after, connecting", 60, 61, qv_ConnectStatus::qv_connecting, false},
      {"61 s after, disconnecting", 60, 61, qv_ConnectStatus::qv_disconnecting, false},
      {"clock moved back", 60, -100, qv_ConnectStatus::qv_off, false},
      {"max age 0, on", 0, 0, qv_ConnectStatus::qv_on, true},
      {"max age -1, connecting", -1, 5, qv_ConnectStatus::qv_connecting, true},
  };
  // One manager serves every row, so lastUpdateTime carries over from row to row.
  makeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clearLog();
    connection_->setConnectStatus(c.status);
    const std::int64_t last = manager_->lastUpdateTime();
    // A negative elapsed moves the wall clock back; the "clock moved back" row uses -100 s.
    clock_.setWall(clock_.wallNow() + std::chrono::seconds(c.elapsed));
    // Nothing is scripted: a fetch fails, which changes nothing else.
    const ResultData result = await(manager_->loadLinesIfNeeded(c.maxAge));
    EXPECT_EQ(standin_->requestsTo(kRegionListPath).size(), c.fetches ? 1u : 0u);
    if (c.fetches) {
      EXPECT_FALSE(result.isSuccess);
      // A failed fetch still stamps the time of the attempt, so lastUpdateTime moves to the
      // advanced wall time.
      EXPECT_EQ(manager_->lastUpdateTime(), last + c.elapsed);
    } else {
      EXPECT_TRUE(result.isSuccess);
      EXPECT_EQ(result.message, "ok");
      EXPECT_EQ(result.code, 0);
      // No fetch leaves the time alone, and the result is the fixed success value: true, "ok",
      // code 0.
      EXPECT_EQ(manager_->lastUpdateTime(), last);
      // The test stamps the time itself so the next row's elapsed counts from the current wall
      // time. After the 30 s row, the 60 s row then measures exactly 60 s.
      manager_->setLastUpdateTime(last + c.elapsed);
    }
  }
}

TEST_F(LinesManagerTest, AFailedFetchChangesNothing) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  const std::string before = manager_->model()->toJsonText();
  const int announced = linesUpdates_.load();
  // A 500 reply must leave the model's text, and the count of announcements, as the successful
  // fetch left them.
  standin_->replyTo(std::string(kRegionListPath), 500, "oops");
  EXPECT_FALSE(fetch().isSuccess);
  EXPECT_EQ(manager_->model()->toJsonText(), before);
  EXPECT_EQ(linesUpdates_.load(), announced);
}

// A region list of `lines` lines over two regions.
std::string linesReply(int lines) {
  // Line i goes to region i % 2 and gets id i + 1, so n lines split as ceil(n/2) into A and
  // floor(n/2) into B; 5001 gives 2501 and 2500.
  std::string regions[2];
  for (int i = 0; i < lines; ++i) {
    std::string& list = regions[i % 2];
    if (!list.empty()) list += ",";
    list += R"({"id":)" + std::to_string(i + 1) + R"(,"name":"L)" + std::to_string(i + 1) +
            R"(","location":"x","ipaddr":"10.0.)" + std::to_string(i / 250) + "." +
            std::to_string(i % 250) + R"("})";
  }
  // Joins the two lists into a reply with regions A and B. A region whose list is empty still
  // appears, with no lines.
  return R"({"status":"ok","code":0,"regions":[)"
         R"({"code":"a","name":"A","icon":"a.png","lines":[)" + regions[0] + "]}," +
         R"({"code":"b","name":"B","icon":"b.png","lines":[)" + regions[1] + "]}]}";
}

TEST(CatalogueSizeTest, CountsTheRegionsLinesAndLongestTextOfBothListsFromTheText) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<CatalogueSize> size;  // regions, lines, longest text
  };
  // Well-formed but 600 levels deep: it must come back empty even though every bracket pairs.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"two regions", R"({"regions":[{"lines":[{},{}]},{"lines":[{}]}]})", CatalogueSize{2, 3, 7}},
      {"lines of any kind", R"({"regions":[{"lines":[1,"x",null,[],{"a":[1,2]}]}]})", CatalogueSize{1, 5, 7}},
      {"both lists", R"({"regionLines":[{"lines":[{},{}]}],"regions":[{},{}]})", CatalogueSize{3, 2, 11}},
      {"elements that are no region", R"({"regions":[{"lines":[{}]},3,null,[{"lines":[{}]}]]})", CatalogueSize{4, 1, 7}},
      {"a list that is none", R"({"regions":"x","regionLines":[{"lines":[{}]}]})", CatalogueSize{1, 1, 11}},
      {"the last of a twice-given key", R"({"regions":[{"lines":[{},{},{}]}],"regions":[{"lines":[{}]}]})", CatalogueSize{1, 1, 7}},
      {"the last lines of a region", R"({"regions":[{"lines":[{},{}],"lines":"none"}]})", CatalogueSize{1, 0, 7}},
      {"lines elsewhere", R"({"lines":[{}],"x":{"regions":[{"lines":[{}]}]},"regions":[{"name":"a"}]})", CatalogueSize{1, 0, 7}},
      {"keys inside strings", R"({"regions":[{"name":"\"lines\":[{},{}]","lines":[]}]})", CatalogueSize{1, 0, 17}},
      {"an escaped key", R"({"\u0072egions":[{"lines":[{}]}]})", CatalogueSize{1, 1, 12}},
      {"an escape that only looks alike", R"({"regio\ns":[{"lines":[{}]}],"regionLines":[]})", CatalogueSize{0, 0, 11}},
      {"brackets and quotes in strings", R"({"regions":[{"name":"a\"]}[{","lines":[{"n":"\\"},{}]}]})", CatalogueSize{1, 2, 7}},
      {"numbers and literals", "{\"regions\" : [ {\"lines\" : [1, -2.5e3 ,true,\n false,null ] } ] }", CatalogueSize{1, 5, 7}},
      {"a byte-order mark, skipped as decoding skips it", bom + R"({"regions":[{"lines":[{}]}]})", CatalogueSize{1, 1, 7}},
      {"a byte-order mark inside", R"({"regions":[]})" + bom, std::nullopt},
      {"text after the value", R"({"regions":[]} x)", std::nullopt},
      {"a NUL byte ends the text, as it ends decoding",
       std::string(R"({"regions":[{"lines":[{}]}]})") + '\0' + "]]", CatalogueSize{1, 1, 7}},
      {"brackets that do not pair", R"({"regions":[{"lines":[{}}]})", std::nullopt},
      {"no list", R"({"status":"ok"})", CatalogueSize{0, 0, 6}},
      {"not an object", R"([{"regions":[{"lines":[{}]}]}])", CatalogueSize{0, 0, 7}},
      {"cut short", R"({"regions":[{"lines":[{},{})", std::nullopt},
      {"empty", "", std::nullopt},
      {"nested too deep", deep, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is an optional: empty for text that is not one complete value (cut short,
    // trailing text, inner byte-order mark, unpaired or too-deep brackets, empty), otherwise the
    // three counts.
    EXPECT_EQ(catalogueSize(c.body), c.size);
  }
}

// `count` regions of one line each (none when `lines` is false), the first
// named `name`.
std::string regionsReply(int count, bool lines = true, const std::string& name = "R0") {
  // Status "ok" and code 0 are set so that the only thing a row changes is the regions list.
  std::string body = R"({"status":"ok","code":0,"regions":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ",";
    // The first region takes the given name and the others are R1, R2 and so on. With lines on,
    // region i holds one line of id i + 1, otherwise an empty list.
    body += R"({"name":")" + (i == 0 ? name : "R" + std::to_string(i)) + R"(","lines":[)" +
            (lines ? R"({"id":)" + std::to_string(i + 1) + "}" : std::string()) + "]}";
  }
  return body + "]}";
}

TEST_F(LinesManagerTest, AListPastAnyBoundIsRefusedWhateverItsFormAndTheHeldListStays) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  const std::string before = manager_->model()->toJsonText();
  const int announced = linesUpdates_.load();
  // Every refusal message ends with this text, so each row supplies only the part that says why.
  const std::string refused = "; it was refused and the lines shown stay as they were.";
  struct Case {
    const char* name;
    std::string body;
    std::string why;
  };
  // One byte over the text bound; the expected message gives 2049 against 2048.
  const std::string text(kMaxCatalogueTextBytes + 1, 'x');
  // Zeros are added to a list inside a region until the reply exceeds kMaxCatalogueBytes, then the
  // brackets are closed, so the text is well-formed and only its length is past the bound.
  std::string longReply = R"({"regions":[{"name":"A","lines":[],"x":[0)";
  while (longReply.size() <= kMaxCatalogueBytes) longReply += ",0";
  longReply += "]}]}";
  // In the "both lists" row, substr(1) drops the reply's opening brace so it joins the regionLines
  // key in one object: 1 + 1000 = 1001 regions. A leading byte-order mark does not hide the 5001
  // lines. An empty list, or no list, is refused here because a region is already held.
  const std::vector<Case> cases = {
      {"regions without lines", regionsReply(kMaxCatalogueRegions + 1, false),
       "holds 1001 regions, more than the 1000 this application takes"},
      {"regions of both lists", R"({"regionLines":[{}],)" + regionsReply(kMaxCatalogueRegions).substr(1),
       "holds 1001 regions, more than the 1000 this application takes"},
      {"lines behind a byte-order mark", "\xEF\xBB\xBF" + linesReply(5001),
       "holds 5001 lines, more than the 5000 this application takes"},
      {"a long name", regionsReply(2, true, text),
       "holds a text of 2049 bytes, more than the 2048 this application takes"},
      {"a long reply", longReply,
       "is " + std::to_string(longReply.size()) + " bytes long, more than the 4194304 this "
       "application takes"},
      {"an element that is not a region", R"({"status":"ok","code":0,"regions":[{"name":"A"},5]})",
       "could not be read (key \"regions\": element 1: expected an object, found the number 5)"},
      {"an element that is null", R"({"status":"ok","code":0,"regions":[{"name":"A"},null]})",
       "could not be read (key \"regions\": element 1: expected a value, found null)"},
      {"a line of the wrong type", R"({"status":"ok","code":0,"regions":[{"name":"A","lines":[7]}]})",
       "could not be read (key \"regions\": element 0: key \"lines\": element 0: expected an "
       "object, found the number 7)"},
      {"no region where regions are held", R"({"status":"ok","code":0,"regions":[]})",
       "holds no region"},
      {"no list at all", R"({"status":"ok","code":0})", "holds no region"},
  };
  // Rows share messages (two give 1001 regions, two "holds no region"), and the log accumulates.
  // The count per message tells how many times that exact error line must now appear.
  std::map<std::string, std::size_t> said;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->replyTo(std::string(kRegionListPath), 200, c.body);
    const ResultData result = fetch();
    EXPECT_FALSE(result.isSuccess);
    EXPECT_EQ(result.message, "The service's line list " + c.why + refused);
    const std::size_t times = ++said[result.message];
    EXPECT_TRUE(pumpUntil([&] { return countLogLines("[ERROR]: " + result.message) == times; }));
    // Both the live model and its cache entry must still match the first fetch's text after every
    // refusal.
    EXPECT_EQ(manager_->model()->toJsonText(), before);
    EXPECT_EQ(core::loadModel<RegionsModel>(kLinesModelCacheEntry)->toJsonText(), before);
    EXPECT_EQ(linesUpdates_.load(), announced);
  }

  // At the bounds the list is taken.
  standin_->replyTo(std::string(kRegionListPath), 200, regionsReply(kMaxCatalogueRegions, true,
                                                                    std::string(kMaxCatalogueTextBytes, 'n')));
  // Exactly 1000 regions with one 2048-byte name sit at the bounds and are taken.
  ASSERT_TRUE(fetch().isSuccess);
  EXPECT_EQ(manager_->regionList().size(), kMaxCatalogueRegions);
}

TEST_F(LinesManagerTest, AnEmptyListIsTakenWhenNoRegionIsHeld) {
  // An empty list with no model held is taken, which is the same body the previous test refused
  // while a region was held.
  standin_->replyTo(std::string(kRegionListPath), 200, R"({"status":"ok","code":0,"regions":[]})");
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  ASSERT_TRUE(manager_->model().has_value());
  // Taking it gives a model that exists but holds no region.
  EXPECT_TRUE(manager_->regionList().empty());
}

TEST_F(LinesManagerTest, ACachedListPastTheBoundsIsDiscardedAtStartAndSaidOnce) {
  platform::SerialQueue alertQueue("alerts");
  RecordingPresenter presenter;
  AlertHelpers alerts(presenter, notifications_, {}, alertQueue);
  RegionsModel huge;
  // The oversized model is written straight to the cache, past any check a fetch would make.
  huge.regions = std::vector<RegionsItem>(kMaxCatalogueRegions + 1, heldRegion("R", {}));
  ASSERT_TRUE(core::storeModel(huge, kLinesModelCacheEntry).ok());
  // The start's fetch fails, so nothing can replace the discarded list during the test.
  standin_->replyTo(std::string(kRegionListPath), 500, "down");

  makeManager();
  // Creation drops the oversized list and removes its cache entry before start() runs.
  EXPECT_FALSE(manager_->model().has_value());
  EXPECT_FALSE(cacheEntryExists(kLinesModelCacheEntry));
  // Alerts are attached after creation, yet the discard made at creation is still logged and shown
  // once after start().
  manager_->setRefusalAlerts(alerts, alertQueue);
  manager_->start();
  const std::string said =
      "The line list kept from an earlier run holds 1001 regions, more than the 1000 this "
      "application takes; it was discarded, and the list is fetched again.";
  // Waiting for no pending work lets the alert, queued on alertQueue, reach the presenter.
  EXPECT_TRUE(pumpUntil([&] { return manager_->pendingWorkCount() == 0; }));
  EXPECT_EQ(countLogLines("[ERROR]: " + said), 1);
  EXPECT_EQ(presenter.alerts(), (std::vector<AlertContent>{AlertContent{
                                    std::string(kLineListRefusedTitle), said, "OK", std::nullopt}}));
  // Nothing is left to discard at the next start.
  ASSERT_TRUE(dropManager());
  makeManager();
  EXPECT_FALSE(manager_->model().has_value());
  // The second creation finds no entry to discard, so the error line is not logged again.
  EXPECT_EQ(countLogLines("[ERROR]: " + said), 1);
}

TEST_F(LinesManagerTest, ALineListOfMoreThan5000LinesIsRefusedAndTheCachedListStays) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  // Connected: the fetches are stored and announced without ping cycles.
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  const std::string before = manager_->model()->toJsonText();
  const int announced = linesUpdates_.load();

  // Reply of 2501 lines in A and 2500 in B, one over the line bound.
  standin_->replyTo(std::string(kRegionListPath), 200, linesReply(5001));
  const ResultData refused = fetch();
  EXPECT_FALSE(refused.isSuccess);
  EXPECT_EQ(refused.message,
            "The service's line list holds 5001 lines, more than the 5000 this application "
            "takes; it was refused and the lines shown stay as they were.");
  EXPECT_TRUE(pumpUntil([&] { return countLogLines("[ERROR]: " + refused.message) == 1; }));
  EXPECT_EQ(manager_->model()->toJsonText(), before);
  EXPECT_EQ(core::loadModel<RegionsModel>(kLinesModelCacheEntry)->toJsonText(), before);
  EXPECT_EQ(linesUpdates_.load(), announced);

  // 5000 lines, 2500 per region, sit at the bound and are taken.
  standin_->replyTo(std::string(kRegionListPath), 200, linesReply(5000));
  ASSERT_TRUE(fetch().isSuccess);
  ASSERT_EQ(manager_->regionList().size(), 2u);
  EXPECT_EQ(manager_->regionList()[0].lines->size() + manager_->regionList()[1].lines->size(),
            5000u);
}

TEST_F(LinesManagerTest, ARefusedListIsSaidOnlyToAUserWhoAskedForItAndNeverInAStackOfAlerts) {
  // The alerts' queue stands in for the main queue, where alerts run one at
  // a time: the test holds it as a showing alert would.
  platform::SerialQueue alertQueue("alerts");
  RecordingPresenter presenter;
  AlertHelpers alerts(presenter, notifications_, {}, alertQueue);
  standin_->replyTo(std::string(kRegionListPath), 200, linesReply(5001));
  makeManager();
  manager_->setRefusalAlerts(alerts, alertQueue);
  const AlertContent said{std::string(kLineListRefusedTitle),
                          "The service's line list holds 5001 lines, more than the 5000 this "
                          "application takes; it was refused and the lines shown stay as they were.",
                          "OK",
                          std::nullopt};
  // Only requestLines with alertUser asks for an alert; fetch() from the fixture shows none, as
  // the first check shows.
  const auto userFetch = [&] {
    platform::Promise<ResultData> fetched;
    manager_->requestLines(fetched, LinesManager::RefusalNotice::alertUser);
    return await(fetched);
  };
  const auto alertsDone = [&] {
    return pumpUntil([&] { return manager_->pendingWorkCount() == 0; });
  };

  // The fetch at start and the connect road's: the log and the result say it.
  EXPECT_FALSE(fetch().isSuccess);
  ASSERT_TRUE(alertsDone());
  EXPECT_TRUE(presenter.alerts().empty());

  // Two refused fetches for the user while the first one's alert waits to
  // show: one alert.
  platform::Promise<bool> showing;
  // A task that waits on `showing` for up to 20 s holds the serial queue, so the alerts queued
  // behind it cannot show yet.
  alertQueue.async([showing] { (void)showing.wait(20s); });
  // Both refusals come while the first alert is still queued, and only one alert reaches the
  // presenter.
  EXPECT_EQ(userFetch().message, said.message);
  EXPECT_EQ(userFetch().message, said.message);
  // Releasing the held task lets the queued alert show.
  showing.resolve(true);
  ASSERT_TRUE(alertsDone());
  EXPECT_EQ(presenter.alerts(), std::vector<AlertContent>{said});

  // That alert is over (closed without a choice): the next refusal is said.
  EXPECT_FALSE(userFetch().isSuccess);
  ASSERT_TRUE(alertsDone());
  EXPECT_EQ(presenter.alerts(), (std::vector<AlertContent>{said, said}));
}

TEST_F(LinesManagerTest, AFetchWhileConnectedIsStoredAndAnnouncedButNotPinged) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  // Auto-connect is on, yet with the connection already on no connect is asked for.
  defaults_.set(kIsAutoConnectKey, true);
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  // The fetch logs this debug line in place of starting a ping cycle, which is why setupCalls
  // stays 0.
  ASSERT_TRUE(pumpUntil([&] { return countLogLines("[DEBUG]: connected can't ping") == 1; }));
  platform::mainQueue().runFor(100ms);
  EXPECT_EQ(linesUpdates_.load(), 1);
  EXPECT_EQ(fake_->setupCalls(), 0);
  EXPECT_EQ(connectClicks_.load(), 0);
  EXPECT_EQ(manager_->regionList().size(), 3u);
  EXPECT_EQ(core::loadModel<RegionsModel>(kLinesModelCacheEntry)->toJsonText(),
            manager_->model()->toJsonText());
  // The raw reply's keys are kept as jsonData, and "regions" is one of them.
  EXPECT_EQ(manager_->jsonData().count("regions"), 1u);
  ASSERT_TRUE(drain());
  // Without a cycle there are no figures, so no line record is sent to "client_log".
  EXPECT_TRUE(sentLogRecords(*standin_, "client_log").empty());
}

TEST_F(LinesManagerTest, AnUnreadableCatalogueIsRefusedStoredNowhereAndNotPinged) {
  // One line's id is text: the whole catalogue fails to decode, and none of
  // it is taken, not even the lines that would read.
  standin_->replyTo(std::string(kRegionListPath), 200,
                    R"({"status":"ok","code":0,"regions":[)"
                    R"({"code":"a","name":"A","icon":"a","lines":[{"id":"x","name":"bad",)"
                    R"("location":"l","ipaddr":"10.0.0.1"},{"id":2,"name":"good","location":"l",)"
                    R"("ipaddr":"10.0.0.2"}]},{"code":"b","name":"B","icon":"b","lines":[]}]})");
  makeManager();
  EXPECT_FALSE(fetch().isSuccess);
  // Waits until the fetch's handling has finished so the checks below see its final effect.
  ASSERT_TRUE(fetchHandled());
  EXPECT_FALSE(manager_->model().has_value());
  EXPECT_FALSE(cacheEntryExists(kLinesModelCacheEntry));
  EXPECT_TRUE(manager_->jsonData().empty());
  EXPECT_EQ(fake_->setupCalls(), 0);
  EXPECT_EQ(linesUpdates_.load(), 0);
}

// ---- cycle and application -------------------------------------------------

TEST_F(LinesManagerTest, ACycleAppliesItsOwnFiguresOnceAndDropsTheConnectionFields) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  ASSERT_TRUE(completeCycle([&] {
    fake_->reply("127.0.0.1", 0.0204);
    fake_->reply("127.0.0.1", 0.0309);
    fake_->timeOut("127.0.0.1");
    fake_->reply("127.0.0.3", 0.007);
  }));
  EXPECT_EQ(fake_->addedHosts(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  // One announcement for the fetch, one for the figures: the second
  // hand-over of the cycle applied nothing.
  EXPECT_EQ(linesUpdates_.load(), 2);
  EXPECT_EQ(countLogLines("[DEBUG]: Ping Done."), 1u);

  const auto tokyo = modelLine(11);
  ASSERT_NE(tokyo, nullptr);
  // The catalogue's own fields stay, while server, port and isFree come back unset after the
  // hand-over.
  const LineItem::Fields f = tokyo->fields();
  EXPECT_EQ(f.pingTime, 25);
  EXPECT_EQ(f.packetLoss, 0);
  EXPECT_EQ(f.name, "Tokyo 1");
  EXPECT_EQ(f.ipaddr, "127.0.0.1");
  EXPECT_EQ(f.detectPort, 9001);
  EXPECT_EQ(f.load, 3);
  EXPECT_EQ(f.mode, "fast");
  EXPECT_EQ(f.location, "Tokyo");
  EXPECT_FALSE(f.server.has_value());
  EXPECT_FALSE(f.port.has_value());
  EXPECT_FALSE(f.isFree.has_value());
  EXPECT_EQ(modelLine(21)->pingTime(), 7);
  // Never answered: 999, and the line read from "iPAddr" carries it as ipaddr.
  EXPECT_EQ(modelLine(12)->pingTime(), 999);
  EXPECT_EQ(modelLine(12)->ipaddr(), "127.0.0.2");
  // Nothing sorted.
  std::vector<std::string> names;
  for (const auto& region : manager_->regionList()) names.push_back(region.name.value_or(""));
  // Regions keep the order the reply gave them; the figures do not reorder them.
  EXPECT_EQ(names, (std::vector<std::string>{"Japan", "USA", "Smart Location"}));
  // The figures are written to the cache as well as to the live model.
  EXPECT_EQ(core::loadModel<RegionsModel>(kLinesModelCacheEntry)->toJsonText(),
            manager_->model()->toJsonText());
}

// On a machine too starved for the lines' bookkeeping, the cycle's bound
// hands over what there is; the figures booked after it are applied in the
// same cycle, not left for the next one.
TEST_F(LinesManagerTest, FiguresBookedAfterTheCyclesBoundAreAppliedInTheSameCycle) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  // The first cycle's ping setup must be done before replies can be booked against it.
  ASSERT_TRUE(pumpUntil([&] { return fake_->setupsDone() >= 1; }));
  fake_->reply("127.0.0.3", 0.007);
  // Stops are held so the cycle's end cannot finish its bookkeeping before the bound runs out.
  fake_->holdStops();
  const int before = linesUpdates_.load();
  // Advancing past kCycleStopDelay ends the cycle and makes it call stop.
  pingClock_.advance(kCycleStopDelay);
  ASSERT_TRUE(pumpUntil([&] { return fake_->stopCalls() >= 1; }));
  // The bound runs from when the cycle's end has set it.
  const platform::TimePoint due = pingClock_.now() + kStopBookkeepingWait;
  // The test waits until the scheduler's next due time is exactly this bound, so the advance below
  // reaches it and no earlier timer.
  ASSERT_TRUE(pumpUntil([&] { return scheduler_->nextDueForTesting() == due; }));
  pingClock_.advance(kStopBookkeepingWait);
  ASSERT_TRUE(pumpUntil([&] { return linesUpdates_.load() > before; }));
  // The hand-over at the bound did not yet include the 7 ms reply, and the cycle is still being
  // handled.
  EXPECT_EQ(modelLine(21)->pingTime(), 999);
  EXPECT_TRUE(manager_->shouldHandlePing());

  // Once stops complete, the remaining figures are handed over in the same cycle, making a second
  // announcement.
  fake_->releaseStops();
  // The complete figures are announced once they are the model's.
  ASSERT_TRUE(pumpUntil([&] { return linesUpdates_.load() == before + 2; }));
  EXPECT_FALSE(manager_->shouldHandlePing());
  // A flush and a short run show that no further change or announcement follows.
  fake_->flush();
  platform::mainQueue().runFor(50ms);
  EXPECT_EQ(modelLine(21)->pingTime(), 7);
  EXPECT_EQ(linesUpdates_.load(), before + 2);
  // Both hand-overs log "Ping Done.", one each.
  EXPECT_EQ(countLogLines("[DEBUG]: Ping Done."), 2u);
  EXPECT_EQ(core::loadModel<RegionsModel>(kLinesModelCacheEntry)->toJsonText(),
            manager_->model()->toJsonText());
  // The second brought the figures only: the lines were reported once.
  ASSERT_TRUE(pumpUntil([&] { return sentLogRecords(*standin_, "client_log").size() >= 3; }));
  ASSERT_TRUE(drain());
  // Three records, one per catalogue line, show the lines were reported after one hand-over only.
  EXPECT_EQ(sentLogRecords(*standin_, "client_log").size(), 3u);
}

TEST_F(LinesManagerTest, ANewCatalogueMidCycleAppliesTheNewCyclesFigures) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  ASSERT_TRUE(pumpUntil([&] { return fake_->setupsDone() >= 1; }));
  // The lines change while the first cycle is pinging: its lines go, and
  // with them the last members of the ping group.
  standin_->replyTo(std::string(kRegionListPath), 200,
                    R"({"status":"ok","code":0,"regions":[)"
                    R"({"code":"kr","name":"Korea","icon":"kr.png","lines":[)"
                    R"({"id":31,"name":"Seoul","location":"Seoul","ipaddr":"127.0.0.4"}]},)"
                    R"({"code":"de","name":"Germany","icon":"de.png","lines":[)"
                    R"({"id":41,"name":"Berlin","location":"Berlin","ipaddr":"127.0.0.5"}]}]})");
  const int announcedBefore = linesUpdates_.load();
  // This fetch replaces every line of the cycle in progress.
  ASSERT_TRUE(fetch().isSuccess);
  // A second ping setup is made for the new lines.
  ASSERT_TRUE(pumpUntil([&] { return fake_->setupsDone() >= 2; }));
  platform::mainQueue().runFor(50ms);
  // Only the fetch is announced: the dropped cycle hands nothing over.
  EXPECT_EQ(linesUpdates_.load(), announcedBefore + 1);
  EXPECT_TRUE(manager_->shouldHandlePing());

  fake_->reply("127.0.0.4", 0.012);
  fake_->reply("127.0.0.5", 0.034);
  const int beforeHandOver = linesUpdates_.load();
  // Ending the new cycle hands over the 12 ms and 34 ms replies, read as 12 and 34.
  pingClock_.advance(kCycleStopDelay);
  ASSERT_TRUE(pumpUntil([&] { return linesUpdates_.load() > beforeHandOver; }));
  ASSERT_TRUE(pumpUntil([&] { return !manager_->shouldHandlePing(); }));
  fake_->flush();
  platform::mainQueue().runFor(50ms);
  ASSERT_NE(modelLine(31), nullptr);
  EXPECT_EQ(modelLine(31)->pingTime(), 12);
  EXPECT_EQ(modelLine(41)->pingTime(), 34);
  // Only the new cycle logs "Ping Done."; the dropped one logs nothing.
  EXPECT_EQ(countLogLines("[DEBUG]: Ping Done."), 1u);
}

TEST_F(LinesManagerTest, EveryLineButSmartLocationsIsReportedAfterACycle) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  ASSERT_TRUE(completeCycle([&] { fake_->reply("127.0.0.3", 0.007); }));
  ASSERT_TRUE(pumpUntil([&] { return sentLogRecords(*standin_, "client_log").size() >= 3; }));
  ASSERT_TRUE(drain());
  const auto records = sentLogRecords(*standin_, "client_log");
  std::multiset<std::string> names;
  for (const auto& record : records) {
    names.insert(record.value("name").value_or("?"));
    // No record carries an "error" field, whether or not its line answered.
    EXPECT_FALSE(record.value("error").has_value());
    if (record.value("name") == "Los Angeles") {
      EXPECT_EQ(record.value("ping"), "7");
      EXPECT_EQ(record.value("server_ip"), "127.0.0.3");
    }
  }
  // Exactly the three catalogue lines are reported; the Smart Location region's line is not among
  // them.
  EXPECT_EQ(names, (std::multiset<std::string>{"Tokyo 1", "Tokyo 2", "Los Angeles"}));
}

TEST_F(LinesManagerTest, AutoConnectAsksOnlyWhenTheConnectionIsOff) {
  struct Case {
    const char* name;
    std::optional<Value> autoConnect;
    qv_ConnectStatus status;
    int posts;
  };
  // Only boolean true with the connection off posts a connect. Unlike auto-select, the text "true"
  // does not count here.
  const std::vector<Case> cases = {
      {"on and off", Value(true), qv_ConnectStatus::qv_off, 1},
      {"on while connecting", Value(true), qv_ConnectStatus::qv_connecting, 0},
      {"on while disconnecting", Value(true), qv_ConnectStatus::qv_disconnecting, 0},
      {"off", Value(false), qv_ConnectStatus::qv_off, 0},
      {"unset", std::nullopt, qv_ConnectStatus::qv_off, 0},
      {"stored as text", Value("true"), qv_ConnectStatus::qv_off, 0},
  };
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  // One manager serves every row, so setups, stops and clicks are read as before-and-after
  // differences.
  makeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.autoConnect) {
      defaults_.set(kIsAutoConnectKey, *c.autoConnect);
    } else {
      defaults_.remove(kIsAutoConnectKey);
    }
    connection_->setConnectStatus(c.status);
    connectClicks_ = 0;
    const int setups = fake_->setupsDone();
    const int stops = fake_->stopCalls();
    ASSERT_TRUE(fetch().isSuccess);
    // With the connection not on, the fetch starts a ping cycle, which must be set up before it
    // can end.
    ASSERT_TRUE(pumpUntil([&] { return fake_->setupsDone() > setups; }));
    const int announced = linesUpdates_.load();
    // The connect post, if any, follows the cycle's end, so the cycle is ended and its stop
    // awaited.
    pingClock_.advance(kCycleStopDelay);
    ASSERT_TRUE(pumpUntil([&] { return linesUpdates_.load() > announced; }));
    ASSERT_TRUE(pumpUntil([&] { return fake_->stopCalls() > stops; }));
    // Lets a queued post reach the main queue before counting.
    platform::mainQueue().runFor(50ms);
    EXPECT_EQ(connectClicks_.load(), c.posts);
  }
}

// ---- restore ---------------------------------------------------------------

TEST_F(LinesManagerTest, TheChoiceIsRestoredAgainstEachNewCatalogue) {
  struct Case {
    const char* name;
    RegionsItem held;
    std::int64_t currentId;
    Value::Array catalogue;
    std::optional<std::string> debugLine;
    std::string region;          // the current region afterwards
    std::int64_t lineId;         // the current line's id afterwards
    bool sameLineObject;         // the current line is still the one held
    bool heldFirstLine;          // the held region's first line became current
    bool autoSelect;
  };
  const Value::Array catalogue = {Value(appliedRegion("Japan", {11, 12})),
                                  Value(appliedRegion("USA", {21}))};
  // Traced rows: a line id still present keeps the same line object. A missing id falls to the
  // held region's first line (31), not the catalogue's. An empty held region or a missing region
  // ends on line id -999 with auto-select on, and a missing region also moves to Smart Location.
  const std::vector<Case> cases = {
      {"line still there", heldRegion("Japan", {11, 12}), 12, catalogue, std::nullopt, "Japan",
       12, true, false, false},
      {"line gone", heldRegion("Japan", {31, 32}), 99, catalogue,
       "[DEBUG]: cache server miss, select first", "Japan", 31, false, true, false},
      {"line gone, held region empty", heldRegion("Japan", {}), 99, catalogue,
       "[DEBUG]: cache server miss, select first", "Japan", -999, false, false, true},
      {"region gone", heldRegion("Korea", {41}), 41, catalogue,
       "[DEBUG]: cache region miss, select default region", "Smart Location", -999, false,
       false, true},
      {"empty catalogue", heldRegion("Japan", {11}), 11, Value::Array{},
       "[DEBUG]: cache region miss, select default region", "Smart Location", -999, false,
       false, true},
  };
  makeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets its own region, line and auto-select off, so earlier rows leave nothing
    // behind.
    manager_->selectRegion(c.held);
    auto current = LineItem::create();
    current->setId(c.currentId);
    manager_->setCurrentLine(current);
    ASSERT_TRUE(manager_->setIsAutoSelect(false).ok());
    // The log accumulates over rows, so each expected debug line is counted as a difference.
    const std::size_t serverMisses = countLogLines("[DEBUG]: cache server miss, select first");
    const std::size_t regionMisses =
        countLogLines("[DEBUG]: cache region miss, select default region");

    // Called directly, as a ping hand-over would call it, with no fetch in between.
    manager_->applyRegionList(c.catalogue);

    EXPECT_EQ(countLogLines("[DEBUG]: cache server miss, select first") - serverMisses,
              c.debugLine == "[DEBUG]: cache server miss, select first" ? 1u : 0u);
    EXPECT_EQ(countLogLines("[DEBUG]: cache region miss, select default region") - regionMisses,
              c.debugLine == "[DEBUG]: cache region miss, select default region" ? 1u : 0u);
    EXPECT_EQ(manager_->currentRegion().name, c.region);
    EXPECT_EQ(manager_->currentLine()->id(), c.lineId);
    EXPECT_EQ(manager_->currentLine() == current, c.sameLineObject);
    if (c.heldFirstLine) {
      EXPECT_EQ(manager_->currentLine(), c.held.lines->front());
    }
    EXPECT_EQ(manager_->isAutoSelect(), c.autoSelect);
    // The line chosen by the restore is also what the current-line cache entry holds.
    EXPECT_EQ(core::loadModel<LineItem>(kCurrentLineCacheEntry)->id(), c.lineId);
  }
}

TEST_F(LinesManagerTest, AnUndecodableHandOverChangesNothing) {
  makeManager();
  manager_->applyRegionList({Value(appliedRegion("Japan", {11}))});
  const std::string before = manager_->model()->toJsonText();
  const int announced = linesUpdates_.load();
  // The line's "load" is set to 0.5, a fraction where the model holds an integer, so this region
  // cannot decode.
  Value::Dictionary bad = appliedRegion("USA", {21});
  (*(*bad["lines"].asArray())[0].asDictionary())["load"] = 0.5;
  // Korea is in no catalogue: had the dropped hand-over been restored against, the region would
  // have moved to Smart Location.
  manager_->selectRegion(heldRegion("Korea", {1}));
  manager_->applyRegionList({Value(bad)});
  EXPECT_EQ(manager_->model()->toJsonText(), before);
  EXPECT_EQ(linesUpdates_.load(), announced);
  EXPECT_EQ(manager_->currentRegion().name, "Korea") << "restored against a dropped catalogue";
}

// ---- liveness probes -----------------------------------------------------------

TEST_F(LinesManagerTest, LinesWithAnAddressAndADetectPortAreProbed) {
  // Four servers, each on its own loopback address. Kyoto answers "nope" and the others "Alive",
  // and Nara's line is given no detectPort.
  LoopbackServer tokyo(AF_INET, "Alive", true, "127.0.0.1");
  LoopbackServer osaka(AF_INET, "Alive", true, "127.0.0.2");
  LoopbackServer kyoto(AF_INET, "nope", true, "127.0.0.3");
  LoopbackServer nara(AF_INET, "Alive", true, "127.0.0.4");
  ASSERT_TRUE(tokyo.bound() && osaka.bound() && kyoto.bound() && nara.bound());
  // The address key is a parameter so one line can carry it as "iPAddr", which must be probed like
  // "ipaddr".
  auto line = [](std::int64_t id, const char* key, const char* address,
                 std::optional<std::int64_t> port) {
    Value::Dictionary d{{"id", id}, {"name", "n"}, {"location", "l"}, {key, address}};
    if (port) d["detectPort"] = *port;
    return Value(d);
  };
  Value::Dictionary japan{
      {"name", "Japan"},
      {"icon", "jp"},
      {"lines", Value::Array{line(1, "ipaddr", "127.0.0.1", tokyo.port()),
                             line(2, "iPAddr", "127.0.0.2", osaka.port()),
                             line(3, "ipaddr", "127.0.0.3", kyoto.port()),
                             line(4, "ipaddr", "127.0.0.4", std::nullopt)}}};
  makeManager();
  manager_->applyRegionList({Value(japan)});
  ASSERT_TRUE(eventually([&] { return modelLine(1)->isAlive() == true; }, 5s, "Tokyo alive"));
  ASSERT_TRUE(eventually([&] { return modelLine(2)->isAlive() == true; }, 5s, "Osaka alive"));
  // Kyoto is contacted, but its answer must not mark its line alive.
  ASSERT_TRUE(eventually([&] { return kyoto.accepted() == 1; }, 5s, "Kyoto probed"));
  // Gives a late wrong result time to show before the checks below.
  platform::mainQueue().runFor(200ms);
  // NE rather than false: the line is only required not to be alive.
  EXPECT_NE(modelLine(3)->isAlive(), true);
  EXPECT_EQ(nara.accepted(), 0) << "a line without detectPort was probed";
  // Only the lines found alive, 1 and 2, are listed as available, in line order.
  EXPECT_EQ(manager_->model()->regions->front().availableLineIds(),
            (std::vector<std::int64_t>{1, 2}));
}

// ---- lifetime ------------------------------------------------------------------

// The manager goes once its fetch is done; the cycle's hand-over (here
// the ping group's notification alone, on the main queue) comes while it
// goes, and its owner lets go on another thread in the middle of it.
TEST_F(LinesManagerTest, AManagerDroppedDuringAHandOverWaitsForItAndSkipsTheWorkItLeft) {
  standin_->replyTo(std::string(kRegionListPath), 200, regionListReply());
  // With an empty finish callback, the hand-over's only observable effect is the lines-updated
  // notification.
  pingModel_->setFinishPing({});
  makeManager();
  ASSERT_TRUE(fetch().isSuccess);
  ASSERT_TRUE(pumpUntil([&] { return fake_->setupsDone() >= 1; }));
  // Waiting for no pending work ensures the only work left when the manager goes is the hand-over
  // itself.
  ASSERT_TRUE(pumpUntil([&] { return manager_->pendingWorkCount() == 0; }));

  std::unique_ptr<LinesManager> dropped;
  std::thread owner;
  std::atomic<bool> gone{false};
  bool goneDuringHandOver = false;
  // The figures' announcement comes from inside the hand-over.
  tokens_.push_back(notifications_.addObserver(
      std::string(core::kLinesDidUpdateNotification), nullptr, std::nullopt, [&](const auto&) {
        // Only the first notification drops the manager; later ones find the thread already
        // started.
        if (owner.joinable()) return;
        // The manager leaves the fixture so that its destruction runs on the owner thread alone.
        dropped = std::move(manager_);
        owner = std::thread([&] {
          dropped.reset();
          gone = true;
        });
        // Nothing shows where the destructor waits: this gives it a moment
        // to go wrongly.
        goneDuringHandOver = eventually([&] { return gone.load(); }, 200ms, "gone");
      }));
  // Ending the cycle starts the hand-over, whose announcement runs the observer above.
  pingClock_.advance(kCycleStopDelay);
  // Once the hand-over returns, the destructor completes and `gone` turns true.
  ASSERT_TRUE(pumpUntil([&] { return gone.load(); }));
  owner.join();
  EXPECT_FALSE(goneDuringHandOver) << "the manager was destroyed while its hand-over ran";
  // The line reports the hand-over queued found it gone.
  platform::mainQueue().runFor(200ms);
  ASSERT_TRUE(drain());
  // Records the hand-over queued found the manager gone and were skipped, so "client_log" gets
  // none.
  EXPECT_TRUE(sentLogRecords(*standin_, "client_log").empty());
}

}  // namespace
}  // namespace vandrel::connection
