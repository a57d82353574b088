// The region table over the real lines manager (catalogue from the HTTPS
// stand-in): its rows and what they show, single and double clicks by the
// connection status, and the rows' flags.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/flag_images.h"
#include "app/images.h"
#include "app/line_cell.h"
#include "app/region_table.h"
#include "connection/alert_helpers.h"
#include "core/qv_connect_log.h"
#include "core/remote_log.h"
#include "tests/app/app_test_support.h"
#include "tests/app/contrast.h"
#include "tests/connection/lines_manager_fixture.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using connection::testing_support::LinesManagerTestBase;
using connection::testing_support::regionListReply;
using core::qv_ConnectStatus;
using core::RegionsItem;
using core::service_api_testing::sentLogRecords;

// Records each address passed to load and never calls the callback, so every cell keeps its
// placeholder picture. The first test reads urls to check that the Japan row asked for its flag.
class RecordingFlagImages final : public FlagImages {
 public:
  void load(const std::string& url, std::function<void(const QPixmap&)>) override {
    urls.push_back(url);
  }
  std::vector<std::string> urls;
};

// Keeps the location the table sets in a plain field and counts showCurrentRegion calls. Tests
// read location and shows to see what the table told the window, independent of what the manager
// holds.
class TableHost final : public RegionTable::Host {
 public:
  const RegionsItem& currentLocation() const override { return location; }
  void setCurrentLocation(RegionsItem region) override { location = std::move(region); }
  void showCurrentRegion() override { ++shows; }

  RegionsItem location = connection::defaultRegion();
  int shows = 0;
};

// Only the name is set; every other field keeps its default. That is enough for the table and
// manager, which match regions by name here.
RegionsItem namedRegion(std::string name) {
  RegionsItem region;
  region.name = std::move(name);
  return region;
}

// QPixmap offers no pixel comparison, so both sides go through QImage, whose equality compares
// size, format and pixels. Two separately loaded copies of one image then count as the same
// picture.
bool samePicture(const QPixmap& a, const QPixmap& b) { return a.toImage() == b.toImage(); }

class RegionTableTest : public LinesManagerTestBase {
 protected:

  // The order matters. The base must finish first, and a fatal failure there means its members
  // cannot be used. The catalogue reply is registered before makeManager so any fetch sees it. The
  // table is built last because it takes references to everything before it. Its 600 by 400 size
  // is what the row-building test divides by LineCell::kHeight.
  void SetUp() override {
    LinesManagerTestBase::SetUp();
    if (HasFatalFailure()) return;
    standin_->replyTo(std::string(connection::kRegionListPath), 200, regionListReply());
    makeManager();
    connectLog_ = std::make_unique<core::qv_ConnectLog>(*remoteLog_);
    table_ = std::make_unique<RegionTable>(
        RegionTable::Dependencies{*manager_, *connection_, *session_, *connectLog_,
                                  notifications_, uiClock_, uiScheduler_, flags_, alerts_},
        host_);
    table_->resize(600, 400);
    table_->show();
  }

  // The table goes first because it holds references into the manager, connection, session and
  // log. Flushing DeferredDelete then destroys widgets it released with deleteLater, before the
  // base tears down what they point at.
  void TearDown() override {
    table_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LinesManagerTestBase::TearDown();
    connectLog_.reset();
  }

  // The catalogue, fetched while "connected" so no ping cycle follows.
  void loadCatalogue() {
    // The ASSERT inside this void helper only returns from the helper, so a failed fetch still
    // lets the caller carry on, with the failure recorded. runPending then runs the work the fetch
    // and the status changes queued on the main queue, so the catalogue is in place before a test
    // reloads the table.
    connection_->setConnectStatus(qv_ConnectStatus::qv_on);
    ASSERT_TRUE(fetch().isSuccess);
    connection_->setConnectStatus(qv_ConnectStatus::qv_off);
    platform::mainQueue().runPending();
  }

  // Reads through cellAt, which returns null for a row that has not been built (see the
  // thousand-row test). This helper is used only while every row fits in view.
  std::vector<std::string> rowTexts() const {
    std::vector<std::string> texts;
    for (int row = 0; row < table_->numberOfRows(); ++row) {
      texts.push_back(table_->cellAt(row)->regionText().toStdString());
    }
    return texts;
  }

