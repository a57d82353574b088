// The application's style: a menu bar made under it loads no image-format
// plug-in, its overflow arrows are drawn, and the rest is the wrapped
// style's.

#include "app/app_style.h"

#include <gtest/gtest.h>
#include <link.h>

#include <QApplication>
#include <QCheckBox>
#include <QMenuBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cstring>
#include <initializer_list>
#include <optional>

#include "tests/app/contrast.h"

namespace vandrel::app {
namespace {

bool imageFormatPluginLoaded() {
  bool found = false;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/imageformats/")) {
          *static_cast<bool*>(data) = true;
        }
        return 0;
      },
      &found);
  return found;
}

// First in this binary: a plug-in, once loaded, stays for the process.
TEST(AppStyleTest, MenuBarIsMadeWithoutLoadingImageFormatPlugins) {
  installAppStyle();
  ASSERT_FALSE(imageFormatPluginLoaded()) << "a plug-in was loaded before the menu bar";
  QMenuBar bar;
  bar.addMenu(QStringLiteral("Vandrel"))->addAction(QStringLiteral("Quit Vandrel"));
  bar.adjustSize();
  EXPECT_FALSE(imageFormatPluginLoaded());
}

TEST(AppStyleTest, WrapsTheStyleTheApplicationHadChosen) {
  QApplication::setStyle(QStringLiteral("Windows"));
  installAppStyle();
  const auto* proxy = qobject_cast<const QProxyStyle*>(QApplication::style());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->baseStyle()->name().toLower(), QStringLiteral("windows"));
}

TEST(AppStyleTest, DrawsOnlyTheOverflowArrows) {
  const AppStyle style(QStringLiteral("Fusion"));
  const QProxyStyle plain(QStringLiteral("Fusion"));
  for (const QStyle::StandardPixmap arrow :
       {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
    SCOPED_TRACE(static_cast<int>(arrow));
    const QIcon icon = style.standardIcon(arrow);
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.pixmap(12, 12).isNull());
  }
  // Any other picture is the wrapped style's own.
  const QIcon warning = style.standardIcon(QStyle::SP_MessageBoxWarning);
  EXPECT_EQ(warning.pixmap(32, 32).toImage(),
            plain.standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage());
}

// The ring's colour stands out at least 3:1 from any face it is drawn on:
// the application's dark ones, a light and a dark desktop's, mid grey and
// its own accent.
TEST(AppStyleTest, TheFocusRingStandsOutFromAnyFace) {
  for (const QColor& face : {QColor(30, 30, 36), QColor(39, 41, 50), QColor(30, 34, 42),
                             QColor(Qt::black), QColor(Qt::white), QColor(239, 239, 239),
                             QColor(53, 53, 53), QColor(128, 128, 128), QColor(41, 164, 193)}) {
    SCOPED_TRACE(face.name().toStdString());
    EXPECT_GE(test_support::contrastRatio(focusMarkColor(face), face), 3.0);
  }
}

// Every kind of button the windows use shows the ring when it has the
// focus: with a face, flat (links, the settings gear, the logo), and a
// check box; under a light and a dark desktop palette.
TEST(AppStyleTest, AFocusedButtonShowsTheRing) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark palette" : "light palette");
    std::optional<test_support::ApplicationPalette> palette;
    if (dark) palette.emplace(test_support::darkDesktopPalette());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* faced = new QPushButton(QStringLiteral("Check"), &window);
    auto* flat = new QPushButton(QStringLiteral("Terms of Service"), &window);
    flat->setFlat(true);
    auto* box = new QCheckBox(QStringLiteral("Auto connect"), &window);
    for (QWidget* control : std::initializer_list<QWidget*>{faced, flat, box}) layout->addWidget(control);
    window.show();
    EXPECT_TRUE(test_support::focusMarksShow(window));
  }
}

}  // namespace
}  // namespace vandrel::app
