#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ip_address.h"
#include "platform/result.h"

// The small rules every request field is held to before anything runs as
// root: numbers in range, addresses that parse, host names that are host
// names, text without control bytes.
namespace vandrel::daemon {

inline constexpr std::string_view kRequestErrorDomain = "vandrel.daemon.request";

// Error{kRequestErrorDomain, EINVAL, message}.
platform::Error requestError(std::string message);

// The address types of every request field, the relay's included.
using platform::IpAddress;
using platform::IpNetwork;

// Letters, digits, '-' and '_' in dot-separated labels of 1-63 bytes, at
// most 253 bytes, no label starting or ending with '-'. A final dot is
// allowed. Addresses are not host names.
bool isHostName(std::string_view text);

// Bytes below 0x20 or 0x7f.
bool hasControlBytes(std::string_view text);

// The port in [lowest, 65535]; else an error naming `field`.
platform::Result<int> checkPort(std::string_view field, std::int64_t value, int lowest = 1);

// An address of the loopback interface (127.0.0.0/8 or ::1); the local
// endpoints the daemon opens must never face the network.
platform::Result<IpAddress> checkLoopback(std::string_view field, std::string_view text);

// "HOST:PORT" or "[HOST]:PORT" with a loopback HOST.
struct LoopbackEndpoint {
  IpAddress address;
  int port = 0;
};
platform::Result<LoopbackEndpoint> checkLoopbackEndpoint(std::string_view field,
                                                         std::string_view text);

// A field quoted for an error text: at most 64 bytes, control bytes escaped.
std::string quoted(std::string_view text);

}  // namespace vandrel::daemon
