#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the kernel, the log and the helper's replies meet it: bytes from
// anyone, checked before they are shown as text.
namespace vandrel::platform {

// The length of the well-formed sequence that starts at `text[i]`, or 0
// when it is ill-formed (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// Whether `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed byte replaced by U+FFFD, for fields that
// must be UTF-8.
std::string toValidUtf8(std::string_view text);

}  // namespace vandrel::platform
