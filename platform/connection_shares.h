#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vandrel::platform {

// How a root service shares its connections, so that no local user can
// lock out the others: a cap in all, a share for each user other than
// root, and slots that only root may take.
struct ConnectionShares {
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerUser = 0;
  std::size_t connectionsKeptForRoot = 0;
};

// The connections being served now, as the rule needs them.
struct ServedConnections {
  std::size_t total = 0;
  std::size_t ofUser = 0;   // of the user asking for one more
  std::size_t notRoot = 0;  // of users other than root
};

// Why one more connection of `uid` may not be served; nothing when it may.
std::optional<std::string> shareRefusal(const ConnectionShares& shares, uid_t uid,
                                        const ServedConnections& served);

}  // namespace vandrel::platform
