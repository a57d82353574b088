#include "app/app_delegate.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/close_option.h"
#include "app/feature_tour.h"
#include "app/home_view_controller.h"
#include "app/images.h"
#include "app/launcher_protocol.h"
#include "app/log_view.h"
#include "app/setting_view.h"
#include "app/ts_status_menu.h"
#include "app/ui_helpers.h"
#include "connection/accel_accel_service_client.h"
#include "connection/alert_helpers.h"
#include "connection/daemon_manager.h"
#include "connection/daemon_register.h"
#include "connection/helper_client.h"
#include "connection/lines_manager.h"
#include "connection/qv_connection_manager.h"
#include "connection/qv_line_model.h"
#include "core/app_constants.h"
#include "core/log_util.h"
#include "core/misc_info.h"
#include "core/qv_device_info.h"
#include "core/static_data.h"
#include "platform/check.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"

namespace vandrel::app {
namespace {

namespace protocol = launcher_protocol;
using core::LogUtil;

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The running application's object on the session bus.
class ApplicationBusObject final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.vandrel.mac.Application")

 public:
  explicit ApplicationBusObject(AppDelegate& delegate) : QObject(&delegate), delegate_(delegate) {}

 public Q_SLOTS:
  // A second start of the application: it is reopened.
  Q_SCRIPTABLE void Reopen() { delegate_.reopenApplication(); }

 private:
  AppDelegate& delegate_;
};
static_assert(protocol::kMainAppInterface == "com.vandrel.mac.Application");
static_assert(protocol::kReopenMethod == "Reopen");

// The monitor of the whole run: made once, never released (its listener
// may run until the process ends). None when the platform gives no source.
core::NetworkReachabilityManager* reachabilityManager() {
  static auto* const manager =
      core::NetworkReachabilityManager::create(AppDelegate::kReachabilityHost).release();
  return manager;
}

}  // namespace

// ---- Launch steps ---------------------------------------------------------------------

void updateNetworkState(connection::qv_ConnectionManager& connection,
                        core::NetworkReachabilityStatus status) {
  using Kind = core::NetworkReachabilityStatus::Kind;
  switch (status.kind) {
    case Kind::reachable:
      connection.setIsReachable(true);
      connection.setConnectNetwork(status.connectionType == core::ConnectionType::wwan ? "wwan"
                                                                                       : "wifi");
      return;
    case Kind::notReachable:
      connection.setIsReachable(false);
      connection.setConnectNetwork("offline");
      return;
    case Kind::unknown:
      connection.setIsReachable(false);
      return;
  }
}

void startReachabilityListener(core::NetworkReachabilityManager& monitor,
                               connection::qv_ConnectionManager& connection) {
  monitor.setListener([&connection](core::NetworkReachabilityStatus status) {
    updateNetworkState(connection, status);
  });
  monitor.startListening();
}

bool checkHelperAtLaunch(const platform::Defaults& defaults, connection::HelperClient& helper,
                         std::function<void(std::optional<std::string>)> onAnswer) {
  const auto version = defaults.getInt(connection::DaemonManager::kDaemonVersionKey);
  if (version == connection::DaemonManager::kDaemonVersionMarker) {
    LogUtil::log("launch check daemon");
    helper.checkDaemonCallBack(std::move(onAnswer));
    return true;
  }
  LogUtil::log("need authorization: version");
  helper.setAuthorizationStatus(connection::DaemonRegister::kStatusNeedsInstall);
  return false;
}

const std::vector<platform::Defaults::TypedKey>& settingTypes() {
  using Type = platform::Value::Type;
  static const std::vector<platform::Defaults::TypedKey> types = {
      {core::kMiscInfoLoginCookieCacheKey, Type::String},
      {core::kMiscInfoUsernameCacheKey, Type::String},
      {core::kMiscInfoPasswordCacheKey, Type::String},
      {connection::kIsAutoSelectKey, Type::String},
      {connection::kIsAutoConnectKey, Type::Bool},
      {SettingView::kAutoLaunchKey, Type::Bool},
      {kCloseOptionKey, Type::Int},
      {connection::DaemonManager::kDaemonVersionKey, Type::Int},
      {core::kSwitchVMKey, Type::Bool},
      {core::kConnectModeCacheKey, Type::Int},
      {kStaticHadShowFeatureKey, Type::Bool},
      {core::kStaticModelTermsKey, Type::Bool},
      {connection::AccelCalls::kLastExcludeArrayKey, Type::Array},
      {connection::kLineModelPingTimeDicKey, Type::Dictionary},
  };
  return types;
}

