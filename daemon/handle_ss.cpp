#include "daemon/accel_daemon.h"
#include "daemon/components.h"

namespace vandrel::daemon {

Answer AccelDaemon::startSs(const SsRequest& request) {
  auto settings = checkSsRequest(request);
  if (!settings) return Answer::failure(settings.error().message);
  platform::MutexLock lock(mutex_);
  if (auto failed = endFailedLocked()) return Answer::failure(*failed);
  if (auto blocked = blockedStart(ss_)) return Answer::failure(*blocked);
  auto hold = holdForChildren(Endpoint{*IpAddress::parse("127.0.0.1"), settings.value().localPort});
  if (!hold) return Answer::failure(hold.error().message);
  ssSettings_ = settings.value();
  Answer answer = launchSsLocked();
  if (!answer.success) {
    ssSettings_.reset();
    return answer;
  }
  ss_.server = settings.value().server;
  ss_.hold = std::move(hold).value();
  ss_.restarts.clear();
  return answer;
}

Answer AccelDaemon::launchSsLocked() {
  auto config = memoryFile("ss-local", ssLocalConfig(*ssSettings_));
  if (!config) return Answer::failure(config.error().message);
  const bool webSocket = ssSettings_->webSocket.has_value();
  return startChild(ss_, ssLocalSpec(config.value().get()), ssSettings_->localPort, webSocket);
}

Answer AccelDaemon::stopSs() {
  platform::MutexLock lock(mutex_);
  // The HTTP proxy forwards the desktop's traffic to this client's port:
  // nobody else may receive it there once the client is gone.
  if (ss_.pid != 0) putDesktopBackLocked("ss was stopped");
  ssSettings_.reset();
  return afterStopLocked(stopChild(ss_));
}

}  // namespace vandrel::daemon
