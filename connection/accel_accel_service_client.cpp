/*
 * Makes the daemon's unary calls for the tunnel, the system proxy, the HTTP proxy and the SS line,
 * and keeps the exclude routes. Accel_AccelServiceClient holds a transport to the daemon's
 * address, or the error that kept it from being made. AccelCalls lazily shares one such client and
 * builds each request with fixed loopback and tunnel values. It sends each request through
 * exchange(), which encodes the request, calls the method under /accel.Accel/ and decodes success,
 * error and the exclude list. call() turns failures into log lines through a per-method Texts row.
 * Every call blocks and must run off the main thread.
 */
#include "connection/accel_accel_service_client.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "connection/accel_accel_service_client_impl.h"
#include "connection/nanopb_fields.h"
#include "proto/accel.nanopb.h"
#include "connection/qv_connection_manager.h"
#include "connection/route_registrar.h"
#include "core/line_item.h"
#include "core/log_util.h"
#include "platform/check.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/value.h"

namespace vandrel::connection {
namespace {

using platform::MutexLock;
namespace pb = nanopb_fields;

// The daemon's local endpoints that the requests name.
constexpr std::string_view kLoopback = "127.0.0.1";
// These ports have the same values as the loopback ports in helper_protocol.h that the helper
// holds on 127.0.0.1.
constexpr std::int32_t kSocksPort = 9090;
// Written out in full, so it must stay in step with kLoopback and kSocksPort.
constexpr std::string_view kSocksAddress = "127.0.0.1:9090";
constexpr std::int32_t kHttpProxyPort = 9099;
constexpr std::int32_t kPacServerPort = 50453;
// The tunnel's name, address, mask, gateway and MTU are fixed, and every StartTun2socks request
// carries them.
constexpr std::string_view kTunName = "zeridevaz_tunnel";
constexpr std::string_view kTunAddress = "172.20.0.2";
constexpr std::string_view kTunMask = "255.255.0.0";
constexpr std::string_view kTunGateway = "172.20.0.1";
constexpr std::int32_t kTunMtu = 1488;
// What an SSW request carries for a field that the line lacks.
constexpr std::string_view kNone = "None";

// A failure message containing this text tells a stop wrapper that its target was already down.
// failed() then logs a notice and reports success.
constexpr std::string_view kNotRunning = "not running";
// Logged and returned when a call fails without any status message.
constexpr std::string_view kNoStatusMessage = "Error";
constexpr std::string_view kMethodPathPrefix = "/accel.Accel/";
constexpr std::string_view kExcludeLinePrefix = "[DEBUG]: tun2socks exclude: ";

// Set by setSharedRouteRegistrar. The release store and acquire load make the registrar's
// construction visible to the thread that loads the pointer.
std::atomic<RouteRegistrar*> gSharedRegistrar{nullptr};

// Hands the routes to whichever registrar the process registered, looked up
// when they come, so the shared calls can exist before the helper client.
class SharedRouteRegistrar final : public RouteRegistrar {
 public:
  void deleteRoutesWhenAppKilled(std::vector<std::string> routes) override {
    RouteRegistrar* registrar = gSharedRegistrar.load(std::memory_order_acquire);
    // Stops the process when routes arrive before any registrar has been stored.
    VANDREL_CHECK(registrar != nullptr,
                  "no RouteRegistrar registered: the helper client must call "
                  "AccelCalls::setSharedRouteRegistrar at start-up");
    registrar->deleteRoutesWhenAppKilled(std::move(routes));
  }
};

// A text list as the log shows it: ["a", "b"], or []. Quotes, backslashes
// and control characters inside an element are escaped, so a route text
// cannot break the line or forge another one.
std::string listDescription(const std::vector<std::string>& list) {
  // For example, the routes a"b and x give ["a\"b", "x"].
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (const char c : list[i]) {
      switch (c) {
        case '"':
          text += "\\\"";
          break;
        case '\\':
          text += "\\\\";
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        case '\0':
          text += "\\0";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned char>(c));
            text += escaped;
          } else {
            text += c;
          }
      }
    }
    text += '"';
  }
  text += ']';
  return text;
}

