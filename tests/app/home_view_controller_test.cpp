// The main window over the real connect road: the HTTPS stand-in for the
// service, the gRPC daemon stand-in, a fake helper and recorded alerts. The
// connect button and "WidgetConnectDidClickNotification" drive real
// connects and disconnects; the window follows the status, the account and
// the catalogue through the notifications it observes.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account_area.h"
#include "app/flag_images.h"
#include "app/home_view_controller.h"
#include "app/line_cell.h"
#include "app/region_table.h"
#include "core/app_constants.h"
#include "tests/app/app_test_support.h"
#include "tests/app/contrast.h"
#include "tests/connection/connect_fixture.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using connection::testing_support::ConnectTest;
using connection::testing_support::kSessionPath;
using connection::testing_support::sessionReply;
using qv = core::qv_ConnectStatus;

class NoFlags final : public FlagImages {
 public:
  void load(const std::string&, std::function<void(const QPixmap&)>) override {}
};

constexpr const char* kUnavailable = "server not available at the moment";

class HomeViewControllerTest : public ConnectTest {
 protected:

  void SetUp() override {
    ConnectTest::SetUp();
    if (HasFatalFailure()) return;
    home_ = std::make_unique<HomeViewController>(dependencies());
    home_->start();
    home_->show();
    platform::mainQueue().runPending();
  }

  // A panel with two controls; its "Back" takes it out of the window.
  static QWidget* makePanel(QWidget* parent, const char* name, const QString& back) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(name);
    auto* layout = new QVBoxLayout(panel);
    auto* leave = new QPushButton(back, panel);
    layout->addWidget(leave);
    layout->addWidget(new QPushButton(QStringLiteral("Other"), panel));
    QObject::connect(leave, &QPushButton::clicked, panel, [panel] {
      panel->hide();
      panel->setParent(nullptr);
      panel->deleteLater();
    });
    return panel;
  }

  HomeViewController::Dependencies dependencies() {
    return HomeViewController::Dependencies{
        .connection = *connection_,
        .lines = *manager_,
        .session = *session_,
        .connectLog = *connectLog_,
        .notifications = notifications_,
        .alerts = *alerts_,
        .clock = uiClock_,
        .scheduler = uiScheduler_,
        .background = platform::globalQueue(),
        .flags = flags_,
        .openLink = [this](const std::string& link) { links_.push_back(link); },
        .showSignIn = [this](QWidget*) { ++signIns_; },
        .makeSettingsPanel =
            [](QWidget* parent) {
              return makePanel(parent, "settingsPanel", QStringLiteral("Back"));
            },
        .showFeatureTourIfFirstRun = [this](QWidget* view) -> QWidget* {
          tourViews_.push_back(view);
          return nullptr;
        },
    };
  }

  // Gives `widget` the keyboard as Tab does, in its active window.
  static ::testing::AssertionResult focusByTab(QWidget* widget) {
    widget->window()->activateWindow();
    if (!QTest::qWaitForWindowActive(widget->window())) {
      return ::testing::AssertionFailure() << "the window did not become active";
    }
    widget->setFocus(Qt::TabFocusReason);
    return ::testing::AssertionResult(widget->hasFocus());
  }

  static void typeAtFocus(Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); }

  void TearDown() override {
    if (home_) {
      EXPECT_TRUE(drive([&] { return home_->pendingFlowCount() == 0; }))
          << "a flow of the window never ended";
      home_.reset();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ConnectTest::TearDown();
  }

  // Pumps until the window's flows have ended with the status at `status`.
  ::testing::AssertionResult settlesAt(qv status) {
    return drive([&] {
      return home_->pendingFlowCount() == 0 && connection_->qv_connectStatus() == status;
    });
  }

  void clickConnect() { QTest::mouseClick(&home_->connectButton(), Qt::LeftButton); }
  // Two counted failures in a row: the refresh control slides into view.
  void bringTheRefreshControlIn() {
    standin_->replyTo(kSessionPath, 200, R"({"status":"fail","code":4,"message":"busy"})");
    for (int attempt = 0; attempt < 2; ++attempt) {
      clickConnect();
      ASSERT_TRUE(settlesAt(qv::qv_off));
    }
    platform::mainQueue().runPending();
  }
  void clickRefresh(QPoint at) {
    QTest::mouseClick(&home_->refreshContentView(), Qt::LeftButton, {}, at);
  }
  std::string buttonTitle() const { return home_->connectButton().text().toStdString(); }

  template <typename T>
  T* child(const char* name) const {
    T* found = home_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // A signed-in account (an e-mail makes it one), announced as the session
  // announces a new user record.
  void signInWithEmail(const std::string& flags) {
    auto model = core::MiscInfoModel::fromJsonText(
        R"({"remaining_days":3,"expire_at_time":1700000000,"user_id":7,)"
        R"("password_setup":true,"ads_free":false,"remaining_seconds":1,"code":0,)"
        R"("email":"kim@example.com",)" +
        flags + "}");
    ASSERT_TRUE(model.ok()) << model.error().message;
    session_->setModel(model.value());
    notifications_.post(std::string(core::kMiscInfoDidUpdateNotification));
    platform::mainQueue().runPending();
  }

  platform::ManualClock uiClock_{core::service_api_testing::fixedWallTime()};
  platform::Scheduler uiScheduler_{uiClock_};
  NoFlags flags_;
  std::vector<std::string> links_;
  int signIns_ = 0;
  std::vector<QWidget*> tourViews_;
  std::unique_ptr<HomeViewController> home_;
};

// ---- Start-up ------------------------------------------------------------------------

TEST_F(HomeViewControllerTest, StartUpFillsTheTableAndShowsTheTourOnce) {
  EXPECT_EQ(HomeViewController::current(), home_.get());
  ASSERT_EQ(tourViews_.size(), 1u);
  EXPECT_EQ(tourViews_[0], home_.get());
  // The automatic row and the catalogue's three regions.
  EXPECT_EQ(home_->regionTable().numberOfRows(), 4);
  EXPECT_EQ(home_->currentRegionName(), "Smart Location");
  EXPECT_EQ(buttonTitle(), "Connect");
  EXPECT_EQ(home_->connectButtonImage(), "btn_Connect");
  EXPECT_EQ(home_->refreshConstraint(), HomeViewController::kRefreshOutOfView);

  QTest::mouseClick(child<QPushButton>("settingButton"), Qt::LeftButton);
  QWidget* panel = child<QWidget>("settingsPanel");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->geometry(), home_->rect());
}

