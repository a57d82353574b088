// The feature tour: shown once per defaults file, its pages, the 3-second
// advance with its pause and resume on a manual clock, and confirming.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/feature_tour.h"
#include "app/images.h"
#include "connection/alert_helpers.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "tests/app/app_test_support.h"
#include "tests/app/contrast.h"
#include "tests/support/temp_dir.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 480;
constexpr int kHeight = 360;

class FeatureTourTest : public ::testing::Test {
 protected:

  void SetUp() override {
    platform::mainQueue().runPending();
    window_.resize(kWidth, kHeight);
    mainView_ = new QWidget(&window_);
    mainView_->setGeometry(0, 0, kWidth, kHeight);
    originalFlags_ = window_.windowFlags();
  }

  void TearDown() override {
    delete tour_.data();
    platform::mainQueue().runPending();
  }

  std::filesystem::path defaultsPath() const { return dir_.path() / "standard.json"; }

  // Puts the tour up in a shown window at the clock's present moment.
  void showTour() {
    tour_ = FeatureView::showIfFirstRun(mainView_, defaults_, scheduler_);
    ASSERT_NE(tour_, nullptr);
    window_.show();
    ASSERT_TRUE(tour_->isVisible());
  }

  ::testing::AssertionResult advance(std::chrono::milliseconds by) {
    return test_support::advanceAndDeliver(clock_, scheduler_, by);
  }

  // The buttons go with the whole title bar: a window manager may draw
  // every button whatever the hints say of each, but none draws them on a
  // window that asks for no title bar.
  bool titleBarButtonsHidden() const {
    const Qt::WindowFlags flags = window_.windowFlags();
    return flags.testFlag(Qt::CustomizeWindowHint) && !flags.testFlag(Qt::WindowTitleHint) &&
           !flags.testFlag(Qt::WindowCloseButtonHint) &&
           !flags.testFlag(Qt::WindowMinimizeButtonHint) &&
           !flags.testFlag(Qt::WindowMaximizeButtonHint);
  }

  test_support::TempDir dir_{"vandrel-tour"};
  platform::Defaults defaults_{defaultsPath()};
  platform::ManualClock clock_;
  platform::Scheduler scheduler_{clock_};
  QWidget window_;
  QWidget* mainView_ = nullptr;
  Qt::WindowFlags originalFlags_;
  QPointer<FeatureView> tour_;
};

TEST_F(FeatureTourTest, ShownOnceOverTheWholeMainViewWithTheFlagSetAtOnce) {
  showTour();
  EXPECT_EQ(tour_->parentWidget(), mainView_);
  EXPECT_EQ(tour_->geometry(), mainView_->rect());
  EXPECT_TRUE(titleBarButtonsHidden());
  EXPECT_TRUE(window_.isVisible());
  // Stored before anyone confirms: a relaunch reads it from the file.
  EXPECT_EQ(platform::Defaults(defaultsPath()).getBool(kStaticHadShowFeatureKey), true);

  tour_->hide();  // quit without confirming
  platform::Defaults relaunched(defaultsPath());
  QWidget otherView;
  EXPECT_EQ(FeatureView::showIfFirstRun(&otherView, relaunched, scheduler_), nullptr);
  EXPECT_TRUE(otherView.findChildren<FeatureView*>().isEmpty());
}

// A flag that cannot be stored as the tour shows is stored again as it
// ends: failing then too, it is said once, with why (the next start shows
// the tour again); stored then, nothing is said. Nothing is said over the
// tour itself.
TEST_F(FeatureTourTest, AFlagThatCannotBeStoredIsStoredAgainOrSaidAsTheTourEnds) {
  const std::filesystem::path folder = dir_.path() / "settings";
  platform::NotificationCenter notifications;
  test_support::ShownAlerts shown;
  connection::AlertHelpers alerts{shown, notifications, {}, platform::mainQueue()};
  for (const bool writableAtTheEnd : {false, true}) {
    SCOPED_TRACE(writableAtTheEnd ? "writable at the end" : "never writable");
    shown.shown.clear();
    std::ofstream(folder) << "not a folder";
    platform::Defaults defaults(folder / "standard.json");
    testing::internal::CaptureStderr();
    QPointer<FeatureView> tour = FeatureView::showIfFirstRun(mainView_, defaults, scheduler_, &alerts);
    ASSERT_NE(tour, nullptr);
    window_.show();
    platform::mainQueue().runPending();
    EXPECT_TRUE(shown.shown.empty());
    if (writableAtTheEnd) std::filesystem::remove(folder);
    tour->confirmButton()->click();
    platform::mainQueue().runPending();
    (void)testing::internal::GetCapturedStderr();
    if (writableAtTheEnd) {
      EXPECT_TRUE(shown.shown.empty());
      EXPECT_EQ(platform::Defaults(folder / "standard.json").getBool(kStaticHadShowFeatureKey),
                true);
    } else {
      EXPECT_EQ(shown.shown, std::vector{connection::settingNotSavedNotice(
                                 "cannot create the folder " + folder.string() +
                                 ": Not a directory")});
      EXPECT_FALSE(defaults.object(kStaticHadShowFeatureKey).has_value());
      std::filesystem::remove(folder);
    }
    delete tour.data();
  }
}

