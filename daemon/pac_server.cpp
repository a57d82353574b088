#include "daemon/pac_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/loopback_tcp.h"
#include "platform/sync.h"

namespace vandrel::daemon {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

constexpr std::size_t kMaxRequestHead = 8192;
// A client has this long from its connect to its request and the whole
// script: the desktop's resolver asks and reads at once, and one that does
// neither only holds a slot until then.
constexpr auto kClientTimeout = 3s;
// Clients at once; past it the oldest one still sending its request goes.
constexpr std::size_t kMaxConnections = 64;
constexpr int kListenBacklog = 128;

std::string dottedMask(int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

std::string response(int status, std::string_view reason, std::string_view type,
                     std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  text += "Content-Type: " + std::string(type) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

}  // namespace

std::string pacScript(const SystemProxySettings& settings) {
  // Names and networks were checked: letters, digits, '-', '_', '.' only,
  // so they sit in string literals as they are.
  std::string domains, nets;
  for (const auto& domain : settings.domains) {
    domains += (domains.empty() ? "\"" : ", \"") + domain + "\"";
  }
  for (const auto& net : settings.nets) {
    if (net.address.family != AF_INET) continue;  // isInNet knows IPv4 only
    nets += (nets.empty() ? "[\"" : ", [\"") + net.address.text() + "\", \"" +
            dottedMask(net.prefix) + "\"]";
  }
  std::string script = "// Written by Vandrel-server-daemon.\n";
  script += "var proxy = \"PROXY " + platform::hostPort(settings.proxyAddress, settings.proxyPort) +
            "\";\n";
  script += "var domains = [" + domains + "];\n";
  script += "var nets = [" + nets + "];\n";
  script += "function FindProxyForURL(url, host) {\n";
  script += "  host = host.toLowerCase();\n";
  script += "  for (var i = 0; i < domains.length; i++) {\n";
  script += "    if (host == domains[i] || dnsDomainIs(host, \".\" + domains[i])) return proxy;\n";
  script += "  }\n";
  script += "  for (var j = 0; j < nets.length; j++) {\n";
  script += "    if (isInNet(host, nets[j][0], nets[j][1])) return proxy;\n";
  script += "  }\n";
  script += "  return \"DIRECT\";\n";
  script += "}\n";
  return script;
}

struct PacServer::Impl {
  struct Connection {
    UniqueFd fd;
    std::string head;
    std::size_t sent = 0;
    std::size_t length = 0;  // of the reply to send, once writing
    std::shared_ptr<const std::string> reply;
    std::chrono::steady_clock::time_point deadline;
  };

  UniqueFd listener;
  UniqueFd stop;
  platform::Mutex mutex;
  // Replaced whole when the script changes; what a client is sent stays.
  std::shared_ptr<const std::string> okReply VANDREL_GUARDED_BY(mutex);
  const std::shared_ptr<const std::string> refusal = std::make_shared<const std::string>(
      response(405, "Method Not Allowed", "text/plain", ""));
  std::function<void(std::string)> onFailure;
  int port = 0;
  // Oldest first: at the cap the oldest still reading its head gives way.
  std::list<Connection> connections;
  std::thread thread;

  void setScript(const std::string& script) {
    auto reply = std::make_shared<const std::string>(
        response(200, "OK", "application/x-ns-proxy-autoconfig", script));
    platform::MutexLock lock(mutex);
    okReply = std::move(reply);
  }
  void accept(std::chrono::steady_clock::time_point now);
  void read(Connection& c);
  bool write(Connection& c);  // false once done or broken
  void run();
  // Serves on a thread of its own.
  platform::Result<void> startThread();
};

void PacServer::Impl::accept(std::chrono::steady_clock::time_point now) {
  for (;;) {
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return;  // EAGAIN, or a client gone before its accept
    if (connections.size() >= kMaxConnections) {
      // A connection whose request already waits unread is not still
      // sending: it is read before it could be chosen, or a client that
      // asked at once would lose its place to a flood that the same moment
      // brought in behind it, before this loop ever looked at it.
      auto victim = connections.end();
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->reply != nullptr) continue;
        if (it->fd) read(*it);
        if (it->reply == nullptr) {
          victim = it;
          break;
        }
      }
      connections.erase(victim == connections.end() ? connections.begin() : victim);
    }
    Connection c;
    c.fd = std::move(client);
    c.deadline = now + kClientTimeout;
    connections.push_back(std::move(c));
  }
}

