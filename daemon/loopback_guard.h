#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/sync.h"

// The daemon's children listen on loopback ports that only the daemon and
// the children themselves ever reach (ss-local's SOCKS5 endpoint and UDP
// relay, privoxy's own port, the websocket plugin's port). Any local
// account could connect to them too: fill privoxy's clients, use up
// ss-local's descriptors, or send datagrams to its relay. The guard keeps
// every other account out, in the kernel: a firewall table of its own
// (nf_tables) whose output rules refuse packets toward those ports on a
// local address from a socket of any account but root's and the
// children's (a TCP connection is reset, a datagram answered "port
// unreachable"). Packets without a full socket behind them (closing
// connections) are left alone.
//
// The table is made with the kernel's "owner" flag: it belongs to the
// netlink socket that made it and goes with it, so it lives exactly as
// long as the daemon does, however the daemon ends. It touches no rule,
// table or setting of anyone else's.
namespace vandrel::daemon {

// A guarded port: protocol (IPPROTO_TCP or IPPROTO_UDP) and number.
using GuardedPort = std::pair<int, std::uint16_t>;

// The netlink messages of one update: the table and its chain when
// `create`, then the chain's rules replaced by one per port. Sequence
// numbers count up from `sequence`; `count` gets how many messages ask for
// an answer.
std::string guardBatch(bool create, uid_t childrenUid, const std::set<GuardedPort>& ports,
                       std::uint32_t sequence, std::size_t& count);

class LoopbackGuard {
 public:
  // The name of the table in the inet family, and its chain.
  static constexpr const char* kTable = "vandrel-daemon";
  static constexpr const char* kChain = "children-endpoints";

  // A guard that lets root and `childrenUid` through; no table yet.
  explicit LoopbackGuard(uid_t childrenUid);
  LoopbackGuard(const LoopbackGuard&) = delete;
  LoopbackGuard& operator=(const LoopbackGuard&) = delete;

  // Guards exactly `ports` from now on (the table is made at the first
  // call). One atomic change: no moment in which fewer ports are guarded
  // than before and after. An error when the kernel refuses (the message
  // names the step).
  platform::Result<void> guard(const std::set<GuardedPort>& ports);

 private:
  platform::Result<void> send(const std::string& batch, std::uint32_t first, std::size_t count)
      VANDREL_REQUIRES(mutex_);

  const uid_t childrenUid_;
  platform::Mutex mutex_;
  platform::UniqueFd socket_ VANDREL_GUARDED_BY(mutex_);
  std::uint32_t sequence_ VANDREL_GUARDED_BY(mutex_) = 1;
};

}  // namespace vandrel::daemon
