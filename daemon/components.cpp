/*
 * Builds the settings and launch specs of the ss-local and privoxy children and tells from /proc
 * when a child's tree serves its ports. Settings text goes into a sealed in-memory file whose
 * descriptor is passed as the child's first extra descriptor, so it lands on 3 and the program
 * reads it as /dev/fd/3. After a start, waitUntilListening polls every 20 ms until the tree holds
 * the wanted sockets, the child ends, or time runs out. descendsFrom ties socket holders to the
 * child by walking parent links.
 */
#include "daemon/components.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/daemon_components.h"
#include "platform/proc_table.h"

namespace vandrel::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
// The children's whole environment: only this search path.
constexpr std::string_view kChildPath = "PATH=/usr/bin:/bin";

// Whether `pid` is `root` or runs below it (children run under an init
// process of their own).
bool descendsFrom(pid_t pid, pid_t root) {
  // At most 8 steps up; stops at pid 1. E.g. plugin, then ss-local, then the init `root`: found on
  // the third look. A process whose stat cannot be read counts as not below.
  for (int depth = 0; depth < 8 && pid > 1; ++depth) {
    if (pid == root) return true;
    const auto stat = platform::proc::readStat(pid);
    if (!stat) return false;
    pid = stat->ppid;
  }
  return false;
}

// How many processes below `root` hold a listening TCP socket.
std::size_t listenersBelow(pid_t root) {
  std::size_t count = 0;
  for (const pid_t pid : platform::proc::socketHolders(platform::proc::listeningSocketInodes())) {
    if (descendsFrom(pid, root)) ++count;
  }
  return count;
}

}  // namespace

platform::Result<platform::UniqueFd> memoryFile(std::string_view name, std::string_view content) {
  const std::string label(name);
  // Write, rewind, then seal shrink, grow, write and the seals themselves, so the content can no
  // longer change.
  platform::UniqueFd fd(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || !platform::writeAll(fd.get(), content) || ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0) {
    return platform::Error{"vandrel.daemon", errno,
                           "cannot make the settings of " + label + ": " + std::strerror(errno)};
  }
  return fd;
}

// Pairs of protocol and port held by any process of root's tree; the set merges duplicates, such
// as two holders of one port. Empty for root <= 0.
std::set<std::pair<int, std::uint16_t>> servedPortsBelow(pid_t root) {
  std::set<std::pair<int, std::uint16_t>> ports;
  if (root <= 0) return ports;
  const auto serving = platform::proc::servingSockets();
  for (const pid_t pid : platform::proc::listPids()) {
    if (!descendsFrom(pid, root)) continue;
    for (const auto inode : platform::proc::socketInodesOf(pid)) {
      const auto found = serving.find(inode);
      if (found == serving.end()) continue;
      ports.emplace(found->second.protocol, static_cast<std::uint16_t>(found->second.port));
    }
  }
  return ports;
}

platform::Result<int> freeLoopbackPort() {
  // Binding port 0 lets the kernel pick one; getsockname reads it back. The socket closes on
  // return, which releases the port.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return platform::Error{"vandrel.daemon", errno,
                           std::string("no free loopback port: ") + std::strerror(errno)};
  }
  return static_cast<int>(ntohs(address.sin_port));
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  char hex[8];
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(hex, sizeof(hex), "\\u%04x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ssLocalConfig(const SsSettings& settings) {
  std::string json = "{\n";
  json += "  \"server\": " + jsonString(settings.server) + ",\n";
  json += "  \"server_port\": " + std::to_string(settings.port) + ",\n";
  json += "  \"password\": " + jsonString(settings.password) + ",\n";
  json += "  \"method\": " + jsonString(settings.method) + ",\n";
  json += "  \"local_address\": \"127.0.0.1\",\n";
  json += "  \"local_port\": " + std::to_string(settings.localPort) + ",\n";
  json += "  \"mode\": \"tcp_and_udp\",\n";
  // Beside the daemon's holds of the endpoint for the children's account.
  json += "  \"reuse_port\": true,\n";
  // E.g. host=h;path=/p;tls.
  if (settings.webSocket) {
    // Plugin options are "key=value" pairs split at ";": the checked host
    // and path hold neither ";" nor "=" nor "\".
    std::string options = "host=" + settings.webSocket->host + ";path=" + settings.webSocket->path;
    if (settings.webSocket->tls) options += ";tls";
    json += "  \"plugin\": " + jsonString(helper::kWebSocketPluginPath) + ",\n";
    json += "  \"plugin_opts\": " + jsonString(options) + ",\n";
  }
  json += "  \"timeout\": 300\n}\n";
  return json;
}

