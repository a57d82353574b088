/*
 * Test helpers that find the daemon's relay and other descendants in the process table, read their
 * IDs and CPU time, and stage load or obstacles around them. Most classes fork a child that drops
 * to a given uid and gid, then exhausts pipe memory, holds a port, serves a canned proxy reply, or
 * keeps TCP connections and UDP senders busy. The parent learns of the child's progress through a
 * close-on-exec pipe and kills and reaps it in the destructor. The rest work in this process: a
 * listener that never accepts, a thread that writes until the sockets stall, and a guard that
 * narrows the TCP buffer sysctls and restores them.
 */
#include "tests/daemon/relay_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/proc_table.h"
#include "tests/daemon/test_servers.h"

namespace vandrel::daemon::testing_support {
namespace {

using platform::UniqueFd;
namespace proc = platform::proc;

// Picks IPv6 when the text holds a colon and IPv4 otherwise, and sets `length` to the matching
// struct size, which bind and connect need with the returned storage.
sockaddr_storage endpoint(const std::string& address, int port, socklen_t& length) {
  sockaddr_storage storage{};
  if (address.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

// Reads the whole file; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A negative descriptor means the calling thread's own namespace, so callers can pass one without
// checking it.
void inNamespaceOrHere(int netnsFd, const std::function<void()>& work) {
  if (netnsFd >= 0) {
    inNamespace(netnsFd, work);
  } else {
    work();
  }
}

}  // namespace

// The relay is matched as a grandchild of the daemon whose command line contains "--tun-relay";
// the first such process listed wins, and -1 means none.
pid_t relayPidOf(pid_t daemonPid) {
  for (const pid_t pid : proc::listPids()) {
    const auto stat = proc::readStat(pid);
    const auto parent = stat ? proc::readStat(stat->ppid) : std::nullopt;
    if (parent && parent->ppid == daemonPid &&
        proc::commandLine(pid).find("--tun-relay") != std::string::npos) {
      return pid;
    }
  }
  return -1;
}

// Matches by `comm` when `argument` is empty and by command-line substring otherwise, then climbs
// each match's parent chain, so a descendant at any depth counts. A pid missing from the map reads
// as parent 0, which ends the climb.
pid_t childOf(pid_t daemonPid, const std::string& comm, const std::string& argument) {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> named;
  for (const pid_t pid : proc::listPids()) {
    const auto stat = proc::readStat(pid);
    if (!stat) continue;
    parents[pid] = stat->ppid;
    const bool match = argument.empty()
                           ? stat->comm == comm
                           : proc::commandLine(pid).find(argument) != std::string::npos;
    if (match) named.push_back(pid);
  }
  for (pid_t pid : named) {
    for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
      if (up == daemonPid) return pid;
    }
  }
  return -1;
}

// Takes the first number on the "Uid:" and "Gid:" lines, which is the real ID; a vanished process
// leaves the defaults of `Credentials`.
Credentials credentialsOf(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  Credentials credentials;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") fields >> credentials.uid;
    if (key == "Gid:") fields >> credentials.gid;
  }
  return credentials;
}

// Sums user and system time of `root` and every living descendant, using one snapshot of parent
// links; e.g. 250 ticks at 100 ticks per second gives 2.5 seconds.
double treeCpuSeconds(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const pid_t pid : proc::listPids()) {
    if (const auto stat = proc::readStat(pid)) parents[pid] = stat->ppid;
  }
  const auto under = [&](pid_t pid) {
    // The depth cap of 64 bounds the climb even if the snapshot held stale links.
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (pid == root) return true;
      const auto found = parents.find(pid);
      if (found == parents.end()) return false;
      pid = found->second;
    }
    return pid == root;
  };
  long ticks = 0;
  for (const auto& [pid, parent] : parents) {
    if (!under(pid)) continue;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name may contain spaces or parentheses, so fields are counted from the last ')'; a
    // process gone before this read yields no ')' and is skipped.
    const auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(stat.substr(end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    ticks += user + system;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The child reports the size of the first small pipe through `ready` and then blocks reading
// `hold`, keeping every pipe open. `taken_` is true only if a whole int arrived; a child that
// exits early gives end of file instead.
PipeAllowanceTaker::PipeAllowanceTaker(uid_t uid, gid_t gid) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // Groups, then gid, then uid: once the uid is dropped the other two can no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    // Every pipe as large as the user may make it, until the kernel makes
    // a new one small: the user's pipe memory is spent.
    for (int i = 0; i < 8000; ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(2);
      const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
      // 16 pages is the usual default pipe size, so a smaller pipe means the kernel has started
      // cutting new pipes short for this user.
      if (size < 16 * 4096) {
        (void)!::write(ready[1], &size, sizeof(size));
        char end;
        (void)!::read(hold[0], &end, 1);  // until the test lets go
        ::_exit(0);
      }
      (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // Holding the write end open keeps the child blocked; closing it is the release signal.
  hold_.reset(hold[1]);
  if (pid_ > 0) {
    taken_ = ::read(ready[0], &smallestPipe_, sizeof(smallestPipe_)) == sizeof(smallestPipe_);
  }
  ::close(ready[0]);
}

// Closing `hold_` gives the child end of file, so it exits and waitpid does not hang.
PipeAllowanceTaker::~PipeAllowanceTaker() {
  hold_.reset();
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

namespace {

// In a child just forked: takes the account for good.
void becomeAccount(uid_t uid, gid_t gid) {
  // Exit code 100 marks a failed switch of account; the soft descriptor limit is raised to the
  // hard one so the child can hold many sockets.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A non-positive pid is ignored: kill with 0 or -1 would reach the whole process group or every
// permitted process.
void endChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

namespace {

// The squatter's side (only async-signal-safe calls, the test process has
// threads): takes the port, once or until it can, then serves it and
// tells `news` of each step.
[[noreturn]] void squat(int news, uid_t uid, gid_t gid, int port, bool racing) {
  // Without `racing` there is a single attempt: on failure it reports "X" and idles until killed.
  // With it, binding is retried every 100 microseconds, odd attempts also setting SO_REUSEPORT.
  // Reports are "L" once listening, "C" per accepted connection and "B<n>;" per read of n bytes.
  becomeAccount(uid, gid);
  socklen_t length = 0;
  const auto where = endpoint("127.0.0.1", port, length);
  int listener = -1;
  for (int attempt = 0;; ++attempt) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (racing && attempt % 2 == 1) ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&where), length) == 0 &&
        ::listen(listener, 128) == 0) {
      break;
    }
    ::close(listener);
    if (!racing) {
      (void)!::write(news, "X", 1);
      for (;;) ::pause();
    }
    const timespec pause{0, 100 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  (void)!::write(news, "L", 1);
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  char buffer[4096];
  for (;;) {
    // No timeout: the loop only wakes on a connection or data, and a failed poll is simply
    // retried.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        fds.push_back({client, POLLIN, 0});
        (void)!::write(news, "C", 1);
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        char note[32];
        const int size = std::snprintf(note, sizeof(note), "B%zd;", n);
        (void)!::write(news, note, static_cast<std::size_t>(size));
      } else {
        ::close(fds[i].fd);
        // A negative fd makes poll ignore the slot; the vector never shrinks, so indices stay
        // valid.
        fds[i].fd = -1;
      }
    }
  }
}

}  // namespace

// Blocks for the first report: "L" means the port is held, "X" or end of file means not. The pipe
// is then made non-blocking so `drain` returns once it is empty.
PortSquatter::PortSquatter(uid_t uid, gid_t gid, int port) {
  start(uid, gid, port, false);
  char held = 0;
  listening_ = pid_ > 0 && ::read(news_.get(), &held, 1) == 1 && held == 'L';
  ::fcntl(news_.get(), F_SETFL, O_NONBLOCK);
}

// The racing variant does not wait; `listening()` learns of the bind later through `drain`.
PortSquatter::PortSquatter(uid_t uid, gid_t gid, int port, Racing) {
  start(uid, gid, port, true);
  ::fcntl(news_.get(), F_SETFL, O_NONBLOCK);
}

// If fork fails, `pid_` stays negative and the destructor's `endChild` does nothing; the child
// never returns from `squat`.
void PortSquatter::start(uid_t uid, gid_t gid, int port, bool racing) {
  int news[2];
  if (::pipe2(news, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(news[0]);
    squat(news[1], uid, gid, port, racing);
  }
  ::close(news[1]);
  news_.reset(news[0]);
}

bool PortSquatter::listening() {
  drain();
  return listening_;
}

PortSquatter::~PortSquatter() { endChild(pid_); }

// Reads until the pipe is empty and tallies the reports; e.g. "CB5;B12;" adds one connection and
// 17 bytes. Digits and ';' never match the letters, so numbers are not mistaken for reports.
void PortSquatter::drain() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(news_.get(), buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 'L') listening_ = true;
    if (text[i] == 'C') ++connections_;
    if (text[i] == 'B') bytes_ += std::strtoul(text.c_str() + i + 1, nullptr, 10);
  }
}

std::size_t PortSquatter::connections() {
  drain();
  return connections_;
}

std::size_t PortSquatter::bytes() {
  drain();
  return bytes_;
}

// Counts only IPv4 sockets in the current namespace whose remote end is the fixed address below at
// `port`, written as four uppercase hex digits, e.g. port 1080 as 0438.
std::size_t establishedTo(int port) {
  // /proc/net/tcp: "sl local remote state ...", addresses in hex, state
  // 01 established.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char remote[32];
  std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, far, state;
    fields >> slot >> local >> far >> state;
    if (far == remote && state == "01") ++count;
  }
  return count;
}

namespace {

// Its side (only async-signal-safe calls): tells `news` "L" once it
// listens, then serves.
[[noreturn]] void answerLate(int news, uid_t uid, gid_t gid, int port) {
  ::setpgid(0, 0);  // its connections' processes end with it
  // On bind or listen failure it reports "X" and exits, so the constructor sees no "L".
  becomeAccount(uid, gid);
  socklen_t length = 0;
  const auto where = endpoint("127.0.0.1", port, length);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&where), length) != 0 ||
      ::listen(listener, 16) != 0) {
    (void)!::write(news, "X", 1);
    ::_exit(1);
  }
  (void)!::write(news, "L", 1);
  // The greeting (3 bytes) and a CONNECT to an IPv4 address (10), then
  // at least one byte of the client's own.
  constexpr std::size_t kRequest = 13;
  static constexpr char kGranted[] = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  static constexpr char kPage[] = "HTTP/1.0 200 OK\r\n\r\n";
  // A process for each connection: one that never sends more than its
  // request (the relay's UDP associations) holds up no other.
  ::signal(SIGCHLD, SIG_IGN);
  // SIGCHLD is ignored above, so connection processes are reaped by the kernel and leave no
  // zombies.
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (::fork() != 0) {
      ::close(client);
      continue;
    }
    ::close(listener);
    char in[4096];
    std::size_t have = 0;
    // The loop needs more than `kRequest` bytes, i.e. at least 14; a client that closes sooner
    // gets no answer.
    while (have <= kRequest) {
      const ssize_t n = ::recv(client, in + have, sizeof(in) - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (have > kRequest) {
      (void)!::send(client, kGranted, sizeof(kGranted), MSG_NOSIGNAL);
      (void)!::send(client, kPage, sizeof(kPage) - 1, MSG_NOSIGNAL);
      (void)!::send(client, LateSocksServer::kAnsweredLate,
                    std::strlen(LateSocksServer::kAnsweredLate), MSG_NOSIGNAL);
    }
    // Closed once the client has: a close with bytes unread would reset
    // the connection, and the answer with it.
    ::shutdown(client, SHUT_WR);
    // Reads until the client closes, so nothing is left unread when the socket closes.
    while (::recv(client, in, sizeof(in), 0) > 0) {
    }
    ::_exit(0);
  }
}

}  // namespace