std::string damagedSettingsMessage(const std::string& reason,
                                   const std::optional<std::string>& keptAs,
                                   const std::string& notKeptBecause) {
  const std::string said = "The settings could not be read (" + reason + ") and were reset";
  if (keptAs) return said + ". The old settings file was kept as " + *keptAs + ".";
  return said + " for this run. The old settings file could not be set aside: " + notKeptBecause +
         ".";
}

bool reportDamagedSettings(platform::Defaults& defaults, platform::Queue& mainQueue,
                           connection::AlertPresenter& alerts) {
  const std::optional<std::string> damage = defaults.damage();
  if (!damage) return false;
  const platform::Result<std::filesystem::path> kept = defaults.setDamagedFileAside();
  const std::string message =
      damagedSettingsMessage(*damage, kept.ok() ? std::optional(kept.value().string()) : std::nullopt,
                             kept.ok() ? std::string() : kept.error().message);
  LogUtil::log(message);
  mainQueue.async([&alerts, message] {
    alerts.runModal(connection::AlertContent{std::string(AppDelegate::kSettingsResetTitle), message,
                                             "OK", std::nullopt});
  });
  return true;
}

bool handOverToLauncher(const QDBusConnection& bus, const QString& bundleIdentifier) {
  QDBusConnectionInterface* busInterface = bus.isConnected() ? bus.interface() : nullptr;
  if (busInterface == nullptr) return false;
  const QDBusReply<bool> running = busInterface->isServiceRegistered(qs(protocol::kLauncherBusName));
  if (!running.isValid() || !running.value()) return false;
  // A broadcast: every launcher that listens hears the one signal.
  QDBusMessage signal = QDBusMessage::createSignal(
      qs(protocol::kSignalPath), qs(protocol::kSignalInterface), qs(protocol::kKillMeMember));
  signal << bundleIdentifier;
  return bus.send(signal);
}

InstanceClaim claimApplicationBusName(const QDBusConnection& bus) {
  QDBusConnectionInterface* busInterface = bus.isConnected() ? bus.interface() : nullptr;
  if (busInterface == nullptr) return InstanceClaim::NoBus;
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      busInterface->registerService(qs(protocol::kMainAppBusName),
                                    QDBusConnectionInterface::DontQueueService,
                                    QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) return InstanceClaim::NoBus;
  return reply.value() == QDBusConnectionInterface::ServiceRegistered
             ? InstanceClaim::Claimed
             : InstanceClaim::AlreadyRunning;
}

namespace {

QDBusMessage callReopen(const QDBusConnection& bus) {
  const QDBusMessage call =
      QDBusMessage::createMethodCall(qs(protocol::kMainAppBusName), qs(protocol::kMainAppObjectPath),
                                     qs(protocol::kMainAppInterface), qs(protocol::kReopenMethod));
  // The running application answers from its event loop; a hung one is not
  // waited for long.
  constexpr int kReplyTimeoutMilliseconds = 5000;
  return bus.call(call, QDBus::Block, kReplyTimeoutMilliseconds);
}

}  // namespace

bool askRunningApplicationToReopen(const QDBusConnection& bus) {
  return bus.isConnected() && callReopen(bus).type() == QDBusMessage::ReplyMessage;
}

std::optional<int> claimApplicationOrHandOver(const QDBusConnection& bus) {
  // Twice at most: a copy that ends between the claim and the call leaves
  // the name to this start.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (claimApplicationBusName(bus) != InstanceClaim::AlreadyRunning) return std::nullopt;
    const QDBusMessage reply = callReopen(bus);
    if (reply.type() == QDBusMessage::ReplyMessage) return 0;
    switch (QDBusError(reply).type()) {
      // It owns the name but serves no object yet: it is starting, and its
      // start ends with its window on the screen.
      case QDBusError::UnknownObject:
      case QDBusError::UnknownInterface:
      case QDBusError::UnknownMethod:
        return 0;
      case QDBusError::ServiceUnknown:
        continue;
      default:
        return 1;
    }
  }
  return 1;
}

// ---- AppDelegate ------------------------------------------------------------------------

