#pragma once

#include <QDBusConnection>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QWidgetList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_reachability_manager.h"
#include "platform/defaults.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace vandrel::platform {
class Defaults;
class NotificationCenter;
class Queue;
}  // namespace vandrel::platform
namespace vandrel::connection {
class AlertPresenter;
class HelperClient;
class qv_ConnectionManager;
}  // namespace vandrel::connection

namespace vandrel::app {

// ---- Launch steps that stand alone ------------------------------------------------

// The reachability listener: reachable sets isReachable and connectNetwork
// "wifi" (wired or wireless) or "wwan"; not reachable clears isReachable
// and sets "offline"; unknown clears isReachable and leaves the network.
void updateNetworkState(connection::qv_ConnectionManager& connection,
                        core::NetworkReachabilityStatus status);
// Points the monitor's listener at updateNetworkState for `connection` and
// starts it (reports arrive on the monitor's listener queue, the main queue).
void startReachabilityListener(core::NetworkReachabilityManager& monitor,
                               connection::qv_ConnectionManager& connection);

// The launch-time helper check: with helper version 8 stored under
// "qv_daemonVersionKey" the helper is asked for its version and the answer
// goes to `onAnswer` (on the helper client's queue); with any other value,
// or none, the helper is marked as needing installation (status 2), which
// happens on the first connect. Returns whether the helper was asked.
bool checkHelperAtLaunch(const platform::Defaults& defaults, connection::HelperClient& helper,
                         std::function<void(std::optional<std::string>)> onAnswer);

// Every key of the standard settings the application reads, with the type
// it keeps there: a file whose key holds another type is damaged
// (platform::Defaults::resetIfMistyped), said as a file that cannot be read.
const std::vector<platform::Defaults::TypedKey>& settingTypes();

// A settings file that could not be read: this start replaces it (the
// store moves it aside, if no change has yet), and the user is told once,
// with why and where the old file is kept, by an alert queued on
// `mainQueue`. Returns whether there was one to tell of.
bool reportDamagedSettings(platform::Defaults& defaults, platform::Queue& mainQueue,
                           connection::AlertPresenter& alerts);
// That alert's message: `reason` why the file could not be read, and where
// it is kept, or why it could not be set aside.
std::string damagedSettingsMessage(const std::string& reason,
                                   const std::optional<std::string>& keptAs,
                                   const std::string& notKeptBecause);

// The launcher hand-over: when the launcher's name is on `bus`, emits the
// kill notification once with `bundleIdentifier` as its object. Returns
// whether it was sent.
bool handOverToLauncher(const QDBusConnection& bus, const QString& bundleIdentifier);

// One running application per session: the first start owns the bus name
// of the bundle identifier; a later one finds it taken.
enum class InstanceClaim { Claimed, AlreadyRunning, NoBus };
InstanceClaim claimApplicationBusName(const QDBusConnection& bus);
// Asks the running application (the owner of the bus name) to reopen.
// Returns whether it answered.
bool askRunningApplicationToReopen(const QDBusConnection& bus);
// The first thing a start does, before any of its own work (no thread, no
// file, no display, no application object yet): claims the bus name, or,
// when a running copy owns it, asks that one to reopen and returns this
// start's exit status: 0 when it answered, or owns the name but serves no
// object yet (it is starting, and its start shows its window), 1 when it
// did not answer. Nothing when this start is the application: it owns the
// name now, or there is no session bus (and no single copy to keep).
std::optional<int> claimApplicationOrHandOver(const QDBusConnection& bus);

// ---- The application delegate -----------------------------------------------------

// Starts the application (the launch sequence), decides what closing the
// main window and quitting do, and brings the windows back when the
// application is reopened (a left click on the tray icon, or a second start
// of the application). It owns the tray icon, the main window and its menu
// bar.
//
// GUI thread (the main queue) only.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  static constexpr std::string_view kKeepRunningTitle = "Keep running in the background";
  static constexpr std::string_view kKeepRunningMessage =
      "VPN will disconnect if Vandrel terminate, you can keep running Vandrel in the background.";
  static constexpr std::string_view kKeepRunningButton = "Keep running";
  static constexpr std::string_view kQuitButton = "Quit";
  static constexpr std::string_view kCheckUpdateTitle = "检查更新";
  static constexpr std::string_view kSettingsResetTitle = "Settings Reset";
  // The host the reachability monitor watches (no name lookup happens).
  static constexpr std::string_view kReachabilityHost = "www.example.com";

