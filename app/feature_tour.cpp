#include "app/feature_tour.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QShortcut>
#include <QWindow>
#include <QString>

#include <cmath>
#include <string>

#include "app/images.h"
#include "connection/alert_helpers.h"
#include "platform/defaults.h"

namespace vandrel::app {

namespace {

constexpr Qt::WindowFlags kTitleBarButtons =
    Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;

// The title bar itself goes while the tour shows. X11 window managers get
// the buttons only as the Motif hints' functions, which several (openbox
// among them) ignore for the buttons they draw; every one of them honours
// a request for no title bar, and with it no buttons.
constexpr Qt::WindowFlags kTitleBar = Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
constexpr Qt::WindowFlags kTitleBarHints = Qt::CustomizeWindowHint | kTitleBar;

constexpr int kArrowButtonSize = 36;
constexpr int kConfirmWidth = 140;
constexpr int kConfirmHeight = 36;
constexpr int kConfirmBottomMargin = 24;
constexpr int kSideMargin = 12;

// One page: its picture drawn to the page's size each time the page is
// painted. No page holds a copy of its full-size picture: the first start
// draws nothing before its window shows, and the pages of a tour that is
// gone leave nothing behind.
class TourPage final : public QWidget {
 public:
  TourPage(std::string pictureName, QWidget* parent)
      : QWidget(parent), pictureName_(std::move(pictureName)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    drawAppImage(painter, pictureName_, rect());
  }

 private:
  const std::string pictureName_;
};

// New title-bar hints for a window that may be on the screen, told to the
// window system as they are: QWidget::setWindowFlags would take the window
// off the screen and put it back, and a window put back so never becomes
// the application's active window again while the window system still
// gives it the keyboard (no widget would take a key).
void setTitleBarFlags(QWidget& window, Qt::WindowFlags flags) {
  window.overrideWindowFlags(flags);
  if (QWindow* handle = window.windowHandle()) handle->setFlags(flags);
}

QPushButton* makeButton(const QString& title, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setCursor(Qt::PointingHandCursor);
  // The arrows' glyphs say nothing to assistive tools.
  button->setAccessibleName(name);
  return button;
}

}  // namespace

FeatureView::FeatureView(QWidget* parent, platform::Scheduler& scheduler)
    : QWidget(parent), scheduler_(scheduler) {
  setAutoFillBackground(true);
  scrollView_ = new QScrollArea(this);
  scrollView_->setFrameShape(QFrame::NoFrame);
  scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollView_->setWidgetResizable(false);
  // The pages turn by the buttons and the arrow keys, never by scrolling.
  scrollView_->setFocusPolicy(Qt::NoFocus);
  buildPages();

  // Made in Tab order: the keyboard starts on "Get Started", and Tab goes
  // round the three buttons.
  confirmButton_ = makeButton(QStringLiteral("Get Started"), QStringLiteral("Get Started"), this);
  previousButton_ = makeButton(QStringLiteral("‹"), QStringLiteral("Previous page"), this);
  nextButton_ = makeButton(QStringLiteral("›"), QStringLiteral("Next page"), this);
  connect(previousButton_, &QPushButton::clicked, this, &FeatureView::onPreButtonClick);
  connect(nextButton_, &QPushButton::clicked, this, &FeatureView::onNextButtonClick);
  connect(confirmButton_, &QPushButton::clicked, this, &FeatureView::onConfirmClick);
  // The title bar is gone while the tour shows: Esc is the way out of it
  // on any page, and the arrow keys turn the pages from any button.
  addKey(Qt::Key_Escape, &FeatureView::closeTour);
  addKey(Qt::Key_Left, &FeatureView::previousPage);
  addKey(Qt::Key_Right, &FeatureView::nextPage);

  scrollAnimation_ = new QPropertyAnimation(scrollView_->horizontalScrollBar(), "value", this);
  scrollAnimation_->setDuration(static_cast<int>(kScrollDuration.count()));
}

FeatureView::~FeatureView() { stopTimer(); }

FeatureView* FeatureView::showIfFirstRun(QWidget* mainView, platform::Defaults& defaults,
                                         platform::Scheduler& scheduler,
                                         connection::AlertHelpers* alerts) {
  if (defaults.getBool(kStaticHadShowFeatureKey).value_or(false)) return nullptr;
  auto* tour = new FeatureView(mainView, scheduler);
  tour->hideTitleBarButtons();
  tour->setGeometry(mainView->rect());
  tour->raise();
  tour->show();
  if (!defaults.store(kStaticHadShowFeatureKey, true).ok()) {
    // Nothing is said over the tour: the user has not yet met it.
    tour->unstoredFlag_ = &defaults;
    tour->alerts_ = alerts;
  }
  return tour;
}

void FeatureView::buildPages() {
  pages_ = new QWidget;
  for (int i = 0; i < kPageCount; ++i) {
    auto* page = new TourPage("fearture-" + std::to_string(i + 1), pages_);
    page->setAccessibleName(QStringLiteral("Page %1 of %2").arg(i + 1).arg(kPageCount));
  }
  scrollView_->setWidget(pages_);
}

void FeatureView::layoutPages() {
  const int w = width();
  const int h = height();
  scrollView_->setGeometry(rect());
  pages_->resize(kPageCount * w, h);
  const auto pages = pages_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (int i = 0; i < pages.size(); ++i) pages[i]->setGeometry(w * i, 0, w, h);

  const int arrowY = (h - kArrowButtonSize) / 2;
  previousButton_->setGeometry(kSideMargin, arrowY, kArrowButtonSize, kArrowButtonSize);
  nextButton_->setGeometry(w - kSideMargin - kArrowButtonSize, arrowY, kArrowButtonSize,
                           kArrowButtonSize);
  confirmButton_->setGeometry((w - kConfirmWidth) / 2, h - kConfirmBottomMargin - kConfirmHeight,
                              kConfirmWidth, kConfirmHeight);
}

void FeatureView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPages();
  // A new size keeps the page shown: the pages moved under the view.
  scrollAnimation_->stop();
  scrollView_->horizontalScrollBar()->setValue(scrollTarget());
}

