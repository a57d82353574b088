#pragma once

// Carrying a TCP connection on to another without copies in user space:
// the relay's flows to the SOCKS5 endpoint, the desktop's proxy
// connections to the HTTP proxy child.
namespace vandrel::daemon {

// Carries both directions between the non-blocking sockets `a` and `b`
// (spliced through a pipe each way) until both have finished; false when
// either side broke off.
bool carryBothWays(int a, int b);

// Makes the close of `fd` a reset, so that the other end learns the
// connection broke.
void abortConnection(int fd);

}  // namespace vandrel::daemon
