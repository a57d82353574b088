// The application delegate: what closing the main window does for each
// close option, reopen, quit, the update item, the launch-time helper
// check and reachability listener, and its session-bus steps (launcher
// hand-over, one running copy, reopen by a second start) on the private
// session bus the test runs on.

#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/close_option.h"
#include "app/launcher_protocol.h"
#include "connection/alert_helpers.h"
#include "connection/daemon_register.h"
#include "connection/helper_client.h"
#include "connection/qv_connection_manager.h"
#include "core/connection_port.h"
#include "core/log_util.h"
#include "core/network_reachability_manager.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/reachability.h"
#include "tests/app/app_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"

namespace vandrel::app {
namespace {

namespace protocol = launcher_protocol;
using test_support::LauncherOnBus;
using test_support::qs;

// Answers alerts from a script and keeps what they showed.
class ScriptedAlerts final : public connection::AlertPresenter {
 public:
  void dismissProgressHUD() override {}
  std::int64_t runModal(const connection::AlertContent& alert) override {
    shown.push_back(alert);
    if (answers.empty()) return 0;
    const std::int64_t answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::deque<std::int64_t> answers;
  std::vector<connection::AlertContent> shown;
};

bool logShows(std::string_view message) {
  platform::mainQueue().runPending();
  const auto& lines = core::LogUtil::displayedLines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.ends_with(message); });
}

// Each test starts with close option Ask and a delegate whose exits, quits, alert endings and
// watch endings go to the counters below, so every effect of a close, reopen or quit can be
// counted.
class AppDelegateTest : public testing::Test {
 protected:

  // Close option Ask is set process-wide through setCloseOption, so each test begins from it
  // whatever the previous test left behind.
  void SetUp() override {
    setCloseOption(kCloseOptionAsk);
    statusPosts_ = notifications_.addObserver(
        std::string(core::kVPNStatusChangeNotification), nullptr, std::nullopt,
        [this](const platform::Notification&) { ++statusPostCount_; });
    // Every outside effect goes through this Environment. The lambdas only record what happens, so
    // no process exit, loop quit or alert teardown really takes place.
    delegate_ = std::make_unique<AppDelegate>(AppDelegate::Environment{
        .defaults = &defaults_,
        .notifications = &notifications_,
        .mainQueue = &platform::mainQueue(),
        .alerts = &alerts_,
        .exitProcess = [this](int status) { exits_.push_back(status); },
        .quitApplication = [this] { ++quits_; },
        .endAlerts = [this] { alertsEndedAtQuits_.push_back(quits_); },
        .endConnectionWatch = [this] { ++watchEnds_; },
    });
    window_ = new QMainWindow;
    delegate_->setMainWindow(window_);
    window_->show();
  }
  // The window is deleted before the delegate is reset. The shared main queue is drained last, so
  // work queued during this test cannot run in the next one.
  void TearDown() override {
    delete window_;
    delegate_.reset();
    notifications_.removeObserver(statusPosts_);
    platform::mainQueue().runPending();
  }

  // Reads through a second Defaults on the same file, so the result reflects what was written to
  // the file rather than what defaults_ holds.
  std::optional<std::int64_t> storedCloseOption() const {
    return platform::Defaults(defaultsFile()).getInt(kCloseOptionKey);
  }
  std::filesystem::path settingsFolder() const { return dir_ / "settings"; }
  std::filesystem::path defaultsFile() const { return settingsFolder() / "defaults.json"; }