void checkOffMainThread() {
  VANDREL_CHECK(!platform::isMainThread(),
                "daemon calls block until the daemon answers: never on the main thread");
}

}  // namespace

// ---- Accel_AccelServiceClient ------------------------------------------

Accel_AccelServiceClient::Accel_AccelServiceClient(std::string address, uid_t daemonOwner)
    : impl_(std::make_unique<Impl>()) {
  // A transport that cannot be made does not fail construction. loadError keeps its message, and
  // exchange() returns that message for every call.
  impl_->address = std::move(address);
  AccelConnectOptions options;
  options.expectedOwner = daemonOwner;
  auto transport = makeAccelTransport(impl_->address, options);
  if (transport.ok()) {
    impl_->transport = std::move(transport).value();
  } else {
    impl_->loadError = transport.error().message;
  }
}

Accel_AccelServiceClient::~Accel_AccelServiceClient() = default;

const std::string& Accel_AccelServiceClient::address() const { return impl_->address; }

// ---- DaemonCallLog -------------------------------------------------------

DaemonCallLog DaemonCallLog::logUtil() {
  return {
      [](std::int64_t level, std::string_view message) { core::LogUtil::logLine(level, message); },
      [](std::string_view text) { core::LogUtil::checkUploadKeywords(text); }};
}

// ---- AccelCalls ------------------------------------------------------------

// A wrapper's log texts. Empty lines are lines the wrapper does not write;
// only the stop wrappers have a "not running" line.
struct AccelCalls::Texts {
  std::string_view successLine;
  std::string_view notRunningLine;
  // callError prefixes a failed exchange, and responseError prefixes a daemon answer whose success
  // is false.
  std::string_view callError;      // ends in one space
  std::string_view responseError;  // ends in two
};

namespace {

using Texts = AccelCalls::Texts;

// A start row has no not-running line, so any failure message, even one mentioning "not running",
// is logged as an error.
constexpr Texts kStartTun2socksTexts{"[DEBUG]: startTun2Socks success", "",
                                     "startT Error: ", "startT Error:  "};
constexpr Texts kStopTun2socksTexts{"", "[DEBUG]: Stop T: Not running",
                                    "stop T catch Error: ", "stop T Error:  "};
constexpr Texts kSetSystemProxyTexts{"", "",
                                     "startSystemProxy Error: ", "startSystemProxy Error:  "};
constexpr Texts kStopSystemProxyTexts{"", "[DEBUG]: systemProxy Not running",
                                      "stopSystemProxy Error: ", "stopSystemProxy Error:  "};
constexpr Texts kStartHttpProxyTexts{"", "", "startHttpProxy Error: ", "startHttpProxy Error:  "};
constexpr Texts kStopHttpProxyTexts{"", "[DEBUG]: HttpProxy Not running",
                                    "stopHttpProxy Error: ", "stopHttpProxy Error:  "};
constexpr Texts kStartSSTexts{"[DEBUG]: startSSProxy success", "",
                              "startSSProxy Error: ", "startSSProxy Error:  "};
constexpr Texts kStopSSTexts{"", "[DEBUG]: SS Not running",
                             "stopSSProxy catch Error: ", "stopSSProxy Error:  "};

}  // namespace

AccelCalls& AccelCalls::shared() {
  // Built once and never destroyed. Its registrar is the forwarding one, so routes reach whatever
  // setSharedRouteRegistrar stored when they arrive, and the connect mode is read anew at each
  // startSS.
  static auto* calls =
      new AccelCalls(daemonAddress(), platform::Defaults::standard(), *new SharedRouteRegistrar,
                     [] { return qv_ConnectionManager::shared().connectMode(); });
  return *calls;
}

void AccelCalls::setSharedRouteRegistrar(RouteRegistrar* registrar) {
  gSharedRegistrar.store(registrar, std::memory_order_release);
}

