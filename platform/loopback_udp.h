#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/socket_owner.h"

// A loopback UDP endpoint kept for one account. Two UDP sockets may share
// a port when both set SO_REUSEADDR, and the kernel then asks nobody's
// account: a stranger bound beside a program's socket receives what was
// meant for it (the one bound last takes every datagram). A hold closes
// that door for the endpoint's whole life.
namespace vandrel::platform {

// A socket that holds UDP `end` for `owner` (whose uid it is made with):
// bound with SO_REUSEPORT and without SO_REUSEADDR, so that no socket of
// another uid can bind the endpoint, or an address that covers it (the
// any-address, IPv6's dual stack), whatever its options; and connected to
// its own address, so that it receives nothing itself. `owner`'s programs
// that set SO_REUSEPORT bind beside it and receive every datagram sent to
// the endpoint. Made by root (another `owner` needs the right to act as
// that uid); an error with the errno of the failed step otherwise.
Result<UniqueFd> holdUdpEndpoint(const TcpEndpoint& end, uid_t owner);

// Who has a UDP socket bound to `port` (any address), "pid N (uid U)"
// joined by ", ", leaving out processes of `except` (the account the
// endpoint is held for); empty when nobody else does.
std::string udpHoldersOf(std::uint16_t port, uid_t except);

}  // namespace vandrel::platform