void PacServer::Impl::read(Connection& c) {
  char buffer[2048];
  const ssize_t n = ::recv(c.fd.get(), buffer, sizeof(buffer), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.fd.reset();
    return;
  }
  c.head.append(buffer, static_cast<std::size_t>(n));
  if (c.head.find("\r\n\r\n") == std::string::npos && c.head.size() < kMaxRequestHead) return;
  const bool headOnly = c.head.rfind("HEAD ", 0) == 0;
  const bool get = headOnly || c.head.rfind("GET ", 0) == 0;
  if (get) {
    platform::MutexLock lock(mutex);
    c.reply = okReply;
  } else {
    c.reply = refusal;
  }
  c.length = headOnly ? c.reply->find("\r\n\r\n") + 4 : c.reply->size();
  c.head.clear();
  c.head.shrink_to_fit();
}

bool PacServer::Impl::write(Connection& c) {
  while (c.sent < c.length) {
    const ssize_t n = ::send(c.fd.get(), c.reply->data() + c.sent, c.length - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    c.sent += static_cast<std::size_t>(n);
  }
  return false;
}

void PacServer::Impl::run() {
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(connections, [&](const Connection& c) { return !c.fd || c.deadline <= now; });
    auto wait = std::chrono::milliseconds(-1);
    fds = {{stop.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    for (const auto& c : connections) {
      fds.push_back({c.fd.get(), static_cast<short>(c.reply ? POLLOUT : POLLIN), 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
      if (wait.count() < 0 || left < wait) wait = left;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      if (onFailure) onFailure("the proxy script server stopped: poll: " + why);
      return;
    }
    if (fds[0].revents) return;
    std::size_t i = 2;
    for (auto& c : connections) {
      const short events = fds[i++].revents;
      if (!events) continue;
      if (!c.reply && (events & POLLIN)) read(c);
      if (c.fd && c.reply && !write(c)) c.fd.reset();
      if (c.fd && !c.reply && (events & (POLLERR | POLLHUP))) c.fd.reset();
    }
    if (fds[1].revents) accept(std::chrono::steady_clock::now());
  }
}

platform::Result<void> PacServer::Impl::startThread() {
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return platform::Error{"vandrel.daemon", EAGAIN,
                           std::string("cannot serve the proxy script: ") + error.what()};
  }
  return platform::success();
}

platform::Result<std::unique_ptr<PacServer>> PacServer::start(
    int port, const std::string& script, std::function<void(std::string)> onFailure) {
  auto impl = std::make_unique<Impl>();
  impl->setScript(script);
  impl->onFailure = std::move(onFailure);
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC));
  platform::TcpEndpoint endpoint;
  endpoint.address = {127, 0, 0, 1};
  endpoint.port = static_cast<std::uint16_t>(port);
  // Beside root's holds of the endpoint: the desktop names it for as long
  // as its setting is applied, whatever happens to this server.
  auto listener = platform::listenBesideHolds(endpoint, kListenBacklog);
  if (listener) impl->listener = std::move(listener).value();
  const int flags = impl->listener ? ::fcntl(impl->listener.get(), F_GETFL) : -1;
  if (!listener || !impl->stop || flags < 0 ||
      ::fcntl(impl->listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return platform::Error{"vandrel.daemon", errno,
                           "cannot serve the proxy script on 127.0.0.1:" + std::to_string(port) +
                               ": " + std::strerror(errno)};
  }
  impl->port = port;
  if (auto started = impl->startThread(); !started) return started.error();
  return std::unique_ptr<PacServer>(new PacServer(std::move(impl)));
}

PacServer::PacServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PacServer::~PacServer() {
  // The loop never blocks on a client: it sees this at its next poll.
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof(one));
  if (impl_->thread.joinable()) impl_->thread.join();
}

int PacServer::port() const { return impl_->port; }

void PacServer::setScript(const std::string& script) { impl_->setScript(script); }

platform::Result<void> PacServer::serveAgain() {
  // The thread told of its failure as it returned.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->connections.clear();
  return impl_->startThread();
}

}  // namespace vandrel::daemon
