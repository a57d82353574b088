#pragma once

// Load and pressure for the TUN relay's tests and benchmark: what a slow
// or hostile local program does to it, and what it costs the daemon.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace vandrel::daemon::testing_support {

// The relay child of the daemon `daemonPid` (under the init process of its
// own), or -1.
pid_t relayPidOf(pid_t daemonPid);

// The process below the daemon `daemonPid` whose name is `comm` (say
// "ss-local") or, when `argument` is given, whose command line holds it;
// -1 when there is none.
pid_t childOf(pid_t daemonPid, const std::string& comm, const std::string& argument = "");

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

// Established TCP connections of this network namespace whose far end is
// 127.0.0.1:`port`: those made to a server there and not yet ended.
std::size_t establishedTo(int port);

// A process of another account that holds a TCP port of 127.0.0.1 (as a
// squatter would once its owner is gone): it accepts every connection and
// reads everything it is sent. Ended when the object goes.
class PortSquatter {
 public:
  // Tries once (with SO_REUSEADDR), and is constructed once it knows.
  PortSquatter(uid_t uid, gid_t gid, int port);
  // Keeps trying from now on, as fast as it can, with and without
  // SO_REUSEPORT, until it holds the port (as one who waits for the
  // owner's death would).
  struct Racing {};
  PortSquatter(uid_t uid, gid_t gid, int port, Racing);
  ~PortSquatter();
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;
  // Whether it holds the port (by now, when racing).
  bool listening();
  // What it has had so far.
  std::size_t connections();
  std::size_t bytes();

 private:
  // The squatting child, and the pipe it tells its news on.
  void start(uid_t uid, gid_t gid, int port, bool racing);
  void drain();
  pid_t pid_ = -1;
  platform::UniqueFd news_;
  bool listening_ = false;
  std::size_t connections_ = 0;
  std::size_t bytes_ = 0;
};

// A SOCKS5 server of an account on a TCP port of 127.0.0.1 that answers a
// CONNECT only once bytes behind the request are in (a client that waits
// for the answer before it sends them never gets one), then answers as a
// web server would: "HTTP/1.0 200 OK" and kAnsweredLate, and closes. Ended
// when the object goes.
class LateSocksServer {
 public:
  static constexpr const char* kAnsweredLate = "answered once the request's bytes were in";
  LateSocksServer(uid_t uid, gid_t gid, int port);
  ~LateSocksServer();
  LateSocksServer(const LateSocksServer&) = delete;
  LateSocksServer& operator=(const LateSocksServer&) = delete;
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// A process of another account that loads the tunnel: `udpSockets` UDP
// sockets that each send a datagram to UDP_ADDRESS:UDP_PORT every half
// second, and `tcpConnections` TCP connections to TCP_ADDRESS:TCP_PORT,
// held open. Ended when the object goes.
class AccountLoad {
 public:
  struct Plan {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string udpAddress;
    int udpPort = 0;
    int udpSockets = 0;
    std::string tcpAddress;
    int tcpPort = 0;
    int tcpConnections = 0;
  };
  explicit AccountLoad(const Plan& plan);
  ~AccountLoad();
  AccountLoad(const AccountLoad&) = delete;
  AccountLoad& operator=(const AccountLoad&) = delete;
  // Whether every socket was made and every connection is up (else what
  // went wrong).
  const std::string& status() const { return status_; }

 private:
  pid_t pid_ = -1;
  std::string status_;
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
