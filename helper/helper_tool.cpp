/*
 * Carries out the commands the helper receives: handleFrame parses each request, dispatches on its
 * command and serializes a reply, or returns a pending reply that a connection watch settles
 * later. Starting, adopting and clearing the daemon run inside control_'s sync and async calls.
 * Every daemon started or adopted is handed to watch_, so that its reports and its end reach the
 * held watches. Route lists are checked before ip runs. The list kept for an ended application
 * sits under mutex_ and is read again at each clean-up, which the watchdog triggers and which also
 * kills and clears the daemon.
 */
#include "helper/helper_tool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/daemon_report.h"
#include "common/helper_text.h"
#include "helper/helper_log.h"
#include "helper/route_validation.h"
#include "platform/utf8.h"
#include "proto/helper.pb.h"

namespace vandrel::helper {
namespace {

using platform::Error;
using platform::MutexLock;
using platform::Result;
using platform::ipc::Message;
using platform::ipc::OwnedFd;
using platform::ipc::PeerCredentials;

// The one port bindLowPort binds, on both address families.
constexpr int kLowPort = 80;
// What the shell gives for a command it cannot run: the status of "exit 127".
constexpr int kNotRunStatus = 127 << 8;

// The cause enums must share values, so that watchConnection's answer can cast a
// ConnectionFailureCause straight to the wire cause.
static_assert(static_cast<int>(ConnectionFailureCause::Component) ==
              wire::ConnectionFailed::COMPONENT);
static_assert(static_cast<int>(ConnectionFailureCause::Network) == wire::ConnectionFailed::NETWORK);
static_assert(static_cast<int>(ConnectionFailureCause::DaemonEnded) ==
              wire::ConnectionFailed::DAEMON_ENDED);

// Message text in the form of the platform's OSStatus errors, for the codes bindToLowNumberPort
// returns.
std::string osStatusText(std::int64_t code) {
  return "The operation couldn\u2019t be completed. (OSStatus error " + std::to_string(code) + ".)";
}

// Uses domain kPosixErrorDomain, with the failing step and the strerror text joined as "bind to
// port 80: <text>".
Error posixError(int code, const std::string& what) {
  return Error{std::string(kPosixErrorDomain), code, what + ": " + std::strerror(code)};
}

// A TCP socket of `family` with SO_REUSEADDR, bound to the any-address on
// port 80 but not listening.
Result<OwnedFd> bindLowPort(int family) {
  OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return posixError(errno, "socket");
  const int one = 1;
  // SO_REUSEADDR lets the bind succeed while earlier connections on port 80 still linger in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return posixError(errno, "SO_REUSEADDR");
  }
  int rc;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go in network byte order.
    address.sin_port = htons(kLowPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } else {
    // IPv6 only: otherwise it would claim the IPv4 port as well, and the
    // two descriptors could not both listen.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
      return posixError(errno, "IPV6_V6ONLY");
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kLowPort);
    address.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  // Both branches end here, and rc holds the result of whichever bind ran.
  if (rc != 0) return posixError(errno, "bind to port 80");
  return fd;
}

// Copies the repeated field into a plain vector for the route methods.
std::vector<std::string> toStrings(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

// Fills the reply's error case; domain and message are made valid UTF-8 first, since the text may
// carry bytes from strerror or from other sources.
void setError(wire::Reply& reply, const Error& error) {
  auto* out = reply.mutable_error();
  out->set_domain(platform::toValidUtf8(error.domain));
  out->set_code(error.code);
  out->set_message(platform::toValidUtf8(error.message));
}

}  // namespace

// A fixed first line, then the failure text, then kDebugInfoMark, then the daemon's debug info.
std::string runGoServerFailedText(std::string_view failure, std::string_view debugInfo) {
  return "run goServer failed:\n" + std::string(failure) + std::string(kDebugInfoMark) +
         std::string(debugInfo);
}

std::string deleteRouteLine(std::string_view route, int waitStatus) {
  return "delete " + std::string(route) + " res: " + std::to_string(waitStatus);
}

HelperTool::HelperTool(Options options)
    : config_(std::move(options.config)),
      socketPath_(std::move(options.socketPath)),
      runner_(options.runner ? *options.runner : platform::ProcessRunner::system()),
      routeTimeout_(options.routeTimeout),
      daemon_([&] {
        // Copied from the caller's options, then path, port and children user are overwritten from
        // the configuration, so these three come from the configuration and never from a peer.
        auto daemon = options.daemon;
        daemon.daemonPath = config_.daemonPath;
        daemon.port = config_.daemonPort;
        daemon.childrenUser = config_.childrenUser;
        return daemon;
      }()),
      watch_({.maxWatchesPerUser = kMaxWatchesPerUser,
              .onDaemonEnded =
                  [this](std::uint64_t generation, const std::string& how) {
                    // Posted: the watch's thread must not wait for a
                    // daemon start under way.
                    control_.async([this, alive = alive_, generation, how] {
                      // Skipped once the destructor has cleared alive_, of which the task holds
                      // its own copy.
                      if (alive->load()) clearAfterDaemonEnded(generation, how);
                    });
                  }}),
      watchdog_([this] { cleanUpAfterApp(); }, options.watchdogInterval) {}

HelperTool::~HelperTool() {
  // alive_ goes false first so that posted tasks still to run skip the clear-up; then an empty
  // sync goes through control_ once more before the members are destroyed.
  alive_->store(false);
  control_.sync([] {});
}

// Peers are admitted by uid alone, as the configuration's allows() decides.
bool HelperTool::acceptPeer(const PeerCredentials& peer) const { return config_.allows(peer.uid); }

CommandResult HelperTool::runCommand(const std::string& command) {
  sysLog("run command: " + command);
  auto out = runner_.runShell(command);
  CommandResult result;
  // A command that could not be run at all is reported with the shell's not-run status and the
  // output "None".
  if (!out.ok()) {
    // WEXITSTATUS(127 << 8) gives 127.
    result = {WEXITSTATUS(kNotRunStatus), "None"};
  } else {
    const int status = out.value().waitStatus;
    // A normal exit gives its exit code, and a signal gives the signal number, so a SIGKILL reads
    // as 9, the same as exit code 9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    result.output = outputOrNone(out.value().standardOutput);
  }
  // The output in the log is cut by printable at 512.
  sysLog("(\n    " + std::to_string(result.status) + ",\n    \"" + printable(result.output, 512) +
         "\"\n)");
  return result;
}

void HelperTool::setExecPath(const PeerCredentials& peer, std::string_view path) {
  // A different path is only logged: the daemon path held by daemon_ was set from the
  // configuration in the constructor.
  if (path != config_.daemonPath) {
    sysLog("ignoring the daemon path \"" + printable(path) + "\" of pid " +
           std::to_string(peer.pid) + "; the configured daemon is " + config_.daemonPath);
  }
  // A peer that is gone already counts as an application that has ended.
  const auto app = AppIdentity::of(peer.pid);
  // Each checkAndRunServer call hands the peer to the watchdog, whose callback later runs
  // cleanUpAfterApp.
  watchdog_.watch(app.value_or(AppIdentity{peer.pid, 0}));
}

std::optional<std::string> HelperTool::restartDaemon(std::optional<std::string>* clearFailure,
                                                     const std::string& why, bool clearAnyway) {
  // Its end is the helper's doing: no news, nothing to clear after it.
  watch_.forgetDaemon(why);
  // clearAnyway is checkAndRunServer's force flag; clearFailure receives the clear step's failure
  // apart from the start's.
  auto failure = daemon_.runServer(clearFailure, clearAnyway);
  // Only a daemon that actually started is followed. After a failed start none is, so watch_
  // answers watches with its failure.
  if (auto started = daemon_.takeStarted()) {
    watch_.followDaemon(started->pid, std::move(started->pidfd), std::move(started->reports));
  }
  return failure;
}

// Called only inside control_'s sync here: it takes over a daemon left serving, if adoptServing
// finds one, and follows it.
bool HelperTool::adoptLocked() {
  auto adopted = daemon_.adoptServing();
  if (!adopted) return false;
  watch_.followDaemon(adopted->pid, std::move(adopted->pidfd), std::move(adopted->reports));
  return true;
}

void HelperTool::adoptRunningDaemon() {
  // Runs at start-up before the server takes connections; a daemon already followed is not adopted
  // a second time.
  control_.sync([&] {
    daemon_.holdEndpoints();
    if (!watch_.followsRunningDaemon()) (void)adoptLocked();
  });
}

void HelperTool::clearAfterDaemonEnded(std::uint64_t generation, const std::string& how) {
  // A posted end may arrive late. If another daemon has been followed since, or one runs now, this
  // check drops the news so that the newer daemon's settings are not cleared.
  if (watch_.generation() != generation || watch_.followsRunningDaemon()) return;
  sysLog("the daemon ended by itself" + how + ": putting back what it had set");
  (void)daemon_.runClearCMD();  // logged; its record stays for the next start
}

std::optional<std::string> HelperTool::checkAndRunServer(const PeerCredentials& peer,
                                                         std::string_view path, bool force) {
  setExecPath(peer, path);
  std::optional<std::string> failure;
  std::string debug;
  control_.sync([&] {
    // Taken again whenever they can be: a program that held one at the
    // daemon's start may have gone since.
    daemon_.holdEndpoints();
    const bool serving = !force && !daemon_.isGoServerWorking();
    // Not forced and a followed daemon runs: failure stays empty and the reply text is empty.
    if (serving && watch_.followsRunningDaemon()) return;
    // A daemon this helper did not start is followed only once taken
    // over: otherwise its end would reach no watch, and nothing would put
    // back what it set. One that cannot be taken over is started again.
    if (serving && adoptLocked()) return;
    if (serving) sysLog("the daemon that serves cannot be taken over: restarting it");
    std::optional<std::string> clearFailure;
    // Reached when forced, or when the serving daemon cannot be taken over; the old daemon is
    // forgotten before the new start.
    failure = restartDaemon(&clearFailure, "the daemon was restarted", force);
    // A forced restart is the network reset: it fails when the clean-up
    // did. An ordinary start goes on; the clear's record stays for the
    // next one.
    if (!failure && force && clearFailure) failure = clearFailure;
    // Read inside the same sync, so the debug info describes this start.
    if (failure) debug = daemon_.debugInfo();
  });
  if (!failure) return std::nullopt;
  return runGoServerFailedText(*failure, debug);
}

namespace {

// Returns E2BIG in the helper's domain; the same limit guards both route commands.
Error tooManyRoutes(std::size_t count) {
  return Error{std::string(kHelperErrorDomain), E2BIG,
               "a route list of " + std::to_string(count) + " entries was refused; at most " +
                   std::to_string(kMaxRoutesPerRequest) + " are taken"};
}

}  // namespace

Result<std::vector<std::string>> HelperTool::deleteRoutes(const std::vector<std::string>& routes) {
  // Over the limit nothing runs at all, not even the first entries.
  if (routes.size() > kMaxRoutesPerRequest) {
    const Error refused = tooManyRoutes(routes.size());
    sysLog("refused deleteRoutes: " + refused.message);
    return refused;
  }
  return runRouteDeletions(routes);
}

std::vector<std::string> HelperTool::runRouteDeletions(const std::vector<std::string>& routes) {
  std::vector<std::string> lines;
  // Empty entries are skipped silently and unparsable ones are logged and skipped, so the result
  // can hold fewer lines than there are routes.
  for (const auto& entry : routes) {
    if (entry.empty()) continue;
    const auto spec = RouteSpec::parse(entry);
    if (!spec) {
      sysLog("refused route entry \"" + printable(entry) +
             "\": not an address with an optional prefix");
      continue;
    }
    platform::ProcessOptions runOptions;
    // Each ip run is bounded by routeTimeout_.
    runOptions.timeout = routeTimeout_;
    auto out = runner_.run(spec->deleteArgv(), runOptions);
    // A run that could not start is reported with kNotRunStatus, so its line still appears in the
    // reply.
    const int rc = out.ok() ? out.value().waitStatus : kNotRunStatus;
    if (!out.ok()) sysLog("cannot run ip: " + out.error().message);
    lines.push_back(deleteRouteLine(spec->text, rc));
    sysLog(lines.back());
  }
  return lines;
}

Result<void> HelperTool::deleteRoutesWhenAppKilled(const std::vector<std::string>& routes) {
  if (routes.size() > kMaxRoutesPerRequest) {
    const Error refused = tooManyRoutes(routes.size());
    sysLog("refused deleteRoutesWhenAppKilled: " + refused.message);
    return refused;
  }
  // Unlike deleteRoutes, one bad entry refuses the whole list and leaves the stored one unchanged.
  std::vector<std::string> checked;
  for (const auto& entry : routes) {
    if (entry.empty()) continue;  // skipped at clean-up time anyway
    const auto spec = RouteSpec::parse(entry);
    if (!spec) {
      sysLog("refused deleteRoutesWhenAppKilled: route entry \"" + printable(entry) +
             "\" is not an address with an optional prefix");
      return Error{std::string(kHelperErrorDomain), EINVAL,
                   "route entry \"" + printable(entry) +
                       "\" is not an address with an optional prefix"};
    }
    // The parsed text is stored, not the entry as given.
    checked.push_back(spec->text);
  }
  const std::size_t count = checked.size();
  {
    MutexLock lock(mutex_);
    // Replaces the earlier list; a list of only empty entries stores an empty one.
    routesWhenAppKilled_ = std::move(checked);
  }
  sysLog("routes to delete when the application is gone: " + std::to_string(count));
  return platform::success();
}

void HelperTool::cleanUpAfterApp() {
  // The daemon is forgotten first, so its kill is no news of an ended daemon and held watches are
  // answered with this reason.
  control_.sync([&] {
    watch_.forgetDaemon("the application is gone");
    daemon_.runKillCMD();
    (void)daemon_.runClearCMD();  // logged; nobody is left to tell
  });
  std::vector<std::string> routes;
  {
    MutexLock lock(mutex_);
    routes = routesWhenAppKilled_;  // kept: the next clean-up deletes them again
  }
  // Runs outside mutex_ on a copy, so a new list may be stored while ip runs; the result lines are
  // dropped.
  runRouteDeletions(routes);
}

std::string HelperTool::debugInfo() {
  std::string text;
  // Read within control_'s sync, like every other use of daemon_ after construction.
  control_.sync([&] { text = daemon_.debugInfo(); });
  return text;
}

Result<CommandResult> HelperTool::execCommand(const std::string& command) {
  // When the configuration turns it off, the command is refused before its text is checked at all.
  if (!config_.execCommand) {
    sysLog("refused execCommand: disabled in the configuration");
    return Error{std::string(kHelperErrorDomain), EPERM,
                 "execCommand is disabled in the helper's configuration"};
  }
  // The shell would run only what comes before a NUL, while the log shows
  // the whole text: what runs as root must be what is logged.
  if (command.find('\0') != std::string::npos) {
    sysLog("refused execCommand \"" + printable(command) + "\": it holds a NUL byte");
    return Error{std::string(kHelperErrorDomain), EINVAL, "the command holds a NUL byte"};
  }
  return runCommand(command);
}

Result<std::pair<OwnedFd, OwnedFd>> HelperTool::bindToLowNumberPort(
    const std::optional<std::string>& authorization) {
  // A missing authorization, or one of the wrong size, is a parameter error; beyond its size, its
  // content is not read here.
  if (!authorization || authorization->size() != kAuthorizationExternalFormSize) {
    return Error{std::string(kOSStatusErrorDomain), kParamErr, osStatusText(kParamErr)};
  }
  // The caller was admitted at accept; the command's right decides the rest.
  const auto right = authorizationRightForCommand(kBindToLowNumberPortCommand);
  const auto& rights = authorizationRights();
  const bool allowed = right && std::any_of(rights.begin(), rights.end(), [&](const auto& row) {
                         return row.name == *right && row.defaultRule == kRuleAllow;
                       });
  if (!allowed) {
    constexpr int kErrAuthorizationDenied = -60005;
    return Error{std::string(kOSStatusErrorDomain), kErrAuthorizationDenied,
                 osStatusText(kErrAuthorizationDenied)};
  }
  // IPv4 is bound first; if IPv6 then fails, neither socket reaches the caller.
  auto v4 = bindLowPort(AF_INET);
  if (!v4.ok()) return v4.error();
  auto v6 = bindLowPort(AF_INET6);
  if (!v6.ok()) return v6.error();
  // v4 first, v6 second, the order in which handleFrame sends them.
  return std::make_pair(std::move(v4).value(), std::move(v6).value());
}

Result<std::shared_ptr<platform::ipc::PendingReply>> HelperTool::watchConnection(
    const PeerCredentials& peer, std::uint64_t requestId) {
  // Shared by the returned message and the answer, which runs later on the watch's thread or at
  // once inside watch().
  auto pending = platform::ipc::PendingReply::make();
  const bool held = watch_.watch(
      peer.uid, pending, [pending, requestId, pid = peer.pid](const ConnectionFailure& failure) {
        wire::Reply answer;
        answer.set_id(requestId);
        auto* failed = answer.mutable_connection_failed();
        // Valid because of the static_asserts that match the two enums.
        failed->set_cause(static_cast<wire::ConnectionFailed::Cause>(failure.cause));
        failed->set_reason(platform::toValidUtf8(failure.reason));
        Message message;
        message.payload = answer.SerializeAsString();
        // Logged only when settle accepts the message.
        if (pending->settle(std::move(message))) {
          sysLog("told pid " + std::to_string(pid) +
                 " that the connection failed: " + printable(failure.reason, 512));
        }
      });
  // False only at the per-user limit; then nothing was stored and the peer gets EBUSY.
  if (!held) {
    sysLog("refused a watch of pid " + std::to_string(peer.pid) + " uid " +
           std::to_string(peer.uid) + ": it holds " + std::to_string(kMaxWatchesPerUser));
    return Error{
        std::string(kHelperErrorDomain), EBUSY,
        "at most " + std::to_string(kMaxWatchesPerUser) + " watches of the connection per user"};
  }
  return pending;
}

std::optional<Message> HelperTool::handleFrame(const PeerCredentials& peer, std::string payload) {
  wire::Request request;
  // Said by the server, which closes the connection, under its rule for
  // such lines: a line of its own here would be one per request again.
  if (!request.ParseFromString(payload) || request.id() == 0) return std::nullopt;
  // Every reply carries the request's id, so the peer can match it.
  wire::Reply reply;
  reply.set_id(request.id());
  Message message;
  switch (request.command_case()) {
    case wire::Request::kConnectWithEndpoint:
      // Answers with this server's socket path.
      reply.mutable_text()->set_value(platform::toValidUtf8(socketPath_));
      break;
    case wire::Request::kCheckAndRunServer: {
      const auto& command = request.check_and_run_server();
      const auto failure = checkAndRunServer(peer, command.path(), command.force());
      auto* text = reply.mutable_text();
      // Success leaves the text empty; only a failure fills it.
      if (failure) text->set_value(platform::toValidUtf8(*failure));
      break;
    }
    case wire::Request::kExecCommand: {
      auto result = execCommand(request.exec_command().command());
      if (!result.ok()) {
        setError(reply, result.error());
      } else {
        reply.mutable_command_result()->set_status(result.value().status);
        reply.mutable_command_result()->set_output(result.value().output);
      }
      break;
    }
    case wire::Request::kDeleteRoutes: {
      const auto routes = toStrings(request.delete_routes().routes());
      // An empty list gets no_reply and runs nothing.
      if (routes.empty()) {
        reply.mutable_no_reply();
        break;
      }
      auto deleted = deleteRoutes(routes);
      if (!deleted.ok()) {
        setError(reply, deleted.error());
        break;
      }
      auto* lines = reply.mutable_lines();
      for (auto& line : deleted.value()) lines->add_lines(std::move(line));
      break;
    }
    case wire::Request::kDeleteRoutesWhenAppKilled: {
      auto stored =
          deleteRoutesWhenAppKilled(toStrings(request.delete_routes_when_app_killed().routes()));
      if (!stored.ok()) {
        setError(reply, stored.error());
      } else {
        reply.mutable_nil();
      }
      break;
    }
    case wire::Request::kDebugInfo:
      reply.mutable_text()->set_value(debugInfo());
      break;
    case wire::Request::kCheckDaemon:
      // Answers with the helper's version, not with any daemon state.
      reply.mutable_text()->set_value(std::string(kHelperVersion));
      break;
    case wire::Request::kBindToLowNumberPort: {
      const auto& command = request.bind_to_low_number_port();
      auto sockets = bindToLowNumberPort(command.has_authorization()
                                             ? std::optional<std::string>(command.authorization())
                                             : std::nullopt);
      if (!sockets.ok()) {
        setError(reply, sockets.error());
        break;
      }
      // The two sockets travel as descriptors beside the payload; count tells the peer how many to
      // take.
      message.fds.push_back(std::move(sockets.value().first));
      message.fds.push_back(std::move(sockets.value().second));
      reply.mutable_sockets()->set_count(2);
      break;
    }
    case wire::Request::kWatchConnection: {
      auto pending = watchConnection(peer, request.id());
      if (!pending.ok()) {
        setError(reply, pending.error());
        break;
      }
      message.pending = std::move(pending).value();
      // Returned without a payload: the answer writes the reply when it settles the pending one.
      return message;
    }
    case wire::Request::COMMAND_NOT_SET:
      // A request with no command set gets ENOSYS. This includes one whose command field this
      // build does not know, which protobuf leaves unset.
      setError(reply, Error{std::string(kHelperErrorDomain), ENOSYS, "unknown command"});
      break;
  }
  message.payload = reply.SerializeAsString();
  // When the reply is too large to send, the result and any descriptors are dropped and a small
  // EMSGSIZE error with the same id goes instead.
  if (message.payload.size() > platform::ipc::kMaxFrameSize) {
    const std::string size = std::to_string(message.payload.size());
    reply.clear_result();
    message.fds.clear();
    setError(reply, Error{std::string(kHelperErrorDomain), EMSGSIZE,
                          "the reply of " + size + " bytes exceeds the channel's frame limit"});
    message.payload = reply.SerializeAsString();
  }
  return message;
}

}  // namespace vandrel::helper