  // dir_ is declared before defaults_ because defaults_ is built from defaultsFile(), which needs
  // dir_. Members are constructed in declaration order.
  test_support::TempDir dir_{"app-delegate"};
  platform::Defaults defaults_{defaultsFile()};
  platform::NotificationCenter notifications_;
  ScriptedAlerts alerts_;
  std::unique_ptr<AppDelegate> delegate_;
  QMainWindow* window_ = nullptr;
  platform::ObserverToken statusPosts_;
  int statusPostCount_ = 0;
  std::vector<int> exits_;
  int quits_ = 0;
  // How many quits had run each time the alerts were ended.
  std::vector<int> alertsEndedAtQuits_;
  int watchEnds_ = 0;
};

TEST_F(AppDelegateTest, ClosingTheMainWindowAsksQuitsOrHidesAsCloseOptionSays) {
  // Each row gives the option in force, the scripted answer (nullopt means no alert is expected),
  // the option afterwards, the stored value, the number of VPN status posts, and whether the
  // process exits.
  struct Case {
    const char* name;
    std::uint8_t option;
    std::optional<std::int64_t> answer;  // none: no alert expected
    std::uint8_t optionAfter;
    std::optional<std::int64_t> stored;
    int statusPosts;
    bool exits;
  };
  // With Ask, the first button stores 2 (keep running) and posts the status once. The second
  // button stores 1 and exits. A dismissal (0) stores 0 and keeps Ask. A preset option shows no
  // alert and stores nothing.
  const Case cases[] = {
      {"ask, keep running", kCloseOptionAsk, connection::kAlertFirstButtonReturn,
       kCloseOptionKeepRunning, 2, 1, false},
      {"ask, quit", kCloseOptionAsk, connection::kAlertSecondButtonReturn, kCloseOptionQuit, 1, 0,
       true},
      {"ask, dismissed", kCloseOptionAsk, 0, kCloseOptionAsk, 0, 0, false},
      {"keep running", kCloseOptionKeepRunning, std::nullopt, kCloseOptionKeepRunning,
       std::nullopt, 0, false},
      {"quit", kCloseOptionQuit, std::nullopt, kCloseOptionQuit, std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is removed first so that storedCloseOption reflects only what this close wrote.
    defaults_.remove(kCloseOptionKey);
    setCloseOption(c.option);
    alerts_.shown.clear();
    // Answers are loaded only when an alert is expected. An unexpected alert would then get 0 from
    // runModal and show up in the size check below.
    if (c.answer) alerts_.answers = {*c.answer};
    statusPostCount_ = 0;
    exits_.clear();
    window_->show();

    // The window system's close: never closed, only hidden or ended.
    EXPECT_FALSE(window_->close());

    ASSERT_EQ(alerts_.shown.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      const connection::AlertContent& alert = alerts_.shown.front();
      EXPECT_EQ(alert.title, "Keep running in the background");
      EXPECT_EQ(alert.message,
                "VPN will disconnect if Vandrel terminate, you can keep running Vandrel in the "
                "background.");
      EXPECT_EQ(alert.button1, "Keep running");
      EXPECT_EQ(alert.button2, std::optional<std::string>("Quit"));
    }
    EXPECT_EQ(closeOption(), c.optionAfter);
    EXPECT_EQ(storedCloseOption(), c.stored);
    EXPECT_EQ(statusPostCount_, c.statusPosts);
    // A quit ends the process through exitProcess with status 0.
    EXPECT_EQ(exits_, c.exits ? std::vector<int>{0} : std::vector<int>{});
    if (!c.exits) {
      EXPECT_FALSE(window_->isVisible());
    }
    // Ending the process at once: the quit handler never runs.
    platform::mainQueue().runPending();
    EXPECT_EQ(quits_, 0);
  }
}

// With the settings folder out of reach, a choice in the close alert is
// said, with why, before this close does what was chosen; later closes do
// what is stored (ask), and the tray follows that. Dismissed, the alert
// stores no choice and nothing more is said.
TEST_F(AppDelegateTest, ACloseChoiceThatCannotBeStoredIsSaidAndHoldsForThisCloseOnly) {
  // The expected status posts and exit depend only on the answer, because the close option cannot
  // be stored here.
  struct Case {
    const char* name;
    std::int64_t answer;
    int statusPosts;
    bool exits;
  };
  const Case cases[] = {
      {"keep running", connection::kAlertFirstButtonReturn, 1, false},
      {"quit", connection::kAlertSecondButtonReturn, 0, true},
      {"dismissed", 0, 0, false},
  };
  // A value is stored first. The settings folder is then replaced by a plain file, so every later
  // write fails with "Not a directory".
  ASSERT_TRUE(defaults_.store(kCloseOptionKey, std::int64_t{0}).ok());
  std::filesystem::remove_all(settingsFolder());
  std::ofstream(settingsFolder()) << "not a folder";
  // The expected notice is built from the same failure text that the folder creation reports.
  const connection::AlertContent notSaved = connection::settingNotSavedNotice(
      "cannot create the folder " + settingsFolder().string() + ": Not a directory");
  // The failed writes print to stderr. That output is captured here and thrown away after the
  // loop.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setCloseOption(kCloseOptionAsk);
    alerts_.shown.clear();
    alerts_.answers = {c.answer};
    statusPostCount_ = 0;
    exits_.clear();
    window_->show();

    EXPECT_FALSE(window_->close());
    ASSERT_FALSE(alerts_.shown.empty());
    EXPECT_EQ(alerts_.shown.front().title, "Keep running in the background");
    // Alerts after the close alert must be exactly the one notice when a button was chosen, and
    // none when the alert was dismissed with 0.
    EXPECT_EQ(std::vector(alerts_.shown.begin() + 1, alerts_.shown.end()),
              c.answer != 0 ? std::vector{notSaved} : std::vector<connection::AlertContent>{});
    // The choice was never stored, so the option in force stays Ask for the next close.
    EXPECT_EQ(closeOption(), kCloseOptionAsk);
    EXPECT_EQ(statusPostCount_, c.statusPosts);
    EXPECT_EQ(exits_, c.exits ? std::vector<int>{0} : std::vector<int>{});
    if (!c.exits) {
      EXPECT_FALSE(window_->isVisible());
    }
  }
  (void)testing::internal::GetCapturedStderr();
}

// Only Quit makes the application end after its last window closes. Ask and Keep running both
// answer false.
TEST_F(AppDelegateTest, QuitsAfterTheLastWindowOnlyWhenCloseOptionIsQuit) {
  const std::pair<std::uint8_t, bool> cases[] = {
      {kCloseOptionAsk, false}, {kCloseOptionQuit, true}, {kCloseOptionKeepRunning, false}};
  for (const auto& [option, quits] : cases) {
    setCloseOption(option);
    EXPECT_EQ(delegate_->applicationShouldTerminateAfterLastWindowClosed(), quits) << int(option);
  }
}

// The return value is the inverse of the visibility flag passed in. Showing the window is queued,
// so it happens only when the main queue runs.
TEST_F(AppDelegateTest, ReopenBringsHiddenWindowsBackAndAnswersTheInverseOfVisibility) {
  // Windows showing: nothing to do.
  EXPECT_FALSE(delegate_->applicationShouldHandleReopen(delegate_->hasVisibleWindows()));

  window_->hide();
  ASSERT_FALSE(delegate_->hasVisibleWindows());
  EXPECT_TRUE(delegate_->applicationShouldHandleReopen(false));
  // Queued on the main queue, not done in place.
  EXPECT_FALSE(window_->isVisible());
  platform::mainQueue().runPending();
  EXPECT_TRUE(window_->isVisible());

  // No window at all: still yes.
  delegate_->setMainWindow(nullptr);
  window_->hide();
  EXPECT_TRUE(delegate_->applicationShouldHandleReopen(delegate_->hasVisibleWindows()));
  platform::mainQueue().runPending();
  EXPECT_FALSE(window_->isVisible());
}

// The tray icon lives in a small top-level window of its own, made as Qt
// makes it under X11 (the window manager never manages it). It shows for
// as long as the tray does; with the main window hidden, a second start
// must still bring the main window back.
TEST_F(AppDelegateTest, TheTrayIconsOwnWindowIsNoVisibleWindowOfTheApplication) {
  // These flags give a frameless top-level window that the window manager bypasses, matching the
  // description above.
  QWidget trayIconWindow(nullptr,
                         Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
  trayIconWindow.resize(22, 22);
  trayIconWindow.show();
  window_->hide();

  EXPECT_FALSE(delegate_->hasVisibleWindows());
  // applicationWindows leaves this window out. That is why hasVisibleWindows is false while it
  // shows, and why reopen still acts.
  EXPECT_FALSE(delegate_->applicationWindows().contains(&trayIconWindow));
  delegate_->reopenApplication();
  platform::mainQueue().runPending();
  EXPECT_TRUE(window_->isVisible());
}

TEST_F(AppDelegateTest, OpenWindowsShowsTheHiddenMainWindow) {
  window_->hide();
  delegate_->openWindows();
  platform::mainQueue().runPending();
  EXPECT_TRUE(window_->isVisible());
}

// Asking to terminate ends the connection watch once but does not quit yet. terminate then ends
// the alerts at once and queues the quit on the main queue.
TEST_F(AppDelegateTest, QuitLogsAndEndsTheLoopAfterTheLogLine) {
  EXPECT_TRUE(delegate_->applicationShouldTerminate());
  EXPECT_EQ(quits_, 0);
  // The connection ends with the application: no alert may say it was lost.
  EXPECT_EQ(watchEnds_, 1);

  delegate_->terminate();
  EXPECT_EQ(quits_, 0);
  // An open alert would hold the queued quit: the alerts end at once.
  EXPECT_EQ(alertsEndedAtQuits_, std::vector<int>{0});
  platform::mainQueue().runPending();
  EXPECT_EQ(quits_, 1);
  // A quit goes through quitApplication, never through exitProcess.
  EXPECT_TRUE(exits_.empty());
}

// Ctrl+Q and Ctrl+L belong to the application, not to the main window:
// they work from any of its windows once that window has held the keyboard.
TEST_F(AppDelegateTest, TheApplicationsShortcutsWorkFromItsOtherWindows) {
  // This window has the same title as the log window opened below. The logWindow lookup tells them
  // apart by class through inherits().
  QWidget other;
  other.setWindowTitle(QStringLiteral("Log"));
  other.show();
  other.activateWindow();
  // Key clicks reach the application's shortcuts only after this window is really active, so the
  // test waits for that first.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  QTest::keyClick(&other, Qt::Key_Q, Qt::ControlModifier);
  // The quit from Ctrl+Q is queued, so it is counted only after the main queue runs.
  platform::mainQueue().runPending();
  EXPECT_EQ(quits_, 1);

  QTest::keyClick(&other, Qt::Key_L, Qt::ControlModifier);
  // Looks for a visible top-level LogView titled "Log" and returns null if there is none yet.
  // Opening the window may not be immediate, so the lambda is polled below for up to 5 seconds.
  const auto logWindow = [] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible() && window->windowTitle() == QStringLiteral("Log") &&
          window->inherits("vandrel::app::LogView")) {
        return window;
      }
    }
    return static_cast<QWidget*>(nullptr);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return logWindow() != nullptr; }, 5000));
  logWindow()->close();
}