void FeatureView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!isTimerRunning()) startTimer();
}

int FeatureView::scrollTarget() const {
  // The width is truncated to whole points, as the pages are laid out.
  return currentIndex_ * static_cast<int>(std::trunc(static_cast<double>(scrollView_->width())));
}

void FeatureView::startTimer() {
  stopTimer();
  if (closed_) return;
  QPointer<FeatureView> self(this);
  timer_ = std::make_unique<platform::TimerSource>(
      platform::mainQueue(), kAdvanceInterval,
      [self] {
        if (self) self->advance();
      },
      scheduler_);
  timer_->start();
}

void FeatureView::stopTimer() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void FeatureView::advance() {
  currentIndex_ = (currentIndex_ + 1) % kPageCount;
  scrollToCurrentPage();
}

void FeatureView::nextPage() {
  stopTimer();
  advance();
}

void FeatureView::previousPage() {
  stopTimer();
  currentIndex_ = (currentIndex_ + kPageCount - 1) % kPageCount;
  scrollToCurrentPage();
}

void FeatureView::scrollToCurrentPage() {
  scrollAnimation_->stop();
  scrollAnimation_->setStartValue(scrollView_->horizontalScrollBar()->value());
  scrollAnimation_->setEndValue(scrollTarget());
  scrollAnimation_->start();
  // Each check is on its own: the earliest one finding no timer starts it.
  QPointer<FeatureView> self(this);
  scheduler_.schedule(kScrollDuration + kAdvanceInterval, platform::mainQueue(), [self] {
    if (self && !self->isTimerRunning()) self->startTimer();
  });
}

void FeatureView::hideTitleBarButtons() {
  QWidget* window = this->window();
  if (window == this) return;
  titleBarWindow_ = window;
  savedWindowFlags_ = window->windowFlags();
  setTitleBarFlags(*window, (window->windowFlags() | Qt::CustomizeWindowHint) &
                                ~(kTitleBarButtons | kTitleBar));
}

void FeatureView::addKey(Qt::Key key, void (FeatureView::*action)()) {
  auto* shortcut = new QShortcut(QKeySequence(key), this);
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, this, [this, action] { (this->*action)(); });
}

void FeatureView::closeTour() {
  closed_ = true;
  stopTimer();
  // What the tour covered takes the keyboard as the tour goes.
  hide();
  setParent(nullptr);
  if (titleBarWindow_ && savedWindowFlags_) {
    // Only the title-bar hints go back: other flags may have changed since.
    const Qt::WindowFlags hints = kTitleBarButtons | kTitleBarHints;
    setTitleBarFlags(*titleBarWindow_, (titleBarWindow_->windowFlags() & ~hints) |
                                           (*savedWindowFlags_ & hints));
  }
  savedWindowFlags_.reset();
  if (unstoredFlag_ != nullptr) {
    const platform::Result<void> stored = unstoredFlag_->store(kStaticHadShowFeatureKey, true);
    unstoredFlag_ = nullptr;
    if (!stored.ok() && alerts_ != nullptr) alerts_->showSettingNotSaved(stored.error().message);
  }
  deleteLater();
}

void FeatureView::onPreButtonClick() { previousPage(); }
void FeatureView::onNextButtonClick() { nextPage(); }
void FeatureView::onConfirmClick() { closeTour(); }

}  // namespace vandrel::app
