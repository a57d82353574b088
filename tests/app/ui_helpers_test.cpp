// The main-queue helpers of the shell: link opening (observed through the
// desktop's URL handlers), the notice alert through the real alert helper,
// the progress overlay's dismissal and the main-queue hop.

#include "app/ui_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QObject>
#include <QPaintEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/progress_hud.h"
#include "connection/alert_helpers.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "tests/app/app_test_support.h"
#include "tests/support/temp_home.h"

namespace vandrel::app {
namespace {

// Stands in for the desktop's handlers of the schemes a link may carry.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  // Registers this object's `open` slot for each listed scheme, so a URL with one of them that is
  // handed to QDesktopServices::openUrl is delivered here instead of reaching the desktop.
  UrlRecorder() {
    for (const char* scheme : {"https", "http", "vandrel", "action", "mailto"}) {
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
  }
  // Unsets exactly the schemes the constructor set, so no later test has its URLs routed to a
  // destroyed object; keep the two lists identical.
  ~UrlRecorder() override {
    for (const char* scheme : {"https", "http", "vandrel", "action", "mailto"}) {
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
  }

  // Every URL received, as text, in arrival order; the link test clears it per case, so its size
  // is that case's count.
  std::vector<QString> opened;

 public Q_SLOTS:
  // QDesktopServices calls this by the name given to setUrlHandler, through the meta-object
  // system, so it must stay a slot under that exact name or delivery stops without any error.
  void open(const QUrl& url) { opened.push_back(url.toString()); }
};

class UiHelpersTest : public testing::Test {
 protected:
  // Created once through a function-local static and never deleted, so the pointer passed to
  // setSharedAlertPresenter stays valid for the rest of the process, even if the suite is set up
  // again.
  static void SetUpTestSuite() {
    static test_support::ShownAlerts* const alerts = new test_support::ShownAlerts;
    alerts_ = alerts;
    connection::setSharedAlertPresenter(alerts);
  }
  // Each test starts with no recorded alerts, whatever an earlier test showed.
  void SetUp() override { alerts_->shown.clear(); }
  // Runs work a test queued but never ran, so it cannot land in the next test's counts.
  void TearDown() override { platform::mainQueue().runPending(); }

  // Set in SetUpTestSuite before any test body runs; null until then.
  static inline test_support::ShownAlerts* alerts_ = nullptr;
};

TEST_F(UiHelpersTest, OpensWebLinksAndIgnoresOwnSchemesAndMalformedText) {
  UrlRecorder recorder;
  struct Case {
    const char* link;
    bool opens;
  };
  // Each case says whether exactly one URL reaches the recorder once the queue has run; text with
  // a space or with no scheme counts as malformed and opens nothing.
  const Case cases[] = {
      {"https://vandrel.example/help?topic=1", true},
      {"mailto:support@vandrel.example", true},
      {"Vandrel://account/upgrade", false},
      {"Vandrel://", false},
      {"action://close", false},
      // The prefixes are case-sensitive: another spelling is a link.
      {"vandrel://account", true},
      {"https://vandrel.example/a b", false},
      {"no scheme at all", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Reset per case so the count covers only this link.
    recorder.opened.clear();
    qv_Navigator::open(c.link);
    // Nothing may arrive before runPending: open only queues the work.
    EXPECT_TRUE(recorder.opened.empty()) << "opened in place";
    platform::mainQueue().runPending();
    // Either exactly one delivery or none, never a duplicate.
    EXPECT_EQ(recorder.opened.size(), c.opens ? 1u : 0u);
  }
}

TEST_F(UiHelpersTest, NoticeSplitsTitleFromMessageAtTheSeparatorOnlyForTwoParts) {
  struct Case {
    const char* text;
    const char* title;
    const char* message;
  };
  // One "\n\n" separator gives a title and a message; two separators (three parts) or none keep
  // the whole text as the message under "Notice"; a leading separator gives an empty title.
  const Case cases[] = {
      {"Saved\n\nYour settings are kept.", "Saved", "Your settings are kept."},
      {"Please check\n\nthe address\n\nand retry", "Notice",
       "Please check\n\nthe address\n\nand retry"},
      {"Wrong password", "Notice", "Wrong password"},
      {"One line\nand another", "Notice", "One line\nand another"},
      {"\n\nOnly a message", "", "Only a message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared per case, because SetUp only clears at the start of the test.
    alerts_->shown.clear();
    int completions = 0;
    // The counter checks that the completion runs once per notice, and only after the queue has
    // run.
    showNotice(c.text, [&completions] { ++completions; });
    EXPECT_TRUE(alerts_->shown.empty()) << "shown in place";
    platform::mainQueue().runPending();
    // ASSERT ends the case before element 0 is read from an empty list.
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].title, c.title);
    EXPECT_EQ(alerts_->shown[0].message, c.message);
    EXPECT_EQ(alerts_->shown[0].button1, "OK");
    EXPECT_FALSE(alerts_->shown[0].button2.has_value());
    EXPECT_EQ(completions, 1);
  }
  // No completion: the button just ends the alert.
  showNotice("Notice me");
  // The last case left one alert, since it cleared at its own start, so this notice makes two.
  platform::mainQueue().runPending();
  EXPECT_EQ(alerts_->shown.size(), 2u);
}

TEST_F(UiHelpersTest, DismissHidesAShowingOverlayLaterAndLeavesAHiddenOneAlone) {
  int willDisappear = 0;
  // The counter is captured by reference, so the observer is removed through its token before the
  // test returns.
  const platform::ObserverToken token = platform::NotificationCenter::shared().addObserver(
      "ProgressHUD.willDisappear", nullptr, std::nullopt,
      [&willDisappear](const platform::Notification&) { ++willDisappear; });
  ProgressHUD& hud = ProgressHUD::shared();

  // Precondition: an overlay left showing by another test would break the zero-count check below.
  ASSERT_TRUE(hud.isHidden());
  dismissProgressHUD();
  platform::mainQueue().runPending();
  // Dismissing a hidden overlay posts no willDisappear.
  EXPECT_EQ(willDisappear, 0);

  hud.showProgress(QStringLiteral("Connecting"));
  ASSERT_FALSE(hud.isHidden());
  // Queued before the dismissal: a show that the caller queued first still
  // gets dismissed.
  dismissProgressHUD();
  // Still zero: the dismissal is only queued, not done in place.
  EXPECT_EQ(willDisappear, 0);
  platform::mainQueue().runPending();
  EXPECT_EQ(willDisappear, 1);
  // The hidden state may come after the notification, so this polls for up to 5000 ms and runs
  // queued main-queue work on each turn.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        platform::mainQueue().runPending();
        return hud.isHidden();
      },
      5000));
  platform::NotificationCenter::shared().removeObserver(token);
}

