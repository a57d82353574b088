#pragma once

// What forked children of the root-side tests do to act as another local
// user: only async-signal-safe calls, since the test process has threads.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace vandrel::test_support {

// Drops every group and becomes `uid` with the group of the same number.
inline bool becomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// 127.0.0.1:`port`.
inline sockaddr_in loopbackV4(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace vandrel::test_support
