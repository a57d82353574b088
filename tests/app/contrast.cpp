#include "tests/app/contrast.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>

namespace vandrel::test_support {
namespace {

double channel(double value) {
  return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// A colour with some transparency as it shows over `behind`.
QColor over(const QColor& color, const QColor& behind) {
  const double a = color.alphaF();
  auto mix = [a](double top, double bottom) { return top * a + bottom * (1.0 - a); };
  return QColor::fromRgbF(static_cast<float>(mix(color.redF(), behind.redF())),
                          static_cast<float>(mix(color.greenF(), behind.greenF())),
                          static_cast<float>(mix(color.blueF(), behind.blueF())));
}

std::string describe(const QWidget& widget, const QString& text) {
  std::ostringstream out;
  out << widget.metaObject()->className();
  if (!widget.objectName().isEmpty()) out << " " << widget.objectName().toStdString();
  if (!text.isEmpty()) out << " \"" << text.toStdString() << "\"";
  return out.str();
}

std::string hex(const QColor& color) { return color.name().toStdString(); }

// What the widget shows: its text and the role it paints it with, or its
// picture. Nothing for widgets that show neither.
struct Shown {
  QString text;
  QPalette::ColorRole role = QPalette::NoRole;
  bool icon = false;
};

std::optional<Shown> shownBy(const QWidget& widget) {
  if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
    if (!label->pixmap().isNull()) return Shown{{}, QPalette::NoRole, true};
    if (label->text().isEmpty()) return std::nullopt;
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich) return std::nullopt;
    return Shown{label->text(), label->foregroundRole(), false};
  }
  if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
    if (button->text().isEmpty()) {
      if (button->icon().isNull()) return std::nullopt;
      return Shown{{}, QPalette::NoRole, true};
    }
    // Check boxes and radio buttons write their title on the window, push
    // and tool buttons on their face.
    const bool onWindow = qobject_cast<const QCheckBox*>(button) != nullptr ||
                          qobject_cast<const QRadioButton*>(button) != nullptr;
    return Shown{button->text(), onWindow ? QPalette::WindowText : QPalette::ButtonText, false};
  }
  if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) {
    // Until something is typed, the placeholder is what tells the field.
    if (field->text().isEmpty()) {
      if (field->placeholderText().isEmpty()) return std::nullopt;
      return Shown{field->placeholderText(), QPalette::PlaceholderText, false};
    }
    return Shown{field->text(), QPalette::Text, false};
  }
  return std::nullopt;
}

// Where a check box draws its box, in the box's own coordinates.
QRect indicatorOf(const QCheckBox& box) {
  QStyleOptionButton option;
  option.initFrom(&box);
  return box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
}

// The pixels of `area` (in the widget's own coordinates) in the window's
// picture, or an empty picture where they are not in it.
QImage placeIn(const QImage& window, const QWidget& root, const QWidget& widget, QRect area) {
  const qreal scale = window.devicePixelRatio();
  area.translate(widget.mapTo(&root, QPoint(0, 0)));
  const QRect pixels =
      QRect((area.topLeft() * scale), (area.size() * scale)).intersected(window.rect());
  return pixels.isEmpty() ? QImage() : window.copy(pixels);
}

}  // namespace

