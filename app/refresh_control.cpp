/*
 * Draws a refresh icon that turns while an endless animation runs, and passes presses to a
 * callback with a point. The animation's values feed angle_, which paintEvent reads.
 * mouseReleaseEvent records the release point only while the base class handles the release and
 * emits clicked, so the click handler gets the real point for mouse presses and the centre for any
 * other press.
 */
#include "app/refresh_control.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include "app/app_style.h"
#include "app/images.h"

namespace vandrel::app {

namespace {
// A quarter turn every 0.2 s.
constexpr int kFullTurnMilliseconds = 800;
}  // namespace

RefreshControl::RefreshControl(QWidget* parent)
    : QAbstractButton(parent), icon_(appImage("icon_refresh")), spin_(new QVariantAnimation(this)) {
  setObjectName("refreshContentView");
  setAccessibleName(QStringLiteral("Refresh regions"));
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // With kSize 30, a press by keyboard or an assistive tool arrives at (15, 15).
    if (onClick_) onClick_(releasedAt_.value_or(QPointF(kSize / 2.0, kSize / 2.0)));
  });
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(kFullTurnMilliseconds);
  // A loop count of -1 repeats without end; 0 to 360 over 800 ms gives 90 degrees at 200 ms.
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toDouble();
    update();
  });
}

void RefreshControl::spin() {
  // Stopping first makes a running spin restart from upright instead of carrying on.
  spin_->stop();
  angle_ = 0;
  spin_->start();
}

void RefreshControl::stop() {
  spin_->stop();
  angle_ = 0;
  update();
}

bool RefreshControl::isSpinning() const { return spin_->state() == QAbstractAnimation::Running; }

void RefreshControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Turns about its centre.
  painter.translate(width() / 2.0, height() / 2.0);
  painter.rotate(-angle_);
  const QRectF target(-width() / 2.0, -height() / 2.0, width(), height());
  if (!icon_.isNull()) painter.drawPixmap(target, icon_, QRectF(icon_.rect()));
  // Undoes the rotation so the focus mark is drawn upright over the whole control.
  painter.resetTransform();
  if (hasFocus()) drawFocusMark(painter, rect(), palette().color(QPalette::Window));
}

void RefreshControl::mouseReleaseEvent(QMouseEvent* event) {
  releasedAt_ = event->position();
  QAbstractButton::mouseReleaseEvent(event);
  // Cleared once the base handler returns, so a later press without a mouse release falls back to
  // the centre.
  releasedAt_.reset();
}

void RefreshControl::keyPressEvent(QKeyEvent* event) {
  // Return presses it as Space does, as it does every push button.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

}  // namespace vandrel::app