// This test uses the real standard environment and a real event loop, not the recording fixture.
TEST(AppDelegateQuitTest, QuitEndsTheRunningLoopWithoutTheCloseAlert) {
  // The application's own quit, on a running event loop with the main
  // window showing: the close alert belongs to closing the window, not to
  // quitting, and its answer would be stored.
  setCloseOption(kCloseOptionAsk);
  ScriptedAlerts alerts;
  // One answer is scripted: if the close alert appeared, it would store Keep running, and the
  // closeOption check below would catch that.
  alerts.answers = {connection::kAlertFirstButtonReturn};
  AppDelegate delegate(AppDelegate::standard(alerts));
  QMainWindow window;
  delegate.setMainWindow(&window);
  window.show();

  // terminate runs from inside exec. Draining the main queue runs the quit it queued, which should
  // return exec with 0.
  QTimer::singleShot(0, &delegate, [&delegate] {
    delegate.terminate();
    platform::mainQueue().runPending();
  });
  // A quit that leaves the loop running ends it here instead, with 1.
  QTimer stuck;
  stuck.setSingleShot(true);
  // A fallback exit with status 1 after 10 seconds, so a quit that never ends the loop fails the
  // check rather than hanging.
  QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  stuck.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(closeOption(), kCloseOptionAsk);
  // Quitting does not hide or close the main window.
  EXPECT_TRUE(window.isVisible());
}

