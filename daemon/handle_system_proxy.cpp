#include <unistd.h>

#include "daemon/accel_daemon.h"
#include "daemon/desktop_proxy.h"
#include "daemon/pac_server.h"
#include "daemon/tunnel.h"
#include "platform/loopback_tcp.h"

namespace vandrel::daemon {

Answer AccelDaemon::setSystemProxy(const SystemProxyRequest& request, uid_t caller) {
  auto settings = checkSystemProxyRequest(request);
  if (!settings) return Answer::failure(settings.error().message);
  platform::MutexLock lock(mutex_);
  if (auto failed = endFailedLocked()) return Answer::failure(*failed);
  if (std::exchange(parked_.desktop, false)) {
    if (auto adopted = adoptDesktopLocked(settings.value(), caller)) return *adopted;
  }
  if (systemProxySet_ || state_.read(kSystemProxyRecord)) {
    return Answer::failure("system proxy " + std::string(kAlreadyRunning));
  }
  auto user = desktopUser(caller);
  if (!user) return Answer::failure(user.error().message);
  // The endpoint is ours before the desktop is pointed at it.
  const Endpoint endpoint{settings.value().proxyAddress, settings.value().proxyPort};
  auto hold = platform::holdEndpoint(endpoint.tcp(), ::geteuid());
  if (!hold) {
    return Answer::failure(heldByAnother(endpoint, hold.error()).message +
                           ": the desktop is not pointed at it");
  }
  desktopEndpoint_ = endpoint;
  desktopEndpointHold_ = std::move(hold).value();
  if (settings.value().intelligent) {
    if (Answer serving = servePacLocked(settings.value()); !serving.success) {
      forgetDesktopLocked();
      return serving;
    }
  }
  // Saved before anything changes: what "-clear" puts back after a kill.
  auto saved = desktop_->read(user.value());
  Answer answer;
  if (!saved) {
    answer = Answer::failure(saved.error().message);
  } else if (auto written = state_.write(kSystemProxyRecord, saved.value().format()); !written) {
    answer = Answer::failure(written.error().message);
  } else if (auto applied = desktop_->apply(user.value(), settings.value()); !applied) {
    (void)desktop_->restore(user.value(), saved.value());
    state_.remove(kSystemProxyRecord);
    answer = Answer::failure(applied.error().message);
  } else {
    systemProxySet_ = true;
    desktopPutBack_.reset();
    log_(std::string(settings.value().intelligent ? "automatic" : "manual") +
         " desktop proxy set for uid " + std::to_string(caller));
    return answer;
  }
  forgetDesktopLocked();
  return answer;
}

Answer AccelDaemon::servePacLocked(const SystemProxySettings& settings) {
  if (pacServer_ && pacServer_->port() == settings.pacPort) {
    // The same listener: the desktop's resolver never finds the port shut.
    pacServer_->setScript(pacScript(settings));
    return Answer::ok();
  }
  // The news of a server is for that server only, not for one a stop
  // and a new start may have put in its place meanwhile.
  const std::uint64_t generation = ++pacGeneration_;
  auto server = PacServer::start(
      settings.pacPort, pacScript(settings), [this, generation](std::string reason) {
        onWatchThread([this, generation, reason] { pacServerFailed(generation, reason); });
      });
  if (!server) return Answer::failure(server.error().message);
  pacServer_ = std::move(server.value());
  pacRestarts_.clear();
  return Answer::ok();
}

std::optional<Answer> AccelDaemon::adoptDesktopLocked(const SystemProxySettings& settings,
                                                      uid_t caller) {
  const auto record = state_.read(kSystemProxyRecord);
  const auto saved = record ? SavedProxy::parse(*record) : std::nullopt;
  if (!systemProxySet_ || !saved || saved->uid != caller) {
    // Not this caller's desktop: it goes back, and this start is a fresh one.
    putDesktopBackLocked("another user's desktop was to be set");
    return std::nullopt;
  }
  auto user = desktopUser(caller);
  Answer answer;
  // The endpoint the desktop names until the new settings are in place.
  platform::UniqueFd before;
  const Endpoint endpoint{settings.proxyAddress, settings.proxyPort};
  if (!user) {
    answer = Answer::failure(user.error().message);
  } else if (desktopEndpoint_ != endpoint) {
    auto hold = platform::holdEndpoint(endpoint.tcp(), ::geteuid());
    if (!hold) {
      answer = Answer::failure(heldByAnother(endpoint, hold.error()).message +
                               ": the desktop is not pointed at it");
    } else {
      before = std::exchange(desktopEndpointHold_, std::move(hold).value());
      desktopEndpoint_ = endpoint;
    }
  }
  if (answer.success && settings.intelligent) answer = servePacLocked(settings);
  if (answer.success) {
    // Written over the last line's values: the desktop names no other
    // proxy in between, and the record keeps what to put back.
    if (auto applied = desktop_->apply(user.value(), settings); !applied) {
      answer = Answer::failure(applied.error().message);
    }
  }
  if (!answer.success) {
    putDesktopBackLocked("the next line's setting failed");
    return answer;
  }
  if (!settings.intelligent) pacServer_.reset();  // the desktop names it no more
  desktopPutBack_.reset();
  log_(std::string(settings.intelligent ? "automatic" : "manual") +
       " desktop proxy set again for uid " + std::to_string(caller) +
       " for the next line (the setting to put back is still the one from before)");
  return answer;
}

Answer AccelDaemon::stopSystemProxy(const StopSystemProxyRequest& request, bool lineFollows) {
  if (auto checked = checkStopSystemProxyRequest(request); !checked) {
    return Answer::failure(checked.error().message);
  }
  platform::MutexLock lock(mutex_);
  if (lineFollows && systemProxySet_) {
    // The desktop keeps naming the endpoints, which stay held and answer
    // nothing but refusals until the next line serves.
    parked_.desktop = true;
    parkLocked();
    return afterStopLocked(Answer::ok());
  }
  parked_.desktop = false;
  return afterStopLocked(stopSystemProxyLocked());
}

Answer AccelDaemon::stopSystemProxyLocked() {
  // The record, not only this process's memory: a daemon killed while the
  // setting was changed leaves it for the next one to put back.
  const auto record = state_.read(kSystemProxyRecord);
  if (!record) {
    forgetDesktopLocked();
    std::string error = "system proxy " + std::string(kNotRunning);
    if (desktopPutBack_) error += " (" + *std::exchange(desktopPutBack_, std::nullopt) + ")";
    return Answer::failure(error);
  }
  const auto saved = SavedProxy::parse(*record);
  if (!saved) {
    state_.remove(kSystemProxyRecord);
    forgetDesktopLocked();
    return Answer::failure("the saved desktop proxy setting is unreadable and was dropped");
  }
  // Until the setting is back, the script server and the held endpoint
  // stay: the desktop may still point at them.
  auto user = desktopUser(saved->uid);
  if (!user) return Answer::failure(user.error().message);  // kept for a later try
  auto restored = desktop_->restore(user.value(), *saved);
  if (!restored) return Answer::failure(restored.error().message);
  state_.remove(kSystemProxyRecord);
  forgetDesktopLocked();
  desktopPutBack_.reset();
  log_("desktop proxy restored for uid " + std::to_string(saved->uid));
  return Answer::ok();
}

void AccelDaemon::forgetDesktopLocked() {
  parked_.desktop = false;
  pacServer_.reset();
  systemProxySet_ = false;
  desktopEndpoint_.reset();
  desktopEndpointHold_.reset();
}

void AccelDaemon::putDesktopBackLocked(const std::string& why) {
  if (!systemProxySet_) return;
  log_("the desktop's proxy is gone (" + why + "): putting the desktop proxy setting back");
  const Answer restored = stopSystemProxyLocked();
  if (restored.success) {
    desktopPutBack_ = "the desktop proxy setting was put back when " + why;
  } else {
    // The endpoint stays held and the record kept: the next stop, or
    // "-clear", tries again.
    desktopPutBack_ =
        "the desktop proxy setting could not be put back after " + why + ": " + restored.error;
    log_(*desktopPutBack_);
  }
}

}  // namespace vandrel::daemon