double relativeLuminance(const QColor& color) {
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor mostCommonColor(const QImage& image) {
  // Pixels are counted in coarse bins, 16 steps a channel: a face painted
  // as a gentle gradient is one colour to the eye, and must be one here
  // rather than lose to its outline. A bin reads as the mean of its pixels.
  struct Bin {
    long count = 0;
    long red = 0, green = 0, blue = 0;
  };
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  std::map<int, Bin> bins;
  for (int y = 0; y < pixels.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
    for (int x = 0; x < pixels.width(); ++x) {
      const QRgb rgb = line[x];
      Bin& bin = bins[(qRed(rgb) >> 4) << 8 | (qGreen(rgb) >> 4) << 4 | (qBlue(rgb) >> 4)];
      ++bin.count;
      bin.red += qRed(rgb);
      bin.green += qGreen(rgb);
      bin.blue += qBlue(rgb);
    }
  }
  QColor best;
  long bestCount = 0;
  for (const auto& [key, bin] : bins) {
    const QColor mean(static_cast<int>(bin.red / bin.count), static_cast<int>(bin.green / bin.count),
                      static_cast<int>(bin.blue / bin.count));
    if (bin.count > bestCount) {
      best = mean;
      bestCount = bin.count;
    }
  }
  return best;
}

QColor inkColor(const QImage& image, const QColor& background) {
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  std::vector<std::pair<double, QRgb>> ink;
  for (int y = 0; y < pixels.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
    for (int x = 0; x < pixels.width(); ++x) {
      const double ratio = contrastRatio(QColor(line[x]), background);
      if (ratio > 1.1) ink.emplace_back(ratio, line[x]);
    }
  }
  if (ink.empty()) return background;
  // Three quarters in: past the soft edges of thin strokes, short of a few
  // odd pixels.
  const auto at = ink.begin() + static_cast<std::ptrdiff_t>(ink.size() * 3 / 4);
  std::nth_element(ink.begin(), at, ink.end());
  return QColor(at->second);
}

std::vector<ContrastReading> readContrast(QWidget& root, const QStringList& exempt) {
  // Children added to a shown window show once its layout has run.
  QCoreApplication::processEvents();
  root.ensurePolished();
  // A focus ring is no part of what a text or icon is read against (the
  // rings have their own check); the focus comes back after the picture.
  const QPointer<QWidget> focused = QApplication::focusWidget();
  if (focused) focused->clearFocus();
  // What stands behind a widget is what the window paints there: the
  // parent's face as much as the widget's own.
  const QImage window = root.grab().toImage();
  if (focused) focused->setFocus(Qt::OtherFocusReason);
  const qreal scale = window.devicePixelRatio();
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  std::vector<ContrastReading> readings;
  for (QWidget* widget : widgets) {
    if (!widget->isVisible() || widget->width() <= 0 || widget->height() <= 0) continue;
    if (exempt.contains(widget->objectName())) continue;
    widget->ensurePolished();
    const std::optional<Shown> shown = shownBy(*widget);
    if (!shown) continue;
    const QPoint at = widget->mapTo(&root, QPoint(0, 0));
    const QRect area = QRect(at * scale, widget->size() * scale).intersected(window.rect());
    if (area.isEmpty()) continue;
    const QImage image = window.copy(area);

    ContrastReading reading;
    reading.widget = describe(*widget, shown->text);
    reading.icon = shown->icon;
    reading.background = mostCommonColor(image);
    if (shown->icon) {
      reading.foreground = inkColor(image, reading.background);
    } else {
      reading.foreground = over(widget->palette().color(shown->role), reading.background);
    }
    reading.ratio = contrastRatio(reading.foreground, reading.background);
    readings.push_back(reading);

    // The box of a check box is what shows whether it is ticked: it must
    // stand out from the face the title stands on, ticked or not.
    if (const auto* box = qobject_cast<const QCheckBox*>(widget)) {
      const QImage indicator = placeIn(window, root, *box, indicatorOf(*box));
      if (indicator.isNull()) continue;
      ContrastReading boxReading;
      boxReading.widget = describe(*widget, shown->text) + " box";
      boxReading.icon = true;
      boxReading.background = reading.background;
      boxReading.foreground = inkColor(indicator, reading.background);
      boxReading.ratio = contrastRatio(boxReading.foreground, boxReading.background);
      readings.push_back(boxReading);
    }
  }
  return readings;
}

::testing::AssertionResult everythingReadable(QWidget& root, const QStringList& exempt) {
  const std::vector<ContrastReading> readings = readContrast(root, exempt);
  std::ostringstream failures;
  int failed = 0;
  for (const ContrastReading& r : readings) {
    const double bar = r.icon ? kIconContrast : kTextContrast;
    if (r.ratio >= bar) continue;
    ++failed;
    failures << "\n  " << (r.icon ? "icon " : "text ") << r.widget << ": " << hex(r.foreground)
             << " on " << hex(r.background) << " is " << r.ratio << ":1, needs " << bar << ":1";
  }
  if (readings.empty()) return ::testing::AssertionFailure() << "nothing to read in the window";
  if (failed == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << failed << " of " << readings.size()
                                       << " cannot be read well enough:" << failures.str();
}

}  // namespace vandrel::test_support

namespace vandrel::test_support {

MarkReading readMark(const QImage& before, const QImage& after) {
  const QImage a = before.convertToFormat(QImage::Format_RGB32);
  const QImage b = after.convertToFormat(QImage::Format_RGB32);
  std::vector<double> ratios;
  const int width = std::min(a.width(), b.width());
  const int height = std::min(a.height(), b.height());
  for (int y = 0; y < height; ++y) {
    const auto* lineA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* lineB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      if (lineA[x] == lineB[x]) continue;
      ratios.push_back(contrastRatio(QColor(lineA[x]), QColor(lineB[x])));
    }
  }
  MarkReading mark;
  mark.pixels = static_cast<int>(ratios.size());
  mark.standingOut = static_cast<int>(
      std::count_if(ratios.begin(), ratios.end(), [](double r) { return r >= kIconContrast; }));
  if (ratios.empty()) return mark;
  // Three quarters up: past a ring's soft corners, short of odd pixels.
  const auto at = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() * 3 / 4);
  std::nth_element(ratios.begin(), at, ratios.end());
  mark.ratio = *at;
  return mark;
}

