/*
 * Checks the total cap first, which binds root too, then for other users their own share and the
 * slots kept for root.
 */
#include "platform/connection_shares.h"

#include <algorithm>

namespace vandrel::platform {

std::optional<std::string> shareRefusal(const ConnectionShares& shares, uid_t uid,
                                        const ServedConnections& served) {
  if (served.total >= shares.maxConnections) {
    return "already serving " + std::to_string(shares.maxConnections) + " connections";
  }
  if (uid == 0) return std::nullopt;
  if (served.ofUser >= shares.maxConnectionsPerUser) {
    return "its user already holds " + std::to_string(served.ofUser) + " connections";
  }
  // The min stops the subtraction from wrapping: max 10 and kept 12 give 0 open slots.
  const std::size_t open =
      shares.maxConnections - std::min(shares.maxConnections, shares.connectionsKeptForRoot);
  if (served.notRoot >= open) return std::string("the remaining connections are kept for root");
  return std::nullopt;
}

}  // namespace vandrel::platform