  // Searches regionModels, which includes the automatic rows. "Smart Location" therefore always
  // finds row 0, not the last row. An unknown name records a failure and gives -1.
  int rowOf(const std::string& name) const {
    const auto& models = table_->regionModels();
    for (int row = 0; row < static_cast<int>(models.size()); ++row) {
      if (models[static_cast<std::size_t>(row)].name == name) return row;
    }
    ADD_FAILURE() << "no row " << name;
    return -1;
  }

  // A click stamped, as the window system stamps a user's, with the time it
  // was made: the test's clock less `madeAgo`.
  void click(int row, std::chrono::milliseconds madeAgo = {}) {
    // The stamp is the clock's time in milliseconds less madeAgo. With the clock at T seconds and
    // madeAgo 900 ms, the stamp is T*1000 - 900. A negative madeAgo of -400 ms wraps to a huge
    // unsigned value, and the subtraction wraps back to T*1000 + 400, a stamp in the future. The
    // point (100, 25) falls inside a 600-pixel-wide row.
    LineCell* cell = table_->cellAt(row);
    ASSERT_NE(cell, nullptr);
    test_support::stampedClick(
        cell, QPoint(100, 25),
        static_cast<std::uint64_t>(std::llround(uiClock_.secondsSince1970() * 1000.0)) -
            static_cast<std::uint64_t>(madeAgo.count()));
  }

  // The JSON carries an email and the chosen expired flag. Loading it must sign the session in,
  // and the premium-mark tests depend on that.
  void signInWithEmail(bool expired) {
    auto model = core::MiscInfoModel::fromJsonText(
        std::string(R"({"remaining_days":3,"expired":)") + (expired ? "true" : "false") +
        R"(,"expire_at_time":1,"user_id":7,"password_setup":true,"ads_free":false,)"
        R"("remaining_seconds":1,"code":0,"email":"kim@example.com"})");
    ASSERT_TRUE(model.ok());
    session_->setModel(model.value());
    ASSERT_TRUE(session_->isLogin());
  }

  // The clock starts at a fixed wall time and moves only by advance. Click stamps and double-click
  // gaps are therefore exact to the millisecond.
  platform::ManualClock uiClock_{core::service_api_testing::fixedWallTime()};
  platform::Scheduler uiScheduler_{uiClock_};
  RecordingFlagImages flags_;
  test_support::ShownAlerts shown_;
  // Alerts go to shown_, so a test reads shown_.shown to see every alert put on screen.
  connection::AlertHelpers alerts_{shown_, notifications_, {}, platform::mainQueue()};
  TableHost host_;
  std::unique_ptr<core::qv_ConnectLog> connectLog_;
  std::unique_ptr<RegionTable> table_;
};

TEST_F(RegionTableTest, RowsAreTheAutomaticChoiceThenTheCatalogueWithFirstLinePings) {
  loadCatalogue();
  // Japan's row shows 87 ms below, so this is the first line of Japan's region. The reload after
  // it is what makes the cells read the new time.
  modelLine(11)->setPingTime(87);
  table_->reloadRegions();

  EXPECT_EQ(rowTexts(),
            (std::vector<std::string>{"Smart Location", "Japan", "USA", "Smart Location"}));
  std::vector<std::string> pings;
  for (int row = 0; row < table_->numberOfRows(); ++row) {
    pings.push_back(table_->cellAt(row)->pingText().toStdString());
  }
  // The automatic rows show no ping; USA's line was never measured.
  EXPECT_EQ(pings, (std::vector<std::string>{"", "87 ms", "-- ms", ""}));

  // The automatic row uses the auto-select icon without a round border. A country row starts with
  // the default country picture, because flags_ never calls back, even though its flag address was
  // requested.
  const FlagView& automatic = table_->cellAt(0)->flagView();
  EXPECT_TRUE(samePicture(automatic.picture(), appImage("btn_icon_autoselect")));
  EXPECT_FALSE(automatic.hasRoundBorder());
  const FlagView& japan = table_->cellAt(1)->flagView();
  EXPECT_TRUE(samePicture(japan.picture(), appImage("country_default")));
  EXPECT_TRUE(japan.hasRoundBorder());
  EXPECT_NE(std::find(flags_.urls.begin(), flags_.urls.end(), "jp.png"), flags_.urls.end());
  // The choice is automatic: both automatic rows carry the tint.
  EXPECT_TRUE(table_->cellAt(0)->isSelectedRegion());
  EXPECT_FALSE(table_->cellAt(1)->isSelectedRegion());
  // The last row is the second automatic row, and it follows the same choice as row 0.
  EXPECT_TRUE(table_->cellAt(3)->isSelectedRegion());
}

