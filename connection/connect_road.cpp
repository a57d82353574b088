/*
 * Implements the application's road by handing each call straight to a process-wide shared object:
 * the account session, the static data's terms flag, the network client, the connection log, the
 * shared link opener, and the shared alerts, lines, daemon, accel and helper objects. The road
 * keeps no state of its own, and each shared object is fetched only inside the method that uses
 * it.
 */
#include "connection/connect_road.h"

#include "connection/accel_accel_service_client.h"
#include "connection/alert_helpers.h"
#include "connection/daemon_manager.h"
#include "connection/helper_client.h"
#include "connection/lines_manager.h"
#include "core/line_item.h"
#include "core/log_util.h"
#include "core/misc_info.h"
#include "core/qv_connect_log.h"
#include "core/qv_network.h"
#include "core/static_data.h"

namespace vandrel::connection {

using core::ResultData;
using platform::Promise;

bool SharedConnectRoad::isForbiddenArea() { return core::MiscInfo::shared().isForbiddenArea(); }

std::optional<core::MiscInfoModel> SharedConnectRoad::accountModel() {
  return core::MiscInfo::shared().model();
}

Promise<ResultData> SharedConnectRoad::signInAgain() {
  // The two empty optionals and the empty strings pass no account and no password with the kind
  // "username", so the session signs in with what it saved; the promise comes straight from the
  // session.
  return core::MiscInfo::shared().login(std::nullopt, std::nullopt, core::LoginAuthType::username,
                                        "", "");
}

Promise<ResultData> SharedConnectRoad::refreshAccount() {
  // An interval of -1 asks for a refresh whatever the record's age.
  return core::MiscInfo::shared().updateMiscInfo(-1);
}

void SharedConnectRoad::dropConnectLog() { core::qv_ConnectLog::shared().discard(); }

bool SharedConnectRoad::isAgreeTerms() { return core::StaticData::shared().isAgreeTerms(); }

platform::Result<void> SharedConnectRoad::setIsAgreeTerms(bool agreed) {
  return core::StaticData::shared().setIsAgreeTerms(agreed);
}

void SharedConnectRoad::disconnectLine(const std::shared_ptr<core::LineItem>& line) {
  (void)core::qv_Network::shared().disconnectLine(line);
}

// Until the shell installs an opener, openSharedLink only logs the address.
void SharedConnectRoad::openLink(const std::string& url) { openSharedLink(url); }

AlertHelpers& SharedConnectRoad::alerts() { return AlertHelpers::shared(); }

LinesManager& SharedConnectRoad::lines() { return LinesManager::shared(); }

DaemonManager& SharedConnectRoad::daemonManager() { return DaemonManager::shared(); }

AccelCalls& SharedConnectRoad::accel() { return AccelCalls::shared(); }

HelperClient& SharedConnectRoad::helper() { return sharedHelperClient(); }

core::qv_ConnectLog& SharedConnectRoad::connectLog() { return core::qv_ConnectLog::shared(); }

}  // namespace vandrel::connection
