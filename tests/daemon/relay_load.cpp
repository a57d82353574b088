#include "tests/daemon/relay_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "helper/proc_table.h"
#include "tests/daemon/test_servers.h"

namespace vandrel::daemon::testing_support {
namespace {

using platform::UniqueFd;
namespace proc = helper::proc;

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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace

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

double treeCpuSeconds(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const pid_t pid : proc::listPids()) {
    if (const auto stat = proc::readStat(pid)) parents[pid] = stat->ppid;
  }
  const auto under = [&](pid_t pid) {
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
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    // Every pipe as large as the user may make it, until the kernel makes
    // a new one small: the user's pipe memory is spent.
    for (int i = 0; i < 8000; ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(2);
      const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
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
  hold_.reset(hold[1]);
  if (pid_ > 0) {
    taken_ = ::read(ready[0], &smallestPipe_, sizeof(smallestPipe_)) == sizeof(smallestPipe_);
  }
  ::close(ready[0]);
}

PipeAllowanceTaker::~PipeAllowanceTaker() {
  hold_.reset();
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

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

FastSender::~FastSender() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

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

TcpBufferLimit::TcpBufferLimit(int maxBytes, int netnsFd) : netnsFd_(netnsFd) {
  const auto apply = [&] {
    rmem_ = readFile("/proc/sys/net/ipv4/tcp_rmem");
    wmem_ = readFile("/proc/sys/net/ipv4/tcp_wmem");
    const std::string limit = "4096 " + std::to_string(maxBytes / 2) + " " +
                              std::to_string(maxBytes);
    writeFile("/proc/sys/net/ipv4/tcp_rmem", limit);
    writeFile("/proc/sys/net/ipv4/tcp_wmem", limit);
  };
  if (netnsFd_ >= 0) {
    inNamespace(netnsFd_, apply);
  } else {
    apply();
  }
}

TcpBufferLimit::~TcpBufferLimit() {
  const auto restore = [&] {
    writeFile("/proc/sys/net/ipv4/tcp_rmem", rmem_);
    writeFile("/proc/sys/net/ipv4/tcp_wmem", wmem_);
  };
  if (netnsFd_ >= 0) {
    inNamespace(netnsFd_, restore);
  } else {
    restore();
  }
}

}  // namespace vandrel::daemon::testing_support