AppDelegate::Environment AppDelegate::standard(connection::AlertPresenter& alerts) {
  return Environment{
      .defaults = &platform::Defaults::standard(),
      .notifications = &platform::NotificationCenter::shared(),
      .mainQueue = &platform::mainQueue(),
      .alerts = &alerts,
      .exitProcess =
          [](int status) {
            std::fflush(nullptr);
            ::_exit(status);
          },
      // exit, not quit: a quit first asks every window to close, and the
      // main window's close is the close alert (or the end of the process),
      // never a quit.
      .quitApplication = [] { QCoreApplication::exit(0); },
      // The application's presenter ends its alerts; `alerts` may be any.
      .endAlerts = {},
      .endConnectionWatch = [] { connection::qv_ConnectionManager::shared().endConnectionWatch(); },
  };
}

namespace {

// The tray icon's menu opens on every press of the other button. The
// toolkit's icon in an embedding tray takes a second press there within the
// double-click time for a double click and drops it, so a user who dismisses
// the menu and presses again at once would see nothing: that press opens the
// menu as well.
class TrayMenuOnEveryPress final : public QObject {
 public:
  TrayMenuOnEveryPress(QSystemTrayIcon* icon, QObject* parent) : QObject(parent), icon_(icon) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The receiver first: the main queue's wake-ups, posted from other
    // threads to an object that is no widget, pass every application filter
    // before their receiver takes them over (platform/hand_over.h).
    if (!watched->isWidgetType()) return false;
    if (event->type() != QEvent::MouseButtonDblClick) return false;
    const auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() != Qt::RightButton || !isTrayIcon(watched)) return false;
    QMenu* menu = icon_->contextMenu();
    if (menu == nullptr) return false;
    menu->popup(press->globalPosition().toPoint());
    return true;
  }

 private:
  // The icon's own window in the tray, which the toolkit makes for it.
  static bool isTrayIcon(const QObject* watched) {
    const auto* widget = qobject_cast<const QWidget*>(watched);
    return widget != nullptr && widget->isWindow() &&
           std::strcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0;
  }

  QSystemTrayIcon* icon_;
};

}  // namespace

AppDelegate::AppDelegate(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
  VANDREL_CHECK(env_.defaults && env_.notifications && env_.mainQueue && env_.alerts &&
                    env_.exitProcess && env_.quitApplication,
                "AppDelegate needs its whole environment");
  // Before anything reads the settings: a value of another type is damage,
  // and the launch then starts from fresh settings, as after any damage.
  env_.defaults->resetIfMistyped(settingTypes());
  buildMainMenu();
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::lastWindowClosed, this, [this] {
      if (applicationShouldTerminateAfterLastWindowClosed()) terminate();
    });
    connect(application, &QGuiApplication::focusWindowChanged, this,
            [this](QWindow* window) { adoptWindow(window); });
    // Whether a window of the application holds the keyboard: what decides
    // whether open menus stay, worth a line when a menu went unexpectedly.
    connect(application, &QGuiApplication::applicationStateChanged, this,
            [](Qt::ApplicationState state) {
              LogUtil::debug(state == Qt::ApplicationActive ? "[app] state: active"
                                                            : "[app] state: inactive");
            });
  }
}

AppDelegate::~AppDelegate() {
  // Until a main window takes it, the menu bar has no owner.
  if (mainMenu_ && mainMenu_->parent() == nullptr) delete mainMenu_.data();
}

void AppDelegate::applicationDidFinishLaunching() {
  if (core::NetworkReachabilityManager* monitor = reachabilityManager()) {
    startReachabilityListener(*monitor, connection::qv_ConnectionManager::shared());
  }
  // There is no store whose pending transactions would need finishing here.
  connection::LinesManager::shared();
  core::MiscInfo::shared();
  core::StaticData::shared();
  // The main window shows what these three have loaded as soon as they
  // have, as a main interface shows its window before the launch goes on;
  // the steps after this change nothing in it (the tray icon alone asks the
  // session bus several times), so they run once it is on the screen.
  createMainWindow();
  runAfterFirstPaint(mainWindow_, this, kRestOfLaunchAtLatest, [this] { finishLaunching(); });
}

void AppDelegate::finishLaunching() {
  if (!handOverToLauncher(QDBusConnection::sessionBus(),
                          QString::fromStdString(core::appBundleIdentifier()))) {
    LogUtil::debug("[launch] no launcher to hand over to");
  }
  connection::DaemonRegister::shared().createAuthorization();
  insertUpdateItem();
  // No update framework: no background update check either.
  checkHelperAtLaunch(*env_.defaults, connection::sharedHelperClient(),
                      [](std::optional<std::string> answer) {
                        connection::DaemonManager::shared().handleLaunchDaemonCheck(
                            std::move(answer));
                      });
  loadCloseOption(*env_.defaults);
  setUpStatusItem();
  reportDamagedSettings(*env_.defaults, *env_.mainQueue, *env_.alerts);
}

