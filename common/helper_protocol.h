#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// What the application and its privileged helper share: names, the version
// answer, the channel's socket and the authorization rights table.
namespace vandrel::helper {

// The service's name: the helper's label and the socket's name.
inline constexpr std::string_view kServiceName = "com.vandrel.mac.daemon";
inline constexpr std::string_view kDefaultSocketPath = "/run/com.vandrel.mac.daemon.sock";
inline constexpr std::string_view kDefaultConfigPath = "/etc/vandrel/helper.conf";
// The systemd socket unit that listens at the socket and starts the helper
// at each connection while none runs.
inline constexpr std::string_view kSocketUnitName = "com.vandrel.mac.daemon.socket";
// The helper's version answer; the application accepts no other.
inline constexpr std::string_view kHelperVersion = "1024";
// Where a failed daemon start's answer turns from the failure to the
// debug text: "run goServer failed:\n%@ \nDebug Info:\n%@".
inline constexpr std::string_view kDebugInfoMark = " \nDebug Info:\n";

// The tunnelling daemon's executable name and its gRPC port.
inline constexpr std::string_view kDaemonName = "Vandrel-server-daemon";
inline constexpr int kDefaultDaemonPort = 50051;
// The loopback ports the application names for its web modes: the HTTP
// proxy the desktop is pointed at, the proxy script's server and the line
// client's SOCKS5 endpoint. The helper holds them on 127.0.0.1 for as long
// as it runs, so that no other user can take them from a daemon or a child
// that dies.
inline constexpr int kHttpProxyPort = 9099;
inline constexpr int kPacServerPort = 50453;
inline constexpr int kSocksPort = 9090;
// The word the debug text's process section looks for.
inline constexpr std::string_view kAppSearchKeyword = "Vandrel";

// Why the connection the daemon runs failed, as a watch of it is answered
// (numbered as on the wire): a part of it that could not be healed, a
// change of the network that the tunnel could not follow, or the daemon's
// own end.
enum class ConnectionFailureCause : std::uint32_t {
  Unknown = 0,
  Component = 1,
  Network = 2,
  DaemonEnded = 3,
};
// The most watches one user may hold at a time: a watch holds a connection,
// and the user's other commands need theirs.
inline constexpr std::size_t kMaxWatchesPerUser = 2;

// Command selector names, as the rights table keys them.
inline constexpr std::string_view kBindToLowNumberPortCommand =
    "bindToLowNumberPortAuthorization:withReply:";

// An authorization's external form is exactly this many bytes.
inline constexpr std::size_t kAuthorizationExternalFormSize = 32;
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr int kParamErr = -50;
// The helper's own refusals (a disabled command, an unknown one).
inline constexpr std::string_view kHelperErrorDomain = "com.vandrel.mac.daemon";

// One row of the rights table.
struct AuthorizationRight {
  std::string_view command;      // the selector name of the command it guards
  std::string_view name;         // "authRightName"
  std::string_view defaultRule;  // "authRightDefault"
  std::string_view description;  // "authRightDescription"
};

inline constexpr std::string_view kStartWebServiceRight = "com.vandrel.mac.startWebService";
inline constexpr std::string_view kRuleAllow = "allow";

// The rights table, built once, in row order.
const std::vector<AuthorizationRight>& authorizationRights();

// The right that guards `command`; nothing for a command without one.
std::optional<std::string_view> authorizationRightForCommand(std::string_view command);

}  // namespace vandrel::helper
