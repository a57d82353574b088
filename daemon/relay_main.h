#pragma once

#include <cstdint>
#include <string_view>

namespace vandrel::daemon {

// The first argument that makes the daemon's executable the TUN relay:
// the child the daemon starts, unprivileged, with the TUN descriptor and
// its listening sockets.
inline constexpr std::string_view kRelayFlag = "--tun-relay";

int relayMain(int argc, char** argv);

// The port a listening socket of `family` is bound to, or 0 when the
// descriptor is no such socket.
std::uint16_t listenerPort(int fd, int family);

}  // namespace vandrel::daemon
