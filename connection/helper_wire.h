#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The client's side of the helper's frames (proto/helper.proto): the
// requests it sends and the replies it reads. Coded with the small
// protobuf library the kits already carry, so the launch's helper check
// costs the application no protobuf runtime; the helper reads and writes
// the same bytes with the C++ runtime.
namespace vandrel::connection::helper_wire {

// The commands, one per request.
struct ConnectWithEndpoint {};
struct CheckAndRunServer {
  std::string path;
  bool force = false;
};
struct ExecCommand {
  std::string command;
};
struct DeleteRoutes {
  std::vector<std::string> routes;
};
struct DeleteRoutesWhenAppKilled {
  std::vector<std::string> routes;
};
struct DebugInfo {};
struct CheckDaemon {};
struct BindToLowNumberPort {
  std::optional<std::string> authorization;  // none: no authorization given
};
// Answered only once the connection fails; the request stays open.
struct WatchConnection {};
using Command = std::variant<ConnectWithEndpoint, CheckAndRunServer, ExecCommand, DeleteRoutes,
                             DeleteRoutesWhenAppKilled, DebugInfo, CheckDaemon, BindToLowNumberPort,
                             WatchConnection>;

// The payload of the request frame; none when it cannot be encoded.
std::optional<std::string> encodeRequest(std::uint64_t id, const Command& command);

// One reply: its request's id and one result, with the fields of its kind.
struct Reply {
  // Numbered as the result's field in the reply.
  enum class Result {
    None = 0,
    Text = 2,
    Lines = 3,
    CommandResult = 4,
    Nil = 5,
    NoReply = 6,
    Sockets = 7,
    Error = 8,
    ConnectionFailed = 9
  };

  std::uint64_t id = 0;
  Result result = Result::None;
  std::optional<std::string> text;  // Text: absent is nil, distinct from ""
  std::vector<std::string> lines;   // Lines
  std::int64_t status = 0;          // CommandResult
  std::string output;
  std::uint32_t socketCount = 0;  // Sockets
  std::string errorDomain;        // Error
  std::int64_t errorCode = 0;
  std::string errorMessage;
  std::uint32_t failureCause = 0;  // ConnectionFailed (helper::ConnectionFailureCause)
  std::string failureReason;
};

// The reply in a frame's payload; none when the bytes are no reply, a text
// is not UTF-8, or the reply carries more than one result.
std::optional<Reply> decodeReply(std::string_view payload);

}  // namespace vandrel::connection::helper_wire