// ---- Panels over the window and the keyboard ---------------------------------------------

// While a panel lies over the window, what it covers is out of reach: Tab
// goes round the panel's own controls. When it goes, the keyboard is back
// where it was.
TEST_F(HomeViewControllerTest, APanelTakesTheKeyboardAndGivesItBackWhenItGoes) {
  QPushButton* settings = child<QPushButton>("settingButton");
  ASSERT_TRUE(focusByTab(settings));
  typeAtFocus(Qt::Key_Space);
  QWidget* panel = child<QWidget>("settingsPanel");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(home_->contentView().isHidden());
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(qobject_cast<QPushButton*>(QApplication::focusWidget())->text(), "Back");
  for (int press = 0; press < 4; ++press) {
    typeAtFocus(Qt::Key_Tab);
    EXPECT_TRUE(panel->isAncestorOf(QApplication::focusWidget()))
        << "Tab reached " << QApplication::focusWidget()->objectName().toStdString();
  }
  ASSERT_TRUE(focusByTab(panel->findChildren<QPushButton*>().first()));
  typeAtFocus(Qt::Key_Space);
  EXPECT_FALSE(home_->contentView().isHidden());
  EXPECT_EQ(QApplication::focusWidget(), settings);
}

// The tour comes before anything had the keyboard: when it goes, the
// keyboard goes to the connect button.
TEST_F(HomeViewControllerTest, AfterTheTourTheConnectButtonHasTheKeyboard) {
  HomeViewController::Dependencies deps = dependencies();
  deps.showFeatureTourIfFirstRun = [](QWidget* view) {
    return makePanel(view, "tour", QStringLiteral("Get Started"));
  };
  HomeViewController window(deps);
  window.start();
  window.show();
  auto* tour = window.findChild<QWidget*>("tour");
  ASSERT_NE(tour, nullptr);
  EXPECT_TRUE(window.contentView().isHidden());
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_TRUE(tour->isAncestorOf(QApplication::focusWidget()));
  typeAtFocus(Qt::Key_Return);
  EXPECT_FALSE(window.contentView().isHidden());
  EXPECT_EQ(QApplication::focusWidget(), &window.connectButton());
}

