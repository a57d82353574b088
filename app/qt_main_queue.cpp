#include "app/qt_main_queue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include "platform/check.h"
#include "platform/dispatch.h"
#include "platform/hand_over.h"

namespace vandrel::app {
namespace {

// Lives on the GUI thread; each wake-up is an event posted to it from the
// thread that posted the job.
class MainQueueWaker final : public QObject {
 public:
  static QEvent::Type drainType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  // Any thread.
  void wake() {
    auto* event = new QEvent(drainType());
    // The event crosses to the GUI thread through Qt's queue, whose order
    // ThreadSanitizer does not see.
    platform::handOverRelease(event);
    QCoreApplication::postEvent(this, event);
  }

  bool event(QEvent* event) override {
    platform::handOverAcquire(event);
    if (event->type() != drainType()) return QObject::event(event);
    platform::mainQueue().drain();
    return true;
  }
};

}  // namespace

void bindMainQueueToQt() {
  QCoreApplication* app = QCoreApplication::instance();
  VANDREL_CHECK(app != nullptr, "bindMainQueueToQt needs a QApplication");
  // The drain runs as a posted event on the GUI thread. A job that opens a
  // modal dialog spins a nested loop, which may deliver another drain
  // event: the queue's own re-entrancy guard keeps the next job waiting
  // until the running one returns. The waker goes with the application.
  QPointer<MainQueueWaker> waker(new MainQueueWaker);
  waker->setParent(app);
  platform::mainQueue().bind([waker] {
    if (waker) waker->wake();
  });
  QObject::connect(app, &QCoreApplication::aboutToQuit,
                   [] { platform::mainQueue().shutdown(); });
}

}  // namespace vandrel::app
