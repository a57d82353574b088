// What assistive tools learn of the application itself: its windows and,
// while it shows, the tray icon's menu, which belongs to no window.

#include "app/accessible_interfaces.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <set>

#include "tests/app/app_test_support.h"

namespace vandrel::app {
namespace {

// Collects the object behind each accessible child of the application, skipping null children, and
// checks that each child reports its own index and the application as its parent, so walking down
// and up agree.
std::set<QObject*> applicationChildren() {
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
  std::set<QObject*> children;
  for (int i = 0; i < application->childCount(); ++i) {
    QAccessibleInterface* child = application->child(i);
    if (child == nullptr) continue;
    children.insert(child->object());
    EXPECT_EQ(application->indexOfChild(child), i) << "the child at " << i;
    EXPECT_EQ(child->parent(), application) << "the child at " << i;
  }
  return children;
}

TEST(ApplicationAccessibleTest, AShownMenuOfNoWindowIsAChildBesideTheWindows) {
  QMainWindow window;
  QMenu* windowMenu = window.menuBar()->addMenu(QStringLiteral("Vandrel"));
  window.show();
  QMenu tray;
  tray.addAction(QStringLiteral("Open Window"));
  tray.addAction(QStringLiteral("Quit"));

  // A closed tray menu is no child; only the window is.
  EXPECT_EQ(applicationChildren(), std::set<QObject*>{&window}) << "the menu is closed";
  tray.popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray));
  // Once shown, the menu without a window sits beside the window, and its two actions are its
  // accessible children.
  EXPECT_EQ(applicationChildren(), (std::set<QObject*>{&window, &tray}));
  QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(&tray);
  ASSERT_EQ(menu->childCount(), 2);
  EXPECT_EQ(menu->child(1)->text(QAccessible::Name), QStringLiteral("Quit"));

  tray.hide();
  EXPECT_EQ(applicationChildren(), std::set<QObject*>{&window});

  // A window's own menu stays the window's.
  windowMenu->popup(QPoint(20, 20));
  ASSERT_TRUE(windowMenu->isVisible());
  EXPECT_EQ(applicationChildren(), std::set<QObject*>{&window});
  windowMenu->hide();
}

}  // namespace
}  // namespace vandrel::app
