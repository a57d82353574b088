#pragma once

#include <QColor>
#include <QProxyStyle>
#include <QRectF>

class QPainter;

namespace vandrel::app {

// The toolkit's style (whichever the desktop or the user chose), with the
// application's own touches:
// - the menu bar's overflow arrows are drawn like the rest of the
//   application's pictures. The toolkit reads its own arrows from image
//   files by name, and its image reader first asks every image-format
//   plug-in whether it reads such a file, which loads all of them (a JPEG
//   library among them) while the menu bar is made, before the first
//   window shows;
// - the keyboard focus shows as a ring round the focused control that
//   stands out against what surrounds it (drawFocusMark), whatever the
//   palette: the toolkit's own mark is a faint frame that vanishes on the
//   application's dark faces;
// - Return presses the focused push button, as Space does, in every
//   window, not only in dialogs.
class AppStyle : public QProxyStyle {
 public:
  // `key`: the name of the style to wrap (QStyle::name()).
  explicit AppStyle(const QString& key);

  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void polish(QWidget* widget) override;
  using QProxyStyle::polish;
};

// Installs AppStyle around the style the application would use. GUI
// thread, after the QApplication exists and before the first widget.
void installAppStyle();

// The colour of the focus ring over `surroundings`: the application's
// accent where it stands out at least 3:1, else a light or a dark shade of
// it that does, else black or white.
QColor focusMarkColor(const QColor& surroundings);

// The focus ring: 2 wide, just inside `area`, with corners of `radius`.
// Controls that paint themselves call it while they hold the focus.
inline constexpr qreal kFocusMarkRadius = 4.0;
void drawFocusMark(QPainter& painter, const QRectF& area, const QColor& surroundings,
                   qreal radius = kFocusMarkRadius);

}  // namespace vandrel::app