// Blocks for the child's one report and keeps only whether it was "L"; the pipe is closed after,
// since nothing more is sent on it.
LateSocksServer::LateSocksServer(uid_t uid, gid_t gid, int port) {
  int news[2];
  if (::pipe2(news, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(news[0]);
    answerLate(news[1], uid, gid, port);
  }
  ::close(news[1]);
  char said = 0;
  listening_ = pid_ > 0 && ::read(news[0], &said, 1) == 1 && said == 'L';
  ::close(news[0]);
}

LateSocksServer::~LateSocksServer() {
  // The negative pid reaches the server's whole process group, including every per-connection
  // process; `endChild` then reaps the server itself.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  endChild(pid_);
}

// The child connects `tcpConnections` times and opens `udpSockets` sockets, then sends "load" from
// each in turn forever. The constructor blocks for its first report: "ready" after one full round,
// or "what: reason" from `fail`. End of file, e.g. after `becomeAccount` exits, becomes "the load
// ended at once".
AccountLoad::AccountLoad(const Plan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    status_ = "no pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    becomeAccount(plan.uid, plan.gid);
    // errno is read at once, right after the failing call, so the reason matches it.
    const auto fail = [&](const std::string& what) {
      const std::string text = what + ": " + std::strerror(errno);
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(1);
    };
    socklen_t tcpLength = 0;
    const auto tcpTo = endpoint(plan.tcpAddress, plan.tcpPort, tcpLength);
    std::vector<int> held;
    for (int i = 0; i < plan.tcpConnections; ++i) {
      const int fd = ::socket(tcpTo.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&tcpTo), tcpLength) != 0) {
        fail("TCP connection " + std::to_string(i));
      }
      held.push_back(fd);
    }
    socklen_t udpLength = 0;
    const auto udpTo = endpoint(plan.udpAddress, plan.udpPort, udpLength);
    std::vector<int> sockets;
    for (int i = 0; i < plan.udpSockets; ++i) {
      // Unconnected, as many programs send: the relay must still find
      // the owner.
      const int fd = ::socket(udpTo.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) fail("UDP socket " + std::to_string(i));
      sockets.push_back(fd);
    }
    // Each socket every half second, spread evenly over it.
    const useconds_t pause = sockets.empty() ? 500000 : 500000 / sockets.size();
    for (bool first = true;; first = false) {
      for (const int fd : sockets) {
        (void)::sendto(fd, "load", 4, 0, reinterpret_cast<const sockaddr*>(&udpTo), udpLength);
        char answer[64];
        // Answers are read and dropped so receive buffers never fill.
        while (::recv(fd, answer, sizeof(answer), MSG_DONTWAIT) > 0) {
        }
        ::usleep(pause);
      }
      // Every socket has sent: the relay has seen them all.
      if (first) (void)!::write(report[1], "ready", 5);
    }
  }
  ::close(report[1]);
  char text[512] = {};
  const ssize_t n = pid_ > 0 ? ::read(report[0], text, sizeof(text) - 1) : -1;
  ::close(report[0]);
  status_ = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "the load ended at once";
}

