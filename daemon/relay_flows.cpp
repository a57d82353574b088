/*
 * Keeps two maps in step under one mutex: byPort_ from (family, fake port) to the flow, and
 * byEnds_ from (family, ends) back to that fake port. Every insert and erase touches both maps,
 * and erase also hands the flow's slot back to its family's UidShares. outbound alone creates
 * flows, and only for an opening packet. inbound and claim look flows up by fake port, closed
 * marks them, and expire removes the ones whose time is up.
 */
#include "daemon/relay_flows.h"

#include <iterator>

namespace vandrel::daemon::relay {
namespace {

// Index 0 for AF_INET and 1 for any other family, so AF_INET6 uses the second slot of nextPort_
// and shares_.
int familyIndex(int family) { return family == AF_INET ? 0 : 1; }

}  // namespace

// Orders by the four fields in turn, so that FlowEnds can key std::map; only address bytes are
// compared, not families.
bool FlowEnds::operator<(const FlowEnds& other) const {
  return std::tie(app.bytes, appPort, destination.bytes, destinationPort) <
         std::tie(other.app.bytes, other.appPort, other.destination.bytes, other.destinationPort);
}

// Round-robin from where the last call stopped: up to 64512 tries (65535 - 1024 + 1), so every
// port is looked at once before giving up.
std::optional<std::uint16_t> TcpFlows::allocate(int family) {
  std::uint16_t& next = nextPort_[familyIndex(family)];
  for (int tries = 0; tries <= 65535 - kFirstPort; ++tries) {
    const std::uint16_t port = next;
    // Wraps by hand so that 65535 goes back to 1024 rather than overflowing to 0; with next at
    // 65535 the call returns 65535 if it is free and leaves next at 1024.
    next = next == 65535 ? kFirstPort : static_cast<std::uint16_t>(next + 1);
    if (!byPort_.count({family, port})) return port;
  }
  return std::nullopt;
}

std::optional<TcpFlows::Outbound> TcpFlows::outbound(int family, const FlowEnds& ends, bool opening,
                                                     Clock::time_point now, uid_t owner,
                                                     std::uint16_t listenerPort) {
  platform::MutexLock lock(mutex_);
  const auto found = byEnds_.find({family, ends});
  if (found != byEnds_.end()) {
    const auto flow = byPort_.find({family, found->second});
    // A new connection on the ends of one that closed: a flow of its own,
    // so that it never meets the old one's leftovers in the listener.
    if (!(opening && flow->second.closed)) {
      flow->second.lastSeen = now;
      return Outbound{found->second, flow->second.listenerPort};
    }
    // The closed flow goes first, so its byEnds_ entry and its share are released before the new
    // flow takes the same ends.
    erase(flow);
  }
  // The share is checked before allocate, so a refused owner never moves nextPort_ on.
  if (!opening || !shares_[familyIndex(family)].fits(owner)) return std::nullopt;
  const auto port = allocate(family);
  if (!port) return std::nullopt;
  // Unclaimed and open: until the listener claims it, expire drops it after kLinger without a
  // packet.
  byPort_[{family, *port}] = Flow{ends, now, owner, listenerPort, false, false};
  byEnds_[{family, ends}] = *port;
  shares_[familyIndex(family)].add(owner);
  return Outbound{*port, listenerPort};
}

bool TcpFlows::fits(int family, uid_t owner) {
  platform::MutexLock lock(mutex_);
  return shares_[familyIndex(family)].fits(owner);
}

void TcpFlows::erase(std::map<PortKey, Flow>::iterator flow) {
  const int family = flow->first.first;
  byEnds_.erase({family, flow->second.ends});
  shares_[familyIndex(family)].remove(flow->second.owner);
  byPort_.erase(flow);
}

std::optional<FlowEnds> TcpFlows::inbound(int family, std::uint16_t fakePort,
                                          Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  const auto found = byPort_.find({family, fakePort});
  if (found == byPort_.end()) return std::nullopt;
  found->second.lastSeen = now;
  return found->second.ends;
}

std::optional<FlowEnds> TcpFlows::claim(int family, std::uint16_t fakePort) {
  platform::MutexLock lock(mutex_);
  const auto found = byPort_.find({family, fakePort});
  // The claimed flag makes a second claim of the same port fail, even if the flow is still mapped.
  if (found == byPort_.end() || found->second.claimed) return std::nullopt;
  found->second.claimed = true;
  return found->second.ends;
}

void TcpFlows::closed(int family, std::uint16_t fakePort, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  const auto found = byPort_.find({family, fakePort});
  if (found == byPort_.end()) return;
  found->second.closed = true;
  found->second.lastSeen = now;
}

std::size_t TcpFlows::expire(Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    const Flow& flow = it->second;
    // A connection the relay still carries never expires, however quiet.
    const bool done = (flow.closed || !flow.claimed) && now - flow.lastSeen > kLinger;
    // The next iterator is taken before erase, because erase invalidates `it`.
    const auto next = std::next(it);
    if (done) erase(it);
    it = next;
  }
  return byPort_.size();
}

}  // namespace vandrel::daemon::relay
