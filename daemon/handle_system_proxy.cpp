#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "daemon/accel_daemon.h"
#include "daemon/desktop_proxy.h"
#include "daemon/pac_server.h"
#include "daemon/tunnel.h"

namespace vandrel::daemon {

namespace {

// A TCP socket bound to `endpoint` and never listening: while it is open
// nobody else can bind the endpoint, and a connection to it is refused.
platform::UniqueFd holdEndpoint(const Endpoint& endpoint) {
  platform::UniqueFd fd(::socket(endpoint.address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage where{};
  socklen_t length = 0;
  if (endpoint.address.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(endpoint.port));
    std::memcpy(&in6->sin6_addr, endpoint.address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&where);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(endpoint.port));
    std::memcpy(&in4->sin_addr, endpoint.address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), length) != 0) return {};
  return fd;
}

}  // namespace

Answer AccelDaemon::setSystemProxy(const SystemProxyRequest& request, uid_t caller) {
  auto settings = checkSystemProxyRequest(request);
  if (!settings) return Answer::failure(settings.error().message);
  platform::MutexLock lock(mutex_);
  if (auto failed = endFailedLocked()) return Answer::failure(*failed);
  if (systemProxySet_ || state_.read(kSystemProxyRecord)) {
    return Answer::failure("system proxy " + std::string(kAlreadyRunning));
  }
  auto user = desktopUser(caller);
  if (!user) return Answer::failure(user.error().message);
  // The endpoint is ours before the desktop is pointed at it.
  desktopEndpoint_ = Endpoint{settings.value().proxyAddress, settings.value().proxyPort};
  holdDesktopEndpointLocked();
  if (!desktopEndpointHold_ && httpProxy_.listens != desktopEndpoint_) {
    const std::string endpoint =
        platform::hostPort(desktopEndpoint_->address, desktopEndpoint_->port);
    desktopEndpoint_.reset();
    return Answer::failure(endpoint +
                           " is held by another program: the desktop is not pointed at it");
  }
  if (settings.value().intelligent) {
    auto server = PacServer::start(
        settings.value().pacPort, pacScript(settings.value()),
        [this](std::string reason) { onWatchThread([this, reason] { pacServerFailed(reason); }); });
    if (!server) {
      forgetDesktopLocked();
      return Answer::failure(server.error().message);
    }
    pacServer_ = std::move(server.value());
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

Answer AccelDaemon::stopSystemProxy(const StopSystemProxyRequest& request) {
  if (auto checked = checkStopSystemProxyRequest(request); !checked) {
    return Answer::failure(checked.error().message);
  }
  platform::MutexLock lock(mutex_);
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
  pacServer_.reset();
  systemProxySet_ = false;
  desktopEndpoint_.reset();
  desktopEndpointHold_.reset();
}

void AccelDaemon::holdDesktopEndpointLocked() {
  const bool served = httpProxy_.pid != 0 && supervisor_.running(httpProxy_.pid) &&
                      httpProxy_.listens == desktopEndpoint_;
  if (!desktopEndpoint_ || served) {
    desktopEndpointHold_.reset();
  } else if (!desktopEndpointHold_) {
    desktopEndpointHold_ = holdEndpoint(*desktopEndpoint_);
  }
}

void AccelDaemon::putDesktopBackLocked(const std::string& why) {
  if (!systemProxySet_) return;
  holdDesktopEndpointLocked();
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

void AccelDaemon::childEnded(pid_t pid, const std::string& report) {
  platform::MutexLock lock(mutex_);
  const bool relay = tunnel_ && pid == tunnel_->relayPid();
  if (pid == 0 || (pid != httpProxy_.pid && pid != ss_.pid && !relay)) return;
  putDesktopBackLocked(report);
  health_.fail(report);
}

void AccelDaemon::pacServerFailed(const std::string& reason) {
  platform::MutexLock lock(mutex_);
  // A server that a stop already let go fails nothing.
  if (!systemProxySet_) return;
  putDesktopBackLocked(reason);
  health_.fail(reason);
}

}  // namespace vandrel::daemon