std::string AccelCalls::daemonAddress() {
  // A non-empty value of the variable overrides the built-in address; an empty value is ignored.
  const char* address = std::getenv(std::string(kDaemonAddressVariable).c_str());
  if (address != nullptr && *address != '\0') return address;
  return std::string(kDaemonAddress);
}

AccelCalls::AccelCalls(std::string address, platform::Defaults& defaults, RouteRegistrar& registrar,
                       std::function<core::ConnectMode()> connectMode, Options options)
    : address_(std::move(address)),
      defaults_(defaults),
      registrar_(registrar),
      connectMode_(std::move(connectMode)),
      log_(std::move(options.log)),
      stopDeadline_(options.stopDeadline),
      daemonOwner_(options.daemonOwner) {}

AccelCalls::AccelCalls(std::string address, platform::Defaults& defaults, RouteRegistrar& registrar,
                       std::function<core::ConnectMode()> connectMode)
    : AccelCalls(std::move(address), defaults, registrar, std::move(connectMode), Options{}) {}

AccelCalls::~AccelCalls() = default;

std::shared_ptr<Accel_AccelServiceClient> AccelCalls::client() {
  {
    MutexLock lock(mutex_);
    // Fast path: an existing client is returned without building a new transport.
    if (client_) return client_;
  }
  // Made outside the lock; when another thread stored one meanwhile, that
  // one wins and this one is dropped unused.
  auto made = std::make_shared<Accel_AccelServiceClient>(address_, daemonOwner_);
  MutexLock lock(mutex_);
  if (!client_) client_ = std::move(made);
  return client_;
}

void AccelCalls::dropClient() {
  // The last reference may be this one: the channel goes after the lock.
  std::shared_ptr<Accel_AccelServiceClient> dropped;
  {
    MutexLock lock(mutex_);
    // Callers that already hold the old client keep it alive until their call ends; the next
    // client() builds a new one.
    dropped.swap(client_);
  }
}

namespace {

// What every response of the daemon carries (and GetExcludeRoute's list).
struct Answer {
  bool success = false;
  std::string error;
  std::vector<std::string> exclude;
};

// One unary call through the client's transport: the decoded answer, or
// the status message ("" when the call carried none).
template <typename Response, typename Request>
std::optional<std::string> exchange(const Accel_AccelServiceClient& daemon, std::string_view name,
                                    const Request& request, Answer& answer,
                                    std::optional<std::chrono::system_clock::time_point> deadline) {
  const auto& impl = daemon.impl();
  if (!impl.transport) return impl.loadError;
  const std::optional<std::string> encoded = pb::encode(request);
  if (!encoded) return std::string("unencodable request");
  const AccelTransport::Reply reply =
      impl.transport->call(std::string(kMethodPathPrefix) + std::string(name), *encoded, deadline);
  if (!reply.ok) return reply.errorMessage;
  Response response{};
  // The Error field gets a reader bound to answer.error before decoding.
  response.Error = pb::readText(answer.error, pb::Check::Utf8);
  // Only response types that have an Exclude field get a reader for it; the requires-expression
  // picks this at compile time.
  if constexpr (requires { response.Exclude; }) {
    response.Exclude = pb::readTexts(answer.exclude, pb::Check::Utf8);
  }
  if (!pb::decode(reply.response, response)) return std::string("undecodable response");
  // success is copied only after a full decode, so any earlier return leaves it false.
  answer.success = response.Success;
  return std::nullopt;
}

}  // namespace

