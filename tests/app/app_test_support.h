#pragma once

// What the shell's test binaries share: the process's QApplication and
// private home come from the support's main(); a stand-in launcher on the
// session bus for the tests of the launcher hand-over.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include "connection/alert_helpers.h"

namespace vandrel::platform {
class ManualClock;
class Scheduler;
}  // namespace vandrel::platform

class QWidget;

namespace vandrel::test_support {

// A left click on `widget` at `where`, stamped `timestamp` (milliseconds),
// as the window system stamps a user's clicks: QTest's own clicks are
// stamped far enough apart that two never make a double click. The press
// may delete the widget; the release then goes nowhere.
void stampedClick(QWidget* widget, QPoint where, std::uint64_t timestamp);

QString qs(std::string_view text);

// Moves the clock and runs on the main queue everything of `scheduler` that
// came due by then: a marker scheduled for now reaches the main queue after
// every earlier job.
::testing::AssertionResult advanceAndDeliver(platform::ManualClock& clock,
                                             platform::Scheduler& scheduler,
                                             std::chrono::milliseconds by);

// The alerts a user would see, each ended with its first button. Main
// thread only.
class ShownAlerts final : public connection::AlertPresenter {
 public:
  void dismissProgressHUD() override {}
  std::int64_t runModal(const connection::AlertContent& alert) override {
    shown.push_back(alert);
    return connection::kAlertFirstButtonReturn;
  }
  std::vector<connection::AlertContent> shown;
};

// A stand-in launcher on its own bus connection: owns the launcher's name
// (when asked) and keeps the objects of the kill notifications it hears.
class LauncherOnBus : public QObject {
  Q_OBJECT

 public:
  LauncherOnBus(const QString& connectionName, bool ownName);
  ~LauncherOnBus() override;

  QStringList objects;

 public Q_SLOTS:
  void killMe(const QString& object);

 private:
  QDBusConnection bus_;
};

}  // namespace vandrel::test_support
