#include "daemon/accel_daemon.h"
#include "daemon/components.h"

namespace vandrel::daemon {

Answer AccelDaemon::startHttpProxy(const HttpProxyRequest& request) {
  auto settings = checkHttpProxyRequest(request);
  if (!settings) return Answer::failure(settings.error().message);
  platform::MutexLock lock(mutex_);
  if (auto failed = endFailedLocked()) return Answer::failure(*failed);
  if (auto blocked = blockedStart(httpProxy_)) return Answer::failure(*blocked);
  auto config = memoryFile("privoxy", httpProxyConfig(settings.value()));
  if (!config) return Answer::failure(config.error().message);
  const Endpoint listens{settings.value().listenAddress, settings.value().listenPort};
  // The desktop's endpoint, held for it until now, is handed to the proxy.
  if (desktopEndpoint_ == listens) desktopEndpointHold_.reset();
  Answer answer = startChild(httpProxy_, httpProxySpec(config.value().get()),
                             settings.value().listenPort, false);
  if (answer.success) httpProxy_.listens = listens;
  holdDesktopEndpointLocked();
  return answer;
}

Answer AccelDaemon::stopHttpProxy() {
  platform::MutexLock lock(mutex_);
  // The desktop must not point at the proxy once it is gone.
  if (httpProxy_.pid != 0) putDesktopBackLocked("the http proxy was stopped");
  httpProxy_.listens.reset();
  Answer answer = stopChild(httpProxy_);
  // Held for the desktop when its setting could not be put back.
  holdDesktopEndpointLocked();
  return afterStopLocked(std::move(answer));
}

}  // namespace vandrel::daemon
