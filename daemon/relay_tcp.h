#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "daemon/event_loop.h"
#include "daemon/loop_links.h"
#include "daemon/relay_flows.h"
#include "daemon/relay_limits.h"
#include "daemon/relay_socks.h"
#include "daemon/request_checks.h"
#include "daemon/spare_connections.h"
#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/socket_owner.h"
#include "platform/sync.h"

// The listener side of the relay's TCP flows: each connection the kernel
// accepted on the relay's listener is looked up by its fake peer port,
// connected through SOCKS5 to its original destination, and carried both
// ways (spliced, no copies in user space) until both ends have finished,
// on the event loop of the queue its packets come through (each queue's
// flows go to a listener of its own). Each local
// account has its share of the connections (the owner of the
// application's socket, from the kernel), and a connection goes only to a
// SOCKS5 endpoint that the line's client holds: else it is dropped.
namespace vandrel::daemon::relay {

// An event loop of the relay: the engine of one queue of the TUN interface
// and the TCP connections of the flows that come through it, with a
// netlink socket of its own for the owner lookups.
struct RelayLoop {
  EventLoop loop;
  LoopLinks links{loop};
  platform::SocketLookup lookup;
  // Connections to the SOCKS5 endpoint for the next flows: a few, none
  // kept longer than the line's client would keep a silent one.
  SpareConnections spares{loop, 4, std::chrono::seconds(30)};
};

class TcpRelay {
 public:
  // At most this many connections at once (fewer when the descriptor
  // limit is lower: each takes six); later ones are closed at once.
  static constexpr std::size_t kMaxConnections = 4096;

  // `refusals` hears of connections past their account's share and of
  // those dropped because the line's client no longer holds the SOCKS5
  // endpoint; `log` gets the relay's own lines.
  TcpRelay(TcpFlows& flows, SocksServer socks, std::size_t descriptorLimit,
           std::function<void(std::string_view)> log, RelayRefusals& refusals);
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Accepts on `listener` (non-blocking, bound to the TUN address of
  // `family`, whose connections all come from `fakePeer`) on `at` (started)
  // from now on, and carries its connections there.
  void serve(RelayLoop& at, int listener, int family, const IpAddress& fakePeer);

  std::size_t capacity() const { return capacity_; }

 private:
  friend class SocksLink;
  void accept(RelayLoop& at, int listener, int family, const IpAddress& fakePeer);
  void accepted(RelayLoop& at, platform::UniqueFd client, int family, std::uint16_t fakePort,
                FlowEnds ends);
  void watchListener(RelayLoop& at, int listener, int family, const IpAddress& fakePeer);
  void socksRefused(int code, const std::string& why);
  void leave(uid_t uid);
  // More connections to the SOCKS5 endpoint made ahead on `at`, checked
  // as a flow's own.
  void makeSpares(RelayLoop& at);

  TcpFlows& flows_;
  SocksServer socks_;
  std::size_t capacity_;
  std::function<void(std::string_view)> log_;
  RelayRefusals& refusals_;
  platform::Mutex mutex_;
  UidShares shares_ VANDREL_GUARDED_BY(mutex_);
};

}  // namespace vandrel::daemon::relay
