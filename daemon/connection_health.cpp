/*
 * Keeps the first failure of a connection and reports every change to it. fail sets a failure only
 * when none is held, and clear drops it only when one is held. Each change goes to report_ while
 * order_ is still held, so reports leave in the order of the changes. mutex_ is released before
 * the report, so failure() never waits on one.
 */
#include "daemon/connection_health.h"

#include <string_view>

#include "daemon/accel_daemon.h"

namespace vandrel::daemon {

namespace {

std::string withoutAlreadyRunning(std::string text) {
  constexpr std::string_view kInstead = "still running";
  // The search resumes after the inserted text, so a replacement is never scanned again.
  for (auto at = text.find(kAlreadyRunning); at != std::string::npos;
       at = text.find(kAlreadyRunning, at + kInstead.size())) {
    text.replace(at, kAlreadyRunning.size(), kInstead);
  }
  return text;
}

}  // namespace

ConnectionHealth::ConnectionHealth(Report report) : report_(std::move(report)) {}

void ConnectionHealth::fail(std::string reason, FailureCause cause) {
  reason = withoutAlreadyRunning(std::move(reason));
  if (reason.empty()) reason = "the connection failed";
  const Failure failure{cause, std::move(reason)};
  platform::MutexLock order(order_);
  {
    platform::MutexLock lock(mutex_);
    if (failure_) return;
    failure_ = failure;
  }
  if (report_) report_(failure);
}

void ConnectionHealth::clear() {
  platform::MutexLock order(order_);
  {
    platform::MutexLock lock(mutex_);
    if (!failure_) return;
    failure_.reset();
  }
  if (report_) report_(std::nullopt);
}

std::optional<std::string> ConnectionHealth::failure() const {
  platform::MutexLock lock(mutex_);
  if (!failure_) return std::nullopt;
  return failure_->reason;
}

}  // namespace vandrel::daemon