// mainMenu is the very menu bar installed on the main window. The first top-level action's menu is
// treated as the application menu.
TEST_F(AppDelegateTest, UpdateItemGoesToIndexOneOfTheApplicationMenu) {
  QMenuBar* bar = delegate_->mainMenu();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(window_->menuBar(), bar);
  delegate_->insertUpdateItem();
  QMenu* applicationMenu = bar->actions().first()->menu();
  ASSERT_NE(applicationMenu, nullptr);
  QStringList titles;
  for (QAction* action : applicationMenu->actions()) titles << action->text();
  ASSERT_GE(titles.size(), 2);
  // The update item must be at index 1, and counting its title shows it appears only once.
  EXPECT_EQ(titles.at(1), QStringLiteral("检查更新"));
  EXPECT_EQ(titles.count(QStringLiteral("检查更新")), 1);
  // Its action (no update framework here) does nothing, harmlessly.
  applicationMenu->actions().at(1)->trigger();
}

// ---- Launch steps -----------------------------------------------------------

// Records what the launch asks of the helper.
class RecordingHelper final : public connection::HelperClient {
 public:
  std::int32_t authorizationStatus() const override { return status; }
  // Stored so the launch check's verdict can be read back from status.
  void setAuthorizationStatus(std::int32_t value) override { status = value; }
  void registerDaemon(std::function<void(std::string)>, platform::Queue&) override {}
  // Counts each version question and answers "1024" synchronously, before returning.
  void checkDaemonCallBack(StringCallBack callBack) override {
    ++versionQuestions;
    callBack("1024");
  }
  void checkAndLoad(StringCallBack) override {}
  void reloadAndClear(StringCallBack) override {}
  void deleteRoutes(std::vector<std::string>, StringCallBack) override {}
  void debugInfoCallBack(StringCallBack) override {}
  void deleteRoutesWhenAppKilled(std::vector<std::string>) override {}
  connection::CommandResult runSystemCommand(const std::string&) override { return {}; }
  std::optional<std::string> goServicePath() const override { return std::nullopt; }
  std::unique_ptr<connection::WatchHandle> watchConnection(
      std::function<void(connection::ConnectionFailure)>) override {
    return nullptr;
  }