// Both 999 and -1 read as unmeasured, while 0 is a real time. Only the first line counts: in {999,
// 5} the second line's 5 ms is never shown.
TEST(LineCellPingTextTest, OnlyAMeasuredFirstLineShowsItsTime) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::optional<std::int64_t>>> pings;  // none: no lines
    const char* text;
  };
  const Case cases[] = {
      {"no lines", std::nullopt, "-- ms"},
      {"empty lines", std::vector<std::optional<std::int64_t>>{}, "-- ms"},
      {"no time", std::vector<std::optional<std::int64_t>>{std::nullopt}, "-- ms"},
      {"unreachable 999", std::vector<std::optional<std::int64_t>>{999}, "-- ms"},
      {"not measured -1", std::vector<std::optional<std::int64_t>>{-1}, "-- ms"},
      {"zero", std::vector<std::optional<std::int64_t>>{0}, "0 ms"},
      {"measured", std::vector<std::optional<std::int64_t>>{87, 5}, "87 ms"},
      {"only the first line counts", std::vector<std::optional<std::int64_t>>{999, 5}, "-- ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionsItem region = namedRegion("Japan");
    // A null pings leaves region.lines unset, which is a different case from an empty list. Both
    // must show "-- ms".
    if (c.pings) {
      region.lines.emplace();
      for (const auto& ping : *c.pings) {
        auto line = core::LineItem::create();
        line->setPingTime(ping);
        region.lines->push_back(line);
      }
    }
    EXPECT_EQ(LineCell::pingTextOf(region).toStdString(), c.text);
  }
}

// Only http and https addresses with a host and no spaces pass. A relative path, another scheme, a
// bare scheme and an empty key are all refused.
TEST(FlagImagesTest, OnlyAbsoluteWebAddressesAreFetched) {
  struct Case {
    const char* key;
    bool loadable;
  };
  const Case cases[] = {
      {"https://cdn.example.com/flags/jp.png", true},
      {"http://cdn.example.com/jp.png", true},
      {"jp.png", false},
      {"/flags/jp.png", false},
      {"file:///etc/passwd", false},
      {"ftp://cdn.example.com/jp.png", false},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"https://cdn.example.com/a flag.png", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FlagImages::isLoadableAddress(c.key), c.loadable);
  }
}

// With no catalogue there is nothing to check the choice against, so a name found nowhere stays
// current. The window is asked to show the region at least once, and more than once is allowed.
TEST_F(RegionTableTest, WithoutCatalogueOnlyTheAutomaticRowShowsAndTheChoiceStays) {
  manager_->selectRegion(namedRegion("Narnia"));
  table_->reloadRegions();

  EXPECT_EQ(rowTexts(), (std::vector<std::string>{"Smart Location"}));
  EXPECT_EQ(manager_->currentRegion().name, "Narnia");
  EXPECT_GE(host_.shows, 1);
}

TEST_F(RegionTableTest, ACurrentRegionMissingFromTheCatalogueGivesWayToTheDefault) {
  loadCatalogue();
  manager_->selectRegion(namedRegion("USA"));
  table_->reloadRegions();
  // USA is in the catalogue, so the choice holds.
  EXPECT_EQ(manager_->currentRegion().name, "USA");

  manager_->selectRegion(namedRegion("Narnia"));
  table_->reloadRegions();
  // Narnia is not in the catalogue, so the manager falls back to the default region.
  EXPECT_EQ(manager_->currentRegion().name, "Smart Location");

  // An empty catalogue leaves only the automatic row, and the default
  // region becomes current. (A fetch does not empty a catalogue that holds
  // regions: the ping cycle's hand-over of no region does.)
  manager_->applyRegionList(platform::Value::Array{});
  manager_->selectRegion(namedRegion("USA"));
  table_->reloadRegions();
  EXPECT_EQ(rowTexts(), (std::vector<std::string>{"Smart Location"}));
  EXPECT_EQ(manager_->currentRegion().name, "Smart Location");
}

// A nameless region is current and the catalogue holds one nameless region. They still never
// match, and the default region takes over.
TEST_F(RegionTableTest, RegionsWithoutNameNeverMatchTheCurrentRegion) {
  RegionsItem anonymous;
  anonymous.icon = "xx.png";
  manager_->selectRegion(anonymous);
  standin_->replyTo(std::string(connection::kRegionListPath), 200,
                    R"({"status":"ok","code":0,"regions":[{"icon":"xx.png","lines":[]}]})");
  loadCatalogue();
  table_->reloadRegions();

  // The clock has not moved, yet the time-based identifiers do not match.
  EXPECT_EQ(manager_->currentRegion().name, "Smart Location");
  // Here there are only two rows: the automatic row and the nameless region, whose text begins
  // with "server-".
  ASSERT_EQ(table_->numberOfRows(), 2);
  EXPECT_EQ(table_->cellAt(1)->regionText().left(7), "server-");
}

