// The log window as a user sees it: the logger's displayed lines (real
// LogUtil in a temporary home) with "\r\n" pairs removed, new lines after a
// refresh with the last one in view, clear, save a copy, upload after a
// confirmation, and the environment switch of the allow-listed machines.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QPushButton>
#include <QKeySequence>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/log_view.h"
#include "connection/alert_helpers.h"
#include "core/log_util.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "tests/app/contrast.h"
#include "tests/support/temp_home.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using connection::AlertContent;
using connection::kAlertFirstButtonReturn;
using connection::kAlertSecondButtonReturn;
using core::LogUtil;

// Records every alert; ends it with the response given for its title, the
// first button when none was given.
class RecordingPresenter final : public connection::AlertPresenter {
 public:
  // A later answer for the same title replaces the earlier one, and it applies only to alerts
  // raised after it is set, because runModal looks the title up when the alert arrives. All three
  // members take the one mutex, so the test can set answers and read alerts while an alert is
  // recorded on another thread.
  void answer(const std::string& title, std::int64_t response) {
    std::lock_guard lock(mutex_);
    responses_[title] = response;
  }
  void dismissProgressHUD() override {}
  // The alert is recorded before its answer is looked up, so a cancelled alert still counts.
  // Matching is by exact title only: the title "操作确认" answered with the second button cancels
  // every upload confirmation until it is answered again.
  std::int64_t runModal(const AlertContent& alert) override {
    std::lock_guard lock(mutex_);
    alerts_.push_back(alert);
    auto it = responses_.find(alert.title);
    return it == responses_.end() ? kAlertFirstButtonReturn : it->second;
  }
  // Returns a copy made under the lock, so callers can compare or index it while further alerts
  // keep arriving.
  std::vector<AlertContent> alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> responses_;
  std::vector<AlertContent> alerts_;
};

using test_support::readFile;

// Members are initialised in declaration order, so home_ exists before anything else and is
// destroyed last. alerts_ is built from presenter_ and notifications_, which must therefore stay
// declared above it.
class LogViewTest : public ::testing::Test {
 protected:

  // Pending main-queue work from an earlier test runs first. Closing the handle makes the next
  // logged line open the log file in this test's home.
  void SetUp() override {
    platform::mainQueue().runPending();
    // The log file of this test's home, not one of an earlier test.
    LogUtil::closeLogFileHandle();
    LogUtil::displayedLines().clear();
  }

  // The view is destroyed before the queue is drained, so the drained tasks run with no window
  // open. The logger is then reset as in SetUp, which lets the switch test call TearDown and SetUp
  // between its cases.
  void TearDown() override {
    view_.reset();
    platform::mainQueue().runPending();
    LogUtil::closeLogFileHandle();
    LogUtil::displayedLines().clear();
  }

  platform::Defaults& defaults() { return platform::Defaults::standard(); }

  // udid is read through this each time it is asked for, so setting udid_ after open() changes
  // what the next switch click sees. uploadLogs notes whether it ran on the main thread; those
  // fields are atomic because the upload may run on the global queue. exitProcess only records the
  // status, so the test process keeps running.
  LogView::Services services() {
    LogView::Services s;
    s.defaults = &defaults();
    s.alerts = &alerts_;
    s.udid = [this] { return udid_; };
    s.clearUserDataAndLog = [] { return LogUtil::clearUserDataAndLog(); };
    s.uploadLogs = [this] {
      uploadRanOnMain_ = platform::isMainThread();
      ++uploads_;
    };
    // A fixed name, so the save test can compare the panel's suggested name exactly.
    s.logArchiveName = [] { return std::string("macOS-Vandrel-2026-12-10-0-9:41:00.log.zip"); };
    s.logFilePath = [] { return LogUtil::logFilePath(); };
    // The panel completes at once, inside the click. While saveTo_ is nullopt, the completion gets
    // nullopt, which the view treats as a cancel.
    s.savePanel = [this](const LogView::SaveRequest& request,
                         std::function<void(std::optional<std::string>)> completion) {
      requests_.push_back(request);
      completion(saveTo_);
    };
    s.exitProcess = [this](int status) { exits_.push_back(status); };
    s.mainQueue = &platform::mainQueue();
    s.globalQueue = &platform::globalQueue();
    return s;
  }