void AppDelegate::buildMainMenu() {
  mainMenu_ = new QMenuBar;
  QMenu* applicationMenu = mainMenu_->addMenu(QStringLiteral("Vandrel"));
  QAction* about = applicationMenu->addAction(QStringLiteral("About Vandrel"));
  connect(about, &QAction::triggered, this, [this] {
    QMessageBox::about(mainWindow_, QStringLiteral("About Vandrel"),
                       QStringLiteral("Vandrel %1 (%2)")
                           .arg(QString::fromStdString(core::qv_DeviceInfo::appVersion()),
                                QString::fromStdString(core::qv_DeviceInfo::buildVersion())));
  });
  quitAction_ = applicationMenu->addAction(QStringLiteral("Quit Vandrel"));
  // Spelled out: the desktop's keyboard scheme may name no quit key.
  quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quitAction_, &QAction::triggered, this, [this] { terminate(); });

  // Support asks users for the log; the window that shows, saves and uploads
  // it is one menu item away.
  QMenu* windowMenu = mainMenu_->addMenu(QStringLiteral("Window"));
  logAction_ = windowMenu->addAction(QStringLiteral("Log"));
  logAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  connect(logAction_, &QAction::triggered, this, [] { LogView::present(); });
}

QList<QAction*> AppDelegate::applicationShortcuts() const { return {quitAction_, logAction_}; }

void AppDelegate::adoptWindow(QWindow* window) {
  if (window == nullptr) return;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowHandle() != window) continue;
    // A window's shortcuts work while it is the active one; the main
    // window has them through its menu bar. Menus would list the actions
    // as their items, and take their own keys anyway.
    const Qt::WindowType type = widget->windowType();
    if (qobject_cast<QMenu*>(widget) != nullptr || (type != Qt::Window && type != Qt::Dialog)) {
      return;
    }
    widget->addActions(applicationShortcuts());
    return;
  }
}

void AppDelegate::insertUpdateItem() {
  const QList<QAction*> items = mainMenu_ ? mainMenu_->actions() : QList<QAction*>{};
  if (items.isEmpty() || items.first()->menu() == nullptr) return;
  QMenu* applicationMenu = items.first()->menu();
  auto* update = new QAction(qs(kCheckUpdateTitle), applicationMenu);
  connect(update, &QAction::triggered, this, [this] { checkUpdate(); });
  const QList<QAction*> entries = applicationMenu->actions();
  applicationMenu->insertAction(entries.size() > 1 ? entries.at(1) : nullptr, update);
}

void AppDelegate::setUpStatusItem() {
  // Made here, where it is first needed: making it asks the session bus
  // whether the desktop hosts tray icons.
  if (statusItem_ == nullptr) {
    statusItem_ = new QSystemTrayIcon(this);
    // A left click on the tray icon is this platform's reopen; the menu
    // opens on the other button.
    connect(statusItem_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger) {
                applicationShouldHandleReopen(hasVisibleWindows());
              }
            });
  }
  TSStatusMenu& menu = TSStatusMenu::shared();
  menu.setStatusItem(statusItem_);
  menu.setApplicationActions({.openWindows = [this] { openWindows(); },
                              .terminate = [this] { terminate(); },
                              .endAlerts = env_.endAlerts});
  statusItem_->setContextMenu(&menu);
  QCoreApplication::instance()->installEventFilter(new TrayMenuOnEveryPress(statusItem_, this));
  statusItem_->setIcon(appIcon("widget-off"));
  statusItem_->setToolTip(QStringLiteral("Vandrel"));
  statusItem_->show();
}

void AppDelegate::createMainWindow() {
  auto* window = new QMainWindow;
  window->setWindowTitle(QStringLiteral("Vandrel"));
  window->setWindowIcon(appIcon("AppIcon"));
  auto* home = new HomeViewController(HomeViewController::sharedDependencies());
  window->setCentralWidget(home);
  // The content has one fixed layout: the window keeps its size, and the
  // window manager offers neither resizing nor maximising.
  window->layout()->setSizeConstraint(QLayout::SetFixedSize);
  home->start();
  home->viewWillAppear();
  setMainWindow(window);
  window->show();
}

