#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/request_checks.h"
#include "platform/result.h"

// The line's client's own TCP connections to the line's server, as the
// kernel lists them (sock_diag), and their end once the path they were
// made along is gone: a connection whose own address belongs to a network
// the machine left is dead, yet its program (the websocket transport
// keeps one connection for every flow) would wait on it until TCP gives
// up, minutes later. Ended, it is made again at once along the new path.
namespace vandrel::daemon {

struct LineSocket {
  IpAddress local;
  std::uint16_t localPort = 0;
  IpAddress remote;
  std::uint16_t remotePort = 0;
  uid_t uid = 0;
  std::string id;  // the kernel's name of the socket, given back to end it
};

// The records of one reply to a dump of the TCP sockets of `family`,
// appended to `sockets`; true once the reply's end came. An error for a
// kernel error, another sequence, or bytes that are not whole records.
platform::Result<bool> parseSocketDump(std::string_view bytes, std::uint32_t sequence, int family,
                                       std::vector<LineSocket>& sockets);

// The addresses the interface `device` holds now.
std::vector<IpAddress> interfaceAddresses(const std::string& device);

// Aborts the TCP connections (established or opening) of `owner` to
// `server` whose own address is none of `kept`; how many.
platform::Result<std::size_t> endStrandedConnections(const IpAddress& server, uid_t owner,
                                                     const std::vector<IpAddress>& kept);

}  // namespace vandrel::daemon