  std::int32_t status = connection::DaemonRegister::kStatusUnknown;
  int versionQuestions = 0;
};

// Only the integer 8 leads to the version question. The integer 7, a missing key, and the text "8"
// all set the status to needs-install and log that authorization is needed.
TEST(LaunchStepsTest, HelperIsAskedForItsVersionOnlyWhenVersionEightIsStored) {
  test_support::TempDir dir("helper-check");
  struct Case {
    const char* name;
    std::optional<platform::Value> stored;
    bool asks;
  };
  const Case cases[] = {
      {"8", platform::Value(std::int64_t{8}), true},
      {"7", platform::Value(std::int64_t{7}), false},
      {"absent", std::nullopt, false},
      {"text 8", platform::Value(std::string("8")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses its own settings file, so values do not carry over between rows.
    platform::Defaults defaults(dir / (std::string(c.name) + ".json"));
    if (c.stored) defaults.set("qv_daemonVersionKey", *c.stored);
    RecordingHelper helper;
    // The outer optional is set only if the callback ran. The inner one holds whatever the helper
    // replied.
    std::optional<std::optional<std::string>> answer;
    EXPECT_EQ(checkHelperAtLaunch(defaults, helper, [&](auto reply) { answer = reply; }), c.asks);
    EXPECT_EQ(helper.versionQuestions, c.asks ? 1 : 0);
    if (c.asks) {
      EXPECT_EQ(answer, std::optional<std::optional<std::string>>(std::string("1024")));
      EXPECT_EQ(helper.status, connection::DaemonRegister::kStatusUnknown);
      EXPECT_TRUE(logShows("[LOG]: launch check daemon"));
    } else {
      EXPECT_FALSE(answer.has_value());
      EXPECT_EQ(helper.status, connection::DaemonRegister::kStatusNeedsInstall);
      EXPECT_TRUE(logShows("[LOG]: need authorization: version"));
    }
  }
}

// The start that replaces a settings file it could not read says so once,
// with why and where the old file is kept; the next start reads the new
// file and says nothing.
TEST(LaunchStepsTest, ADamagedSettingsFileIsToldOnceWithWhyAndWhereItIsKept) {
  test_support::TempDir dir("vandrel-damaged-settings");
  const std::filesystem::path file = dir.path() / "com.vandrel.mac.offline.json";
  // Truncated JSON, so this settings file cannot be read.
  std::ofstream(file) << R"({"isAutoConnect": tr)";
  ScriptedAlerts alerts;
  {
    platform::Defaults defaults(file);
    // Returns true when the file was found damaged. The alert is queued on the main queue, so it
    // appears only after runPending.
    EXPECT_TRUE(reportDamagedSettings(defaults, platform::mainQueue(), alerts));
    platform::mainQueue().runPending();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0],
              (connection::AlertContent{
                  "Settings Reset",
                  "The settings could not be read (it is not a settings file) and were reset. "
                  "The old settings file was kept as " + file.string() + ".corrupt.",
                  "OK", std::nullopt}));
    EXPECT_TRUE(logShows("The old settings file was kept as " + file.string() + ".corrupt."));
  }
  // A fresh Defaults reads the replacement file that the first one wrote. It reports nothing and
  // adds no alert.
  platform::Defaults next(file);
  EXPECT_FALSE(reportDamagedSettings(next, platform::mainQueue(), alerts));
  platform::mainQueue().runPending();
  EXPECT_EQ(alerts.shown.size(), 1u);

  // When the old file could not be set aside (nullopt for the kept path), the message says the
  // reset holds for this run only and gives the failure reason instead of a path.
  EXPECT_EQ(damagedSettingsMessage("Permission denied", std::nullopt,
                                   "cannot write /s.json: Read-only file system"),
            "The settings could not be read (Permission denied) and were reset for this run. "
            "The old settings file could not be set aside: cannot write /s.json: Read-only file "
            "system.");
}

