#include "daemon/accel_daemon.h"
#include "daemon/components.h"
#include "daemon/proxy_front.h"
#include "platform/loopback_tcp.h"

namespace vandrel::daemon {

Answer AccelDaemon::startHttpProxy(const HttpProxyRequest& request) {
  auto settings = checkHttpProxyRequest(request);
  if (!settings) return Answer::failure(settings.error().message);
  platform::MutexLock lock(mutex_);
  if (auto failed = endFailedLocked()) return Answer::failure(*failed);
  if (auto blocked = blockedStart(httpProxy_)) return Answer::failure(*blocked);
  const Endpoint listens{settings.value().listenAddress, settings.value().listenPort};
  // The front the last line left where the desktop points serves this
  // one; any other (of a proxy that had ended) goes.
  const bool kept = std::exchange(parked_.httpFront, false) && httpProxy_.listens == listens;
  if (!kept) httpFront_.reset();
  // privoxy forwards to the SOCKS5 endpoint: held for the line's client.
  auto hold = holdForChildren(Endpoint{settings.value().socksAddress, settings.value().socksPort});
  if (!hold) return Answer::failure(hold.error().message);
  // The daemon serves the endpoint the desktop names and hands each
  // connection on to privoxy, which listens on a port of its own.
  if (!httpFront_) {
    auto front = ProxyFront::start(listens.tcp(), log_);
    if (!front) return Answer::failure(heldByAnother(listens, front.error()).message);
    httpFront_ = std::move(front).value();
  }
  httpProxySettings_ = settings.value();
  Answer answer = launchHttpProxyLocked();
  if (!answer.success) {
    httpFront_.reset();
    httpProxy_.listens.reset();
    httpProxySettings_.reset();
    return answer;
  }
  httpProxy_.listens = listens;
  httpProxy_.hold = std::move(hold).value();
  httpProxy_.restarts.clear();
  return answer;
}

Answer AccelDaemon::launchHttpProxyLocked() {
  // A port of its own at each start: the last one may be anyone's by now.
  auto internal = freeLoopbackPort();
  if (!internal) return Answer::failure(internal.error().message);
  HttpProxySettings behind = *httpProxySettings_;
  behind.listenAddress = *IpAddress::parse("127.0.0.1");
  behind.listenPort = internal.value();
  httpProxy_.internalPort = internal.value();
  auto config = memoryFile("privoxy", httpProxyConfig(behind));
  if (!config) return Answer::failure(config.error().message);
  Answer answer =
      startChild(httpProxy_, httpProxySpec(config.value().get()), internal.value(), false);
  if (!answer.success) return answer;
  const Endpoint served{httpProxySettings_->listenAddress, httpProxySettings_->listenPort};
  const Endpoint privoxy{behind.listenAddress, behind.listenPort};
  if (const auto children = platform::accountUid(options_.childrenUser); children && httpFront_) {
    httpFront_->setTarget(ProxyFront::Target{privoxy.tcp(), *children});
  }
  log_("http proxy at " + platform::hostPort(served.address, served.port) +
       " handed on to privoxy at " + platform::hostPort(privoxy.address, privoxy.port));
  return answer;
}

Answer AccelDaemon::stopHttpProxy(bool lineFollows) {
  platform::MutexLock lock(mutex_);
  if (lineFollows && httpProxy_.pid != 0 && httpFront_) {
    // The front stays where the desktop points and answers 503 until the
    // next line's privoxy serves.
    httpFront_->setTarget(std::nullopt);
    parked_.httpFront = true;
    httpProxySettings_.reset();
    Answer answer = stopChild(httpProxy_);
    parkLocked();
    return afterStopLocked(std::move(answer));
  }
  // The desktop must not point at the proxy once it is gone.
  if (httpProxy_.pid != 0 || parked_.httpFront) putDesktopBackLocked("the http proxy was stopped");
  parked_.httpFront = false;
  httpProxy_.listens.reset();
  httpProxySettings_.reset();
  Answer answer = stopChild(httpProxy_);
  // The desktop's endpoint stays held while the setting names it.
  httpFront_.reset();
  return afterStopLocked(std::move(answer));
}

}  // namespace vandrel::daemon
