/*
 * Field checks shared by the request parsers. Each one either answers yes or no or returns a
 * `Result` whose error, made by `requestError`, carries `EINVAL` in `kRequestErrorDomain` and
 * names the field. `quoted` puts the offending text into those messages.
 */
#include "daemon/request_checks.h"

#include <cerrno>
#include <charconv>

#include "common/helper_text.h"

namespace vandrel::daemon {
namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

platform::Error requestError(std::string message) {
  return platform::Error{std::string(kRequestErrorDomain), EINVAL, std::move(message)};
}

bool isHostName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxHostName || IpAddress::parse(text)) return false;
  std::size_t start = 0;
  // The last label ends the loop through the `break`. An empty label from ".." or a leading dot
  // fails; "a.." becomes "a." after the strip and fails on its empty last label.
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      if (!isLabelByte(c)) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool hasControlBytes(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 control bytes and DEL count. Bytes from 0x80 up pass, so UTF-8 text is taken.
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

platform::Result<int> checkPort(std::string_view field, std::int64_t value, int lowest) {
  // The value arrives as `std::int64_t`, so out-of-range input is caught before the narrowing
  // cast.
  if (value < lowest || value > 65535) {
    return requestError(std::string(field) + " must be a port number from " +
                        std::to_string(lowest) + " to 65535, not " + std::to_string(value));
  }
  return static_cast<int>(value);
}

platform::Result<IpAddress> checkLoopback(std::string_view field, std::string_view text) {
  const auto address = IpAddress::parse(text);
  if (!address || !address->isLoopback()) {
    return requestError(std::string(field) + " must be a loopback address (127.0.0.1 or ::1), not " +
                        quoted(text));
  }
  return *address;
}

platform::Result<LoopbackEndpoint> checkLoopbackEndpoint(std::string_view field,
                                                         std::string_view text) {
  // The split is at the last colon. A bracketed host loses its brackets, so "[::1]:1080" gives ::1
  // and 1080. An unbracketed host that still has a colon is emptied so that it fails to parse:
  // "::1:1080" is refused.
  const auto colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    host = {};  // an IPv6 address needs its brackets
  }
  const std::string_view digits =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  int port = 0;
  // `from_chars` must use every digit; a sign, a space or a trailing byte fails. A leading '-'
  // parses, but then `port < 1` refuses it.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  const auto address = IpAddress::parse(host);
  if (colon == std::string_view::npos || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || !address || !address->isLoopback() || port < 1 ||
      port > 65535) {
    return requestError(std::string(field) +
                        " must be a loopback address and port (127.0.0.1:PORT), not " +
                        quoted(text));
  }
  return LoopbackEndpoint{*address, port};
}

std::string quoted(std::string_view text) { return "\"" + helper::printable(text, 64) + "\""; }

}  // namespace vandrel::daemon