// Only the integers 0, 1 and 2 map to an option. 258 reads as Ask even though its low byte is 2,
// so the value is not narrowed to a byte. Text and a missing key also give Ask.
TEST(LaunchStepsTest, StoredCloseOptionOutsideZeroToTwoReadsAsAsk) {
  test_support::TempDir dir("close-option");
  platform::Defaults defaults(dir / "defaults.json");
  struct Case {
    const char* name;
    std::optional<platform::Value> stored;
    std::uint8_t option;
  };
  const Case cases[] = {
      {"0", platform::Value(std::int64_t{0}), kCloseOptionAsk},
      {"1", platform::Value(std::int64_t{1}), kCloseOptionQuit},
      {"2", platform::Value(std::int64_t{2}), kCloseOptionKeepRunning},
      {"3", platform::Value(std::int64_t{3}), kCloseOptionAsk},
      {"255", platform::Value(std::int64_t{255}), kCloseOptionAsk},
      {"258 (2 in its low byte)", platform::Value(std::int64_t{258}), kCloseOptionAsk},
      {"-1", platform::Value(std::int64_t{-1}), kCloseOptionAsk},
      {"text", platform::Value(std::string("2")), kCloseOptionAsk},
      {"absent", std::nullopt, kCloseOptionAsk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      defaults.set(kCloseOptionKey, *c.stored);
    } else {
      defaults.remove(kCloseOptionKey);
    }
    // The option is preset to something other than the expected value, so each row shows that
    // loadCloseOption really set it.
    setCloseOption(kCloseOptionKeepRunning);
    if (c.option == kCloseOptionKeepRunning) setCloseOption(kCloseOptionAsk);
    loadCloseOption(defaults);
    EXPECT_EQ(closeOption(), c.option);
  }
}