TEST_F(FeatureTourTest, FourPagesShowTheFourPicturesSideBySide) {
  showTour();
  const auto pages =
      tour_->scrollView()->widget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(pages.size(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i]->geometry(), QRect(kWidth * i, 0, kWidth, kHeight));
    // Each page paints its own picture over its whole size.
    const QImage shown = pages[i]->grab().toImage();
    QImage expected(shown.size(), shown.format());
    expected.fill(Qt::black);
    QPainter painter(&expected);
    drawAppImage(painter, "fearture-" + std::to_string(i + 1), QRectF(expected.rect()));
    painter.end();
    EXPECT_EQ(shown, expected);
  }
}

TEST_F(FeatureTourTest, AdvancesEveryThreeSecondsAndWrapsToTheFirstPage) {
  showTour();
  ASSERT_TRUE(tour_->isTimerRunning());
  ASSERT_TRUE(advance(2999ms));
  EXPECT_EQ(tour_->currentIndex(), 0);
  const int expected[] = {1, 2, 3, 0, 1};
  ASSERT_TRUE(advance(1ms));
  for (int index : expected) {
    EXPECT_EQ(tour_->currentIndex(), index);
    EXPECT_EQ(tour_->scrollTarget(), index * kWidth);
    ASSERT_TRUE(advance(3000ms));
  }
  // The pages really scroll there (a short Qt animation).
  const int target = tour_->scrollTarget();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return tour_->scrollView()->horizontalScrollBar()->value() == target; }, 5000));
}

TEST_F(FeatureTourTest, PreviousAndNextWrapAroundTheFourPages) {
  showTour();
  QTest::mouseClick(tour_->previousButton(), Qt::LeftButton);
  EXPECT_EQ(tour_->currentIndex(), 3);
  EXPECT_EQ(tour_->scrollTarget(), 3 * kWidth);
  QTest::mouseClick(tour_->nextButton(), Qt::LeftButton);
  EXPECT_EQ(tour_->currentIndex(), 0);
  QTest::mouseClick(tour_->nextButton(), Qt::LeftButton);
  EXPECT_EQ(tour_->currentIndex(), 1);
  QTest::mouseClick(tour_->previousButton(), Qt::LeftButton);
  EXPECT_EQ(tour_->currentIndex(), 0);
}

