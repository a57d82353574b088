// The application: start-up of the shell on the Qt event loop.

#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "app/accessible_interfaces.h"
#include "app/app_delegate.h"
#include "app/app_style.h"
#include "app/font_configuration.h"
#include "app/qt_alert_presenter.h"
#include "app/qt_main_queue.h"
#include "analytics/transport/evt_application.h"
#include "analytics/tally/tally.h"
#include "analytics/transport/evt_load.h"
#include "app/ui_helpers.h"
#include "connection/alert_helpers.h"
#include "connection/connection_port_impl.h"
#include "core/model_cache.h"
#include "crash/kit/faultline.h"
#include "crash/kit/trl_load.h"

int main(int argc, char** argv) {
  // One copy per session, decided before any of the start's work: a start
  // while the application runs only brings that one back, quickly however
  // busy the machine is, and changes none of its settings, caches or log.
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (const std::optional<int> handedOver = vandrel::app::claimApplicationOrHandOver(bus)) {
    return *handedOver;
  }

  // The launch reads the encrypted cache before the first window shows; the
  // crypto library's one-time set-up that its first entry needs is done
  // here, beside the toolkit's own start, instead of on the GUI thread.
  std::thread cacheCrypto(vandrel::core::prepareModelCache);
  // The same for the font configuration, which the first window's text
  // needs: most of what the toolkit does before that window maps.
  vandrel::app::startLoadingFontConfiguration();

  // What registers itself as the executable loads: the event transport's
  // storage, uploader and upload coordinator, and the kit registry's
  // observer of the app-configuration core's ready notice, and the two kits
  // it can start (nothing in this application configures an app, so they
  // stay registered and idle).
  vandrel::analytics::loadEventTransport();
  vandrel::crash::loadKitRegistry();
  vandrel::crash::loadFaultlineKit();
  vandrel::analytics::loadTally();

  // Before the application object: the accessibility bus may ask about it
  // as soon as it exists.
  vandrel::app::installAccessibleInterfaces();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vandrel"));
  // The main window is only ever hidden; the application ends through its
  // quit paths, never because no window shows.
  QApplication::setQuitOnLastWindowClosed(false);
  // Read by now, as a rule: the toolkit's connection to the display takes
  // longer. Every widget after this may measure text.
  vandrel::app::awaitFontConfiguration();

  namespace app = vandrel::app;
  app::installAppStyle();
  static app::QtAlertPresenter presenter;
  // Should the crash kit ever start, it asks the user before sending.
  app::registerCrashReportPrompt();
  // Leaked with the shared objects it starts: nothing is torn down at exit.
  app::AppDelegate::Environment environment = app::AppDelegate::standard(presenter);
  environment.endAlerts = [] { presenter.endAlerts(); };
  auto* delegate = new app::AppDelegate(std::move(environment));
  // Reopen from a later start reaches the delegate from here on; until now
  // such a start found this one starting, whose window shows anyway.
  delegate->exportApplicationObject(bus);
  // The process only ever ends through _exit, which runs no clean-up.
  cacheCrypto.detach();

  app::bindMainQueueToQt();
  vandrel::connection::setSharedAlertPresenter(&presenter);
  vandrel::connection::setSharedLinkOpener([](const std::string& url) { app::qv_Navigator::open(url); });
  // Before the first shared() of a core object: they reach connection
  // control through this port.
  vandrel::connection::ConnectionPortImpl::installShared();

  // The launch sequence runs from the event loop, as a finished launch does.
  QTimer::singleShot(0, delegate, [delegate] { delegate->applicationDidFinishLaunching(); });
  const int status = application.exec();
  // The transport stores what is queued and stops its timer before the
  // process goes.
  vandrel::analytics::postApplicationWillTerminate();
  // Background work may still run on the shared objects: leave without
  // destroying them.
  std::fflush(nullptr);
  ::_exit(status);
}
