// The connection manager's watch of a running connection: started after a
// successful connect, ended by every stop; when the connection underneath
// fails while the status is on, it is ended as a disconnect ends it, and
// the user is told what happened and on which line.

#include <utility>

#include "connection/accel_accel_service_client.h"
#include "connection/alert_helpers.h"
#include "connection/connect_road.h"
#include "connection/helper_client.h"
#include "connection/qv_connection_manager.h"
#include "core/line_item.h"
#include "core/log_util.h"

namespace vandrel::connection {

using core::LogUtil;
using core::qv_ConnectStatus;
using helper::ConnectionFailureCause;
namespace texts = connect_texts;

namespace {

// The system VPN statuses the manager maps (applySystemVPNStatus).
constexpr std::int64_t kSystemDisconnected = 1;
constexpr std::int64_t kSystemDisconnecting = 5;

}  // namespace

std::string connectionLostText(const std::string& line, const ConnectionFailure& failure) {
  std::string what;
  switch (failure.cause) {
    case ConnectionFailureCause::Component:
      what = "a part of the connection stopped and could not be started again";
      break;
    case ConnectionFailureCause::Network:
      what = "the connection could not be kept after a change of the network";
      break;
    case ConnectionFailureCause::DaemonEnded:
      what = "the tunnelling service stopped";
      break;
    default:
      what = "the connection could no longer be watched";
      break;
  }
  return "Vandrel disconnected from " + (line.empty() ? std::string("the line") : line) + ": " +
         what + " (" + failure.reason + "). Connect again to go on.";
}

void qv_ConnectionManager::watchConnection() {
  ConnectRoad& road = *this->road().road;
  std::string line;
  std::uint64_t number = 0;
  std::unique_ptr<WatchHandle> previous;
  {
    platform::MutexLock lock(mutex_);
    const auto& watched = sessionLine_ ? sessionLine_ : nullptr;
    if (watched && watched->name()) line = *watched->name();
    number = ++watchNumber_;
    previous = std::move(watch_);
    watchedLine_ = line;
  }
  previous.reset();
  auto watch = road.helper().watchConnection([this, number](ConnectionFailure failure) {
    // Off the watch's thread: ending the connection waits for the
    // daemon and the helper.
    platform::globalQueue().async([this, number, failure = std::move(failure), work = trackWork()] {
      connectionFailed(number, failure);
    });
  });
  platform::MutexLock lock(mutex_);
  if (watchNumber_ == number) {
    watch_ = std::move(watch);
  } else {
    previous = std::move(watch);  // ended meanwhile: dropped below, unlocked
  }
}

void qv_ConnectionManager::endConnectionWatch() {
  std::unique_ptr<WatchHandle> ended;
  {
    platform::MutexLock lock(mutex_);
    ++watchNumber_;
    ended = std::move(watch_);
  }
}

void qv_ConnectionManager::connectionFailed(std::uint64_t number,
                                            const ConnectionFailure& failure) {
  std::unique_ptr<WatchHandle> ended;
  std::string line;
  {
    platform::MutexLock lock(mutex_);
    if (number != watchNumber_ || !watch_) return;  // a stop or a newer connect came first
    ended = std::move(watch_);
    line = watchedLine_;
  }
  ended.reset();
  // Only a connection shown as up is ended here: a disconnect or a connect
  // under way has its own result to show.
  if (qv_connectStatus() != qv_ConnectStatus::qv_on) return;
  LogUtil::reportError("connection lost: " + failure.reason);
  ConnectRoad& road = *this->road().road;
  // No click starts anything until it is down.
  applySystemVPNStatus(kSystemDisconnecting);
  if (failure.cause == ConnectionFailureCause::DaemonEnded) {
    // What the daemon had set is back already (the helper put it back when
    // it ended); a daemon that serves again answers the stop at once,
    // where a dead one's port would keep each call waiting.
    platform::Promise<std::optional<std::string>> loaded;
    road.helper().checkAndLoad(
        [loaded](const std::optional<std::string>& error) { loaded.resolve(error); });
    if (const auto error = loaded.wait(kDaemonRestartWait); error && *error) {
      LogUtil::reportError("connection lost: " + **error);
    }
    road.accel().dropClient();
  }
  (void)stopTunnels().wait();
  applySystemVPNStatus(kSystemDisconnected);
  showAlertAfterStatus(std::string(texts::kConnectionLostTitle), connectionLostText(line, failure));
}

}  // namespace vandrel::connection
