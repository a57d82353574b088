#pragma once

// Whether what a window shows can be read: every text against what stands
// behind it at least 4.5:1, every icon at least 3:1 (relative luminance as
// the web's accessibility guidelines define it).
//
// A widget's text colour is the one its palette (a style sheet's colour
// included, once polished) paints its text with; what stands behind it is
// the most common pixel of the widget's own place in the window's grab. An
// icon's colour is its ink: of the pixels that stand out from the
// background, the one three quarters of the way up in contrast.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <vector>

namespace vandrel::test_support {

inline constexpr double kTextContrast = 4.5;
inline constexpr double kIconContrast = 3.0;

double relativeLuminance(const QColor& color);
double contrastRatio(const QColor& a, const QColor& b);
// The most common colour, pixels counted in coarse bins.
QColor mostCommonColor(const QImage& image);
QColor inkColor(const QImage& image, const QColor& background);

struct ContrastReading {
  std::string widget;  // class, object name and text
  bool icon = false;
  QColor foreground;
  QColor background;
  double ratio = 0;
};

// Every visible text- or icon-bearing widget under `root` (root included):
// labels, buttons and line edits with text, labels with a picture, buttons
// with an icon and no text; an empty line edit by its placeholder; a check
// box also by its box (as an icon: an empty box must show). Widgets whose
// object name is in `exempt` are left out (colours a design fixes
// elsewhere), as are labels in rich text (their colours are per run, not
// the palette's).
std::vector<ContrastReading> readContrast(QWidget& root, const QStringList& exempt = {});

// Succeeds when every reading meets its bar; otherwise names every one that
// does not, with both colours.
::testing::AssertionResult everythingReadable(QWidget& root, const QStringList& exempt = {});

// What a change of state adds to a picture (a focus ring, a tick): the
// pixels that differ between `before` and `after` (two pictures of one
// place), how many of them stand out at least 3:1 from what was there, and
// the contrast three quarters of the way up the changed pixels. A state may
// change a control's face too (a faint shade): the mark is what stands out.
struct MarkReading {
  int pixels = 0;
  int standingOut = 0;
  double ratio = 1.0;
};
MarkReading readMark(const QImage& before, const QImage& after);

// A mark to be seen: at least this many pixels that stand out 3:1.
inline constexpr int kMinimumMarkPixels = 40;
::testing::AssertionResult markShows(const MarkReading& mark, const std::string& what);

// Gives the keyboard focus, by Tab as a user does, to every visible and
// enabled widget under `root` that Tab stops at, and compares the window
// before and after: each must show a focus mark (markShows) on itself or
// round it. Activates the window first. Names every widget without one.
::testing::AssertionResult focusMarksShow(QWidget& root);

// A dark desktop palette, as a desktop in dark mode gives the application:
// light text on dark faces and fields.
QPalette darkDesktopPalette();

// The application's palette is `palette` while the object lives; the one
// before comes back after.
class ApplicationPalette {
 public:
  explicit ApplicationPalette(const QPalette& palette);
  ~ApplicationPalette();
  ApplicationPalette(const ApplicationPalette&) = delete;
  ApplicationPalette& operator=(const ApplicationPalette&) = delete;

 private:
  QPalette before_;
};

}  // namespace vandrel::test_support