TEST(LaunchStepsTest, ReachabilityListenerWritesTheNetworkFacts) {
  test_support::TempDir dir("reachability");
  platform::Defaults defaults(dir / "defaults.json");
  platform::NotificationCenter notifications;
  connection::NoSystemVpnSource systemVpn;
  connection::qv_ConnectionManager connection(defaults, notifications, systemVpn);
  auto source = std::make_unique<platform::ManualReachabilitySource>();
  // A reference is kept because the source itself is moved into the monitor. Its flags are still
  // driven from here afterwards.
  platform::ManualReachabilitySource& flags = *source;
  core::NetworkReachabilityManager monitor(std::move(source));
  flags.setFlags(platform::reachability_flags::kReachable);
  // Reachable flags are set before the listener starts. The first report arrives through the main
  // queue, so runPending comes before the checks.
  startReachabilityListener(monitor, connection);
  platform::mainQueue().runPending();
  EXPECT_TRUE(connection.isReachable());
  EXPECT_EQ(connection.connectNetwork(), "wifi");

  // Clearing all flags reports not reachable, which marks the connection offline.
  flags.change(0);
  platform::mainQueue().runPending();
  EXPECT_FALSE(connection.isReachable());
  EXPECT_EQ(connection.connectNetwork(), "offline");
  // The listener is stopped, so the cases below call updateNetworkState directly, without the
  // monitor.
  monitor.stopListening();

  using Status = core::NetworkReachabilityStatus;
  struct Case {
    const char* name;
    Status status;
    bool reachable;
    std::string network;
  };
  // An unknown status clears the reachable flag but keeps the last network name, whether that was
  // wwan or offline.
  const Case cases[] = {
      {"wired or wireless", Status::reachable(core::ConnectionType::ethernetOrWiFi), true, "wifi"},
      {"wwan", Status::reachable(core::ConnectionType::wwan), true, "wwan"},
      {"unknown keeps the network", Status::unknown(), false, "wwan"},
      {"not reachable", Status::notReachable(), false, "offline"},
      {"unknown after offline", Status::unknown(), false, "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reachability is preset to the opposite of the expected value, so each row proves
    // updateNetworkState wrote it.
    connection.setIsReachable(!c.reachable);
    updateNetworkState(connection, c.status);
    EXPECT_EQ(connection.isReachable(), c.reachable);
    EXPECT_EQ(connection.connectNetwork(), c.network);
  }
}

// ---- The session bus --------------------------------------------------------

class SessionBusTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every test here needs a session bus and is skipped, not failed, when none is connected.
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  }
};

TEST_F(SessionBusTest, KillNotificationGoesOutOnceOnlyWhenTheLauncherRuns) {
  const QString self = qs(protocol::kMainAppBundleIdentifier);
  {
    // The second argument false means this listener does not own the launcher name. With no owner,
    // handOverToLauncher returns false and sends no signal.
    LauncherOnBus listener(QStringLiteral("listener-only"), false);
    EXPECT_FALSE(handOverToLauncher(QDBusConnection::sessionBus(), self));
    // A short wait so that a stray signal would still have time to arrive before the check.
    QTest::qWait(100);
    EXPECT_TRUE(listener.objects.isEmpty());
  }
  // Two copies of the launcher: one owns the name, both hear one signal.
  LauncherOnBus first(QStringLiteral("launcher-1"), true);
  LauncherOnBus second(QStringLiteral("launcher-2"), false);
  EXPECT_TRUE(handOverToLauncher(QDBusConnection::sessionBus(), self));
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.objects.size() == 1 && second.objects.size() == 1; },
                              5000));
  // After both copies have heard the signal, a further wait would catch a second one, which would
  // show up in the list comparisons below.
  QTest::qWait(100);
  EXPECT_EQ(first.objects, QStringList{self});
  EXPECT_EQ(second.objects, QStringList{self});
}

