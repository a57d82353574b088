#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/helper_protocol.h"

// What the daemon tells the helper about the connection it runs, over the
// packet socket the helper hands it when it starts it (descriptor
// kReportFd, named by kReportFdFlag): one packet per change, either
// "healthy" or a failure with its cause and reason.
namespace vandrel::helper {

inline constexpr std::string_view kReportFdFlag = "--report-fd";
// The descriptor the daemon finds it on (after the daemon port's, 3).
inline constexpr int kReportFd = 4;
// A packet is at most this long; a longer reason is cut.
inline constexpr std::size_t kMaxReportSize = 4096;

struct ConnectionFailure {
  ConnectionFailureCause cause = ConnectionFailureCause::Component;
  std::string reason;

  bool operator==(const ConnectionFailure&) const = default;
};

// The packet for a change: the failure, or nothing once healthy again.
std::string encodeHealthReport(const std::optional<ConnectionFailure>& failure);
// The change a packet tells; nothing at all for bytes that are no report.
std::optional<std::optional<ConnectionFailure>> decodeHealthReport(std::string_view packet);

}  // namespace vandrel::helper