  // Assigning the new window destroys any earlier one, which the Esc test relies on when it opens
  // a fresh window per key. A window that is not exposed within 5000 ms fails the test but still
  // returns the view.
  LogView& open() {
    view_ = std::make_unique<LogView>(services(), nullptr);
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get(), 5000));
    return *view_;
  }

  // The texts the table shows, top to bottom.
  std::vector<std::string> rows() const {
    // Reads the display text of column 0 for each model row.
    std::vector<std::string> texts;
    QAbstractItemModel* model = view_->tableView()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      texts.push_back(model->index(row, 0).data().toString().toStdString());
    }
    return texts;
  }

  // True only when the last row's whole rectangle lies inside the viewport; a partly visible row
  // fails. Callers first check that the model has rows.
  bool lastRowInView() const {
    QListView* table = view_->tableView();
    QAbstractItemModel* model = table->model();
    const QRect last = table->visualRect(model->index(model->rowCount() - 1, 0));
    return table->viewport()->rect().contains(last);
  }

  // Logs through the real logger and lets its main-queue step run.
  static void logErrors(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      LogUtil::logLine(2, "[ERROR]: line " + std::to_string(i));
    }
    platform::mainQueue().runPending();
  }

  // An ASSERT inside this void helper ends only the helper; the calling test goes on.
  static void click(QPushButton* button) {
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }

  ::testing::AssertionResult waitForAlerts(std::size_t count) {
    // Pumps the main queue until the count is reached or 10 s pass. The AssertionResult carries
    // the count actually seen into the failure message.
    if (platform::mainQueue().runUntil([&] { return presenter_.alerts().size() >= count; }, 10s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "only " << presenter_.alerts().size() << " alerts";
  }

  test_support::TempHome home_;
  platform::NotificationCenter notifications_;
  RecordingPresenter presenter_;
  connection::AlertHelpers alerts_{presenter_, notifications_, {}, platform::mainQueue()};
  // This value is outside the allow-list, so the switch does nothing unless a test sets another
  // udid.
  std::string udid_ = "unKnowUDID";
  std::atomic<int> uploads_{0};
  // Starts true, so the off-thread check passes only if the upload really ran and set it to false.
  std::atomic<bool> uploadRanOnMain_{true};
  std::optional<std::string> saveTo_;
  std::vector<LogView::SaveRequest> requests_;
  std::vector<int> exits_;
  std::unique_ptr<LogView> view_;
};

// The first test logs one line that is displayed and one that is not, then adds four entries
// directly. For "a\r\r\nb\r\n", removing each "\r\n" pair leaves "a", the lone "\r" and "b",
// giving "a\rb". "a\n\rb" stays as it is, because "\n\r" is not the pair in that order.
TEST_F(LogViewTest, ShowsTheDisplayedLinesWithEveryLineBreakPairRemoved) {
  LogUtil::logLine(2, "[ERROR]: first");
  LogUtil::logLine(4, "[DEBUG]: not listed");
  platform::mainQueue().runPending();
  const std::pair<const char*, const char*> entries[] = {
      {"a\r\nb", "ab"},
      {"\r\n\r\n", ""},
      {"a\r\r\nb\r\n", "a\rb"},
      {"a\n\rb", "a\n\rb"},
  };
  for (const auto& [entry, shown] : entries) LogUtil::displayedLines().push_back(entry);

  open();
  const std::vector<std::string> shown = rows();
  // Five rows: the one logged line plus the four entries.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_NE(shown[0].find("[ERROR]: first"), std::string::npos) << shown[0];
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i + 1], entries[i].second);
  }
}

