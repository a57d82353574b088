/*
 * Relays UDP from the TUN interface through a SOCKS5 UDP association on one thread of its own,
 * which waits on an epoll set holding a stop eventfd (id 0), the association's control connection
 * (id 1) and one connected datagram socket per application socket (ids from 2). `send` runs on the
 * callers' threads: under the mutex it finds or opens the flow, then sends the datagram with a
 * SOCKS5 UDP header outside the lock. `receive`, on the relay thread, turns each answer into a
 * packet for the TUN interface. Once a second the thread drops idle flows and stale refusals and
 * associates again when no control connection is held.
 */
#include "daemon/relay_udp.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <tuple>

#include "daemon/relay_owner.h"
#include "daemon/relay_socks.h"

namespace vandrel::daemon::relay {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

// Epoll event ids: 0 and 1 are taken by the stop eventfd and the control connection, which is why
// `nextId_` starts at 2.
constexpr std::uint64_t kStopId = 0;
constexpr std::uint64_t kControlId = 1;
constexpr auto kAssociateTimeout = 5s;
// Both the longest `epoll_wait` and the period of `expire` and of a new association attempt.
constexpr auto kTick = 1s;
constexpr std::size_t kMaxDatagram = 65535;
// A flow that carried a datagram this recently is busy: never pushed out.
constexpr auto kBusy = 1s;

}  // namespace

// Keys order by family, then address bytes, then port, so one port on two application addresses
// makes two keys in `ids_` and `refused_`.
bool UdpRelay::Key::operator<(const Key& other) const {
  return std::tie(family, app.bytes, port) < std::tie(other.family, other.app.bytes, other.port);
}

UdpRelay::UdpRelay(SocksServer socks,
                   std::function<void(const std::vector<std::uint8_t>&)> writeToTun,
                   std::function<void(std::string_view)> log, RelayRefusals& refusals)
    : socks_(socks),
      writeToTun_(std::move(writeToTun)),
      log_(std::move(log)),
      refusals_(refusals) {}

// The epoll set and the stop eventfd are made before the thread, which uses both from its first
// call. On any failure the thread is never started, so `thread_` stays unjoinable and the
// destructor does nothing.
platform::Result<void> UdpRelay::start() {
  const auto failed = [](const char* what) {
    return platform::Error{"vandrel.daemon.relay", errno,
                           std::string(what) + " failed: " + std::strerror(errno)};
  };
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return failed("epoll_create1");
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) return failed("eventfd");
  epoll_event event{EPOLLIN, {.u64 = kStopId}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &event) != 0) {
    return failed("epoll_ctl");
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return platform::Error{"vandrel.daemon.relay", error.code().value(),
                           std::string("no thread for UDP: ") + error.what()};
  }
  return platform::success();
}

// Writing 1 to the eventfd wakes `epoll_wait` with `kStopId`, on which `run` returns; the join
// then waits for that. The write's result is ignored.
UdpRelay::~UdpRelay() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

// Only the stranger and gone codes are reported to `refusals_`; any other failure is silent, and
// `run` tries again on its next tick while no control connection is held.
void UdpRelay::associate() {
  auto association = socksAssociate(socks_, kAssociateTimeout);
  if (!association) {
    const int code = association.error().code;
    if (code != kSocksStranger && code != kSocksGone) return;
    refusals_.refused(code == kSocksStranger ? kLineTakenUdpKind : kLineGoneUdpKind, std::nullopt,
                      "no UDP association: " + association.error().message, true);
    return;
  }
  // Without the control connection in the set, the end of the association
  // would go unnoticed: none rather than one that cannot be watched.
  epoll_event event{EPOLLIN | EPOLLRDHUP, {.u64 = kControlId}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, association.value().control.get(), &event) != 0) {
    log_(std::string("UDP association not watched: ") + std::strerror(errno));
    return;
  }
  // The lock is taken only after the control connection is in the epoll set, so `send` sees
  // `control_` set only for an association that is watched.
  platform::MutexLock lock(mutex_);
  control_ = std::move(association.value().control);
  relay_ = association.value().relay;
  relayLength_ = association.value().relayLength;
  log_("UDP association ready");
}

