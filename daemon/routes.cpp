/*
 * Runs `ip` with a fixed argv and a time limit and turns a failed run or a nonzero exit into an
 * error that names the command. It also writes and reads back the tunnel record's one-line form of
 * an exclude route, and builds the `ip route` arguments that add and delete that route. The rest
 * are checks on `ip` error text, interface names and interfaces: the name's index, and whether its
 * driver is tun.
 */
#include "daemon/routes.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/daemon_components.h"
#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kIpTimeout = 10s;

}  // namespace

platform::Result<std::string> runIp(platform::ProcessRunner& runner,
                                    const std::vector<std::string>& arguments) {
  // The helper's path is argv[0] and the caller's arguments follow one per slot, so no shell
  // splits or expands them.
  std::vector<std::string> argv = {std::string(helper::kIpPath)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ProcessOptions options;
  options.timeout = kIpTimeout;
  auto out = runner.run(argv, options);
  // Used only in error messages, e.g. "ip -6 route add unreachable ...".
  std::string command = "ip";
  for (const auto& argument : arguments) command += " " + argument;
  if (!out) return platform::Error{"vandrel.daemon.ip", EIO, command + ": " + out.error().message};
  if (out.value().exitCode != 0) {
    std::string why = out.value().standardError;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return platform::Error{"vandrel.daemon.ip", EIO, command + " failed: " + why};
  }
  return out.value().standardOutput;
}

std::string ExcludeRoute::format() const {
  if (path.device.empty()) return network.text() + " unreachable";
  std::string text = network.text() + " dev " + path.device;
  if (!path.gateway.empty()) text += " via " + path.gateway;
  return text;
}

std::optional<ExcludeRoute> ExcludeRoute::parse(std::string_view text) {
  std::vector<std::string_view> words;
  // Words are split on single spaces, the separator format() writes.
  while (!text.empty()) {
    const auto space = text.find(' ');
    words.push_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  if (words.empty()) return std::nullopt;
  const auto network = IpNetwork::parse(words[0]);
  if (!network) return std::nullopt;
  ExcludeRoute route{*network, {}};
  if (words.size() == 2 && words[1] == "unreachable") return route;
  if ((words.size() != 3 && words.size() != 5) || words[1] != "dev" || !isInterfaceName(words[2])) {
    return std::nullopt;
  }
  route.path.device = std::string(words[2]);
  if (words.size() == 5) {
    const auto gateway = IpAddress::parse(words[4]);
    // The gateway must be of the network's family, and it is stored in IpAddress::text() form.
    if (words[3] != "via" || !gateway || gateway->family != network->address.family) {
      return std::nullopt;
    }
    route.path.gateway = gateway->text();
  }
  return route;
}

std::vector<std::string> ExcludeRoute::addArguments() const {
  std::vector<std::string> arguments;
  // The leading "-6" moves the verb from index 1 to index 2, and deleteArguments() counts on this.
  if (network.address.family == AF_INET6) arguments.push_back("-6");
  arguments.insert(arguments.end(), {"route", "add"});
  if (path.device.empty()) arguments.push_back("unreachable");
  arguments.insert(arguments.end(), {network.text(), "proto", std::to_string(kRouteProtocol)});
  if (!path.gateway.empty()) arguments.insert(arguments.end(), {"via", path.gateway});
  if (!path.device.empty()) arguments.insert(arguments.end(), {"dev", path.device});
  // "onlink" means something only with a gateway, so it is never written without one.
  if (path.onlink && !path.gateway.empty()) arguments.push_back("onlink");
  return arguments;
}

std::vector<std::string> ExcludeRoute::deleteArguments() const {
  ExcludeRoute plain = *this;
  // onlink is dropped, since a delete needs no such word and the record does not keep it.
  plain.path.onlink = false;
  auto arguments = plain.addArguments();
  // For IPv4 {"route","add",...} has the verb at 1; for IPv6 {"-6","route","add",...} has it at 2.
  arguments[network.address.family == AF_INET6 ? 2 : 1] = "del";
  return arguments;
}

bool routeGone(const platform::Error& error) {
  // This matches ip's standard error, which runIp() put into the message.
  return error.message.find("No such process") != std::string::npos ||
         error.message.find("Cannot find device") != std::string::npos;
}

bool isInterfaceName(std::string_view name) {
  // IFNAMSIZ counts the terminating NUL, so at most 15 bytes pass.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." ||
      name.front() == '-') {
    return false;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

unsigned interfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

bool isTunInterface(const std::string& name) {
  // Asked of the kernel in this process's own network namespace: a /sys
  // mounted from another one (a namespace made without mounting its own)
  // lists that one's devices, and would never show ours.
  if (name.empty() || name.size() >= IF_NAMESIZE) return false;
  // Any datagram socket serves as the handle for the ethtool ioctl.
  platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  // The name is shorter than IF_NAMESIZE, so the zeroed request keeps a terminating NUL.
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(probe.get(), SIOCETHTOOL, &request) != 0) return false;
  // The driver field may fill its buffer without a NUL, so strnlen bounds it.
  return std::string_view(info.driver, ::strnlen(info.driver, sizeof(info.driver))) == "tun";
}

}  // namespace vandrel::daemon