TEST_F(SessionBusTest, SecondStartFindsTheApplicationRunningAndReopensIt) {
  platform::NotificationCenter notifications;
  ScriptedAlerts alerts;
  test_support::TempDir dir("reopen");
  platform::Defaults defaults(dir / "defaults.json");
  AppDelegate delegate(AppDelegate::Environment{
      .defaults = &defaults,
      .notifications = &notifications,
      .mainQueue = &platform::mainQueue(),
      .alerts = &alerts,
      .exitProcess = [](int) {},
      .quitApplication = [] {},
      .endAlerts = {},
      .endConnectionWatch = {},
  });
  QMainWindow window;
  delegate.setMainWindow(&window);

  const QDBusConnection running = QDBusConnection::sessionBus();
  // The default session connection claims the application name and serves the object that answers
  // reopen requests.
  ASSERT_EQ(claimApplicationBusName(running), InstanceClaim::Claimed);
  ASSERT_TRUE(delegate.exportApplicationObject(running));

  // A separately named connection acts as a second start on the same bus, so it sees the name
  // already owned.
  const QDBusConnection second =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second-start"));
  EXPECT_EQ(claimApplicationBusName(second), InstanceClaim::AlreadyRunning);
  // The running copy answers from this thread's event loop: ask from another.
  auto reopened = std::async(std::launch::async,
                             [&second] { return askRunningApplicationToReopen(second); });
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return reopened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      10000));
  EXPECT_TRUE(reopened.get());
  platform::mainQueue().runPending();
  EXPECT_TRUE(window.isVisible());

  // The same from the first thing a start does.
  window.hide();
  auto handedOver =
      std::async(std::launch::async, [&second] { return claimApplicationOrHandOver(second); });
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return handedOver.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      10000));
  // A start that handed over to the running copy returns exit status 0.
  EXPECT_EQ(handedOver.get(), std::optional<int>(0));
  platform::mainQueue().runPending();
  EXPECT_TRUE(window.isVisible());

  // The named connection is dropped and the application name released, so later tests can claim it
  // again.
  QDBusConnection::disconnectFromBus(QStringLiteral("second-start"));
  running.interface()->unregisterService(qs(protocol::kMainAppBusName));
}

TEST_F(SessionBusTest, AStartClaimsTheNameOrHandsOverToTheCopyThatHasIt) {
  const QString firstName = QStringLiteral("first-start");
  const QString laterName = QStringLiteral("later-start");
  {
    const QDBusConnection first =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, firstName);
    const QDBusConnection later =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, laterName);
    // nullopt means this start now owns the name and should go on starting.
    EXPECT_EQ(claimApplicationOrHandOver(first), std::nullopt);
    // The first start owns the name and serves no object yet: it is still
    // starting, and the later one ends at once, as one that was answered.
    EXPECT_EQ(claimApplicationOrHandOver(later), std::optional<int>(0));
    EXPECT_TRUE(first.interface()->isServiceRegistered(qs(protocol::kMainAppBusName)));
  }
  // Once the first has ended, a start is the application again.
  QDBusConnection::disconnectFromBus(firstName);
  EXPECT_TRUE(QTest::qWaitFor(
      [] {
        return !QDBusConnection::sessionBus()
                    .interface()
                    ->isServiceRegistered(qs(protocol::kMainAppBusName))
                    .value();
      },
      5000));
  {
    // Reuses the named connection opened above, which can now claim the name.
    const QDBusConnection later = QDBusConnection(laterName);
    EXPECT_EQ(claimApplicationOrHandOver(later), std::nullopt);
  }
  QDBusConnection::disconnectFromBus(laterName);
}

// With no owner of the application name, the reopen question returns false.
TEST_F(SessionBusTest, NoRunningApplicationMeansNoReopen) {
  const QDBusConnection bus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("lonely-start"));
  EXPECT_FALSE(askRunningApplicationToReopen(bus));
  QDBusConnection::disconnectFromBus(QStringLiteral("lonely-start"));
}

}  // namespace
}  // namespace vandrel::app