AccountLoad::~AccountLoad() { endChild(pid_); }

// Binds port 0 so the kernel picks one, and never accepts: connections queue up to `backlog` and
// then stall. On failure it records a non-fatal test failure and `port_` keeps its initial value.
SilentListener::SilentListener(const std::string& address, int netnsFd, int backlog) {
  inNamespace(netnsFd, [&] {
    socklen_t length = 0;
    const auto where = endpoint(address, 0, length);
    listener_.reset(::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0 ||
        ::listen(listener_.get(), backlog) != 0) {
      ADD_FAILURE() << "cannot listen on " << address;
      return;
    }
    sockaddr_storage bound{};
    length = sizeof(bound);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  });
}

// Connects blocking, then switches each socket to non-blocking for `run`; the first failure stops
// the loop, so fewer than `connections` sockets may be open.
FastSender::FastSender(const std::string& address, int port, int connections) {
  socklen_t length = 0;
  const auto where = endpoint(address, port, length);
  for (int i = 0; i < connections; ++i) {
    UniqueFd fd(::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) break;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    sockets_.push_back(std::move(fd));
  }
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { run(); });
}

// The eventfd write wakes `run` through its first poll slot, so the join below cannot hang on a
// stalled send.
FastSender::~FastSender() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

// Each writable socket gets 64 KiB sends until the kernel buffer is full, counted in `sent_`; a
// socket with an error or hangup is dropped from polling, and a failed poll ends the thread.
void FastSender::run() {
  const std::vector<char> chunk(64 * 1024, 'x');
  std::vector<pollfd> fds;
  fds.push_back({stop_.get(), POLLIN, 0});
  for (const auto& fd : sockets_) fds.push_back({fd.get(), POLLOUT, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), 1000) < 0) return;
    if (fds[0].revents) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLOUT)) continue;
      for (;;) {
        const ssize_t n = ::send(fds[i].fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<std::uint64_t>(n);
      }
      if (fds[i].revents & (POLLERR | POLLHUP)) fds[i].fd = -1;
    }
  }
}