// Each row is one line of text tall, whatever the first entry holds (the
// rows share one height), and nothing marks a row as current or selected:
// the log is read, not picked from.
TEST_F(LogViewTest, RowsAreOneLineTallAndNoneIsMarked) {
  // A first entry of several lines and an empty second entry show whether rows take their height
  // from their own content.
  LogUtil::displayedLines().push_back("[ERROR]: refused\n\nwrong password\nplease try again");
  LogUtil::displayedLines().push_back("");
  for (int i = 0; i < 5; ++i) LogUtil::displayedLines().push_back("[LOG]: line " + std::to_string(i));
  LogView& view = open();
  view.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  QListView* table = view.tableView();
  table->setFocus();
  // Makes the empty row current, so any light pixel found in it can only come from a current-row
  // mark.
  table->setCurrentIndex(table->model()->index(1, 0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return table->hasFocus(); }, 5000));

  const int line = table->fontMetrics().lineSpacing();
  for (int row = 0; row < table->model()->rowCount(); ++row) {
    SCOPED_TRACE(row);
    const int height = table->visualRect(table->model()->index(row, 0)).height();
    EXPECT_GE(height, line);
    EXPECT_LE(height, line + 8) << "a row of one line of text is " << height << " tall";
  }

  // The current row holds no text: all of it is the window's black face
  // (but for the list's own focus ring, which runs down both its sides).
  const QRect current = table->visualRect(table->model()->index(1, 0)).adjusted(4, 0, -4, 0);
  // The row rectangle is shrunk by 4 px at each side to leave out the focus ring; a lightness
  // above 16 counts as marked.
  const QImage shot = table->viewport()->grab(current).toImage();
  int marked = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.pixelColor(x, y).lightness() > 16) ++marked;
    }
  }
  EXPECT_EQ(marked, 0) << "the current row is marked";
}

// A window of its own beside the main one: Esc and Ctrl+W close it.
TEST_F(LogViewTest, EscAndCtrlWCloseTheWindow) {
  // Each key gets a newly opened window, because the previous key has already hidden its own.
  for (const QKeyCombination keys : {QKeyCombination(Qt::Key_Escape),
                                     QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
    SCOPED_TRACE(QKeySequence(keys).toString().toStdString());
    LogView& view = open();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // The key goes to whichever widget holds focus, as a real key press would.
    QTest::keyClick(QApplication::focusWidget(), keys.key(), keys.keyboardModifiers());
    EXPECT_FALSE(view.isVisible());
  }
}

// What assistive tools call the list and the unmarked button, and that
// every control with the keyboard shows it, the list included, under a
// light and a dark desktop palette.
TEST_F(LogViewTest, TheListHasANameAndEveryControlShowsTheKeyboard) {
  logErrors(0, 3);
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark palette" : "light palette");
    // The dark palette exists only for the second pass and is destroyed at the end of that
    // iteration.
    std::optional<test_support::ApplicationPalette> palette;
    if (dark) palette.emplace(test_support::darkDesktopPalette());
    LogView& view = open();
    EXPECT_EQ(view.tableView()->accessibleName(), "Log");
    EXPECT_FALSE(view.switchVMButton()->accessibleName().isEmpty());
    EXPECT_TRUE(test_support::focusMarksShow(view));
  }
}

TEST_F(LogViewTest, OpensOnTheLastLineAndRefreshBringsNewLinesIntoView) {
  // 120 lines are enough to need scrolling, which the scroll bar maximum above 0 confirms.
  logErrors(0, 120);
  LogView& view = open();
  ASSERT_EQ(rows().size(), 120u);
  EXPECT_TRUE(lastRowInView());
  EXPECT_GT(view.tableView()->verticalScrollBar()->maximum(), 0);

  // These 60 lines are logged after the window opened, so they reach the table only through the
  // refresh.
  logErrors(120, 60);
  click(view.refreshButton());
  const std::vector<std::string> shown = rows();
  ASSERT_EQ(shown.size(), 180u);
  EXPECT_NE(shown.back().find("line 179"), std::string::npos) << shown.back();
  EXPECT_TRUE(lastRowInView());
}

TEST_F(LogViewTest, AnEmptyListShowsNoRowsAndRefreshScrollsNothing) {
  LogView& view = open();
  EXPECT_TRUE(rows().empty());
  click(view.refreshButton());
  EXPECT_TRUE(rows().empty());
  // With no rows there is nothing to scroll to, so the bar stays at 0.
  EXPECT_EQ(view.tableView()->verticalScrollBar()->value(), 0);
}

TEST_F(LogViewTest, ClearEmptiesTheListOnTheMainQueueAndLaterLinesStillShow) {
  logErrors(0, 3);
  LogView& view = open();
  click(view.clearLogButton());
  // The clear runs as a main-queue task, so the three rows remain until the queue is drained.
  EXPECT_EQ(rows().size(), 3u);  // deferred to the main queue
  platform::mainQueue().runPending();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(LogUtil::displayedLines().empty());

  logErrors(3, 1);
  click(view.refreshButton());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_NE(rows()[0].find("line 3"), std::string::npos);
}

