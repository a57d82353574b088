#include "common/daemon_report.h"

#include "platform/utf8.h"

namespace vandrel::helper {
namespace {

constexpr char kHealthy = 'H';
constexpr char kComponent = 'C';
constexpr char kNetwork = 'N';

}  // namespace

std::string encodeHealthReport(const std::optional<ConnectionFailure>& failure) {
  if (!failure) return std::string(1, kHealthy);
  std::string packet(1, failure->cause == ConnectionFailureCause::Network ? kNetwork : kComponent);
  packet += failure->reason.substr(0, kMaxReportSize - 1);
  return packet;
}

std::optional<std::optional<ConnectionFailure>> decodeHealthReport(std::string_view packet) {
  if (packet.empty() || packet.size() > kMaxReportSize) return std::nullopt;
  if (packet.front() == kHealthy && packet.size() == 1) {
    return std::optional<ConnectionFailure>();
  }
  ConnectionFailure failure;
  if (packet.front() == kComponent) {
    failure.cause = ConnectionFailureCause::Component;
  } else if (packet.front() == kNetwork) {
    failure.cause = ConnectionFailureCause::Network;
  } else {
    return std::nullopt;
  }
  // It reaches the user's alert: text, whatever a child printed.
  failure.reason = platform::toValidUtf8(packet.substr(1));
  if (failure.reason.empty()) failure.reason = "the connection failed";
  return std::optional<ConnectionFailure>(std::move(failure));
}

}  // namespace vandrel::helper