TEST_F(FeatureTourTest, AClickPausesTheAdvanceUntilThreeSecondsAfterItsScroll) {
  showTour();
  // Next at 0 s, 1 s and 2 s.
  QTest::mouseClick(tour_->nextButton(), Qt::LeftButton);
  EXPECT_FALSE(tour_->isTimerRunning());
  ASSERT_TRUE(advance(1000ms));
  QTest::mouseClick(tour_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(advance(1000ms));
  QTest::mouseClick(tour_->nextButton(), Qt::LeftButton);
  EXPECT_EQ(tour_->currentIndex(), 3);

  ASSERT_TRUE(advance(1299ms));  // 3.299 s
  EXPECT_FALSE(tour_->isTimerRunning());
  EXPECT_EQ(tour_->currentIndex(), 3);
  ASSERT_TRUE(advance(1ms));  // 3.3 s: the first click's check starts the timer
  EXPECT_TRUE(tour_->isTimerRunning());

  // The later checks (4.3 s, 5.3 s) find it running and leave it alone.
  ASSERT_TRUE(advance(2999ms));  // 6.299 s
  EXPECT_EQ(tour_->currentIndex(), 3);
  ASSERT_TRUE(advance(1ms));  // 6.3 s: the first advance
  EXPECT_EQ(tour_->currentIndex(), 0);
  ASSERT_TRUE(advance(3000ms));
  EXPECT_EQ(tour_->currentIndex(), 1);
}

TEST_F(FeatureTourTest, ConfirmGivesTheButtonsBackStopsTheTimerAndRemovesTheTour) {
  showTour();
  QTest::mouseClick(tour_->nextButton(), Qt::LeftButton);  // a resume check is pending
  ASSERT_TRUE(advance(1000ms));
  QTest::mouseClick(tour_->confirmButton(), Qt::LeftButton);

  EXPECT_EQ(window_.windowFlags(), originalFlags_);
  EXPECT_TRUE(window_.isVisible());
  EXPECT_FALSE(tour_->isVisible());
  EXPECT_EQ(tour_->parentWidget(), nullptr);
  EXPECT_TRUE(mainView_->findChildren<FeatureView*>().isEmpty());

  // Neither the pending check nor a tick brings it back to life.
  const int index = tour_->currentIndex();
  ASSERT_TRUE(advance(10000ms));
  ASSERT_FALSE(tour_.isNull());
  EXPECT_FALSE(tour_->isTimerRunning());
  EXPECT_EQ(tour_->currentIndex(), index);

  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(tour_.isNull());
}

TEST_F(FeatureTourTest, ConfirmGivesBackOnlyTheTitleBarButtonsLeavingLaterFlags) {
  showTour();
  window_.setWindowFlag(Qt::WindowStaysOnTopHint);  // set by someone else meanwhile
  window_.show();
  QTest::mouseClick(tour_->confirmButton(), Qt::LeftButton);
  EXPECT_EQ(window_.windowFlags(), originalFlags_ | Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window_.isVisible());
}

// ---- By keyboard --------------------------------------------------------------------

// The title bar is gone while the tour shows: the keyboard must get round
// the tour and out of it. "Get Started" comes first, the arrows turn the
// pages, Return presses the button that has the keyboard, and Esc ends the
// tour on any page.
TEST_F(FeatureTourTest, TheKeysTurnThePagesAndEscEndsTheTourOnAnyPage) {
  showTour();
  window_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  QWidget* first = tour_->nextInFocusChain();
  while (first != tour_ && !((first->focusPolicy() & Qt::TabFocus) && first->isVisibleTo(tour_))) {
    first = first->nextInFocusChain();
  }
  EXPECT_EQ(first, tour_->confirmButton()) << "the first in Tab order";
  tour_->confirmButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(tour_->confirmButton(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), tour_->previousButton());

  const auto typeAtFocus = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
  typeAtFocus(Qt::Key_Right);
  typeAtFocus(Qt::Key_Right);
  EXPECT_EQ(tour_->currentIndex(), 2);
  typeAtFocus(Qt::Key_Left);
  EXPECT_EQ(tour_->currentIndex(), 1);
  typeAtFocus(Qt::Key_Return);  // on "‹"
  EXPECT_EQ(tour_->currentIndex(), 0);
  typeAtFocus(Qt::Key_Right);
  typeAtFocus(Qt::Key_Right);
  ASSERT_EQ(tour_->currentIndex(), 2);

  typeAtFocus(Qt::Key_Escape);
  EXPECT_EQ(window_.windowFlags(), originalFlags_);
  EXPECT_EQ(tour_->parentWidget(), nullptr);
  EXPECT_TRUE(mainView_->findChildren<FeatureView*>().isEmpty());
}

TEST_F(FeatureTourTest, ReturnOnGetStartedEndsTheTour) {
  showTour();
  window_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  tour_->confirmButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(tour_->confirmButton(), Qt::Key_Return);
  EXPECT_TRUE(mainView_->findChildren<FeatureView*>().isEmpty());
}

// What assistive tools say of the tour: the arrows by what they do, the
// pictures by their place.
TEST_F(FeatureTourTest, TheArrowsAndPagesHaveNames) {
  showTour();
  EXPECT_EQ(tour_->previousButton()->accessibleName(), "Previous page");
  EXPECT_EQ(tour_->nextButton()->accessibleName(), "Next page");
  const auto pages =
      tour_->scrollView()->widget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(pages.size(), 4);
  EXPECT_EQ(pages[2]->accessibleName(), "Page 3 of 4");
  EXPECT_EQ(tour_->scrollView()->focusPolicy(), Qt::NoFocus);
}

// Each button shows where the keyboard is, over the pictures, under a
// light and a dark desktop palette.
TEST_F(FeatureTourTest, EveryButtonShowsWhereTheKeyboardIs) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark palette" : "light palette");
    std::optional<test_support::ApplicationPalette> palette;
    if (dark) palette.emplace(test_support::darkDesktopPalette());
    if (!tour_) showTour();
    EXPECT_TRUE(test_support::focusMarksShow(*tour_));
  }
}

}  // namespace
}  // namespace vandrel::app