// A single click selects the region and leaves auto-select. It never posts a connect. The host
// location follows the choice only while the connection is off.
TEST_F(RegionTableTest, ASingleClickSelectsTheRegionAndShowsItOnlyWhileOff) {
  loadCatalogue();
  table_->reloadRegions();

  click(rowOf("USA"));
  EXPECT_EQ(manager_->currentRegion().name, "USA");
  EXPECT_FALSE(manager_->isAutoSelect());
  EXPECT_EQ(host_.location.name, "USA");
  EXPECT_TRUE(table_->cellAt(rowOf("USA"))->isSelectedRegion());
  EXPECT_FALSE(table_->cellAt(0)->isSelectedRegion());
  EXPECT_EQ(connectClicks_.load(), 0);

  // While connected the window keeps showing the connected region.
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  uiClock_.advance(1s);
  click(rowOf("Japan"));
  EXPECT_EQ(manager_->currentRegion().name, "Japan");
  EXPECT_EQ(host_.location.name, "USA");

  uiClock_.advance(1s);
  // Row 0 is the automatic row: clicking it turns auto-select back on without connecting.
  click(0);
  EXPECT_TRUE(manager_->isAutoSelect());
  EXPECT_EQ(manager_->currentRegion().name, "Smart Location");
  EXPECT_EQ(connectClicks_.load(), 0);
}

// With the settings folder out of reach (a file stands where it belongs), a
// region chosen is said once, with why, and holds for this run; a press
// again of the chosen row says nothing more, another region is another
// choice, and Smart Location, which the file holds, is stored.
TEST_F(RegionTableTest, ARegionChoiceThatCannotBeStoredIsSaidOnceAndHoldsForThisRun) {
  loadCatalogue();
  table_->reloadRegions();
  ASSERT_TRUE(manager_->setIsAutoSelect(true).ok());
  // A plain file is put where the settings folder was, after moving the folder aside. Creating the
  // folder then fails with "Not a directory", which the expected notice quotes.
  const std::filesystem::path folder = defaults_.path().parent_path();
  const std::filesystem::path away = folder.string() + ".away";
  std::filesystem::rename(folder, away);
  std::ofstream(folder) << "not a folder";
  const connection::AlertContent notSaved = connection::settingNotSavedNotice(
      "cannot create the folder " + folder.string() + ": Not a directory");

  // The failed writes print to stderr. The output is captured and discarded so the expected errors
  // stay out of the test log.
  testing::internal::CaptureStderr();
  // USA, USA, Japan gives two notices. The first USA is a new choice, the repeated USA says
  // nothing, and Japan is another choice. Each click is a second after the last, so no two form a
  // double click.
  for (const char* region : {"USA", "USA", "Japan"}) {
    uiClock_.advance(1s);
    click(rowOf(region));
    platform::mainQueue().runPending();
  }
  EXPECT_EQ(shown_.shown, (std::vector{notSaved, notSaved}));
  EXPECT_FALSE(manager_->isAutoSelect());
  EXPECT_EQ(manager_->currentRegion().name, "Japan");
  EXPECT_TRUE(table_->cellAt(rowOf("Japan"))->isSelectedRegion());
  // The choice lives only in memory: the file still says auto-select.
  EXPECT_EQ(defaults_.getString("isAutoSelect"), "true") << "what the file holds";

  uiClock_.advance(1s);
  // Choosing the automatic row matches what the file already holds, so no third notice appears.
  click(0);
  platform::mainQueue().runPending();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown_.shown.size(), 2u);
  EXPECT_TRUE(manager_->isAutoSelect());
  // The folder is put back, and a fresh Defaults reads the file from disk to confirm "true" was
  // stored.
  std::filesystem::remove(folder);
  std::filesystem::rename(away, folder);
  EXPECT_EQ(platform::Defaults(defaults_.path()).getString("isAutoSelect"), "true");
}

// One double-click scenario. connectPosts is the expected count of connect requests, changesLine
// says whether a reconnect to the new region is expected, and shownAfter is the host location
// afterwards.
struct DoubleClickCase {
  const char* name;
  qv_ConnectStatus status;
  // The region the window shows as connected (host location) beforehand.
  const char* shown;
  const char* first;
  const char* second;
  std::chrono::milliseconds gap;
  int connectPosts;
  bool changesLine;
  const char* shownAfter;
};

