/*
 * Builds and reads the packets that pass between the daemon and its helper. Each packet starts
 * with one kind byte. Alive questions and answers follow it with an eight-byte big-endian number.
 * A health report follows it with the failure's reason text, or with nothing when healthy. Every
 * decoder refuses a packet of the wrong kind or size instead of guessing.
 */
#include "common/daemon_report.h"

#include "platform/utf8.h"

namespace vandrel::helper {
namespace {

constexpr char kHealthy = 'H';
constexpr char kComponent = 'C';
constexpr char kNetwork = 'N';
constexpr char kQuestion = 'P';
constexpr char kAnswer = 'A';
constexpr std::size_t kNumberSize = sizeof(std::uint64_t);

// Writes the number most significant byte first, nine bytes in all. For example, 0x0102 becomes
// the kind byte, six zero bytes, 0x01 and 0x02.
std::string numbered(char kind, std::uint64_t number) {
  std::string packet(1, kind);
  for (std::size_t i = 0; i < kNumberSize; ++i) {
    packet += static_cast<char>(number >> (8 * (kNumberSize - 1 - i)));
  }
  return packet;
}

// Accepts exactly nine bytes of the expected kind. The cast to unsigned char keeps a byte such as
// 0xff from sign-extending into the upper bits before it is shifted in.
std::optional<std::uint64_t> numberOf(char kind, std::string_view packet) {
  if (packet.size() != 1 + kNumberSize || packet.front() != kind) return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = 1; i < packet.size(); ++i) {
    number = number << 8 | static_cast<unsigned char>(packet[i]);
  }
  return number;
}

}  // namespace

std::string encodeAliveQuestion(std::uint64_t number) { return numbered(kQuestion, number); }

// Echoes the question's number under the answer kind, so the helper can match each answer to the
// question it sent.
std::optional<std::string> answerAliveQuestion(std::string_view packet) {
  const auto number = numberOf(kQuestion, packet);
  if (!number) return std::nullopt;
  return numbered(kAnswer, *number);
}

std::optional<std::uint64_t> decodeAliveAnswer(std::string_view packet) {
  return numberOf(kAnswer, packet);
}

std::string encodeHealthReport(const std::optional<ConnectionFailure>& failure) {
  if (!failure) return std::string(1, kHealthy);
  std::string packet(1, failure->cause == ConnectionFailureCause::Network ? kNetwork : kComponent);
  // One kind byte plus at most kMaxReportSize - 1 reason bytes keeps the packet within the size
  // that decodeHealthReport accepts.
  packet += failure->reason.substr(0, kMaxReportSize - 1);
  return packet;
}

std::optional<std::optional<ConnectionFailure>> decodeHealthReport(std::string_view packet) {
  if (packet.empty() || packet.size() > kMaxReportSize) return std::nullopt;
  // Only a lone kHealthy byte means healthy; kHealthy followed by more bytes falls through and is
  // refused.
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
  // A failure packet with no usable text still gets a reason to show.
  if (failure.reason.empty()) failure.reason = "the connection failed";
  return std::optional<ConnectionFailure>(std::move(failure));
}

}  // namespace vandrel::helper
