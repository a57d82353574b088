#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ping/ping_system.h"
#include "platform/result.h"
#include "platform/sync.h"

namespace vandrel::ping {

class qv_Ping;

// One datagram ICMP socket that pingers of different addresses share. An
// unconnected socket sends to any address, and the kernel hands it every
// reply that carries its identifier, with the reply's source: the source
// tells which pinger a reply is for. Two pingers of one address never share
// a socket, since their sequence numbers would collide.
//
// Thread-safe: pingers join and leave on the ping manager's queue, send on
// the send queue, and the listen queue reads.
class SharedIcmpSocket {
 public:
  SharedIcmpSocket(std::unique_ptr<IcmpSocket> socket, int family, std::uint64_t ttl);
  SharedIcmpSocket(const SharedIcmpSocket&) = delete;
  SharedIcmpSocket& operator=(const SharedIcmpSocket&) = delete;

  int family() const { return family_; }
  std::uint64_t ttl() const { return ttl_; }
  int descriptor() const { return socket_->descriptor(); }
  std::uint16_t identifier() const { return socket_->identifier(); }
  std::int64_t sendTo(ByteView packet, const SocketAddress& to, int& error) {
    return socket_->sendTo(packet, to, error);
  }

  // One read that never blocks. A datagram goes to the pinger of its source
  // (nobody's is dropped); a failed or empty read goes to every pinger of
  // the socket, since it failed for all of them. False when nothing waited.
  // A read and the hand-over of what it read are one step: once a read
  // finds nothing, every datagram read before it has reached its pinger.
  bool receiveOne();
  // Reads what waits, at most `limit` datagrams.
  void receiveWaiting(std::size_t limit);

  // Pingers served now.
  std::size_t pingerCount() const;

 private:
  friend class IcmpSocketPool;
  struct Member {
    const qv_Ping* who;
    std::weak_ptr<qv_Ping> ping;
  };

  const std::unique_ptr<IcmpSocket> socket_;
  const int family_;
  const std::uint64_t ttl_;
  // Held from a read to the end of its hand-over, so that a pinger judging
  // a request's time-out after reading what waits never misses a reply
  // that another reader holds that instant. Taken before any pinger's,
  // queue's or scheduler's lock; never while holding `mutex_`.
  platform::Mutex readMutex_;
  mutable platform::Mutex mutex_;
  // By the standard text of the address each pings.
  std::unordered_map<std::string, Member> members_ VANDREL_GUARDED_BY(mutex_);
};

// The sockets that the pingers of one ping manager share: a socket per
// kAddressesPerSocket addresses, never more than kMaxSockets open, so a
// list of thousands of hosts is pinged all at once with a few descriptors.
// A socket closes when its last pinger leaves (and nobody reads it).
// Thread-safe.
class IcmpSocketPool {
 public:
  static constexpr std::size_t kMaxSockets = 64;
  static constexpr std::size_t kAddressesPerSocket = 64;

  using Opener = std::function<platform::Result<std::unique_ptr<IcmpSocket>>(int family)>;

  // A socket for `ping`, which pings `address` (IPv4 or IPv6) with
  // time-to-live `ttl` (0: the system's): the emptiest socket of that family
  // and time-to-live that does not serve the address yet, a new one from
  // `open` when that one is full and fewer than kMaxSockets are open, else
  // that one anyway. Fails with the error of `open`, or with EMFILE in
  // "NSPOSIXErrorDomain" when every socket that could take it serves its
  // address already.
  platform::Result<std::shared_ptr<SharedIcmpSocket>> join(const std::shared_ptr<qv_Ping>& ping,
                                                           const SocketAddress& address,
                                                           std::uint64_t ttl, const Opener& open);
  // `ping` leaves `socket`; the pool lets go of a socket nobody is left on.
  void leave(const qv_Ping* ping, const std::shared_ptr<SharedIcmpSocket>& socket);

  // The sockets the pool holds now.
  std::vector<std::shared_ptr<SharedIcmpSocket>> sockets() const;
  std::size_t socketCount() const;

 private:
  // Joins one at a time: a join that opens a socket holds it while the
  // socket is made (never `mutex_`, which guards only the list).
  platform::Mutex joinMutex_;
  mutable platform::Mutex mutex_;
  std::vector<std::shared_ptr<SharedIcmpSocket>> sockets_ VANDREL_GUARDED_BY(mutex_);
};

// Reads of one socket at one go: enough for every reply of a full socket's
// hosts, few enough that one flooded socket leaves the others their turn.
inline constexpr std::size_t kMostReadsPerWait = 4 * IcmpSocketPool::kAddressesPerSocket;

}  // namespace vandrel::ping
