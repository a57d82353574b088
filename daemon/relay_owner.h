#pragma once

#include <sys/types.h>

#include <cstdint>

#include "daemon/request_checks.h"
#include "platform/result.h"
#include "platform/socket_owner.h"

// Which local account sent a flow into the tunnel, from the kernel's own
// record of the sending socket (sock_diag), never from the packet. Each
// lookup goes over the caller's `lookup` (one per thread of the relay).
namespace vandrel::daemon::relay {

// The owner of the TCP connection of an application from app:appPort to
// destination:destinationPort (as the application sees it: established,
// held by its process).
platform::Result<uid_t> tcpFlowOwner(platform::SocketLookup& lookup, const IpAddress& app,
                                     std::uint16_t appPort, const IpAddress& destination,
                                     std::uint16_t destinationPort);

// The owner of the TCP socket of an application that is opening a
// connection from app:appPort to destination:destinationPort (its SYN is
// on its way: the socket is in SYN_SENT, or already established).
platform::Result<uid_t> tcpOpeningOwner(platform::SocketLookup& lookup, const IpAddress& app,
                                        std::uint16_t appPort, const IpAddress& destination,
                                        std::uint16_t destinationPort);

// The owner of the UDP socket that would take an answer from
// destination:destinationPort to app:appPort: the one that sent the
// datagram, connected or not, held by a process.
platform::Result<uid_t> udpFlowOwner(platform::SocketLookup& lookup, const IpAddress& app,
                                     std::uint16_t appPort, const IpAddress& destination,
                                     std::uint16_t destinationPort);

}  // namespace vandrel::daemon::relay
