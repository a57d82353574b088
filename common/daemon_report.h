#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/helper_protocol.h"

// The channel between the daemon and the helper that started it: the
// packet socket the helper hands it (descriptor kReportFd, named by
// kReportFdFlag). The daemon tells each change of the connection's health,
// one packet per change: "healthy" or a failure with its cause and
// reason. The helper asks every few seconds whether the daemon still
// answers (a question and its answer carry the same number): a daemon that
// hangs counts as dead.
//
// A helper that ends leaves its daemon serving. The daemon then keeps a
// spare channel (a socket pair, one end at kAdoptFd) for the next helper,
// which takes that end (pidfd_getfd, root only) and says kAdoptPacket; the
// daemon answers with where the connection stands. No other account can
// reach the channel: it has no name.
namespace vandrel::helper {

inline constexpr std::string_view kReportFdFlag = "--report-fd";
// The descriptor the daemon finds it on (after the daemon port's, 3).
inline constexpr int kReportFd = 4;
// Where a daemon whose helper has gone keeps the spare channel's other end.
inline constexpr int kAdoptFd = 5;
// A packet is at most this long; a longer reason is cut.
inline constexpr std::size_t kMaxReportSize = 4096;
// The helper's packets: a new helper takes the daemon over; "are you
// there", with its number.
inline constexpr std::string_view kAdoptPacket = "J";
std::string encodeAliveQuestion(std::uint64_t number);
// The daemon's answer to a question packet; nothing for any other packet.
std::optional<std::string> answerAliveQuestion(std::string_view packet);
// The number of an answer packet; nothing for any other packet.
std::optional<std::uint64_t> decodeAliveAnswer(std::string_view packet);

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
