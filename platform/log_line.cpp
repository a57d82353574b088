/*
 * Escapes a message into one line, copying whole well-formed UTF-8 characters and writing line
 * feeds, control bytes and bytes with n of 0 as escapes.
 */
#include "platform/log_line.h"

#include <cstdio>

#include "platform/utf8.h"

namespace vandrel::platform {

std::string logLine(std::string_view message, std::size_t maxBytes) {
  std::string out;
  out.reserve(message.size() < maxBytes ? message.size() : maxBytes);
  char hex[8];
  std::size_t i = 0;
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    const std::size_t n = utf8SequenceLength(message, i);
    // The limit counts input bytes, not escaped output: with maxBytes 5 and a two-byte character
    // at index 4, the loop stops because 4 + 2 > 5.
    if (i + (n == 0 ? 1 : n) > maxBytes) break;
    if (c == '\n') {
      out += "\\n";
    } else if (n == 0 || c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out.append(message.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  if (i < message.size()) out += "\xE2\x80\xA6";
  return out;
}

}  // namespace vandrel::platform
