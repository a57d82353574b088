#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel::platform {

// One log entry as one line of valid UTF-8, whatever the message holds: a
// line feed becomes "\n", other control bytes and every byte of an
// ill-formed UTF-8 sequence become "\xNN" (so nothing is lost, and nobody
// can forge a line of the log), the rest stays as it is. Past `maxBytes`
// of message it is cut at a character boundary and "…" is appended.
std::string logLine(std::string_view message, std::size_t maxBytes);

}  // namespace vandrel::platform