::testing::AssertionResult markShows(const MarkReading& mark, const std::string& what) {
  if (mark.standingOut >= kMinimumMarkPixels) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << ": " << mark.pixels << " pixels changed (" << mark.ratio
         << ":1 three quarters up), " << mark.standingOut << " of them stand out "
         << kIconContrast << ":1, needs " << kMinimumMarkPixels;
}

::testing::AssertionResult focusMarksShow(QWidget& root) {
  QWidget* window = root.window();
  window->activateWindow();
  if (!QTest::qWaitForWindowActive(window)) {
    return ::testing::AssertionFailure() << "the window did not become active";
  }
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  std::ostringstream failures;
  int checked = 0;
  for (QWidget* widget : widgets) {
    if (!widget->isVisible() || !widget->isEnabled()) continue;
    if (!(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy() != nullptr) continue;
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    QCoreApplication::processEvents();
    const QImage before = root.grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const std::string what = describe(*widget, QString());
    ++checked;
    if (!widget->hasFocus()) {
      failures << "\n  " << what << " does not take the focus";
      continue;
    }
    const QImage after = root.grab().toImage();
    // A mark may lie just round the widget, drawn by what holds it.
    const QRect around = widget->rect().adjusted(-4, -4, 4, 4);
    const ::testing::AssertionResult shows = markShows(
        readMark(placeIn(before, root, *widget, around), placeIn(after, root, *widget, around)),
        what);
    if (!shows) failures << "\n  " << shows.message();
  }
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  if (checked == 0) return ::testing::AssertionFailure() << "nothing takes the focus";
  if (failures.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no focus mark to be seen:" << failures.str();
}

QPalette darkDesktopPalette() {
  QPalette palette;
  const QColor face(53, 53, 53);
  const QColor field(35, 35, 35);
  const QColor text(238, 238, 238);
  const QColor accent(42, 130, 218);
  palette.setColor(QPalette::Window, face);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, field);
  palette.setColor(QPalette::AlternateBase, face);
  palette.setColor(QPalette::ToolTipBase, field);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, face);
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, Qt::red);
  palette.setColor(QPalette::Light, QColor(80, 80, 80));
  palette.setColor(QPalette::Midlight, QColor(66, 66, 66));
  palette.setColor(QPalette::Mid, QColor(40, 40, 40));
  palette.setColor(QPalette::Dark, QColor(25, 25, 25));
  palette.setColor(QPalette::Shadow, Qt::black);
  palette.setColor(QPalette::Link, accent);
  palette.setColor(QPalette::Highlight, accent);
  palette.setColor(QPalette::HighlightedText, Qt::black);
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, QColor(127, 127, 127));
  }
  return palette;
}

ApplicationPalette::ApplicationPalette(const QPalette& palette) : before_(QApplication::palette()) {
  QApplication::setPalette(palette);
}

ApplicationPalette::~ApplicationPalette() { QApplication::setPalette(before_); }

}  // namespace vandrel::test_support
