#include "connection/helper_wire.h"

#include <cstring>
#include <utility>

#include "connection/nanopb_fields.h"
#include "proto/helper.nanopb.h"

namespace vandrel::connection::helper_wire {
namespace {

namespace fields = nanopb_fields;
using fields::Check;

// Fills the request's one command; the callbacks point into `command`.
struct CommandFiller {
  vandrel_helper_wire_Request& request;

  void operator()(const ConnectWithEndpoint&) const { request.has_connect_with_endpoint = true; }
  void operator()(const CheckAndRunServer& c) const {
    request.has_check_and_run_server = true;
    request.check_and_run_server.path = fields::text(c.path);
    request.check_and_run_server.force = c.force;
  }
  void operator()(const ExecCommand& c) const {
    request.has_exec_command = true;
    request.exec_command.command = fields::text(c.command);
  }
  void operator()(const DeleteRoutes& c) const {
    request.has_delete_routes = true;
    request.delete_routes.routes = fields::texts(c.routes);
  }
  void operator()(const DeleteRoutesWhenAppKilled& c) const {
    request.has_delete_routes_when_app_killed = true;
    request.delete_routes_when_app_killed.routes = fields::texts(c.routes);
  }
  void operator()(const DebugInfo&) const { request.has_debug_info = true; }
  void operator()(const CheckDaemon&) const { request.has_check_daemon = true; }
  void operator()(const WatchConnection&) const { request.has_watch_connection = true; }
  void operator()(const BindToLowNumberPort& c) const {
    request.has_bind_to_low_number_port = true;
    if (c.authorization) {
      request.bind_to_low_number_port.authorization = fields::presentText(*c.authorization);
    }
  }
};

// The one result the decoded reply carries; None for none, nothing for
// more than one.
std::optional<Reply::Result> resultOf(const vandrel_helper_wire_Reply& decoded) {
  const std::pair<bool, Reply::Result> results[] = {
      {decoded.has_text, Reply::Result::Text},
      {decoded.has_lines, Reply::Result::Lines},
      {decoded.has_command_result, Reply::Result::CommandResult},
      {decoded.has_nil, Reply::Result::Nil},
      {decoded.has_no_reply, Reply::Result::NoReply},
      {decoded.has_sockets, Reply::Result::Sockets},
      {decoded.has_error, Reply::Result::Error},
      {decoded.has_connection_failed, Reply::Result::ConnectionFailed},
  };
  std::optional<Reply::Result> found = Reply::Result::None;
  for (const auto& [present, result] : results) {
    if (!present) continue;
    if (*found != Reply::Result::None) return std::nullopt;
    found = result;
  }
  return found;
}

// The cause as the helper sent it. A later helper may send a cause this
// client does not know: the codec stores its number in the field, which the
// field's C enum type cannot hold (reading it through that type is
// undefined), so the number is read from the field's bytes.
std::uint32_t causeOf(const vandrel_helper_wire_ConnectionFailed& failed) {
  static_assert(sizeof failed.cause == sizeof(std::uint32_t));
  std::uint32_t cause = 0;
  std::memcpy(&cause, &failed.cause, sizeof cause);
  return cause;
}

}  // namespace

std::optional<std::string> encodeRequest(std::uint64_t id, const Command& command) {
  vandrel_helper_wire_Request request = vandrel_helper_wire_Request_init_zero;
  request.id = id;
  std::visit(CommandFiller{request}, command);
  return fields::encode(request);
}

std::optional<Reply> decodeReply(std::string_view payload) {
  Reply reply;
  vandrel_helper_wire_Reply decoded = vandrel_helper_wire_Reply_init_zero;
  decoded.text.value = fields::readText(reply.text, Check::Utf8);
  decoded.lines.lines = fields::readTexts(reply.lines, Check::Utf8);
  decoded.command_result.output = fields::readText(reply.output, Check::Utf8);
  decoded.error.domain = fields::readText(reply.errorDomain, Check::Utf8);
  decoded.error.message = fields::readText(reply.errorMessage, Check::Utf8);
  decoded.connection_failed.reason = fields::readText(reply.failureReason, Check::Utf8);
  if (!fields::decode(payload, decoded)) return std::nullopt;
  const auto result = resultOf(decoded);
  if (!result) return std::nullopt;
  reply.id = decoded.id;
  reply.result = *result;
  reply.status = decoded.command_result.status;
  reply.socketCount = decoded.sockets.count;
  reply.errorCode = decoded.error.code;
  reply.failureCause = causeOf(decoded.connection_failed);
  return reply;
}

}  // namespace vandrel::connection::helper_wire
