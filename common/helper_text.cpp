/*
 * Turns arbitrary bytes into a single log line with visible escapes, and decides what command
 * output is shown as-is.
 */
#include "common/helper_text.h"

#include <cstdio>

#include "platform/utf8.h"

namespace vandrel::helper {

std::string printable(std::string_view text, std::size_t limit) {
  const bool cut = text.size() > limit;
  // The limit counts input bytes, so escaping can make the output longer than limit.
  if (cut) text = text.substr(0, limit);
  std::string out;
  char hex[8];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = platform::utf8SequenceLength(text, i);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f || n == 0) {
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

std::string outputOrNone(std::string_view output) {
  if (output.empty() || !platform::isValidUtf8(output)) return "None";
  return std::string(output);
}

}  // namespace vandrel::helper
