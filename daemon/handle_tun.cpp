#include "daemon/accel_daemon.h"
#include "daemon/tunnel.h"
#include "platform/loopback_tcp.h"

namespace vandrel::daemon {

Answer AccelDaemon::startTun2socks(const TunRequest& request) {
  auto settings = checkTunRequest(request);
  if (!settings) return Answer::failure(settings.error().message);
  platform::MutexLock lock(mutex_);
  if (auto failed = endFailedLocked()) return Answer::failure(*failed);
  // The line's server must keep the physical path whatever the request
  // lists: through the tunnel its own traffic would go round in a circle.
  if (ss_.pid != 0 && !ss_.server.empty()) {
    settings.value().exclude.push_back(Tunnel::lineServerEntry(ss_.server));
  }
  if (tunnel_ && std::exchange(parked_.tunnel, false)) {
    // What it dropped while no line served is no fault of this one.
    (void)tunnel_->takeRelayReport();
    if (tunnel_->sameInterface(settings.value())) {
      auto kept = tunnel_->exclude(settings.value().exclude);
      if (!kept) {
        (void)stopTunnelLocked();
        return Answer::failure(kept.error().message);
      }
      log_("tun2socks: the tunnel in place serves the next line");
      return guardLocked();
    }
    (void)stopTunnelLocked();
  }
  if (tunnel_) {
    if (const auto ended = tunnel_->takeEnded()) {
      (void)stopTunnelLocked();
      return Answer::failure("tun2socks had stopped: " + *ended + "; start it again");
    }
    return Answer::failure("tun2socks " + std::string(kAlreadyRunning));
  }
  Tunnel::Options options;
  options.selfExecutable = options_.selfExecutable;
  options.selfExecutableFd = self_.get();
  options.startTimeout = options_.startTimeout;
  // The line's client runs as the children's account, which its start
  // checked was theirs alone.
  options.lineClientUid = platform::accountUid(options_.childrenUser);
  // The connection fails with the tunnel (said on the tunnel's thread).
  options.failed = [this](std::string reason) {
    health_.fail(std::move(reason), FailureCause::Network);
  };
  auto tunnel = Tunnel::start(settings.value(), supervisor_, state_, options, log_);
  if (!tunnel) return Answer::failure(tunnel.error().message);
  tunnel_ = std::move(tunnel.value());
  relayRestarts_.clear();
  recordChildren();
  if (Answer guarded = guardLocked(); !guarded.success) {
    (void)stopTunnelLocked();
    return guarded;
  }
  return Answer::ok();
}

Answer AccelDaemon::stopTun2socks(bool lineFollows) {
  platform::MutexLock lock(mutex_);
  if (lineFollows && tunnel_) {
    // The interface and its routes stay; the relay fails closed until the
    // next line's client serves its SOCKS5 endpoint.
    if (const auto dropped = tunnel_->takeRelayReport()) {
      log_("tun2socks kept for the next line; it had failed closed: " + *dropped);
    }
    parked_.tunnel = true;
    parkLocked();
    return afterStopLocked(Answer::ok());
  }
  if (tunnel_ && std::exchange(parked_.tunnel, false)) (void)tunnel_->takeRelayReport();
  return afterStopLocked(stopTunnelLocked());
}

Answer AccelDaemon::stopTunnelLocked() {
  if (!tunnel_) return Answer::failure("tun2socks " + std::string(kNotRunning));
  const auto ended = tunnel_->takeEnded();
  const auto dropped = tunnel_->takeRelayReport();
  tunnel_->stop();
  tunnel_.reset();
  recordChildren();
  if (ended) return Answer::failure("tun2socks " + std::string(kNotRunning) + " (" + *ended + ")");
  // Stopped, but the tunnel had failed closed: the caller hears of it.
  if (dropped) return Answer::failure("tun2socks stopped, but it had failed closed: " + *dropped);
  return Answer::ok();
}

}  // namespace vandrel::daemon