// ---- The connect button and the notification -----------------------------------------

TEST_F(HomeViewControllerTest, TheButtonConnectsAndDisconnectsThroughTheDaemon) {
  clickConnect();
  ASSERT_TRUE(settlesAt(qv::qv_on));
  platform::mainQueue().runPending();
  EXPECT_EQ(buttonTitle(), "Connected");
  EXPECT_EQ(home_->connectButtonImage(), "btn_Connected");
  EXPECT_EQ(daemonMethods(), (std::vector<std::string>{"StartSS", "StartTun2socks"}));
  // The connected region's row carries the gradient.
  EXPECT_TRUE(home_->regionTable().cellAt(0)->showsConnectedGradient());
  EXPECT_FALSE(home_->regionTable().cellAt(1)->showsConnectedGradient());

  clickConnect();
  ASSERT_TRUE(settlesAt(qv::qv_off));
  platform::mainQueue().runPending();
  EXPECT_EQ(buttonTitle(), "Connect");
  EXPECT_EQ(home_->connectButtonImage(), "btn_Connect");
  EXPECT_EQ(daemonMethods(), (std::vector<std::string>{"StartSS", "StartTun2socks",
                                                       "StopTun2socks", "StopSS"}));
  EXPECT_FALSE(home_->regionTable().cellAt(0)->showsConnectedGradient());
  EXPECT_TRUE(alertTitles().empty());
}

TEST_F(HomeViewControllerTest, AConnectingAttemptIgnoresTheButtonButTheNotificationCancelsIt) {
  // The helper never answers while held: a toggle on the GUI thread would
  // hang this test here.
  helper_.hold("checkAndLoad");
  clickConnect();
  ASSERT_TRUE(drive([&] { return helper_.count("checkAndLoad") == 1; }));
  platform::mainQueue().runPending();
  EXPECT_EQ(buttonTitle(), "Connecting...");

  const std::string attempt = connection_->currentConnectId();
  clickConnect();
  platform::mainQueue().runFor(20ms);
  EXPECT_EQ(connection_->currentConnectId(), attempt);
  EXPECT_EQ(connection_->qv_connectStatus(), qv::qv_connecting);

  notifications_.post(std::string(connection::kWidgetConnectDidClickNotification));
  EXPECT_NE(connection_->currentConnectId(), attempt);
  ASSERT_TRUE(drive([&] { return connection_->qv_connectStatus() == qv::qv_off; }));
  helper_.release("checkAndLoad");
  ASSERT_TRUE(settlesAt(qv::qv_off));
  platform::mainQueue().runPending();
  EXPECT_EQ(buttonTitle(), "Connect");
  EXPECT_EQ(daemonMethods(), (std::vector<std::string>{"StopTun2socks", "StopSS"}));
  EXPECT_EQ(home_->connectFailedCount(), 0);
}

TEST_F(HomeViewControllerTest, AButtonClickFromOffConnectsToTheChosenRegion) {
  // The window shows the region the lines manager holds once it connects.
  ASSERT_TRUE(manager_->setIsAutoSelect(false).ok());
  manager_->selectRegion(*modelRegion("Japan"));
  standin_->replyTo("/api/2/line/connect/11", 200, sessionReply());
  clickConnect();
  EXPECT_EQ(home_->currentLocation().name, "Japan");
  EXPECT_EQ(home_->currentRegionName().toStdString(), "Japan");
  ASSERT_TRUE(settlesAt(qv::qv_on));
  platform::mainQueue().runPending();
  EXPECT_TRUE(home_->regionTable().cellAt(1)->showsConnectedGradient());
  EXPECT_FALSE(home_->regionTable().cellAt(0)->showsConnectedGradient());
}