TEST_F(LogViewTest, UploadRunsOnlyAfterTheUserConfirms) {
  const AlertContent confirmation{"操作确认", "即将上报日志，点击确定继续。", "确定",
                                  std::string("取消")};
  LogView& view = open();
  // Set before the click, because the answer is looked up when the alert is raised.
  presenter_.answer("操作确认", kAlertSecondButtonReturn);
  click(view.uploadLogButton());
  ASSERT_TRUE(waitForAlerts(1));
  // Draining the queue gives a cancelled upload every chance to run, so uploads_ staying 0 means
  // it did not start.
  platform::mainQueue().runPending();
  EXPECT_EQ(uploads_, 0);

  presenter_.answer("操作确认", kAlertFirstButtonReturn);
  click(view.uploadLogButton());
  ASSERT_TRUE(waitForAlerts(2));
  ASSERT_TRUE(platform::mainQueue().runUntil([&] { return uploads_ == 1; }, 10s));
  EXPECT_EQ(presenter_.alerts(), (std::vector<AlertContent>{confirmation, confirmation}));
}

TEST_F(LogViewTest, TheConfirmedUploadRunsOffTheGuiThread) {
  // It reads and compresses the whole log file: on the GUI thread a long
  // log would freeze every window meanwhile.
  LogView& view = open();
  // No answer is set, so the presenter's default, the first button, confirms the upload.
  click(view.uploadLogButton());
  ASSERT_TRUE(waitForAlerts(1));
  ASSERT_TRUE(platform::mainQueue().runUntil([&] { return uploads_ == 1; }, 10s));
  EXPECT_FALSE(uploadRanOnMain_.load());
}

TEST_F(LogViewTest, SaveCopiesTheLogFileAsItIsOrDoesNothingWhenCancelled) {
  logErrors(0, 2);
  const fs::path logFile = LogUtil::logFilePath();
  const std::string logText = readFile(logFile);
  ASSERT_NE(logText.find("line 1"), std::string::npos);
  LogView& view = open();

  // saveTo_ is still nullopt, so the panel reports a cancel and nothing is written.
  click(view.outputLogButton());  // cancelled
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].suggestedName, "macOS-Vandrel-2026-12-10-0-9:41:00.log.zip");
  EXPECT_EQ(requests_[0].message, "请选择日志存放目录");
  EXPECT_EQ(requests_[0].allowedExtension, "log");

  const fs::path copy = home_.root() / "saved.log";
  saveTo_ = copy.string();
  click(view.outputLogButton());
  // The copy must match the log byte for byte.
  EXPECT_EQ(readFile(copy), logText);
  EXPECT_TRUE(fs::exists(logFile));  // a copy: the log stays
}

TEST_F(LogViewTest, AFailedSaveIsLoggedAndShowsNothing) {
  LogView& view = open();
  // The parent folder does not exist, so the save fails.
  saveTo_ = (home_.root() / "no such folder" / "saved.log").string();
  click(view.outputLogButton());
  platform::mainQueue().runPending();
  // SetUp cleared the displayed lines and nothing else was logged, so the error line is the only
  // entry.
  ASSERT_EQ(LogUtil::displayedLines().size(), 1u);
  EXPECT_NE(LogUtil::displayedLines()[0].find("[ERROR]: output log error: "), std::string::npos)
      << LogUtil::displayedLines()[0];
  EXPECT_TRUE(presenter_.alerts().empty());
}

TEST_F(LogViewTest, TheEnvironmentSwitchDoesNothingOutsideTheAllowList) {
  defaults().set("isAutoConnect", true);
  LogView& view = open();
  // "C02TQ8" is refused while "C02TQ8M" is accepted in a later test, and "vd7q2xk9" is refused
  // while "VD7Q2XK9" and "XXVD7Q2XK9YY" are accepted.
  for (const char* udid : {"unKnowUDID", "C02TQ8", "vd7q2xk9"}) {
    SCOPED_TRACE(udid);
    udid_ = udid;
    click(view.switchVMButton());
    platform::mainQueue().runPending();
    EXPECT_TRUE(presenter_.alerts().empty());
    EXPECT_EQ(defaults().getBool("isAutoConnect"), true);
  }
}

