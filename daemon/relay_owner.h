#pragma once

#include <sys/types.h>

#include <cstdint>

#include "daemon/request_checks.h"
#include "platform/result.h"

// Which local account sent a flow into the tunnel, from the kernel's own
// record of the sending socket (sock_diag), never from the packet.
namespace vandrel::daemon::relay {

// The owner of the TCP connection of an application from app:appPort to
// destination:destinationPort (as the application sees it: established,
// held by its process).
platform::Result<uid_t> tcpFlowOwner(const IpAddress& app, std::uint16_t appPort,
                                     const IpAddress& destination,
                                     std::uint16_t destinationPort);

// The owner of the TCP socket of an application that is opening a
// connection from app:appPort to destination:destinationPort (its SYN is
// on its way: the socket is in SYN_SENT, or already established).
platform::Result<uid_t> tcpOpeningOwner(const IpAddress& app, std::uint16_t appPort,
                                        const IpAddress& destination,
                                        std::uint16_t destinationPort);

// The owner of the UDP socket that would take an answer from
// destination:destinationPort to app:appPort: the one that sent the
// datagram, connected or not, held by a process.
platform::Result<uid_t> udpFlowOwner(const IpAddress& app, std::uint16_t appPort,
                                     const IpAddress& destination,
                                     std::uint16_t destinationPort);

}  // namespace vandrel::daemon::relay
