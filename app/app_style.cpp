#include "app/app_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

#include "app/images.h"
#include "core/app_constants.h"

namespace vandrel::app {
namespace {

constexpr qreal kFocusRingWidth = 2.0;
constexpr double kFocusRingContrast = 3.0;
// Past a button face's own border.
constexpr qreal kFaceInset = 2.0;

double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color) {
  return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
         0.0722 * linear(color.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor accent() {
  const core::RgbaColor theme = core::themeColor();
  return QColor::fromRgbF(static_cast<float>(theme.red), static_cast<float>(theme.green),
                          static_cast<float>(theme.blue));
}

}  // namespace

AppStyle::AppStyle(const QString& key) : QProxyStyle(key) {}

QIcon AppStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                             const QWidget* widget) const {
  switch (icon) {
    case SP_ToolBarHorizontalExtensionButton:
      return appIcon("menu-overflow-right");
    case SP_ToolBarVerticalExtensionButton:
      return appIcon("menu-overflow-down");
    default:
      return QProxyStyle::standardIcon(icon, option, widget);
  }
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                             QPainter* painter, const QWidget* widget) const {
  if (element != PE_FrameFocusRect || painter == nullptr || option == nullptr) {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    return;
  }
  // A button's ring goes round the whole button, outside its face and its
  // picture, where it stands on the window; an item's round the item.
  const auto* button = qobject_cast<const QAbstractButton*>(widget);
  const QRectF area = button != nullptr ? QRectF(button->rect()) : QRectF(option->rect);
  const QColor behind = button != nullptr ? option->palette.color(QPalette::Window)
                                          : option->palette.color(QPalette::Base);
  drawFocusMark(*painter, area, behind);
}

void AppStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
  QProxyStyle::drawControl(element, option, painter, widget);
  // Some styles (Fusion among them) mark a focused push button only by a
  // faint outline of their own, without the focus frame.
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  if (element != CE_PushButton || painter == nullptr || button == nullptr ||
      !(button->state & State_HasFocus)) {
    return;
  }
  const QRectF whole = widget != nullptr ? QRectF(widget->rect()) : QRectF(button->rect);
  if (button->features & QStyleOptionButton::Flat) {
    // No face: round the button, on what it stands on.
    drawFocusMark(*painter, whole, button->palette.color(QPalette::Window));
  } else {
    // Just inside the face, against the face: what stands round a button
    // (a picture, the window) is no colour the style knows.
    drawFocusMark(*painter, whole.adjusted(kFaceInset, kFaceInset, -kFaceInset, -kFaceInset),
                  button->palette.color(QPalette::Button));
  }
}

void AppStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  if (auto* button = qobject_cast<QPushButton*>(widget)) button->setAutoDefault(true);
}

void installAppStyle() {
  // The style chosen so far honours -style and QT_STYLE_OVERRIDE; the
  // proxy makes a fresh one of the same kind.
  QApplication::setStyle(new AppStyle(QApplication::style()->name()));
}

QColor focusMarkColor(const QColor& surroundings) {
  const QColor theme = accent();
  for (const QColor& candidate : {theme, theme.lighter(160), theme.darker(250)}) {
    if (contrast(candidate, surroundings) >= kFocusRingContrast) return candidate;
  }
  // A mid grey leaves the accent's shades short: black or white is never.
  const QColor black(Qt::black);
  const QColor white(Qt::white);
  return contrast(black, surroundings) > contrast(white, surroundings) ? black : white;
}

void drawFocusMark(QPainter& painter, const QRectF& area, const QColor& surroundings,
                   qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(focusMarkColor(surroundings), kFocusRingWidth));
  painter.setBrush(Qt::NoBrush);
  const qreal inset = kFocusRingWidth / 2;
  painter.drawRoundedRect(area.adjusted(inset, inset, -inset, -inset), radius, radius);
  painter.restore();
}

}  // namespace vandrel::app