// Connected to a region, a click on the automatic choice only chooses the
// next connect's: whatever redraws the header names the connected region;
// once the connection has ended, the choice.
TEST_F(HomeViewControllerTest, WhileConnectedTheHeaderNamesTheConnectedRegion) {
  ASSERT_TRUE(manager_->setIsAutoSelect(false).ok());
  manager_->selectRegion(*modelRegion("Japan"));
  standin_->replyTo("/api/2/line/connect/11", 200, sessionReply());
  clickConnect();
  ASSERT_TRUE(settlesAt(qv::qv_on));
  platform::mainQueue().runPending();
  QTest::mouseClick(home_->regionTable().cellAt(0), Qt::LeftButton, {}, QPoint(100, 25));
  ASSERT_TRUE(manager_->isAutoSelect());
  notifications_.post(std::string(core::kLinesDidUpdateNotification));
  platform::mainQueue().runPending();
  EXPECT_EQ(home_->currentRegionName().toStdString(), "Japan");

  clickConnect();
  ASSERT_TRUE(settlesAt(qv::qv_off));
  platform::mainQueue().runPending();
  EXPECT_EQ(home_->currentRegionName().toStdString(), "Smart Location");
}

TEST_F(HomeViewControllerTest, ADoubleClickOnAnotherRegionMovesTheConnectionThere) {
  clickConnect();
  ASSERT_TRUE(settlesAt(qv::qv_on));
  standin_->replyTo("/api/2/line/connect/21", 200, sessionReply());
  // The connection manager's reconnect comes back through the window's
  // own observer of "WidgetConnectDidClickNotification".
  for (const std::uint64_t at : {1000, 1100}) {
    test_support::stampedClick(home_->regionTable().cellAt(2), QPoint(100, 25), at);
  }
  EXPECT_EQ(home_->currentRegionName().toStdString(), "USA");
  ASSERT_TRUE(drive([&] {
    return home_->pendingFlowCount() == 0 && statuses().size() == 6 &&
           connection_->qv_connectStatus() == qv::qv_on;
  }));
  platform::mainQueue().runPending();
  EXPECT_EQ(statuses(), (std::vector<qv>{qv::qv_connecting, qv::qv_on, qv::qv_disconnecting,
                                         qv::qv_off, qv::qv_connecting, qv::qv_on}));
  EXPECT_EQ(standin_->requestsTo("/api/2/line/connect/21").size(), 1u);
  EXPECT_EQ(buttonTitle(), "Connected");
  EXPECT_TRUE(home_->regionTable().cellAt(2)->showsConnectedGradient());
  EXPECT_FALSE(home_->regionTable().cellAt(0)->showsConnectedGradient());
}

// ---- The refresh control ----------------------------------------------------------------

TEST_F(HomeViewControllerTest, EverySecondCountedFailureBringsTheRefreshControlIn) {
  standin_->replyTo(kSessionPath, 200,
                    std::string(R"({"status":"fail","code":4,"message":")") + kUnavailable +
                        "\"}");
  std::vector<double> constraints;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    clickConnect();
    ASSERT_TRUE(settlesAt(qv::qv_off));
    platform::mainQueue().runPending();
    EXPECT_EQ(home_->connectFailedCount(), attempt);
    constraints.push_back(home_->refreshConstraint());
  }
  EXPECT_EQ(constraints, (std::vector<double>{-50.0, -5.0, -5.0}));
  EXPECT_EQ(alertTitles(), (std::vector<std::string>(3, "Connect Failed")));

  // A silent failure ("ok": the step showed its own alert) is not counted.
  session_->setIsForbiddenArea(true);
  clickConnect();
  ASSERT_TRUE(settlesAt(qv::qv_off));
  EXPECT_EQ(home_->connectFailedCount(), 3);
  session_->setIsForbiddenArea(false);

  // A connect that works slides the control out again.
  standin_->replyTo(kSessionPath, 200, sessionReply());
  clickConnect();
  ASSERT_TRUE(settlesAt(qv::qv_on));
  platform::mainQueue().runPending();
  EXPECT_EQ(home_->refreshConstraint(), -50.0);
}