TEST_F(LogViewTest, ConfirmedSwitchKeepsOnlyTheHelperMarkAndTheNewEnvironmentThenExits) {
  // stored is qv_switchVMKey before the click (nullopt means unset), and after is its value once
  // the switch is confirmed. An unset or false key switches from "正式环境" to "测试环境" and stores true;
  // a true key switches back and stores false.
  struct Case {
    const char* udid;
    std::optional<bool> stored;
    const char* from;
    const char* to;
    bool after;
  };
  const Case cases[] = {
      {"XXVD7Q2XK9YY", std::nullopt, "正式环境", "测试环境", true},
      {"C02TQ8M", true, "测试环境", "正式环境", false},
      {"ABFVFH3RL", false, "正式环境", "测试环境", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udid);
    // Each case starts from a new window, a reset logger and empty settings. The two keys set
    // below must be gone afterwards.
    TearDown();
    SetUp();
    exits_.clear();
    defaults().removeAll();
    defaults().set("isAutoConnect", true);
    defaults().set("shouldTerminateAfterLastWindowClosed", std::int64_t{2});
    if (c.stored) defaults().set("qv_switchVMKey", *c.stored);
    udid_ = c.udid;
    LogView& view = open();
    const std::size_t before = presenter_.alerts().size();

    click(view.switchVMButton());
    // Two alerts: the question, then the exit notice. The presenter's default answers both with
    // the first button.
    ASSERT_TRUE(waitForAlerts(before + 2));
    const std::vector<AlertContent> alerts = presenter_.alerts();
    EXPECT_EQ(alerts[before], (AlertContent{std::string("当前为 ") + c.from + ", 是否切换为 " + c.to,
                                            "", "切换", std::string("取消")}));
    EXPECT_EQ(alerts[before + 1],
              (AlertContent{std::string("App 即将退出, 下次启动将切换为 ") + c.to, "", "OK", {}}));
    ASSERT_TRUE(platform::mainQueue().runUntil([&] { return !exits_.empty(); }, 10s));
    EXPECT_EQ(exits_, std::vector<int>{0});
    const platform::Value::Dictionary expected{{"qv_daemonVersionKey", std::int64_t{8}},
                                               {"qv_switchVMKey", c.after}};
    // A second Defaults on the same path shows what was written there, and only these two keys may
    // remain.
    EXPECT_EQ(platform::Defaults(defaults().path()).dictionaryRepresentation(), expected);
  }
}

// A switch the settings cannot keep is said, with why, and claims no
// switch at the next start: the application does not end.
TEST_F(LogViewTest, ASwitchThatCannotBeStoredIsSaidAndDoesNotExit) {
  // Replacing the settings folder with a plain file makes saving the setting fail with "Not a
  // directory".
  udid_ = "VD7Q2XK9";
  const fs::path folder = defaults().path().parent_path();
  fs::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  LogView& view = open();
  // Captures stderr so the failed write's output does not clutter the test log; the captured text
  // is discarded.
  testing::internal::CaptureStderr();
  click(view.switchVMButton());
  ASSERT_TRUE(waitForAlerts(2));
  platform::mainQueue().runPending();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(presenter_.alerts().at(1),
            (AlertContent{"Notice",
                          "The setting could not be saved: cannot create the folder " +
                              folder.string() + ": Not a directory",
                          "OK", {}}));
  EXPECT_EQ(presenter_.alerts().size(), 2u);
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(defaults().getBool("qv_switchVMKey"), std::nullopt);
  // The folder is now a plain file, so fs::remove clears it.
  fs::remove(folder);
}

TEST_F(LogViewTest, CancellingTheSwitchChangesNothing) {
  defaults().set("isAutoConnect", true);
  udid_ = "VD7Q2XK9";
  // Answers the question alert by its exact title with the second button, which cancels the
  // switch.
  presenter_.answer("当前为 正式环境, 是否切换为 测试环境", kAlertSecondButtonReturn);
  LogView& view = open();
  click(view.switchVMButton());
  ASSERT_TRUE(waitForAlerts(1));
  platform::mainQueue().runPending();
  EXPECT_EQ(presenter_.alerts().size(), 1u);
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(defaults().getBool("isAutoConnect"), true);
  EXPECT_EQ(defaults().getBool("qv_switchVMKey"), std::nullopt);
}

}  // namespace
}  // namespace vandrel::app
