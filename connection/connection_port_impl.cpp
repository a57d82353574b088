/*
 * Implements the core's connection port over the connection layer. Status, mode, network and
 * tunnel calls go to the qv_ConnectionManager given at construction, and line and region calls go
 * to the lines manager. Alerts, the upgrade page and the smart-location switch go to AlertHelpers,
 * and helper-tool queries go to the helper client. The lines manager and helper client are reached
 * through accessor functions called at each use, so each call sees whatever object the accessor
 * returns then. The shared instance is built once, leaked, and handed to the core by
 * installShared.
 */
#include "connection/connection_port_impl.h"

#include <utility>

#include "connection/alert_helpers.h"
#include "connection/helper_client.h"
#include "connection/lines_manager.h"
#include "connection/qv_connection_manager.h"
#include "platform/check.h"

namespace vandrel::connection {

// The function-local static is initialised once, even when several threads call this first. The
// lines manager goes in as a lambda, and the helper client through the three-argument
// constructor's default, so neither is fetched until a port method needs it.
ConnectionPortImpl& ConnectionPortImpl::shared() {
  // Leaked: the core holds it for the rest of the process. Nothing shared
  // is built here; each part is reached on first use.
  static ConnectionPortImpl* const instance = new ConnectionPortImpl(
      qv_ConnectionManager::shared(), []() -> LinesManager& { return LinesManager::shared(); },
      AlertHelpers::shared());
  return *instance;
}

// Builds the shared port if it does not exist yet and gives the core its address. The instance is
// leaked, so the pointer stays valid for the rest of the process.
void ConnectionPortImpl::installShared() { core::setSharedConnectionPort(&shared()); }

ConnectionPortImpl::ConnectionPortImpl(qv_ConnectionManager& manager, LinesAccess lines,
                                       AlertHelpers& alerts, HelperAccess helper)
    : manager_(manager), lines_(std::move(lines)), alerts_(alerts), helper_(std::move(helper)) {
  // Calling an empty std::function throws std::bad_function_call. These checks make a missing
  // accessor fail here at construction, instead of at the first line or helper call.
  VANDREL_CHECK(lines_ != nullptr, "ConnectionPortImpl needs a way to the lines manager");
  VANDREL_CHECK(helper_ != nullptr, "ConnectionPortImpl needs a way to the helper client");
}

// Delegates with an accessor that returns the process's shared helper client. Tests that need
// their own helper use the four-argument form.
ConnectionPortImpl::ConnectionPortImpl(qv_ConnectionManager& manager, LinesAccess lines,
                                       AlertHelpers& alerts)
    : ConnectionPortImpl(manager, std::move(lines), alerts,
                         []() -> HelperClient& { return sharedHelperClient(); }) {}

// ---- Connection manager ----------------------------------------------------

core::qv_ConnectStatus ConnectionPortImpl::connectStatus() const {
  return manager_.qv_connectStatus();
}

void ConnectionPortImpl::setBothConnectStatuses(core::qv_ConnectStatus status) {
  manager_.setBothConnectStatuses(status);
}

core::ConnectMode ConnectionPortImpl::connectMode() const { return manager_.connectMode(); }

std::string ConnectionPortImpl::connectNetwork() const { return manager_.connectNetwork(); }

platform::Promise<core::ResultData> ConnectionPortImpl::stopTunnels() {
  return manager_.stopTunnels();
}

// Cancelling maps to the manager's background cancellation, so this call does not wait for the
// attempt to stop.
void ConnectionPortImpl::cancelConnectAttempt() { manager_.cancelAttemptInBackground(); }

// ---- Lines manager -----------------------------------------------------------

std::shared_ptr<core::LineItem> ConnectionPortImpl::currentLine() const {
  // The accessor runs on every call, so no reference to the lines manager is cached between calls.
  return lines_().currentLine();
}

void ConnectionPortImpl::setCurrentLine(std::shared_ptr<core::LineItem> line) {
  lines_().setCurrentLine(std::move(line));
}

core::RegionsItem ConnectionPortImpl::currentRegion() const { return lines_().currentRegion(); }

bool ConnectionPortImpl::isAutoSelect() const { return lines_().isAutoSelect(); }

std::int64_t ConnectionPortImpl::reconnectCount() const { return lines_().reconnectCount(); }

void ConnectionPortImpl::setLastUpdateTime(std::int64_t seconds) {
  lines_().setLastUpdateTime(seconds);
}

void ConnectionPortImpl::selectRegion(core::RegionsItem region) {
  lines_().selectRegion(std::move(region));
}

void ConnectionPortImpl::requestLines(platform::Promise<core::ResultData> resolver) {
  // The sign-in asks for the list on its user's behalf: a refused list is
  // said to that user.
  lines_().requestLines(std::move(resolver), LinesManager::RefusalNotice::alertUser);
}

// ---- User interface helpers --------------------------------------------------

void ConnectionPortImpl::showAlert(std::string title, std::string message, std::string button1,
                                   std::function<void()> action1,
                                   std::optional<std::string> button2,
                                   std::function<void()> action2) {
  // Every argument is moved through unchanged, so an empty action or a missing second button keeps
  // its meaning in showAlert.
  alerts_.showAlert(std::move(title), std::move(message), std::move(button1), std::move(action1),
                    std::move(button2), std::move(action2));
}

void ConnectionPortImpl::openUpgradePage() { alerts_.openUpgradePage(); }

void ConnectionPortImpl::switchToSmartLocation() { alerts_.switchToSmartLocation(); }

// ---- Helper tool client --------------------------------------------------------

std::optional<std::string> ConnectionPortImpl::goServicePath() const {
  return helper_().goServicePath();
}

void ConnectionPortImpl::debugInfoCallBack(
    std::function<void(std::optional<std::string>)> callback) {
  // The callback is handed on as is; when and on which thread it runs is up to the helper client.
  helper_().debugInfoCallBack(std::move(callback));
}

}  // namespace vandrel::connection