class RegionTableDoubleClickTest : public RegionTableTest,
                                   public ::testing::WithParamInterface<DoubleClickCase> {};

TEST_P(RegionTableDoubleClickTest, ActsByStatusOnlyForTheSameRowWithin300Ms) {
  const DoubleClickCase& c = GetParam();
  loadCatalogue();
  table_->reloadRegions();
  host_.location = namedRegion(c.shown);
  connection_->setConnectStatus(c.status);
  // Opens a connect log. A line change must end and send it with "changeLine". Every other case
  // leaves it open.
  connectLog_->begin();

  click(rowOf(c.first));
  // The gap is the difference between the two click stamps. 299 ms makes a double click and 300 ms
  // does not, so the window is strictly under 300 ms.
  uiClock_.advance(c.gap);
  click(rowOf(c.second));

  EXPECT_EQ(connectClicks_.load(), c.connectPosts);
  EXPECT_EQ(connection_->shouldConnectAfterDisconnect(), c.changesLine);
  EXPECT_EQ(host_.location.name, c.shownAfter);
  EXPECT_EQ(manager_->currentRegion().name, c.second);
  if (c.changesLine) {
    EXPECT_FALSE(connectLog_->activeLog().has_value()) << "the change was not reported";
    // Sends the queued log records to standin_, where sentLogRecords reads them back.
    ASSERT_TRUE(drain());
    const auto records = sentLogRecords(*standin_, core::kClientConnectLogStore);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("error"), "changeLine");
    EXPECT_EQ(records.back().value("actionPath"), "changeLine");
  } else {
    EXPECT_TRUE(connectLog_->activeLog().has_value());
  }
}

// The OnASingleClickOnlySelects case uses a 400 ms gap, so the clicks are two single clicks. Being
// connected, the window keeps showing Japan.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionTableDoubleClickTest,
    ::testing::Values(
        DoubleClickCase{"OffConnects", qv_ConnectStatus::qv_off, "Japan", "USA", "USA", 100ms, 1,
                        false, "USA"},
        DoubleClickCase{"OffAt299Ms", qv_ConnectStatus::qv_off, "Japan", "USA", "USA", 299ms, 1,
                        false, "USA"},
        DoubleClickCase{"OffAt300MsIsTwoClicks", qv_ConnectStatus::qv_off, "Japan", "USA", "USA",
                        300ms, 0, false, "USA"},
        DoubleClickCase{"TwoRowsAreTwoClicks", qv_ConnectStatus::qv_off, "Japan", "Japan", "USA",
                        100ms, 0, false, "USA"},
        DoubleClickCase{"OnTheConnectedRegionDisconnects", qv_ConnectStatus::qv_on, "USA", "USA",
                        "USA", 100ms, 1, false, "USA"},
        DoubleClickCase{"OnAnotherRegionMovesTheConnection", qv_ConnectStatus::qv_on, "Japan",
                        "USA", "USA", 100ms, 1, true, "USA"},
        DoubleClickCase{"OnASingleClickOnlySelects", qv_ConnectStatus::qv_on, "Japan", "USA",
                        "USA", 400ms, 0, false, "Japan"},
        DoubleClickCase{"ConnectingMovesTheAttempt", qv_ConnectStatus::qv_connecting, "USA",
                        "USA", "USA", 100ms, 1, true, "USA"},
        DoubleClickCase{"DisconnectingMovesTheReconnect", qv_ConnectStatus::qv_disconnecting,
                        "Japan", "USA", "USA", 100ms, 1, true, "USA"}),
    [](const ::testing::TestParamInfo<DoubleClickCase>& info) { return info.param.name; });

// A window busy between the two presses of a double click handles the
// second late: what counts is when the user made them.
TEST_F(RegionTableTest, ClicksAreTimedByWhenTheUserMadeThem) {
  // Two pairs. In the first, the second press is handled 1 s late but stamped 900 ms back, 100 ms
  // after the first, so it is a double click. In the second, it is handled 100 ms later but
  // stamped 400 ms ahead, 500 ms after, so it is two clicks and the count stays at 1.
  loadCatalogue();
  table_->reloadRegions();
  const int usa = rowOf("USA");
  click(usa);
  uiClock_.advance(1s);
  click(usa, 900ms);  // made 100 ms after the first
  EXPECT_EQ(connectClicks_.load(), 1) << "a quick double click handled late";
  uiClock_.advance(1s);
  click(usa);
  uiClock_.advance(100ms);
  click(usa, -400ms);  // handled 100 ms after the first, made 500 ms after
  EXPECT_EQ(connectClicks_.load(), 1) << "two slow clicks handled quickly";
}

