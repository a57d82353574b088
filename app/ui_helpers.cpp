#include "app/ui_helpers.h"

#include <QDesktopServices>
#include <QEvent>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <utility>
#include <vector>

#include "app/progress_hud.h"
#include "connection/alert_helpers.h"
#include "platform/dispatch.h"

namespace vandrel::app {
namespace {

constexpr std::string_view kNoticeSeparator = "\n\n";
constexpr std::string_view kNoticeTitle = "Notice";
constexpr std::string_view kOkButton = "OK";

void openNow(const std::string& link) {
  const std::string_view text(link);
  if (text.starts_with(qv_Navigator::kAppScheme)) return;
  if (text.starts_with(qv_Navigator::kActionScheme)) return;
  // Strict: a blank or a stray "%" makes no URL, as the system's URL
  // parser sees it. A text without a scheme has no handler to go to.
  const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return;
  QDesktopServices::openUrl(url);
}

std::vector<std::string_view> splitAtSeparator(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(kNoticeSeparator); at != std::string_view::npos;
       at = text.find(kNoticeSeparator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + kNoticeSeparator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Watches a window's platform window for its first expose; the toolkit
// paints the window and flushes it to the screen while it handles that
// event, so a job posted from here runs after the paint.
class FirstPaintWatch final : public QObject {
 public:
  FirstPaintWatch(QWidget* window, QObject* context, std::chrono::milliseconds atLatest,
                  std::function<void()> then)
      : QObject(context), window_(window), then_(std::move(then)) {
    QWindow* handle = window != nullptr ? window->windowHandle() : nullptr;
    if (handle == nullptr || !window->isVisible()) {
      // Nothing will be painted: the next turn of the event loop.
      QTimer::singleShot(0, this, [this] { run(); });
      return;
    }
    handle->installEventFilter(this);
    QTimer::singleShot(atLatest, this, [this] { run(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && !posted_) {
      const auto* handle = qobject_cast<QWindow*>(watched);
      if (handle != nullptr && handle->isExposed()) {
        posted_ = true;
        QTimer::singleShot(0, this, [this] { run(); });
      }
    }
    return false;
  }

 private:
  void run() {
    if (!then_) return;
    if (window_ != nullptr && window_->windowHandle() != nullptr) {
      window_->windowHandle()->removeEventFilter(this);
    }
    std::function<void()> then = std::move(then_);
    then_ = nullptr;
    deleteLater();
    then();
  }

  QPointer<QWidget> window_;
  std::function<void()> then_;
  bool posted_ = false;
};

}  // namespace

void runAfterFirstPaint(QWidget* window, QObject* context, std::chrono::milliseconds atLatest,
                        std::function<void()> then) {
  new FirstPaintWatch(window, context, atLatest, std::move(then));
}

void qv_Navigator::open(std::string link) {
  platform::mainQueue().async([link = std::move(link)] { openNow(link); });
}

void runOnMainQueue(std::function<void()> work) { platform::mainQueue().async(std::move(work)); }

void dismissProgressHUD() {
  // Two hops: whatever the caller queued before (a show, typically) has run
  // by the time the overlay is looked at.
  platform::mainQueue().async([] { platform::mainQueue().async([] { dismissProgressHUDNow(); }); });
}

void dismissProgressHUDNow() {
  ProgressHUD& hud = ProgressHUD::shared();
  if (!hud.isHidden()) hud.dismiss(true);
}

NoticeText noticeText(std::string_view text) {
  const std::vector<std::string_view> parts = splitAtSeparator(text);
  if (parts.size() == 2) return {std::string(parts[0]), std::string(parts[1])};
  return {std::string(kNoticeTitle), std::string(text)};
}

void showNotice(std::string text, std::function<void()> completion) {
  platform::mainQueue().async([text = std::move(text), completion = std::move(completion)] {
    dismissProgressHUD();
    NoticeText notice = noticeText(text);
    connection::AlertHelpers::shared().showAlert(std::move(notice.title),
                                                 std::move(notice.message), std::string(kOkButton),
                                                 completion);
  });
}

}  // namespace vandrel::app
