/*
 * Provides test peers and client helpers: a threaded HTTP server, a UDP echo, a child-process
 * launcher and one-shot TCP, HTTP and UDP clients. Each server binds through makeSocket, reads
 * back the kernel-chosen port, then starts a thread running run() that polls its socket together
 * with an eventfd; the destructor signals that eventfd and joins. The peer lists and accept filter
 * are shared between the test thread and the server thread under mutex_. Every address string goes
 * through socketAddress, so any text containing ':' is treated as IPv6.
 */
#include "tests/daemon/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace vandrel::daemon::testing_support {
namespace {

using platform::UniqueFd;

// storage is large enough for either family, and length is the size of the family actually filled
// in, which is what bind and connect are given.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SocketAddress socketAddress(const std::string& address, int port) {
  SocketAddress out;
  if (address.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

std::string addressText(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
  }
  return text;
}

// Reads back the port the kernel assigned after a bind to port 0.
int boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return storage.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Always binds port 0 with SO_REUSEADDR. Creating the socket inside the namespace ties it to that
// namespace even after the thread returns. A bind failure is recorded as a test failure, but the
// descriptor is still returned.
UniqueFd makeSocket(const std::string& address, int type, int netnsFd) {
  UniqueFd fd;
  const auto make = [&] {
    const auto where = socketAddress(address, 0);
    fd.reset(::socket(where.storage.ss_family, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0) {
      ADD_FAILURE() << "bind " << address << ": " << std::strerror(errno);
    }
  };
  // A negative netnsFd means the caller's current namespace.
  if (netnsFd >= 0) {
    inNamespace(netnsFd, make);
  } else {
    make();
  }
  return fd;
}

}  // namespace

// setns moves only the calling thread, so the thread's own namespace is opened through
// /proc/thread-self first, giving it a way back. If opening or entering fails, work is never run.
void inNamespace(int netnsFd, const std::function<void()>& work) {
  UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!own || ::setns(netnsFd, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot enter a network namespace: " << std::strerror(errno);
    return;
  }
  work();
  if (::setns(own.get(), CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot return to the test's network namespace";
    std::abort();  // every later test would run in the wrong namespace
  }
}

// The listener is bound and listening before port_ is read and the thread starts. This makes
// port() valid once construction returns, and early clients wait in the backlog of 64.
WebServer::WebServer(const std::string& address, std::string body, int netnsFd)
    : address_(address), body_(std::move(body)) {
  listener_ = makeSocket(address, SOCK_STREAM, netnsFd);
  ::listen(listener_.get(), 64);
  port_ = boundPort(listener_.get());
  // Becoming readable on this eventfd is the only thing that ends run().
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { run(); });
}

// Writing 1 makes stop_ readable, so run()'s poll returns and join can complete. A connection
// already being served finishes first, including up to 5 s of waiting for its request.
WebServer::~WebServer() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

std::string WebServer::url(const std::string& host) const {
  const std::string name = host.empty() ? address_ : host;
  const bool v6 = host.empty() && address_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port_) + "/";
}

// Returns a copy taken under the lock, so the test can read it while run() appends.
std::vector<std::string> WebServer::peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

std::vector<WebServer::Visit> WebServer::visits() const {
  std::lock_guard lock(mutex_);
  return visits_;
}

// The new filter applies from the next connection on; an empty function accepts everyone.
void WebServer::onlyFrom(std::function<bool(const std::string&)> accept) {
  std::lock_guard lock(mutex_);
  accept_ = std::move(accept);
}

// Serves one connection at a time on the server thread.
void WebServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // On EINTR the revents fields stay 0, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Stop is checked before the listener, so a pending client cannot delay shutdown.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    UniqueFd client(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!client) continue;
    const std::string from = addressText(peer);
    bool accepted = true;
    {
      std::lock_guard lock(mutex_);
      // Every accepted connection is recorded, including ones the filter then refuses.
      visits_.push_back({std::chrono::steady_clock::now(), from});
      peers_.push_back(from);
      if (accept_) accepted = accept_(from);
    }
    // A refused client is dropped unanswered when it goes out of scope.
    if (!accepted) continue;
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the headers, 64 KiB, a close, or 5 s of silence. The
    // request is never parsed, so any request, even an incomplete one, gets the same reply.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd ready{client.get(), POLLIN, 0};
      if (::poll(&ready, 1, 5000) != 1) break;
      const ssize_t n = ::recv(client.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // Connection: close plus Content-Length lets the client find the end of the body. MSG_NOSIGNAL
    // avoids a SIGPIPE if the client has already gone.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                              body_;
    (void)::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

// Same order as WebServer: the socket is bound and port_ read before the thread starts.
UdpEcho::UdpEcho(const std::string& address, int netnsFd) {
  socket_ = makeSocket(address, SOCK_DGRAM, netnsFd);
  port_ = boundPort(socket_.get());
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { run(); });
}

UdpEcho::~UdpEcho() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

std::vector<std::string> UdpEcho::peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

void UdpEcho::onlyFrom(std::function<bool(const std::string&)> accept) {
  std::lock_guard lock(mutex_);
  accept_ = std::move(accept);
}