TEST_F(RegionTableTest, AThirdQuickClickIsAnotherDoubleClick) {
  loadCatalogue();
  table_->reloadRegions();
  const int usa = rowOf("USA");
  // Presses at 0, 200 and 400 ms make two double clicks. The third pairs with the second, since
  // each gap is 200 ms.
  click(usa);
  uiClock_.advance(200ms);
  click(usa);
  uiClock_.advance(200ms);
  click(usa);
  EXPECT_EQ(connectClicks_.load(), 2);
}

// The gradient marks the host location's row only while the status is on. While connecting, no row
// carries it, and the automatic row never does.
TEST_F(RegionTableTest, OnlyTheConnectedRegionsRowCarriesTheGradientAndOnlyWhileOn) {
  loadCatalogue();
  host_.location = namedRegion("Japan");
  for (const auto status : {qv_ConnectStatus::qv_on, qv_ConnectStatus::qv_connecting}) {
    SCOPED_TRACE(static_cast<int>(status));
    connection_->setConnectStatus(status);
    // The reload is needed after each status change for the cells to pick it up.
    table_->reloadRegions();
    const bool on = status == qv_ConnectStatus::qv_on;
    EXPECT_EQ(table_->cellAt(rowOf("Japan"))->showsConnectedGradient(), on);
    EXPECT_FALSE(table_->cellAt(rowOf("USA"))->showsConnectedGradient());
    EXPECT_FALSE(table_->cellAt(0)->showsConnectedGradient());
  }
}

TEST_F(RegionTableTest, AnExpiredAccountSeesThePremiumMarkOnEveryRegionButTheAutomaticOne) {
  loadCatalogue();
  for (const bool expired : {true, false}) {
    SCOPED_TRACE(expired);
    signInWithEmail(expired);
    table_->reloadRegions();
    std::vector<bool> marks;
    for (int row = 0; row < table_->numberOfRows(); ++row) {
      marks.push_back(table_->cellAt(row)->showsPremiumMark());
    }
    // Row 0 and the last row are the automatic rows and never carry the mark. Japan and USA follow
    // the expired flag.
    EXPECT_EQ(marks, (std::vector<bool>{false, expired, expired, false}));
  }
}

TEST_F(RegionTableTest, TheRowUnderThePointerIsHighlighted) {
  loadCatalogue();
  table_->reloadRegions();
  LineCell* cell = table_->cellAt(1);
  // An Enter event turns the highlight on and a Leave event turns it off. No real pointer movement
  // is involved.
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QApplication::sendEvent(cell, &enter);
  EXPECT_TRUE(cell->highlight());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(cell, &leave);
  EXPECT_FALSE(cell->highlight());
}

// ---- By keyboard and assistive tools ---------------------------------------------------

