#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "daemon/event_loop.h"
#include "daemon/relay_flows.h"
#include "daemon/relay_limits.h"
#include "daemon/relay_udp.h"
#include "daemon/request_checks.h"
#include "platform/socket_owner.h"

// The TUN side of the relay: reads every packet the routes send into one
// queue of the interface and hands it on. The relay runs an engine for
// each queue, on the event loop that also carries the TCP connections of
// the flows whose packets come through that queue (the kernel keeps each
// flow on one, and each queue's flows go to a listener of its own): the
// packets written back and the connections they reach are handled on one
// thread, without waking another. TCP is rewritten to meet the relay's listener
// (and the listener's answers rewritten back); UDP goes to the UDP relay;
// anything else, and anything to a multicast or unspecified address, is
// dropped, so nothing leaves around the tunnel.
namespace vandrel::daemon::relay {

struct TunSide {
  IpAddress address;    // the interface's own address: the listeners'
  IpAddress fakePeer;   // where rewritten flows come from
  std::uint16_t listenerPort = 0;  // this queue's listener: where its new flows go
  // Every queue's listener: the answers of any of them go back (a quiet
  // flow's packets may come back through another queue).
  std::vector<std::uint16_t> listenerPorts;
};

class TunEngine {
 public:
  // `lineOwner`: the account of the line's client, whose connections
  // never go into the relay (see lineLoopLine); `lookup`: the loop's own,
  // for the owners of new flows.
  TunEngine(int tunFd, TunSide v4, std::optional<TunSide> v6, TcpFlows& flows, UdpRelay& udp,
            std::optional<uid_t> lineOwner, std::function<void(std::string_view)> log,
            RelayRefusals& refusals, platform::SocketLookup& lookup);

  // Reads the queue (non-blocking) on `loop` from now on, on that loop's
  // thread; when reading it fails, the relay ends (the daemon sees it and
  // reports it). false when the loop cannot wait on it.
  bool start(EventLoop& loop);

  // Writes one packet (without a virtio-net header) to the interface.
  static void writePacket(int tunFd, const std::vector<std::uint8_t>& packet);

 private:
  // Rewrites a TCP packet in place; false when it is dropped.
  bool mapTcp(std::uint8_t* data, const Packet& packet, Clock::time_point now);
  // Reads and hands on what the queue holds, up to a round's share.
  void drain();
  // One packet (with its virtio-net header) of `size` bytes in buffer_.
  void handle(std::size_t size, Clock::time_point now);

  int tun_;
  EventLoop* loop_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  Clock::time_point nextExpiry_;
  TunSide v4_;
  std::optional<TunSide> v6_;
  TcpFlows& flows_;
  UdpRelay& udp_;
  std::optional<uid_t> lineOwner_;
  std::function<void(std::string_view)> log_;
  RelayRefusals& refusals_;
  platform::SocketLookup& lookup_;
};

}  // namespace vandrel::daemon::relay
