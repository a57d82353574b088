#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/relay_limits.h"
#include "daemon/relay_packet.h"
#include "daemon/relay_socks.h"
#include "daemon/request_checks.h"
#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/sync.h"

// UDP from the TUN interface, through the SOCKS5 server's UDP relay: one
// socket per application socket (address and port), so the answers find
// their way back, and each answer written to the TUN interface as a packet
// from the address the relay names. The association is kept up by the
// relay's thread; without one, datagrams are dropped, never sent around.
// Each local account has its share of the sockets (the owner of the
// application's socket, from the kernel); a full share gives up its idlest.
namespace vandrel::daemon::relay {

class UdpRelay {
 public:
  static constexpr std::chrono::seconds kIdle{60};
  static constexpr std::size_t kMaxFlows = 1024;

  // `refusals` hears of flows past their share and of associations the
  // line's client does not hold.
  UdpRelay(SocksServer socks,
           std::function<void(const std::vector<std::uint8_t>& packet)> writeToTun,
           std::function<void(std::string_view)> log, RelayRefusals& refusals);
  // Stops the thread, when one was started.
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Makes the relay's event set and starts its thread; what failed
  // otherwise (then every datagram is dropped).
  platform::Result<void> start();

  // A UDP packet from the TUN interface (`data` is the packet), from any
  // thread with a lookup of its own for a new flow's owner.
  void send(const Packet& packet, const std::uint8_t* data, platform::SocketLookup& lookup);

 private:
  struct Key {
    int family;
    IpAddress app;
    std::uint16_t port;
    bool operator<(const Key& other) const;
  };
  struct Flow {
    Key key;
    std::shared_ptr<platform::UniqueFd> socket;
    std::chrono::steady_clock::time_point lastSeen;
    uid_t owner = 0;
  };
  // An application socket refused a flow: whose it is, and when.
  struct Refused {
    uid_t owner;
    std::chrono::steady_clock::time_point at;
  };
  // Application sockets remembered as refused at most, lest a flood of
  // sockets fill the memory instead.
  static constexpr std::size_t kMaxRefused = 4 * kMaxFlows;
  void run();
  void associate();
  // A socket for a new application socket, within its owner's share.
  std::shared_ptr<platform::UniqueFd> open(const Packet& packet, platform::SocketLookup& lookup);
  void receive(std::uint64_t id);
  void expire();
  // Makes room for one more flow of `owner` (its idlest flow goes when its
  // share is full); false when there is none to be had, with the line
  // that says so.
  bool makeRoom(uid_t owner, std::optional<std::string>& line) VANDREL_REQUIRES(mutex_);
  // What a refusal of a flow of `owner` says.
  std::string refusalLine(uid_t owner) const VANDREL_REQUIRES(mutex_);
  void drop(std::map<std::uint64_t, Flow>::iterator flow) VANDREL_REQUIRES(mutex_);

  SocksServer socks_;
  std::function<void(const std::vector<std::uint8_t>&)> writeToTun_;
  std::function<void(std::string_view)> log_;
  RelayRefusals& refusals_;
  platform::UniqueFd epoll_;
  platform::UniqueFd stop_;
  platform::Mutex mutex_;
  platform::UniqueFd control_ VANDREL_GUARDED_BY(mutex_);
  sockaddr_storage relay_ VANDREL_GUARDED_BY(mutex_){};
  socklen_t relayLength_ VANDREL_GUARDED_BY(mutex_) = 0;
  std::map<Key, std::uint64_t> ids_ VANDREL_GUARDED_BY(mutex_);
  std::map<std::uint64_t, Flow> flows_ VANDREL_GUARDED_BY(mutex_);
  // Sockets refused a flow within the last second, when every flow of
  // their owner's full share was busy: their datagrams until a second has
  // passed are refused without asking the kernel for the owner again, a
  // round trip each, which a flood of them would make the relay's whole
  // work while the interface's queue overflows with root's datagrams in it.
  std::map<Key, Refused> refused_ VANDREL_GUARDED_BY(mutex_);
  std::uint64_t nextId_ VANDREL_GUARDED_BY(mutex_) = 2;  // 0: stop, 1: control
  UidShares shares_ VANDREL_GUARDED_BY(mutex_){kMaxFlows};
  std::thread thread_;
};

}  // namespace vandrel::daemon::relay