// The table is one stop of the Tab key, on the chosen row. The keys move
// between rows without choosing; Return, Enter and Space choose as a click
// does, two quick presses are a double click, but a held key is none; and
// the keyboard stays on its row when the rows are rebuilt.
TEST_F(RegionTableTest, TheKeysMoveAmongTheRowsAndChooseAsAClickDoes) {
  loadCatalogue();
  table_->reloadRegions();
  // Collects the rows that accept Tab focus. Exactly one should: the chosen row, and later the row
  // the keyboard is on.
  const auto tabStops = [&] {
    std::vector<int> stops;
    for (int row = 0; row < table_->numberOfRows(); ++row) {
      if (table_->cellAt(row)->focusPolicy() & Qt::TabFocus) stops.push_back(row);
    }
    return stops;
  };
  EXPECT_EQ(tabStops(), std::vector<int>{0});
  EXPECT_EQ(table_->focusPolicy(), Qt::NoFocus);
  // Focus lands only in an active window, so the test waits for activation before giving row 0 the
  // focus.
  table_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(table_.get()));
  table_->cellAt(0)->setFocus(Qt::TabFocusReason);
  const auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
  const auto focusedRow = [&] {
    for (int row = 0; row < table_->numberOfRows(); ++row) {
      if (table_->cellAt(row)->hasFocus()) return row;
    }
    return -1;
  };
  // Down moves one row. End jumps to row 3, the last. Down there stays put, and Home returns to
  // row 0.
  press(Qt::Key_Down);
  EXPECT_EQ(focusedRow(), 1);
  press(Qt::Key_End);
  EXPECT_EQ(focusedRow(), 3);
  press(Qt::Key_Down);
  EXPECT_EQ(focusedRow(), 3) << "the last row stays";
  press(Qt::Key_Home);
  EXPECT_EQ(focusedRow(), 0);
  // Down, Down, Up ends on row 1, Japan. The Tab stop follows the keyboard, and nothing is chosen
  // yet.
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  press(Qt::Key_Up);
  ASSERT_EQ(focusedRow(), rowOf("Japan"));
  EXPECT_EQ(tabStops(), std::vector<int>{rowOf("Japan")});
  EXPECT_EQ(manager_->currentRegion().name, "Smart Location") << "moving chooses nothing";

  // Return chooses Japan just as a click does. The rows are rebuilt, and focus stays on Japan's
  // row.
  press(Qt::Key_Return);
  EXPECT_EQ(manager_->currentRegion().name, "Japan");
  EXPECT_EQ(host_.location.name, "Japan");
  EXPECT_EQ(focusedRow(), rowOf("Japan")) << "the rebuilt row keeps the keyboard";
  EXPECT_TRUE(table_->cellAt(rowOf("Japan"))->isSelectedRegion());

  uiClock_.advance(100ms);
  // The last argument marks the press as auto-repeat. A held key is ignored for double clicks, so
  // Enter 200 ms after Return still pairs with Return and posts one connect.
  QKeyEvent held(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
  QApplication::sendEvent(QApplication::focusWidget(), &held);
  EXPECT_EQ(connectClicks_.load(), 0) << "a held key is no double click";
  uiClock_.advance(100ms);
  press(Qt::Key_Enter);
  EXPECT_EQ(connectClicks_.load(), 1) << "two quick presses are a double click";

  table_->reloadRegions();
  EXPECT_EQ(focusedRow(), rowOf("Japan")) << "a rebuild keeps the keyboard on its row";
}

// A thousand regions cost the rows in view: the rest are built as they
// scroll into view, and the keyboard reaches the last row as the first.
TEST_F(RegionTableTest, OnlyTheRowsInViewAreBuiltAndScrollingBuildsTheOthers) {
  // Builds a catalogue of 1000 regions named R0 to R999, each with no lines.
  std::string body = R"({"status":"ok","code":0,"regions":[)";
  for (int r = 0; r < 1000; ++r) {
    body += (r > 0 ? "," : "") + std::string(R"({"name":"R)") + std::to_string(r) +
            R"(","lines":[]})";
  }
  standin_->replyTo(std::string(connection::kRegionListPath), 200, body + "]}");
  loadCatalogue();
  table_->reloadRegions();
  ASSERT_EQ(table_->numberOfRows(), 1001);
  // The rows that fit in 400 pixels, plus one partly shown row, plus kSpareRows spare rows on each
  // side. With the automatic row first, row 3 shows R2.
  const std::size_t inView = 400 / LineCell::kHeight + 1 + 2 * RegionTable::kSpareRows;
  EXPECT_LE(table_->rowViews().size(), inView);
  EXPECT_EQ(table_->cellAt(3)->regionText(), "R2");
  EXPECT_EQ(table_->cellAt(1000), nullptr);

  // Scrolling to the end builds the last row and drops the middle. Row 0 is kept as the Tab stop,
  // hence the allowance of one extra view.
  table_->verticalScrollBar()->setValue(table_->verticalScrollBar()->maximum());
  ASSERT_NE(table_->cellAt(1000), nullptr);
  EXPECT_EQ(table_->cellAt(1000)->regionText(), "R999");
  EXPECT_EQ(table_->cellAt(500), nullptr);
  EXPECT_NE(table_->cellAt(0), nullptr) << "the row the Tab key stops at stays";
  EXPECT_LE(table_->rowViews().size(), inView + 1);

  table_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(table_.get()));
  table_->cellAt(0)->setFocus(Qt::TabFocusReason);
  // End must reach row 1000 although it was not built beforehand, and Home must return to row 0.
  QTest::keyClick(table_->cellAt(0), Qt::Key_Down);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
  ASSERT_NE(table_->cellAt(1000), nullptr);
  EXPECT_TRUE(table_->cellAt(1000)->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
  EXPECT_TRUE(table_->cellAt(0)->hasFocus());
  // Two PageDowns must land past the first screen of rows. Return there chooses that row's region
  // from regionModels.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
  int focused = -1;
  for (int row = 0; row < table_->numberOfRows(); ++row) {
    if (table_->cellAt(row) != nullptr && table_->cellAt(row)->hasFocus()) focused = row;
  }
  ASSERT_GT(focused, 400 / LineCell::kHeight) << "two pages down, past the first view";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(manager_->currentRegion().name,
            table_->regionModels()[static_cast<std::size_t>(focused)].name);
  EXPECT_LE(table_->rowViews().size(), inView + 1);
}

