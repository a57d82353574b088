#include "daemon/accel_daemon.h"
#include "daemon/components.h"
#include "daemon/tunnel.h"

namespace vandrel::daemon {

Answer AccelDaemon::startSs(const SsRequest& request) {
  auto settings = checkSsRequest(request);
  if (!settings) return Answer::failure(settings.error().message);
  platform::MutexLock lock(mutex_);
  if (auto failed = endFailedLocked()) return Answer::failure(*failed);
  if (auto blocked = blockedStart(ss_)) return Answer::failure(*blocked);
  // Under a tunnel in place (the last line's, kept for this one) the
  // line's server keeps the physical path before ss-local sends a byte to
  // it: inside the tunnel its traffic would only be dropped.
  if (tunnel_) {
    if (auto kept = tunnel_->keepOut(settings.value().server); !kept) {
      return Answer::failure(kept.error().message);
    }
  }
  const Endpoint socks{*IpAddress::parse("127.0.0.1"), settings.value().localPort};
  auto hold = holdForChildren(socks);
  if (!hold) return Answer::failure(hold.error().message);
  // Its UDP relay too: another account bound beside it would receive the
  // tunnel's datagrams (its DNS queries among them) and could answer them.
  auto udpHold = holdUdpForChildren(socks);
  if (!udpHold) return Answer::failure(udpHold.error().message);
  ssSettings_ = settings.value();
  Answer answer = launchSsLocked();
  if (!answer.success) {
    ssSettings_.reset();
    return answer;
  }
  ss_.server = settings.value().server;
  ss_.hold = std::move(hold).value();
  ss_.udpHold = std::move(udpHold).value();
  ss_.restarts.clear();
  releaseParkedSsLocked();
  return answer;
}

Answer AccelDaemon::launchSsLocked() {
  auto config = memoryFile("ss-local", ssLocalConfig(*ssSettings_));
  if (!config) return Answer::failure(config.error().message);
  const bool webSocket = ssSettings_->webSocket.has_value();
  return startChild(ss_, ssLocalSpec(config.value().get()), ssSettings_->localPort, webSocket,
                    true);
}

Answer AccelDaemon::stopSs(bool lineFollows) {
  platform::MutexLock lock(mutex_);
  if (lineFollows && ss_.pid != 0 && ssSettings_) {
    // The next line's client serves the same endpoint: held and guarded
    // for it meanwhile, where the HTTP proxy and the relay find nobody.
    releaseParkedSsLocked();
    parked_.ssPort = ssSettings_->localPort;
    parked_.ssHold = std::move(ss_.hold);
    parked_.ssUdpHold = std::move(ss_.udpHold);
    ssSettings_.reset();
    Answer answer = stopChild(ss_);
    parkLocked();
    return afterStopLocked(std::move(answer));
  }
  // The HTTP proxy forwards the desktop's traffic to this client's port:
  // nobody else may receive it there once the client is gone.
  if (ss_.pid != 0 || parked_.ssPort) putDesktopBackLocked("ss was stopped");
  releaseParkedSsLocked();
  ssSettings_.reset();
  return afterStopLocked(stopChild(ss_));
}

}  // namespace vandrel::daemon
