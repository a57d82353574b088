#pragma once

// Load and pressure for the TUN relay's tests and benchmark: what a slow
// or hostile local program does to it, and what it costs the daemon.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace vandrel::daemon::testing_support {

// The relay child of the daemon `daemonPid` (under the init process of its
// own), or -1.
pid_t relayPidOf(pid_t daemonPid);

// The real uid and gid of a running process, from /proc.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
};
Credentials credentialsOf(pid_t pid);

// CPU time (user and system) used so far by `root` and every process
// below it, in seconds.
double treeCpuSeconds(pid_t root);

// Takes the whole pipe allowance of a user (the kernel's soft limit on
// pipe memory per user) from a process of that user, so that every pipe
// the user makes from then on gets the smallest size the kernel gives.
// Held until the object goes.
class PipeAllowanceTaker {
 public:
  PipeAllowanceTaker(uid_t uid, gid_t gid);
  ~PipeAllowanceTaker();
  PipeAllowanceTaker(const PipeAllowanceTaker&) = delete;
  PipeAllowanceTaker& operator=(const PipeAllowanceTaker&) = delete;
  // Whether the allowance is taken: the taker's last pipe got that size.
  bool taken() const { return taken_; }
  // The size, in bytes, of a pipe made past the allowance.
  int smallestPipe() const { return smallestPipe_; }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd hold_;
  bool taken_ = false;
  int smallestPipe_ = 0;
};

// A listener on ADDRESS (port 0: a free one) inside `netnsFd` that never
// accepts: every connection stays in its queue, and nothing it is sent is
// ever read.
class SilentListener {
 public:
  SilentListener(const std::string& address, int netnsFd, int backlog = 4096);
  int port() const { return port_; }

 private:
  platform::UniqueFd listener_;
  int port_ = 0;
};

// Connections to ADDRESS:PORT that a thread of its own fills as fast as
// they take it, until the object goes.
class FastSender {
 public:
  FastSender(const std::string& address, int port, int connections);
  ~FastSender();
  FastSender(const FastSender&) = delete;
  FastSender& operator=(const FastSender&) = delete;
  // How many connections were made.
  std::size_t connected() const { return sockets_.size(); }
  std::uint64_t bytesSent() const { return sent_.load(); }
  // Waits until nothing more has gone out for `quiet` (every path full).
  bool waitUntilStalled(std::chrono::milliseconds quiet, std::chrono::seconds timeout) const;

 private:
  void run();
  std::vector<platform::UniqueFd> sockets_;
  platform::UniqueFd stop_;
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Limits every TCP socket made in the calling thread's network namespace
// from now on to `maxBytes` of send and receive buffer; the namespace's
// former limits come back when the object goes.
class TcpBufferLimit {
 public:
  explicit TcpBufferLimit(int maxBytes, int netnsFd = -1);
  ~TcpBufferLimit();

 private:
  int netnsFd_;
  std::string rmem_, wmem_;
};

}  // namespace vandrel::daemon::testing_support
