/*
 * Lets pingers of many addresses share a few datagram ICMP sockets. IcmpSocketPool::join picks or
 * opens a SharedIcmpSocket and records the pinger under its address text; leave removes it and
 * drops an emptied socket from the list. receiveOne reads once under readMutex_ and hands the
 * datagram to the matched pinger's handleReceived only after releasing mutex_. Locks nest
 * joinMutex_, then the pool's mutex_, then a socket's mutex_.
 */
#include "ping/icmp_socket_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ping/qv_ping.h"

namespace vandrel::ping {

// ---- SharedIcmpSocket -------------------------------------------------------

SharedIcmpSocket::SharedIcmpSocket(std::unique_ptr<IcmpSocket> socket, int family,
                                   std::uint64_t ttl)
    : socket_(std::move(socket)), family_(family), ttl_(ttl) {}

std::size_t SharedIcmpSocket::pingerCount() const {
  platform::MutexLock lock(mutex_);
  return members_.size();
}

bool SharedIcmpSocket::receiveOne() {
  platform::MutexLock reading(readMutex_);
  ReceivedDatagram datagram = socket_->receive();
  if (datagram.status == ReceivedDatagram::Status::NoDatagram) return false;
  std::vector<std::shared_ptr<qv_Ping>> receivers;
  if (datagram.status == ReceivedDatagram::Status::Datagram) {
    const std::optional<std::string> source = socketAddressText(datagram.source);
    platform::MutexLock lock(mutex_);
    // A source that has no text or no member is read and dropped; the call still returns true, so
    // receiveWaiting keeps reading.
    const auto it = source ? members_.find(*source) : members_.end();
    if (it != members_.end()) {
      // A pinger already destroyed but not yet left gets nothing.
      if (auto ping = it->second.ping.lock()) receivers.push_back(std::move(ping));
    }
  } else {
    // Failed and Empty reads reach every member still alive.
    platform::MutexLock lock(mutex_);
    for (const auto& [address, member] : members_) {
      if (auto ping = member.ping.lock()) receivers.push_back(std::move(ping));
    }
  }
  // Outside the lock: the pinger posts its callbacks and may stop.
  for (const auto& ping : receivers) ping->handleReceived(datagram);
  return true;
}

void SharedIcmpSocket::receiveWaiting(std::size_t limit) {
  // Stops at the first read that finds nothing; a limit of 0 reads nothing.
  for (std::size_t i = 0; i < limit && receiveOne(); ++i) {
  }
}

// ---- IcmpSocketPool ---------------------------------------------------------

platform::Result<std::shared_ptr<SharedIcmpSocket>> IcmpSocketPool::join(
    const std::shared_ptr<qv_Ping>& ping, const SocketAddress& address, std::uint64_t ttl,
    const Opener& open) {
  const int family = socketAddressFamily(address);
  const std::string text = socketAddressText(address).value_or("");
  const SharedIcmpSocket::Member member{ping.get(), ping};
  // Held to the end, across the open below, so a second join waits and then sees the socket this
  // one adds.
  platform::MutexLock joining(joinMutex_);
  {
    platform::MutexLock lock(mutex_);
    std::shared_ptr<SharedIcmpSocket> emptiest;
    std::size_t fewest = 0;
    for (const auto& socket : sockets_) {
      if (socket->family() != family || socket->ttl() != ttl) continue;
      platform::MutexLock members(socket->mutex_);
      // Skipped because two pingers of one address on one socket would mix up their sequence
      // numbers.
      if (socket->members_.count(text) != 0) continue;
      if (!emptiest || socket->members_.size() < fewest) {
        emptiest = socket;
        fewest = socket->members_.size();
      }
    }
    const bool full = sockets_.size() >= kMaxSockets;
    // Example: the emptiest match has 64 members; with 10 sockets open a new one is opened, with
    // 64 open it takes a 65th.
    if (emptiest && (fewest < kAddressesPerSocket || full)) {
      platform::MutexLock members(emptiest->mutex_);
      emptiest->members_.emplace(text, member);
      return emptiest;
    }
    if (full) {
      return platform::Error{std::string(kPosixErrorDomain), EMFILE,
                             "every shared ICMP socket already pings " + text};
    }
  }
  // Joins are one at a time, so no other join opens a socket meanwhile;
  // leaves only make room.
  auto opened = open(family);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<IcmpSocket> made = std::move(opened).value();
  // A ttl of 0 keeps the system's.
  if (ttl != 0) made->setTtl(ttl);
  auto socket = std::make_shared<SharedIcmpSocket>(std::move(made), family, ttl);
  {
    platform::MutexLock members(socket->mutex_);
    socket->members_.emplace(text, member);
  }
  platform::MutexLock lock(mutex_);
  sockets_.push_back(socket);
  return socket;
}

void IcmpSocketPool::leave(const qv_Ping* ping, const std::shared_ptr<SharedIcmpSocket>& socket) {
  platform::MutexLock lock(mutex_);
  bool empty;
  {
    platform::MutexLock members(socket->mutex_);
    std::erase_if(socket->members_, [&](const auto& entry) { return entry.second.who == ping; });
    empty = socket->members_.empty();
  }
  // Only the pool's reference goes; the socket closes when every other holder has let go.
  if (empty) std::erase(sockets_, socket);
}

std::vector<std::shared_ptr<SharedIcmpSocket>> IcmpSocketPool::sockets() const {
  platform::MutexLock lock(mutex_);
  return sockets_;
}

std::size_t IcmpSocketPool::socketCount() const {
  platform::MutexLock lock(mutex_);
  return sockets_.size();
}

}  // namespace vandrel::ping