template <typename Response, typename Request>
std::optional<std::string> AccelCalls::call(const Texts& texts, std::string_view method,
                                            const Request& request, bool withDeadline) {
  checkOffMainThread();
  // Holding the shared_ptr keeps this client alive for the whole call, even if dropClient() runs
  // meanwhile.
  const std::shared_ptr<Accel_AccelServiceClient> daemon = client();
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Only stopTun2socks and stopSS pass withDeadline, bounded by stopDeadline_ from now. The other
  // calls wait as long as the daemon takes.
  if (withDeadline) deadline = std::chrono::system_clock::now() + stopDeadline_;
  Answer answer;
  if (auto failure = exchange<Response>(*daemon, method, request, answer, deadline)) {
    std::string message = std::move(*failure);
    if (message.empty()) message = kNoStatusMessage;
    return failed(texts, texts.callError, std::move(message));
  }
  // The daemon answered but refused: its own error text, which may be empty, goes to failed() with
  // the response prefix.
  if (!answer.success) return failed(texts, texts.responseError, std::move(answer.error));
  if (!texts.successLine.empty()) log_.logLine(4, texts.successLine);
  return std::nullopt;
}

std::optional<std::string> AccelCalls::failed(const Texts& texts, std::string_view errorText,
                                              std::string message) {
  // In a stop wrapper, a message containing kNotRunning counts as success. For example, "ss not
  // running" under stopSS logs the not-running line and returns nothing.
  if (!texts.notRunningLine.empty() && message.find(kNotRunning) != std::string::npos) {
    log_.logLine(4, texts.notRunningLine);
    return std::nullopt;
  }
  std::string text(errorText);
  text += message;
  // The returned message lacks the wrapper's prefix; only the log line and the keyword check see
  // the prefixed text.
  log_.logLine(2, std::string(core::LogUtil::kErrorTag) + text);
  log_.checkUploadKeywords(text);
  return message;
}

std::optional<std::string> AccelCalls::startTun2socks(const std::vector<std::string>& exclude) {
  // The route list is logged before the call, whatever the call's outcome.
  log_.logLine(4, std::string(kExcludeLinePrefix) + listDescription(exclude));
  accel_StartTun2socksReq request{};
  request.TunName = pb::text(kTunName);
  request.TunAddr = pb::text(kTunAddress);
  request.TunMask = pb::text(kTunMask);
  request.TunGateway = pb::text(kTunGateway);
  request.MTU = kTunMtu;
  request.SocksAddr = pb::text(kSocksAddress);
  request.EnableDnsCache = false;
  request.Exclude = pb::texts(exclude);
  return call<accel_StartTun2socksRsp>(kStartTun2socksTexts, "StartTun2socks", request, false);
}

std::optional<std::string> AccelCalls::stopTun2socks(bool lineFollows) {
  accel_StopTun2socksReq request{};
  request.LineFollows = lineFollows;
  return call<accel_StopTun2socksRsp>(kStopTun2socksTexts, "StopTun2socks", request, true);
}

std::optional<std::string> AccelCalls::setSystemProxy(const std::vector<std::string>& domains,
                                                      Accel_SystemProxyMode mode) {
  accel_SetSystemProxyReq request{};
  request.Mode = static_cast<accel_SystemProxyMode>(mode);
  request.HttpProxyAddr = pb::text(kLoopback);
  request.HttpProxyPort = kHttpProxyPort;
  request.PacServerPort = kPacServerPort;
  request.Domains = pb::texts(domains);
  return call<accel_SystemProxyRsp>(kSetSystemProxyTexts, "SetSystemProxy", request, false);
}

std::optional<std::string> AccelCalls::stopSystemProxy(Accel_SystemProxyMode mode,
                                                       bool lineFollows) {
  accel_StopSystemProxyReq request{};
  request.Mode = static_cast<accel_SystemProxyMode>(mode);
  request.HttpProxyAddr = pb::text(kLoopback);
  request.HttpProxyPort = kHttpProxyPort;
  request.LineFollows = lineFollows;
  return call<accel_SystemProxyRsp>(kStopSystemProxyTexts, "StopSystemProxy", request, false);
}

std::optional<std::string> AccelCalls::startHttpProxy() {
  accel_StartHttpProxyReq request{};
  request.Server = pb::text(kLoopback);
  request.Port = kHttpProxyPort;
  request.S5Addr = pb::text(kLoopback);
  request.S5Port = kSocksPort;
  return call<accel_HttpProxyRsp>(kStartHttpProxyTexts, "StartHttpProxy", request, false);
}