void UdpRelay::send(const Packet& packet, const std::uint8_t* data,
                    platform::SocketLookup& lookup) {
  const std::size_t udpOffset = packet.l4Offset;
  // UDP's header is 8 bytes. Example: a 100-byte IPv4 packet with a 20-byte IP header has
  // `l4Offset` 20 and a payload of 100 - 20 - 8 = 72 bytes.
  const std::size_t payloadSize = packet.length - udpOffset - 8;
  const Key key{packet.family, packet.source, packet.sourcePort};
  std::shared_ptr<UniqueFd> socket;
  std::optional<std::pair<uid_t, std::string>> refused;
  {
    platform::MutexLock lock(mutex_);
    if (!control_) return;  // no association: dropped
    const auto now = SteadyClock::now();
    if (const auto known = ids_.find(key); known != ids_.end()) {
      // The flow's `shared_ptr` is copied so its socket outlives a drop by the relay thread while
      // `sendmsg` runs outside the lock.
      Flow& flow = flows_.at(known->second);
      flow.lastSeen = now;
      socket = flow.socket;
    } else if (const auto again = refused_.find(key);
               again != refused_.end() && now - again->second.at < kBusy) {
      // A socket refused less than `kBusy` ago is refused again without the owner lookup; the
      // report goes out only after the lock is released.
      refused.emplace(again->second.owner, refusalLine(again->second.owner));
    }
  }
  if (refused) {
    refusals_.refused("UDP flows", refused->first, refused->second);
    return;
  }
  // `open` returns null for no association, a refusal, a loop to the SOCKS server's own account or
  // a socket that could not be set up; the datagram is then dropped.
  if (!socket) socket = open(packet, lookup);
  if (!socket) return;
  // Header and payload go out as two iovecs, so the payload is never copied. With `MSG_DONTWAIT` a
  // full socket buffer drops the datagram instead of blocking the caller; the result is ignored.
  const auto header = udpHeader(packet.destination, packet.destinationPort);
  iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                    {const_cast<std::uint8_t*>(data + udpOffset + 8), payloadSize}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  (void)::sendmsg(socket->get(), &message, MSG_DONTWAIT);
}

std::shared_ptr<UniqueFd> UdpRelay::open(const Packet& packet, platform::SocketLookup& lookup) {
  const Key key{packet.family, packet.source, packet.sourcePort};
  // Asked before the lock: the kernel's answer takes a round trip.
  const auto owner = udpFlowOwner(lookup, packet.source, packet.sourcePort, packet.destination,
                                  packet.destinationPort);
  // A flow whose owner the kernel does not give is charged to `UidShares::kUnknown`, so all such
  // flows share one share.
  const uid_t uid = owner ? owner.value() : UidShares::kUnknown;
  std::optional<std::string> line;
  std::shared_ptr<UniqueFd> socket;
  // Datagrams from the account that owns the SOCKS server are refused as a loop before any flow is
  // made.
  if (socks_.owner && uid == *socks_.owner) {
    refusals_.refused(kLineLoopUdpKind, uid,
                      lineLoopLine("UDP", packet.destination, packet.destinationPort));
    return nullptr;
  }
  {
    platform::MutexLock lock(mutex_);
    // Checked again under the lock: the association may have ended, or another thread may have
    // opened this key during the lookup. Either way null is returned and this datagram is dropped.
    if (!control_ || ids_.count(key)) return nullptr;
    if (!makeRoom(uid, line)) {
      // `refused_` holds at most `kMaxRefused` keys; a socket refused past that is not remembered,
      // and its next datagram asks the kernel again.
      if (refused_.size() < kMaxRefused) refused_[key] = Refused{uid, SteadyClock::now()};
    } else {
      auto fd = std::make_shared<UniqueFd>(
          ::socket(relay_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // The id is used up only when the socket is made, connected and watched. If any step fails,
      // nothing is recorded and the socket is not kept.
      const std::uint64_t id = nextId_;
      epoll_event event{EPOLLIN, {.u64 = id}};
      // A socket whose answers would never be read is not kept.
      if (*fd &&
          ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&relay_), relayLength_) == 0 &&
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd->get(), &event) == 0) {
        ++nextId_;
        ids_[key] = id;
        flows_[id] = Flow{key, fd, SteadyClock::now(), uid};
        shares_.add(uid);
        socket = fd;
      }
    }
  }
  // Reported after the lock is released, like every other refusal here.
  if (line) refusals_.refused("UDP flows", uid, *line);
  return socket;
}

bool UdpRelay::makeRoom(uid_t owner, std::optional<std::string>& line) {
  // At most one flow is given up per call. Example: a full share whose idlest flow was last seen 3
  // s ago loses it and the new flow fits; if that flow was seen 0.5 s ago, the new one is refused
  // instead.
  if (shares_.fits(owner)) return true;
  // Within its own share an account gives up its idlest flow: its busy
  // ones, and every other account's, stay. A share full of busy flows
  // refuses instead of trading one busy flow for another with every
  // datagram (each trade a new association for the line's client).
  const auto now = SteadyClock::now();
  auto idlest = flows_.end();
  for (auto it = flows_.begin(); it != flows_.end(); ++it) {
    if (it->second.owner == owner &&
        (idlest == flows_.end() || it->second.lastSeen < idlest->second.lastSeen)) {
      idlest = it;
    }
  }
  if (idlest != flows_.end() && now - idlest->second.lastSeen >= kBusy) {
    drop(idlest);
    if (shares_.fits(owner)) return true;
  }
  line = refusalLine(owner);
  return false;
}