  struct Environment {
    platform::Defaults* defaults = nullptr;                 // closeOption, helper version
    platform::NotificationCenter* notifications = nullptr;  // the status change after the alert
    platform::Queue* mainQueue = nullptr;                   // windows come back from here
    connection::AlertPresenter* alerts = nullptr;           // the close alert
    // Ends the process at once with the status (nothing else runs).
    std::function<void(int status)> exitProcess;
    // Ends the event loop (the quit handler has run).
    std::function<void()> quitApplication;
    // Ends the open alerts as cancelled and answers later ones so at once
    // (QtAlertPresenter::endAlerts); the quit runs from the main queue,
    // which an open alert holds. Optional.
    std::function<void()> endAlerts;
    // Ends the connection manager's watch of the connection, so that a
    // quit shows no alert of a connection that ends with the application.
    // Optional.
    std::function<void()> endConnectionWatch;
  };
  // The standard defaults, the default notification center, the main
  // queue, `alerts`, _exit, QCoreApplication::exit(0) and the shared
  // connection manager's watch; no endAlerts.
  static Environment standard(connection::AlertPresenter& alerts);

  explicit AppDelegate(Environment environment, QObject* parent = nullptr);
  ~AppDelegate() override;

  // None until the launch has reached its tray icon.
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  // The menu bar of the main window; its first menu is the application menu.
  QMenuBar* mainMenu() const { return mainMenu_; }

  // The launch sequence, in order: reachability, the shared lines manager,
  // session and catalogue, then the main window; once the window has been
  // painted (or kRestOfLaunchAtLatest has passed), the launcher hand-over,
  // the helper's authorization, the update item, the helper check,
  // closeOption, the tray icon with its menu, and the alert about a
  // settings file that could not be read.
  void applicationDidFinishLaunching();
  static constexpr std::chrono::milliseconds kRestOfLaunchAtLatest{250};

  // The window whose close this delegate decides (the main window): its
  // close events go to windowShouldClose, and it gets the main menu when it
  // is a QMainWindow.
  void setMainWindow(QWidget* window);
  QWidget* mainWindow() const { return mainWindow_; }

  // The update item's action. There is no update framework on this
  // platform: it does nothing.
  void checkUpdate();
  // Launch step: "检查更新" (action checkUpdate) at index 1 of the
  // application menu, when the main menu's first item has a menu.
  void insertUpdateItem();

  // Stops nothing (no system tunnel here), logs "[DEBUG]: App should
  // terminate" and answers "terminate now" (true).
  bool applicationShouldTerminate();
  // The quit path: the quit handler, then the end of the event loop, queued
  // on the main queue behind what is already there (the log line's write).
  // Open alerts end first, as cancelled: the quit does not wait for them.
  void terminate();
  // Asks, quits or hides as closeOption says; always false (the window is
  // only ever hidden).
  bool windowShouldClose(QWidget* window);
  bool applicationShouldTerminateAfterLastWindowClosed() const;
  // With visible windows: false, nothing. Otherwise every window of the
  // application is brought to the front (queued on the main queue) and the
  // answer is true, windows or not.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // "Open Window" of the tray menu: brings every window to the front.
  void openWindows();
  // A second start of the application: opening a running application
  // activates it (what shows comes to the front), then it is reopened.
  void reopenApplication();
  // The main window and every other visible top-level window.
  QWidgetList applicationWindows() const;
  bool hasVisibleWindows() const;

  // Serves Reopen on `bus` for a second start of the application.
  bool exportApplicationObject(const QDBusConnection& bus);

  // The application's own shortcuts, Ctrl+Q (quit) and Ctrl+L (the log
  // window): the main menu's actions, which work from every window of the
  // application, alerts included, once that window has held the keyboard.
  QList<QAction*> applicationShortcuts() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMainMenu();
  // The launch's steps after the main window.
  void finishLaunching();
  void setUpStatusItem();
  void createMainWindow();
  void bringToFront(const QWidgetList& windows);
  // Gives `window` the application's shortcuts.
  void adoptWindow(QWindow* window);

  Environment env_;
  QSystemTrayIcon* statusItem_ = nullptr;
  // Owned by the main window once it has one, which may go first.
  QPointer<QMenuBar> mainMenu_;
  QPointer<QWidget> mainWindow_;
  QAction* quitAction_ = nullptr;
  QAction* logAction_ = nullptr;
};

}  // namespace vandrel::app