TEST_F(UiHelpersTest, RunOnMainQueueNeverRunsInPlaceAndKeepsOrder) {
  std::vector<int> order;
  runOnMainQueue([&order] { order.push_back(1); });
  runOnMainQueue([&order] { order.push_back(2); });
  // Neither job has run yet.
  EXPECT_TRUE(order.empty());
  platform::mainQueue().runPending();
  // Jobs run in the order they were queued.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Counts its paints, and what had been painted when the job ran.
class PaintCounter final : public QWidget {
 public:
  // A fixed size gives the shown window an area to paint.
  PaintCounter() { resize(120, 80); }
  int paints = 0;

 protected:
  // Counts only; draws nothing.
  void paintEvent(QPaintEvent*) override { ++paints; }
};

TEST_F(UiHelpersTest, AfterTheFirstPaintRunsOnceAfterThePaintNeverInPlace) {
  PaintCounter window;
  window.show();
  int runs = 0;
  int paintsWhenRun = -1;
  QObject context;
  // The one-minute limit lies far beyond the 5000 ms wait, so a run here must come from the paint,
  // not from the time limit.
  runAfterFirstPaint(&window, &context, std::chrono::minutes(1), [&] {
    ++runs;
    paintsWhenRun = window.paints;
  });
  EXPECT_EQ(runs, 0) << "ran in place";
  ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 5000)) << "never ran";
  EXPECT_GE(paintsWhenRun, 1) << "ran before the window was painted";

  // A later expose runs nothing more.
  const int painted = window.paints;
  // Hiding and showing again brings a fresh expose and paint.
  window.hide();
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.paints > painted; }, 5000));
  // Delivers any remaining events, so a job that had wrongly been armed again would already have
  // run before the count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
}

TEST_F(UiHelpersTest, AfterTheFirstPaintOfAHiddenWindowRunsWithoutAPaint) {
  PaintCounter window;  // never shown: nothing will be painted
  int runs = 0;
  QObject context;
  // With a one-minute limit and a 5000 ms wait, a run proves that an unshown window holds nothing
  // back.
  runAfterFirstPaint(&window, &context, std::chrono::minutes(1), [&] { ++runs; });
  EXPECT_EQ(runs, 0) << "ran in place";
  ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 5000)) << "waited for a paint";
  EXPECT_EQ(window.paints, 0);
}

TEST_F(UiHelpersTest, AfterTheFirstPaintAWindowThatIsNotPaintedHoldsNothingBackForLong) {
  // Shown but kept off the screen: no expose ever comes.
  PaintCounter window;
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.show();
  int runs = 0;
  QObject context;
  // The 20 ms limit is the only route to a run here, well inside the 5000 ms wait.
  runAfterFirstPaint(&window, &context, std::chrono::milliseconds(20), [&] { ++runs; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 5000)) << "held back for good";
  EXPECT_EQ(runs, 1);
}

TEST_F(UiHelpersTest, AfterTheFirstPaintRunsNothingOnceItsContextIsGone) {
  PaintCounter window;
  window.show();
  int runs = 0;
  {
    QObject context;
    // The context is destroyed at the end of this block, before its 20 ms limit falls due.
    runAfterFirstPaint(&window, &context, std::chrono::milliseconds(20), [&] { ++runs; });
  }
  // Timers fire in the order they fall due: once this one has, the job's
  // own would have too.
  bool later = false;
  // 40 ms falls due after the job's 20 ms.
  QTimer::singleShot(40, [&] { later = true; });
  // Waits for both the later timer and a paint, so the paint route and the time route have each
  // had a chance to run the job.
  ASSERT_TRUE(QTest::qWaitFor([&] { return later && window.paints > 0; }, 5000));
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace vandrel::app

#include "ui_helpers_test.moc"
