#pragma once

#include <cstdint>
#include <vector>

#include "platform/ip_address.h"
#include "platform/result.h"

// Which queue of the TUN interface the kernel hands each packet to. Left
// to itself, the kernel puts a listener's answers to the relay's rewritten
// flows on any queue, so that the SYN of a flow is read on one of the
// relay's threads and the listener's SYN-ACK on another: a wake-up of a
// second thread, on another core, on every flow's set-up and on every
// packet back. Steered, whatever a listener of queue i sends (from the
// interface's address and that listener's port) comes back on queue i,
// the queue whose flows go to it; every other packet goes by a hash of its
// addresses and ports, so a flow keeps to one queue and flows spread over
// them all.
namespace vandrel::daemon {

// One address of the interface, with the port of each queue's listener
// on it: ports[i] is queue i's.
struct SteeredAddress {
  platform::IpAddress address;
  std::vector<std::uint16_t> ports;
};

// Steers the packets of the interface whose queue `queueFd` is (a program
// of the kernel's packet filter, which stays with the interface and
// replaces any steered before). Queue i is the i-th opened.
[[nodiscard]] platform::Result<void> steerTunQueues(int queueFd,
                                                    const std::vector<SteeredAddress>& listeners);

}  // namespace vandrel::daemon