std::string UdpRelay::refusalLine(uid_t owner) const {
  return "UDP flows of " + accountName(owner) + " refused: it keeps busy " +
         std::to_string(shares_.held(owner)) + " of its share of " +
         std::to_string(shares_.shareOf(owner)) + " (" + std::to_string(shares_.total()) + " of " +
         std::to_string(shares_.capacity()) + " in use)";
}

void UdpRelay::drop(std::map<std::uint64_t, Flow>::iterator flow) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, flow->second.socket->get(), nullptr);
  ids_.erase(flow->second.key);
  shares_.remove(flow->second.owner);
  flows_.erase(flow);
}

// Socket and key are copied under the lock and the flow counted as active. The reads then run
// without it, so a concurrent drop cannot pull the socket away mid-read.
void UdpRelay::receive(std::uint64_t id) {
  std::shared_ptr<UniqueFd> socket;
  Key key{};
  {
    platform::MutexLock lock(mutex_);
    const auto found = flows_.find(id);
    if (found == flows_.end()) return;
    socket = found->second.socket;
    key = found->second.key;
    found->second.lastSeen = SteadyClock::now();
  }
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    const ssize_t n = ::recv(socket->get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Any error ends the drain, including would-block once the socket is empty.
    if (n < 0) return;
    const auto source = parseUdpHeader(buffer.data(), static_cast<std::size_t>(n));
    // An answer from the other family than the application's cannot be
    // written back to it.
    if (!source || source->address.family != key.family) continue;
    const std::size_t size = static_cast<std::size_t>(n) - source->payloadOffset;
    // With `kMaxDatagram` 65535, payloads over 65487 bytes are skipped.
    if (size > kMaxDatagram - 48) continue;
    writeToTun_(buildUdp(source->address, source->port, key.app, key.port,
                         buffer.data() + source->payloadOffset, size));
  }
}

void UdpRelay::expire() {
  const auto now = SteadyClock::now();
  platform::MutexLock lock(mutex_);
  for (auto it = flows_.begin(); it != flows_.end();) {
    // `next` is taken before `drop`, which erases `it`.
    const auto next = std::next(it);
    if (now - it->second.lastSeen > kIdle) drop(it);
    it = next;
  }
  // Refusals older than `kBusy` are forgotten, so the owner is looked up again on that socket's
  // next datagram.
  std::erase_if(refused_, [&](const auto& entry) { return now - entry.second.at >= kBusy; });
}

void UdpRelay::run() {
  // A failed association here leaves `control_` empty, so every datagram is dropped until a tick
  // associates again.
  associate();
  auto lastTick = SteadyClock::now();
  for (;;) {
    epoll_event events[32];
    const int n = ::epoll_wait(epoll_.get(), events, 32,
                               static_cast<int>(std::chrono::milliseconds(kTick).count()));
    // On `EINTR`, `n` is negative and the event loop below does not run.
    if (n < 0 && errno != EINTR) {
      log_(std::string("UDP relay stopped: epoll_wait failed: ") + std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      // Stopping returns at once, even with other events pending in this batch.
      if (id == kStopId) return;
      if (id == kControlId) {
        // The SOCKS server ended the association: every flow with it.
        log_("UDP association ended");
        // Every flow belongs to the ended association, so all are dropped and the refusals
        // cleared; `send` drops datagrams until a new association is made.
        platform::MutexLock lock(mutex_);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, control_.get(), nullptr);
        control_.reset();
        while (!flows_.empty()) drop(flows_.begin());
        refused_.clear();
        continue;
      }
      receive(id);
    }
    // Checked after every wake-up, so traffic arriving more often than `kTick` does not hold back
    // expiry.
    if (SteadyClock::now() - lastTick >= kTick) {
      lastTick = SteadyClock::now();
      expire();
      bool associated;
      {
        platform::MutexLock lock(mutex_);
        associated = control_.valid();
      }
      // Called outside the lock: `socksAssociate` may block for up to `kAssociateTimeout`, and in
      // that time no answers are read.
      if (!associated) associate();
    }
  }
}

}  // namespace vandrel::daemon::relay