ChildSpec ssLocalSpec(int configFd) {
  ChildSpec spec;
  spec.name = "ss-local";
  spec.executable = std::string(helper::kSsLocalPath);
  // "/dev/fd/3" is the descriptor of `configFd` once the child is started.
  spec.argv = {"ss-local", "-c", "/dev/fd/3"};
  spec.environment = {std::string(kChildPath)};
  spec.fds = {configFd};
  return spec;
}

std::string httpProxyConfig(const HttpProxySettings& settings) {
  std::string text = "# Written by Vandrel-server-daemon: a plain proxy in front of SOCKS5.\n";
  // hostPort formats each address with its port.
  text +=
      "listen-address " + platform::hostPort(settings.listenAddress, settings.listenPort) + "\n";
  text +=
      "forward-socks5 / " + platform::hostPort(settings.socksAddress, settings.socksPort) + " .\n";
  text += "toggle 0\n";
  text += "enable-remote-toggle 0\n";
  text += "enable-remote-http-toggle 0\n";
  text += "enable-edit-actions 0\n";
  text += "enforce-blocks 0\n";
  text += "accept-intercepted-requests 0\n";
  text += "allow-cgi-request-crunching 0\n";
  text += "max-client-connections 1024\n";
  text += "socket-timeout 300\n";
  text += "keep-alive-timeout 5\n";
  return text;
}

ChildSpec httpProxySpec(int configFd) {
  ChildSpec spec;
  spec.name = "privoxy";
  spec.executable = std::string(helper::kHttpProxyPath);
  spec.argv = {"privoxy", "--no-daemon", "/dev/fd/3"};
  spec.environment = {std::string(kChildPath)};
  spec.fds = {configFd};
  return spec;
}

platform::Result<void> waitUntilListening(Supervisor& supervisor, pid_t pid,
                                          const std::string& name, const Listening& wanted,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto ours = [&](const std::vector<pid_t>& holders) {
    return std::any_of(holders.begin(), holders.end(),
                       [&](pid_t holder) { return descendsFrom(holder, pid); });
  };
  bool listening = false;
  for (;;) {
    // Checked first, so a child that ended returns how it ended at once instead of waiting out the
    // timeout.
    if (!supervisor.running(pid)) {
      // How it ended; what it said last is in the log.
      const auto ended = supervisor.takeEnded(pid);
      return platform::Error{"vandrel.daemon", ECHILD, ended ? *ended : name + " ended"};
    }
    listening =
        ours(platform::proc::socketHolders(platform::proc::listeningSocketInodes(wanted.port)));
    // With a helper (the websocket plugin), it must listen too.
    const bool helped = !wanted.withHelper || listenersBelow(pid) >= 2;
    const bool bound =
        !wanted.udp ||
        ours(platform::proc::socketHolders(platform::proc::udpSocketInodes(wanted.port)));
    if (listening && helped && bound) return platform::success();
    // Checked after a look, so even a zero timeout gets one.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  const std::string within = " within " + std::to_string(timeout.count()) + " ms";
  // TCP listening but UDP missing gets the UDP message; anything else, a missing helper included,
  // the listen message.
  if (listening && wanted.udp) {
    return platform::Error{"vandrel.daemon", ETIMEDOUT,
                           name + " did not bind UDP port " + std::to_string(wanted.port) + within};
  }
  return platform::Error{"vandrel.daemon", ETIMEDOUT,
                         name + " did not listen on port " + std::to_string(wanted.port) + within};
}

}  // namespace vandrel::daemon