void AppDelegate::setMainWindow(QWidget* window) {
  if (mainWindow_) mainWindow_->removeEventFilter(this);
  mainWindow_ = window;
  if (!window) return;
  window->installEventFilter(this);
  if (auto* mainWindow = qobject_cast<QMainWindow*>(window); mainWindow && mainMenu_) {
    mainWindow->setMenuBar(mainMenu_);
  }
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched == mainWindow_) {
    if (!windowShouldClose(mainWindow_)) {
      event->ignore();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::checkUpdate() {
  // No update framework on this platform; the item is kept for the menu's
  // shape and does nothing.
}

bool AppDelegate::applicationShouldTerminate() {
  // The connection manager watches no system VPN tunnel on this platform,
  // so there is none to stop; the helper's watchdog stops the daemon once
  // the process is gone. The connection ends with the application: that is
  // no failure to tell of.
  if (env_.endConnectionWatch) env_.endConnectionWatch();
  LogUtil::debug("App should terminate");
  return true;
}

void AppDelegate::terminate() {
  if (!applicationShouldTerminate()) return;
  if (env_.endAlerts) env_.endAlerts();
  // The log line is written from the main queue: the loop ends after it.
  env_.mainQueue->async(env_.quitApplication);
}

bool AppDelegate::windowShouldClose(QWidget* /*window*/) {
  // What this close does; closeOption() is what later ones do.
  std::uint8_t now = closeOption();
  if (now == kCloseOptionAsk) {
    const std::int64_t answer = env_.alerts->runModal(connection::AlertContent{
        std::string(kKeepRunningTitle), std::string(kKeepRunningMessage),
        std::string(kKeepRunningButton), std::string(kQuitButton)});
    if (answer == connection::kAlertFirstButtonReturn) {
      now = kCloseOptionKeepRunning;
    } else if (answer == connection::kAlertSecondButtonReturn) {
      now = kCloseOptionQuit;
    }
    setCloseOption(now);
    const platform::Result<void> stored = storeCloseOption(*env_.defaults);
    if (now == kCloseOptionKeepRunning) {
      // The tray menu's "Keep in Menu Bar" follows what is stored.
      env_.notifications->post(std::string(core::kVPNStatusChangeNotification));
    }
    if (!stored.ok() && now != kCloseOptionAsk) {
      // Said before the process may end: the choice holds for this close
      // only; later ones do what is stored.
      LogUtil::debug("[settings] close option: " + stored.error().message);
      env_.alerts->runModal(connection::settingNotSavedNotice(stored.error().message));
    }
  }
  if (now == kCloseOptionQuit) {
    env_.exitProcess(0);
    return false;
  }
  // Hidden, the window also leaves the task bar: the tray icon stays.
  if (mainWindow_) mainWindow_->hide();
  return false;
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const {
  return closeOption() == kCloseOptionQuit;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) return false;
  bringToFront(applicationWindows());
  return true;
}

void AppDelegate::openWindows() { bringToFront(applicationWindows()); }

void AppDelegate::reopenApplication() {
  const bool visible = hasVisibleWindows();
  if (visible) {
    QWidgetList shown;
    for (QWidget* window : applicationWindows()) {
      if (window->isVisible()) shown.append(window);
    }
    bringToFront(shown);
  }
  applicationShouldHandleReopen(visible);
}

QWidgetList AppDelegate::applicationWindows() const {
  QWidgetList windows;
  if (mainWindow_) windows.append(mainWindow_.data());
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = widget->windowType();
    if (!widget->isVisible() || windows.contains(widget)) continue;
    // A window the window manager never sees is no window of the
    // application's own: the tray icon's small window in the tray is one,
    // and it shows whenever the tray does, hidden main window or not.
    if (widget->windowFlags().testFlag(Qt::BypassWindowManagerHint)) continue;
    if (type == Qt::Window || type == Qt::Dialog) windows.append(widget);
  }
  return windows;
}

bool AppDelegate::hasVisibleWindows() const {
  for (QWidget* window : applicationWindows()) {
    if (window->isVisible()) return true;
  }
  return false;
}

void AppDelegate::bringToFront(const QWidgetList& windows) {
  for (QWidget* window : windows) {
    QPointer<QWidget> guarded(window);
    env_.mainQueue->async([guarded] {
      if (!guarded) return;
      guarded->show();
      guarded->raise();
      guarded->activateWindow();
    });
  }
}

bool AppDelegate::exportApplicationObject(const QDBusConnection& bus) {
  if (!bus.isConnected()) return false;
  auto* object = new ApplicationBusObject(*this);
  QDBusConnection connection(bus);
  return connection.registerObject(qs(protocol::kMainAppObjectPath), object,
                                   QDBusConnection::ExportScriptableSlots);
}

}  // namespace vandrel::app

#include "app_delegate.moc"
