// What a stop with a line following leaves in place for the next start,
// and its bound: a switch that no start completes is put back by the
// daemon itself, as a plain stop would put it back.

#include "daemon/accel_daemon.h"
#include "daemon/proxy_front.h"
#include "daemon/tunnel.h"

namespace vandrel::daemon {

void AccelDaemon::parkLocked() {
  parked_.until = Clock::now() + kParkBound;
  onWatchThreadAt(parked_.until, [this] { parkExpired(); });
}

void AccelDaemon::parkExpired() {
  platform::MutexLock lock(mutex_);
  // A later stop moved the bound on, or the next line took it all over.
  if (!parked_.any() || Clock::now() < parked_.until) return;
  log_("no line followed within " + std::to_string(kParkBound.count()) +
       " s: putting back what the last one left in place");
  putBackParkedLocked();
}

void AccelDaemon::putBackParkedLocked() {
  // The desktop first: it must not name a proxy that is going.
  if (parked_.desktop || parked_.httpFront || parked_.ssPort) {
    putDesktopBackLocked("no line followed within " + std::to_string(kParkBound.count()) + " s");
  }
  parked_.desktop = false;
  if (std::exchange(parked_.httpFront, false)) {
    httpFront_.reset();
    httpProxy_.listens.reset();
  }
  releaseParkedSsLocked();
  if (std::exchange(parked_.tunnel, false) && tunnel_) {
    // Failing closed is what it was kept for: no fault to tell of.
    (void)tunnel_->takeRelayReport();
    if (const Answer stopped = stopTunnelLocked(); !stopped.success) log_(stopped.error);
  }
}

void AccelDaemon::releaseParkedSsLocked() {
  if (!parked_.ssPort) return;
  parked_.ssPort.reset();
  parked_.ssHold.reset();
  parked_.ssUdpHold.reset();
  (void)guardLocked();  // a failure is logged
}

}  // namespace vandrel::daemon