void UdpEcho::run() {
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    // A datagram longer than 2048 bytes is truncated to fit the buffer.
    char buffer[2048];
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    if (n < 0) continue;
    bool accepted = true;
    {
      std::lock_guard lock(mutex_);
      // The sender is recorded before the filter runs, as in WebServer.
      peers_.push_back(addressText(peer));
      if (accept_) accepted = accept_(addressText(peer));
    }
    if (!accepted) continue;
    // For example, the payload "hi" is answered with "echo hi", sent to the address recvfrom
    // filled in.
    const std::string reply = "echo " + std::string(buffer, static_cast<std::size_t>(n));
    ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             length);
  }
}

// argv is copied so that data() yields mutable char*. Arguments and environment are prepared
// before fork, and the child receives only PATH and HOME. execve does not search PATH, so argv[0]
// must be a full path.
ChildProgram::ChildProgram(const std::vector<std::string>& argv, const std::string& logFile,
                           int netnsFd) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  char path[] = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  char home[] = "HOME=/nonexistent";
  char* env[] = {path, home, nullptr};
  // If fork fails, pid_ is -1 and the destructor does nothing.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Exit codes 126 (namespace) and 127 (exec) tell the two failures apart. In between, stdin
    // becomes /dev/null, stdout and stderr append to logFile, and setpgid makes the child lead a
    // group whose id is its pid, which the destructor's kill(-pid_) relies on.
    if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(126);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setpgid(0, 0);
    // The programs here stand in for servers out on the network, which
    // serve thousands of connections: a login's soft limit of 1024
    // descriptors (the test's own under sudo or on a default machine)
    // would make a loaded line refuse what the relay under test lets in.
    rlimit files{};
    // The soft limit is raised to the hard limit only when it is lower.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
}

// Blocks until the child is reaped after the kills.
ChildProgram::~ChildProgram() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // its group: a plugin it started goes too
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// WNOHANG returns 0 while the child lives; once it has been reaped, later calls fail, so the
// answer stays false.
bool ChildProgram::running() const {
  return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// The argv is always ss-server with -s, -p, -k, -m and -u. -b is added only when outboundAddress
// is given, and the plugin options only when webSocketPath is given.
std::unique_ptr<ChildProgram> startSsServer(const std::string& address, int port,
                                            const std::string& password,
                                            const std::string& method, const std::string& logFile,
                                            int netnsFd, const std::string& webSocketPath,
                                            const std::string& outboundAddress) {
  std::vector<std::string> argv = {"/usr/bin/ss-server", "-s",     address, "-p",
                                   std::to_string(port), "-k",     password, "-m",
                                   method,               "-u"};
  if (!outboundAddress.empty()) {
    argv.push_back("-b");
    argv.push_back(outboundAddress);
  }
  if (!webSocketPath.empty()) {
    argv.push_back("--plugin");
    argv.push_back("/usr/bin/ss-v2ray-plugin");
    argv.push_back("--plugin-opts");
    argv.push_back("server;host=ws.test;path=" + webSocketPath);
  }
  return std::make_unique<ChildProgram>(argv, logFile, netnsFd);
}

// Uses a blocking connect; the socket closes when attempt returns, and the result leaves through
// the captured flag.
bool acceptsConnections(const std::string& address, int port, int netnsFd) {
  bool connected = false;
  const auto attempt = [&] {
    const auto where = socketAddress(address, port);
    UniqueFd fd(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connected =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where.storage), where.length) == 0;
  };
  if (netnsFd >= 0) {
    inNamespace(netnsFd, attempt);
  } else {
    attempt();
  }
  return connected;
}

// A single deadline covers the connect and every read; wait returns false once it has passed.
// HTTP/1.0 makes the server close, which ends the read loop. The text after the first blank line
// is returned, e.g. "HTTP/1.1 200 OK\r\n...\r\n\r\nhello" gives "hello". If the deadline passes
// after the headers, whatever body has arrived is returned.
std::string plainRequest(const std::string& address, int port, std::chrono::milliseconds timeout) {
  const auto where = socketAddress(address, port);
  UniqueFd fd(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd.get(), events, 0};
    return left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) == 1;
  };
  // A non-blocking connect normally reports EINPROGRESS; writability within the deadline counts as
  // connected.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0 &&
      (errno != EINPROGRESS || !wait(POLLOUT))) {
    return "";
  }
  const std::string request = "GET / HTTP/1.0\r\nHost: web.test\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string reply;
  char buffer[4096];
  while (wait(POLLIN)) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// Runs argv through the system ProcessRunner with the given timeout and environment.
platform::Result<platform::ProcessOutput> runProgram(const std::vector<std::string>& argv,
                                                     std::chrono::seconds timeout,
                                                     std::vector<std::string> environment) {
  platform::ProcessOptions options;
  options.timeout = timeout;
  options.environment = std::move(environment);
  return platform::ProcessRunner::system().run(argv, options);
}

// The UDP socket is connected, so recv takes only datagrams from that address. Exactly one
// datagram of up to 2048 bytes is returned, and nullopt means a send failure, an error, or
// timeout.
std::optional<std::string> udpExchange(const std::string& address, int port,
                                       const std::string& payload,
                                       std::chrono::milliseconds timeout) {
  const auto where = socketAddress(address, port);
  UniqueFd fd(::socket(where.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0 ||
      ::send(fd.get(), payload.data(), payload.size(), 0) < 0) {
    return std::nullopt;
  }
  pollfd ready{fd.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buffer[2048];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace vandrel::daemon::testing_support