// To assistive tools the table is the list "Regions"; its rows are named by
// what they show, the chosen one is selected, and pressing a row chooses
// it as a click does.
TEST_F(RegionTableTest, AssistiveToolsSeeAListOfNamedRowsAndPressThem) {
  // The setup makes Japan's name carry its ping, the premium mark and the connected state at once:
  // a ping on Japan's line, an expired account, Japan as the connected region, and the status on.
  loadCatalogue();
  modelLine(11)->setPingTime(87);
  signInWithEmail(true);
  host_.location = namedRegion("Japan");
  connection_->setConnectStatus(qv_ConnectStatus::qv_on);
  table_->reloadRegions();

  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(table_.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role(), QAccessible::List);
  EXPECT_EQ(list->text(QAccessible::Name), "Regions");
  ASSERT_EQ(list->childCount(), table_->numberOfRows());
  std::vector<std::string> names;
  for (int row = 0; row < list->childCount(); ++row) {
    QAccessibleInterface* item = list->child(row);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    EXPECT_EQ(item->parent(), list);
    EXPECT_EQ(list->indexOfChild(item), row);
    EXPECT_EQ(item->childCount(), 0) << "the name says all the row shows";
    names.push_back(item->text(QAccessible::Name).toStdString());
  }
  // Each name joins what the row shows, comma-separated. The automatic rows carry only their name,
  // and USA's unmeasured line reads "-- ms".
  EXPECT_EQ(names, (std::vector<std::string>{"Smart Location", "Japan, 87 ms, premium, connected",
                                             "USA, -- ms, premium", "Smart Location"}));
  EXPECT_TRUE(list->child(0)->state().selected);
  EXPECT_FALSE(list->child(rowOf("USA"))->state().selected);

  // Turning the connection off first lets the press show the new choice as selected, as a single
  // click does while off.
  connection_->setConnectStatus(qv_ConnectStatus::qv_off);
  QAccessibleActionInterface* action = list->child(rowOf("USA"))->actionInterface();
  ASSERT_NE(action, nullptr);
  ASSERT_TRUE(action->actionNames().contains(QAccessibleActionInterface::pressAction()));
  action->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(manager_->currentRegion().name, "USA");
  EXPECT_TRUE(list->child(rowOf("USA"))->state().selected);
  EXPECT_FALSE(list->child(0)->state().selected);
}

// The chosen row stands out from an unchosen one at least 3:1 (its tint
// alone is 1.06:1), on the window's face and on the connected row's
// gradient; and a row with the keyboard shows its ring.
TEST_F(RegionTableTest, TheChosenRowAndTheRowWithTheKeyboardAreMarked) {
  // The cell is placed alone on a dark face so that its grabs are compared against a known
  // background. As the face's child, it is destroyed with the face.
  QWidget face;
  QPalette dark = face.palette();
  dark.setColor(QPalette::Window, QColor(30, 30, 36));
  face.setPalette(dark);
  face.setAutoFillBackground(true);
  face.resize(600, LineCell::kHeight);
  auto* cell = new LineCell(flags_, uiClock_, &face);
  cell->resize(600, LineCell::kHeight);
  cell->model = namedRegion("Japan");
  cell->currentLocation = cell->model;
  face.show();
  // Each pass grabs the row unchosen and then chosen. The first pass is on the plain face and the
  // second on the connected gradient, and the difference between the two grabs must read as the
  // tick.
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    cell->configure({.expiredAccount = false, .connected = connected, .isSelectedRegion = false});
    const QImage unchosen = face.grab().toImage();
    cell->configure({.expiredAccount = false, .connected = connected, .isSelectedRegion = true});
    const QImage chosen = face.grab().toImage();
    EXPECT_TRUE(test_support::markShows(test_support::readMark(unchosen, chosen), "the tick"));
  }
  // Tab focus is made possible on the cell before the face is checked for the ring that marks the
  // row with the keyboard.
  cell->setFocusPolicy(Qt::TabFocus);
  EXPECT_TRUE(test_support::focusMarksShow(face));
}

}  // namespace
}  // namespace vandrel::app