std::optional<std::string> AccelCalls::stopHttpProxy(bool lineFollows) {
  accel_StopHttpProxyReq request{};
  request.LineFollows = lineFollows;
  return call<accel_HttpProxyRsp>(kStopHttpProxyTexts, "StopHttpProxy", request, false);
}

std::optional<std::string> AccelCalls::startSS(const core::LineItem& line) {
  checkOffMainThread();
  const core::LineItem::Fields fields = line.fields();
  // A missing port is sent as 0. A value outside the int32 range makes the line count as
  // incomplete, since the request's Port is 32-bit.
  const std::int64_t port = fields.port.value_or(0);
  const bool portFits = port >= std::numeric_limits<std::int32_t>::min() &&
                        port <= std::numeric_limits<std::int32_t>::max();
  // Checked before connectMode_ and client() are used, so an incomplete line never reaches the
  // daemon; it is logged with the call-error prefix.
  if (!fields.server || !fields.method || !fields.password || !portFits) {
    return failed(kStartSSTexts, kStartSSTexts.callError, std::string(kIncompleteLineError));
  }
  // In SSW mode, the server, URL and username come from host, url and username, with kNone for any
  // missing one. Otherwise the line's server is used and URL and username are sent empty.
  const bool ssw = connectMode_() == core::ConnectMode::ssw;
  const std::string none(kNone);
  const std::string server = ssw ? fields.host.value_or(none) : *fields.server;
  const std::string url = ssw ? fields.url.value_or(none) : std::string();
  const std::string username = ssw ? fields.username.value_or(none) : std::string();
  accel_SSConfig request{};
  request.Server = pb::text(server);
  request.Port = static_cast<std::int32_t>(port);
  request.Method = pb::text(*fields.method);
  request.Password = pb::text(*fields.password);
  request.LocalPort = kSocksPort;
  request.Type = ssw ? accel_SSType_SSW : accel_SSType_SS;
  request.URL = pb::text(url);
  request.Username = pb::text(username);
  return call<accel_SSRsp>(kStartSSTexts, "StartSS", request, false);
}

std::optional<std::string> AccelCalls::stopSS(bool lineFollows) {
  accel_StopSSReq request{};
  request.LineFollows = lineFollows;
  return call<accel_SSRsp>(kStopSSTexts, "StopSS", request, true);
}

std::optional<std::string> AccelCalls::saveExcludeRoutes() {
  checkOffMainThread();
  const std::shared_ptr<Accel_AccelServiceClient> daemon = client();
  Answer answer;
  if (auto failure = exchange<accel_GetExcludeRouteRsp>(*daemon, "GetExcludeRoute",
                                                        accel_GetExcludeRouteReq{}, answer,
                                                        std::nullopt)) {
    // Unlike call(), this returns failures without writing any log line.
    return failure->empty() ? std::string(kNoStatusMessage) : *failure;
  }
  if (!answer.success) return std::move(answer.error);
  std::vector<std::string> routes = std::move(answer.exclude);
  // The routes are stored and synchronized before the registrar receives them, so a later
  // lastExcludeArray() sees the same list.
  defaults_.set(kLastExcludeArrayKey, platform::Value::Array(routes.begin(), routes.end()));
  defaults_.synchronize();
  registrar_.deleteRoutesWhenAppKilled(std::move(routes));
  return std::nullopt;
}

std::vector<std::string> AccelCalls::lastExcludeArray() const {
  const std::optional<platform::Value::Array> stored = defaults_.getArray(kLastExcludeArrayKey);
  // A missing entry, or any element that is not text, yields a list holding one empty string
  // rather than an empty list.
  if (!stored) return {""};
  std::vector<std::string> routes;
  routes.reserve(stored->size());
  for (const platform::Value& value : *stored) {
    const std::string* route = value.asString();
    if (route == nullptr) return {""};
    routes.push_back(*route);
  }
  return routes;
}

}  // namespace vandrel::connection