// The refresh control is a button: out of view it is out of the keyboard's
// reach; in view Space presses it, and assistive tools press it too.
TEST_F(HomeViewControllerTest, TheRefreshControlIsAButtonOnlyWhileInView) {
  auto* refresh = qobject_cast<QAbstractButton*>(&home_->refreshContentView());
  ASSERT_NE(refresh, nullptr);
  EXPECT_FALSE(refresh->isVisible()) << "out of view";
  bringTheRefreshControlIn();
  ASSERT_EQ(home_->refreshConstraint(), -5.0);
  EXPECT_TRUE(refresh->isVisible());
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(refresh);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name), "Refresh regions");

  ASSERT_TRUE(focusByTab(refresh));
  typeAtFocus(Qt::Key_Space);
  EXPECT_TRUE(home_->isRefreshSpinning());
}

struct RefreshCase {
  const char* name;
  // Time on the window's clock between the click and the fetch's reply.
  std::chrono::milliseconds fetchTakes;
  // How much longer the icon turns after the reply.
  std::chrono::milliseconds spinsAfter;
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class HomeViewControllerRefreshTest : public HomeViewControllerTest,
                                      public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(HomeViewControllerRefreshTest, ARefreshClickFetchesTheRegionsAndSpinsAtLeastHalfASecond) {
  const RefreshCase& c = GetParam();
  // Out of view, a click does nothing.
  clickRefresh(QPoint(15, 15));
  const std::size_t fetches = standin_->requestsTo(std::string(connection::kRegionListPath)).size();

  bringTheRefreshControlIn();
  ASSERT_EQ(home_->refreshConstraint(), -5.0);

  // On the border is not inside.
  clickRefresh(QPoint(0, 15));
  clickRefresh(QPoint(15, 30));
  EXPECT_FALSE(home_->isRefreshSpinning());
  EXPECT_EQ(home_->connectFailedCount(), 2);

  clickRefresh(QPoint(15, 15));
  EXPECT_TRUE(home_->isRefreshSpinning());
  EXPECT_EQ(home_->connectFailedCount(), 0);
  uiClock_.advance(c.fetchTakes);
  ASSERT_TRUE(pumpUntil([&] {
    return standin_->requestsTo(std::string(connection::kRegionListPath)).size() > fetches &&
           manager_->pendingWorkCount() == 0;
  }));
  // The fetch settles its promise before the manager lets go of its work, so
  // the reply's job waits on the main queue now, perhaps behind others: it
  // runs before the clock moves on, however long those take.
  platform::mainQueue().runPending();
  if (c.spinsAfter > 0ms) {
    EXPECT_TRUE(home_->isRefreshSpinning());
    uiClock_.advance(c.spinsAfter - 1ms);
    platform::mainQueue().runFor(20ms);
    EXPECT_TRUE(home_->isRefreshSpinning());
    uiClock_.advance(1ms);
  }
  // The stop is due: the scheduler's own thread hands it to the main queue.
  EXPECT_TRUE(pumpUntil([&] {
    return !home_->isRefreshSpinning() &&
           home_->refreshConstraint() == HomeViewController::kRefreshOutOfView;
  })) << "spinning: " << home_->isRefreshSpinning()
      << ", constraint: " << home_->refreshConstraint();
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeViewControllerRefreshTest,
                         ::testing::Values(RefreshCase{"QuickFetchSpinsOnTo500Ms", 100ms, 500ms},
                                           RefreshCase{"InstantFetch", 0ms, 500ms},
                                           RefreshCase{"SlowFetchStopsAtOnce", 800ms, 0ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A region list of `lines` lines in one region.
std::string regionListOf(int lines) {
  std::string body = R"({"status":"ok","code":0,"regions":[{"code":"a","name":"A","icon":"a",)"
                     R"("lines":[)";
  for (int i = 1; i <= lines; ++i) {
    if (i > 1) body += ",";
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"L","location":"x","ipaddr":"10.0.0.1"})";
  }
  return body + "]}]}";
}

TEST_F(HomeViewControllerTest, AFailedRefreshKeepsTheIconTurningAndARefusedListIsSaid) {
  manager_->setRefusalAlerts(*alerts_, platform::mainQueue());
  standin_->replyTo(kSessionPath, 200, R"({"status":"fail","code":4,"message":"busy"})");
  for (int attempt = 0; attempt < 2; ++attempt) {
    clickConnect();
    ASSERT_TRUE(settlesAt(qv::qv_off));
  }
  platform::mainQueue().runPending();
  // The connects' own failure alerts are not the refresh's.
  presenter_.clear();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<connection::AlertContent> said;
  };
  const std::vector<Case> cases = {
      {"service error", 500, "{}", {}},
      {"list too long",
       200,
       regionListOf(5001),
       {connection::AlertContent{"Line List Refused",
                     "The service's line list holds 5001 lines, more than the 5000 this "
                     "application takes; it was refused and the lines shown stay as they were.",
                     "OK",
                     std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->replyTo(std::string(connection::kRegionListPath), c.status, c.body);
    const std::size_t fetches =
        standin_->requestsTo(std::string(connection::kRegionListPath)).size();
    clickRefresh(QPoint(15, 15));
    ASSERT_TRUE(pumpUntil([&] {
      return standin_->requestsTo(std::string(connection::kRegionListPath)).size() > fetches &&
             manager_->pendingWorkCount() == 0;
    }));
    // The failed reply reaches the window before the clock moves on.
    platform::mainQueue().runPending();
    uiClock_.advance(2s);
    platform::mainQueue().runFor(20ms);
    EXPECT_TRUE(home_->isRefreshSpinning());
    EXPECT_EQ(home_->refreshConstraint(), -5.0);
    EXPECT_EQ(alerts(), c.said);
    presenter_.clear();
  }
}

// ---- Notifications the window follows ------------------------------------------------------

TEST_F(HomeViewControllerTest, ACatalogueUpdateRebuildsTheRowsAndAClickShowsTheRegion) {
  standin_->replyTo(std::string(connection::kRegionListPath), 200,
                    R"({"status":"ok","code":0,"regions":[{"code":"de","name":"Germany",)"
                    R"("icon":"de.png","lines":[{"id":31,"name":"Berlin","ipaddr":"127.0.0.4"}]}]})");
  loadCatalogue();
  platform::mainQueue().runPending();
  ASSERT_EQ(home_->regionTable().numberOfRows(), 2);
  EXPECT_EQ(home_->regionTable().cellAt(1)->regionText(), "Germany");

  QTest::mouseClick(home_->regionTable().cellAt(1), Qt::LeftButton, {}, QPoint(100, 25));
  EXPECT_EQ(home_->currentRegionName().toStdString(), "Germany");
  EXPECT_FALSE(manager_->isAutoSelect());
  uiClock_.advance(1s);
  QTest::mouseClick(home_->regionTable().cellAt(0), Qt::LeftButton, {}, QPoint(100, 25));
  EXPECT_EQ(home_->currentRegionName().toStdString(), "Smart Location");
  EXPECT_TRUE(manager_->isAutoSelect());
}

// ---- The account area ---------------------------------------------------------------------

struct AccountCase {
  const char* name;
  const char* flags;  // the record's verification, expiry and purchase fields
  std::vector<AccountArea::Run> line;
  const char* button;
  bool verifyLink;  // the action opens the verification page, else payment
  bool premium;
};
void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

class HomeViewControllerAccountTest : public HomeViewControllerTest,
                                      public ::testing::WithParamInterface<AccountCase> {};

TEST_P(HomeViewControllerAccountTest, TheExpiryLineAndActionFollowTheRecord) {
  const AccountCase& c = GetParam();
  signInWithEmail(c.flags);
  AccountArea& area = home_->accountArea();
  // Dates in the placeholders stand for the record's expiry time.
  const std::string date = core::dateText(1700000000);
  std::vector<AccountArea::Run> expected = c.line;
  for (auto& run : expected) {
    if (run.text == "DATE") run.text = date;
    if (run.text == "WILL") run.text = "Will expire on \n" + date;
  }
  EXPECT_EQ(area.expiryLine(), expected);
  EXPECT_EQ(child<QPushButton>("actionButton")->text(), c.button);
  EXPECT_EQ(area.actionURL(), c.verifyLink ? *session_->verify_email() : *session_->payment());
  EXPECT_EQ(!child<QLabel>("premiumIcon")->isHidden(), c.premium);
  EXPECT_EQ(child<QLabel>("emailLabel")->text(), "kim@example.com");
  EXPECT_TRUE(child<QPushButton>("signInButton")->isHidden());
  EXPECT_TRUE(child<QPushButton>("signUpButton")->isHidden());

  QTest::mouseClick(child<QPushButton>("actionButton"), Qt::LeftButton);
  ASSERT_EQ(links_.size(), 1u);
  EXPECT_EQ(links_[0], area.actionURL());
}

const QColor kGrey = AccountArea::grey();
const QColor kAmber = AccountArea::amber();
const QColor kRed = AccountArea::red();

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeViewControllerAccountTest,
    ::testing::Values(
        AccountCase{"ExpiredPurchase",
                    R"("email_verified":true,"expired":true,"purchased":true)",
                    {{"Expired: \n", kGrey}, {"DATE", kRed}},
                    "Upgrade",
                    false,
                    false},
        AccountCase{"Trial",
                    R"("email_verified":true,"expired":true,"purchased":false)",
                    {{"Trial Account", std::nullopt}},
                    "Upgrade",
                    false,
                    false},
        AccountCase{"Active", R"("email_verified":true,"expired":false)",
                    {{"WILL", kGrey}}, "Renew", false, true},
        AccountCase{"ActiveUnverified",
                    R"("email_verified":false,"expired":false)",
                    {{"WILL", kGrey}, {"\n\n", std::nullopt}, {"Email is not verified", kAmber}},
                    "Verify",
                    true,
                    false},
        AccountCase{"ExpiredUnverified", R"("email_verified":false,"expired":true)",
                    {{"Email is not verified", kAmber}}, "Verify", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HomeViewControllerTest, AVisitorSeesSignInAndSignUpAndTheButtonsOpenTheirPages) {
  // A record without an e-mail or phone is no account.
  platform::mainQueue().runPending();
  EXPECT_FALSE(child<QPushButton>("signInButton")->isHidden());
  EXPECT_FALSE(child<QPushButton>("signUpButton")->isHidden());
  EXPECT_FALSE(child<QLabel>("appNameLabel")->isHidden());
  EXPECT_TRUE(child<QPushButton>("actionButton")->isHidden());

  QTest::mouseClick(child<QPushButton>("signInButton"), Qt::LeftButton);
  EXPECT_EQ(signIns_, 1);
  QTest::mouseClick(child<QPushButton>("signUpButton"), Qt::LeftButton);
  QTest::mouseClick(child<QPushButton>("logoButton"), Qt::LeftButton);
  EXPECT_EQ(links_, (std::vector<std::string>{*session_->payment(), core::webSiteAddress()}));

  links_.clear();
  signInWithEmail(R"("email_verified":true,"expired":false)");
  QTest::mouseClick(child<QPushButton>("logoButton"), Qt::LeftButton);
  EXPECT_EQ(links_, (std::vector<std::string>{*session_->account_center()}));
}

TEST_F(HomeViewControllerTest, TheActionButtonReadsTheLinksAgainAtTheClick) {
  signInWithEmail(R"("email_verified":false,"expired":true)");
  auto links = session_->links();
  links.verify_email = "https://www.example.com/sign/signup?verifyEmail=source=mac&v=2";
  links.payment = "https://www.example.com/payment?source=mac&v=2";
  session_->setLinks(links);
  QTest::mouseClick(child<QPushButton>("actionButton"), Qt::LeftButton);
  EXPECT_EQ(links_, (std::vector<std::string>{*links.verify_email}));

  signInWithEmail(R"("email_verified":true,"expired":false)");
  links.payment = "https://www.example.com/payment?source=mac&v=3";
  session_->setLinks(links);
  QTest::mouseClick(child<QPushButton>("actionButton"), Qt::LeftButton);
  EXPECT_EQ(links_.back(), *links.payment);
}

TEST_F(HomeViewControllerTest, LoggingOutAsksFirstAndRedrawsTheVisitorLayout) {
  signInWithEmail(R"("email_verified":true,"expired":false)");
  presenter_.answer("Do you need to log out", 0);
  QTest::mouseClick(child<QPushButton>("logoutButton"), Qt::LeftButton);
  ASSERT_EQ(alerts().size(), 1u);
  const connection::AlertContent asked = alerts()[0];
  EXPECT_EQ(asked.title, "Do you need to log out");
  EXPECT_EQ(asked.message, "");
  EXPECT_EQ(asked.button1, "Log out");
  EXPECT_EQ(asked.button2, "No");
  EXPECT_TRUE(session_->model().has_value()) << "closing the question logs out";

  session_->setLoginCookie("session=1");
  presenter_.answer("Do you need to log out", connection::kAlertFirstButtonReturn);
  QTest::mouseClick(child<QPushButton>("logoutButton"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !session_->model().has_value(); }));
  // The cookie goes last, once "/logout" has settled: until then the flow
  // still uses the session, which the fixture destroys.
  ASSERT_TRUE(pumpUntil([&] { return session_->loginCookie().empty(); }));
  platform::mainQueue().runPending();
  EXPECT_FALSE(child<QPushButton>("signInButton")->isHidden());
  EXPECT_TRUE(child<QPushButton>("logoutButton")->isHidden());
}

// ---- What a user can read --------------------------------------------------------------------

// The window's dark face carries every text and icon: the account area for
// a visitor and for a signed-in user, the current region, the connect
// button, and the region rows with their pings, premium marks and the
// connected row's gradient; under a light and a dark desktop palette, and
// every control shows where the keyboard is. The expiry line's colours are
// given per run (grey, amber, red) and stay as they are.
TEST_F(HomeViewControllerTest, EveryTextAndIconOfTheWindowCanBeRead) {
  loadCatalogue();
  modelLine(11)->setPingTime(87);
  platform::mainQueue().runPending();
  const QStringList exempt = {QStringLiteral("expiredLabel")};
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"visitor", [&] {
         session_->logout(false);
         ASSERT_TRUE(pumpUntil([&] { return !session_->model().has_value(); }));
         notifications_.post(std::string(core::kMiscInfoDidUpdateNotification));
       }},
      {"signed in, expired", [&] { signInWithEmail(R"("email_verified":true,"expired":true)"); }},
      {"signed in, connected", [&] {
         signInWithEmail(R"("email_verified":true,"expired":false)");
         connection_->setConnectStatus(qv::qv_on);
         notifications_.post(std::string(core::kVPNStatusChangeNotification));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    platform::mainQueue().runPending();
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(dark ? "dark palette" : "light palette");
      std::optional<test_support::ApplicationPalette> palette;
      if (dark) palette.emplace(test_support::darkDesktopPalette());
      EXPECT_TRUE(test_support::everythingReadable(*home_, exempt));
      EXPECT_TRUE(test_support::focusMarksShow(*home_));
    }
  }
  connection_->setConnectStatus(qv::qv_off);
}

TEST(AccountAreaNameTest, ALongNameTakesTheLargestSizeThatFitsIn180) {
  EXPECT_EQ(AccountArea::nameFontSize("kim@example.com"), 16);
  const QString wide(60, QLatin1Char('W'));
  EXPECT_EQ(AccountArea::nameFontSize(wide), 7);
  // A name that overflows at 16 but fits further down takes the first fit.
  QString name(14, QLatin1Char('W'));
  const int size = AccountArea::nameFontSize(name);
  ASSERT_LT(size, 16);
  ASSERT_GE(size, 8);
  const auto width = [&](int pixels) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixels);
    return std::ceil(QFontMetricsF(font).boundingRect(QRectF(0, 0, 1e7, 15), Qt::AlignLeft, name)
                         .width());
  };
  EXPECT_LE(width(size), 180.0);
  EXPECT_GT(width(size + 1), 180.0);
}

}  // namespace
}  // namespace vandrel::app