// Samples `sent_` every 50 ms and returns true once it has not moved for `quiet`, so detection may
// lag by up to one sample; false when `timeout` passes first.
bool FastSender::waitUntilStalled(std::chrono::milliseconds quiet,
                                  std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t last = sent_.load();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = sent_.load();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// Saves both sysctls, then writes min, default and max; e.g. maxBytes 65536 gives "4096 32768
// 65536". A negative `netnsFd` applies it to the current namespace.
TcpBufferLimit::TcpBufferLimit(int maxBytes, int netnsFd) : netnsFd_(netnsFd) {
  const auto apply = [&] {
    rmem_ = readFile("/proc/sys/net/ipv4/tcp_rmem");
    wmem_ = readFile("/proc/sys/net/ipv4/tcp_wmem");
    const std::string limit = "4096 " + std::to_string(maxBytes / 2) + " " +
                              std::to_string(maxBytes);
    writeFile("/proc/sys/net/ipv4/tcp_rmem", limit);
    writeFile("/proc/sys/net/ipv4/tcp_wmem", limit);
  };
  inNamespaceOrHere(netnsFd_, apply);
}

// Writes back the saved text in the same namespace the constructor used.
TcpBufferLimit::~TcpBufferLimit() {
  const auto restore = [&] {
    writeFile("/proc/sys/net/ipv4/tcp_rmem", rmem_);
    writeFile("/proc/sys/net/ipv4/tcp_wmem", wmem_);
  };
  inNamespaceOrHere(netnsFd_, restore);
}

}  // namespace vandrel::daemon::testing_support
