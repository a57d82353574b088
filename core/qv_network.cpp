/*
 * Client side of the service's HTTPS API. request turns a path and parameters into an HttpRequest,
 * refusing it locally in a forbidden area, for a non-HTTPS URL or, when the bundle failed, for an
 * API host. It then counts the request as pending and sends it through the pinned API session.
 * Each reply stops on the main queue in finish for its log line, then a global-queue job turns it
 * into a ResultData through the reply check, handleResponse or handleRequestError, resolves the
 * promise and lowers the pending count. The sessions are built once, lazily, and shared through a
 * mutex-guarded pointer; log-file uploads use the second, unpinned session and their own reply
 * parser.
 */
#include "core/qv_network.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "core/cert_bundle.h"
#include "core/connection_port.h"
#include "core/log_util.h"
#include "core/misc_info.h"
#include "core/service_json.h"
#include "core/static_data.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/json.h"

namespace vandrel::core {

using platform::HttpHeaders;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::MutexLock;
using platform::Promise;

namespace {

// A request waits at most this long for any progress.
constexpr auto kRequestIdleTimeout = std::chrono::seconds(10);
// A reply without "code" takes -99, which is not 0, so only a status of "ok" can still make it a
// success; a missing "status" reads as "fail".
constexpr std::int64_t kMissingCode = -99;
constexpr std::string_view kMissingStatus = "fail";

// Lowers ASCII letters only; every other byte, UTF-8 included, passes through unchanged. Used to
// compare the scheme and host names without regard to case.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The last non-empty "/" piece of the URL before its "?", or none.
std::optional<std::string> lastPathPiece(std::string_view url) {
  url = url.substr(0, url.find('?'));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return std::nullopt;
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Only the last path piece is written, never the query, so a GET's parameters do not reach the
// debug log; with no piece nothing is logged.
void logPathLine(std::string_view direction, std::string_view url, std::string_view detail = {}) {
  auto piece = lastPathPiece(url);
  if (!piece) return;
  std::string line = std::string(direction) + " Path: " + *piece;
  if (!detail.empty()) line += ": " + std::string(detail);
  LogUtil::debug(line);
}

// The host name of an absolute URL, lower case, without port or brackets.
std::string hostOfUrl(std::string_view url) {
  // Without "://" there is no host and the result is empty.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed literal gives what is inside, so "[::1]:443" gives "::1"; with no closing bracket
  // everything after "[" is kept.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return lowerCase(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return lowerCase(rest.substr(0, rest.find(':')));
}

// The session-cookie pair of the reply: every "Set-Cookie" joined with
// ", ", commas read as ";", and the last piece naming the cookie, as it
// stands (a leading blank stays).
std::string sessionCookie(const HttpHeaders& headers) {
  std::optional<std::string> joined = headers.joined("Set-Cookie");
  if (!joined) return {};
  // Commas become separators too, so joined headers and their attributes split alike. The last
  // piece holding the name wins: "a=1; Path=/, ABS_KRLWIFISS=x" gives " ABS_KRLWIFISS=x".
  std::replace(joined->begin(), joined->end(), ',', ';');
  std::string cookie;
  std::size_t start = 0;
  for (;;) {
    const auto end = joined->find(';', start);
    // On the last piece `end` is npos; substr clamps the count, so the remainder is taken whole.
    const std::string_view piece = std::string_view(*joined).substr(start, end - start);
    if (contains(piece, kSessionCookieName)) cookie = std::string(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return cookie;
}

// The field list of a URL form: nested values as "key[sub]" and "key[]".
void appendFormItems(platform::QueryItems& items, const std::string& key,
                     const platform::Value& value) {
  // {"a": {"b": [1, 2]}} gives "a[b][]"=1 and "a[b][]"=2, in the Dictionary's iteration order. An
  // empty dictionary or array adds no field at all.
  if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [sub, element] : *dictionary) {
      appendFormItems(items, key + "[" + sub + "]", element);
    }
  } else if (const auto* array = value.asArray()) {
    for (const auto& element : *array) appendFormItems(items, key + "[]", element);
  } else {
    items.emplace_back(key, service_json::formText(value));
  }
}

// Reads at most kCertBundleSize bytes, trimmed to what was actually read. A short file or one that
// cannot be opened is left to parseCertBundle to accept or reject.
platform::Result<std::vector<std::string>> loadPinnedCertificates(const platform::Bundle& bundle) {
  const auto path = bundle.pathForResource(kCertBundleResourceName);
  if (!path) {
    return platform::Error{std::string(kCertBundleErrorDomain), 0,
                           "the bundle has no resource " + std::string(kCertBundleResourceName)};
  }
  std::ifstream in(*path, std::ios::binary);
  std::string bytes(kCertBundleSize, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return parseCertBundle(bytes);
}

}  // namespace

// The API session and the plain session of the log-file upload. When the
// certificate bundle is unusable the API session pins nothing, and
// `bundleError` says why: requests to API hosts are then refused.
struct qv_Network::Sessions {
  std::unique_ptr<platform::HttpSession> api;
  std::unique_ptr<platform::HttpSession> upload;
  // Set only when the bundle gave no usable policy; hostTrust then holds no API host, and request
  // refuses those hosts itself.
  std::optional<std::string> bundleError;
  // Filled even when the bundle failed, so isPinned still recognises API hosts for the refusal and
  // redirects stay limited to them.
  std::vector<std::string> pinnedHosts;  // lower case

  // An exact match against lower-case names, which hostOfUrl also yields.
  bool isPinned(const std::string& host) const {
    return std::find(pinnedHosts.begin(), pinnedHosts.end(), host) != pinnedHosts.end();
  }
};

// One request on its way.
struct qv_Network::Outgoing {
  HttpRequest request;
  // Held by the reply callback, keeping these sessions alive until the reply has been handled.
  std::shared_ptr<Sessions> sessions;
  ReplyCheck check;
};

qv_NetworkOptions qv_NetworkOptions::fromEnvironment() {
  qv_NetworkOptions options;
  // An unset variable leaves uploadCaFile empty, which means the system store; a set but empty one
  // has the same effect.
  if (const char* caFile = std::getenv(kUploadCaFileEnvironmentVariable)) options.uploadCaFile = caFile;
  return options;
}

qv_Network& qv_Network::shared() {
  // Built on the first call (static initialisation is thread-safe) and never deleted, so its
  // destructor check never runs.
  static qv_Network* const instance = new qv_Network(
      StaticData::shared(), MiscInfo::shared(), sharedConnectionPort(), DeviceFacts(),
      defaultServiceHooks(), platform::SystemClock::shared(), qv_NetworkOptions::fromEnvironment());
  return *instance;
}

qv_Network::qv_Network(StaticData& staticData, MiscInfo& session, ConnectionPort& port,
                       DeviceFacts device, ServiceHooks hooks, const platform::Clock& clock,
                       Options options)
    : staticData_(staticData),
      session_(session),
      port_(port),
      device_(std::move(device)),
      hooks_(std::move(hooks)),
      clock_(clock),
      options_(std::move(options)),
      pending_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// Reply jobs capture `this`; destruction with any request still pending fails this check.
qv_Network::~qv_Network() {
  VANDREL_CHECK(pending_->load() == 0,
                "qv_Network destroyed with requests in flight; wait for pendingCount() == 0");
}

std::shared_ptr<qv_Network::Sessions> qv_Network::sessions() {
  {
    MutexLock lock(sessionsMutex_);
    if (sessions_) return sessions_;
  }
  // The launch sends several requests at once from several threads: one
  // of them reads and checks the bundle, the others wait for its sessions
  // (checking the certificates is the costly part of a start).
  std::call_once(sessionsBuilt_, [this] {
    std::shared_ptr<Sessions> made = makeSessions();
    {
      MutexLock lock(sessionsMutex_);
      sessions_ = made;
    }
    // Reported once here, at build time; each refused request later reports its own line.
    if (made->bundleError) {
      LogUtil::reportError("The pinned certificate bundle " + std::string(kCertBundleResourceName) +
                           " is unusable (" + *made->bundleError +
                           "): no request will be sent to the API hosts");
    }
  });
  // Read again under the lock because the fast path above may have run before the build finished.
  MutexLock lock(sessionsMutex_);
  return sessions_;
}

std::shared_ptr<qv_Network::Sessions> qv_Network::makeSessions() const {
  auto made = std::make_shared<Sessions>();
  platform::HttpEngine& engine =
      options_.engine ? *options_.engine : platform::HttpEngine::shared();
  platform::HttpSessionConfig api;
  api.idleTimeout = kRequestIdleTimeout;
  auto certificates =
      loadPinnedCertificates(options_.bundle ? *options_.bundle : platform::Bundle::main());
  // Turns a certificate failure into a policy failure, so the single check below covers both a bad
  // bundle and a rejected pin set.
  auto policy = certificates.ok() ? platform::TrustPolicy::pinned(certificates.value())
                                  : platform::Result<platform::TrustPolicy>(certificates.error());
  // Lower-cased so the trust map keys and isPinned match hostOfUrl's output.
  for (const ApiHost& host : staticData_.apiHosts())
    made->pinnedHosts.push_back(lowerCase(host.host));
  if (policy.ok()) {
    for (const std::string& host : made->pinnedHosts)
      api.hostTrust.insert_or_assign(host, policy.value());
  } else {
    made->bundleError = policy.error().message;
  }
  // A redirect may move a request to another API host, never further (and
  // the engine takes no body and no cookie to another origin, and nothing
  // to plain HTTP).
  api.redirectHosts = made->pinnedHosts;
  made->api = std::make_unique<platform::HttpSession>(std::move(api), engine);
  platform::HttpSessionConfig upload;
  // The upload has no per-host pin, so it still works without a bundle; its redirects are limited
  // to the same API hosts.
  upload.defaultTrust = platform::TrustPolicy::systemDefault(options_.uploadCaFile);
  upload.redirectHosts = made->pinnedHosts;
  made->upload = std::make_unique<platform::HttpSession>(std::move(upload), engine);
  return made;
}

// A caller's parameter with the same key replaces one of these in request.
qv_Network::Parameters qv_Network::commonParameters() const {
  return Parameters{
      {"app_version", device_.appVersion()},
      {"country_code", device_.countryCode()},
      {"device", "mac"},
      {"language_code", "en"},
      {"mac", device_.udid()},
      {"org", "oxal"},
      {"package_name", device_.bundleId()},
      {"realname", "1"},
  };
}

// Every local refusal both writes an error line and yields a failure result; nothing is sent.
ResultData qv_Network::refuseLocally(const std::string& message) const {
  LogUtil::reportError(message);
  return ResultData::failure(message);
}

Promise<ResultData> qv_Network::request(std::string_view path, Method method,
                                        std::optional<Parameters> parameters, Encoding encoding,
                                        std::optional<HttpHeaders> headers, ReplyCheck check) {
  // Checked before any other work. envelopeFailure sets it on code -1, so from then on every
  // builder request is refused without a send; uploadLogFile does not check it.
  if (session_.isForbiddenArea()) {
    return Promise<ResultData>::resolved(refuseLocally(std::string(kForbiddenAreaMessage)));
  }
  Outgoing outgoing;
  outgoing.check = std::move(check);
  HttpRequest& request = outgoing.request;
  if (path.starts_with("http")) {
    // A whole URL: the service API is spoken over HTTPS only.
    if (lowerCase(path.substr(0, path.find(':'))) != "https") {
      return Promise<ResultData>::resolved(refuseLocally(
          "Request not sent: " + std::string(path.substr(0, path.find_first_of("?#"))) +
          " is not an HTTPS address"));
    }
    request.url = std::string(path);
  } else {
    const ApiHost host = staticData_.currentApiHost();
    request.url = "https://" + host.authority() + (contains(path, "/api/2") ? "" : "/api/1") +
                  std::string(path);
  }
  // May block on first use while another thread builds the sessions.
  outgoing.sessions = sessions();
  // Only API hosts are refused; a whole URL to another host still goes through the API session,
  // which holds no pin for it.
  if (outgoing.sessions->bundleError) {
    const std::string host = hostOfUrl(request.url);
    if (outgoing.sessions->isPinned(host)) {
      return Promise<ResultData>::resolved(
          refuseLocally("Request to " + host + " not sent: the pinned certificate bundle " +
                        std::string(kCertBundleResourceName) + " is unusable (" +
                        *outgoing.sessions->bundleError + ")"));
    }
  }
  logPathLine("[NET OUT]", request.url);

  // A stored login cookie replaces a caller's "Cookie" header; a caller's Content-Type is kept by
  // both encodings below.
  request.headers = headers.value_or(HttpHeaders{});
  const std::string cookie = session_.loginCookie();
  if (!cookie.empty()) request.headers.set("Cookie", cookie);

  Parameters merged = commonParameters();
  if (parameters) {
    // On a key clash the caller's value replaces the common one.
    for (auto& [key, value] : *parameters) merged.insert_or_assign(key, std::move(value));
  }
  // Every method other than GET is sent as POST.
  request.method = method == Method::GET ? "GET" : "POST";
  if (encoding == Encoding::json) {
    if (!request.headers.contains("Content-Type")) {
      request.headers.set("Content-Type", "application/json");
    }
    request.body = platform::HttpBody::bytes(
        platform::dumpJson(service_json::toJson(platform::Value(std::move(merged)))));
  } else {
    platform::QueryItems items;
    for (const auto& [key, value] : merged) appendFormItems(items, key, value);
    if (method == Method::GET) {
      // A GET form puts its fields in the query and has no body and no Content-Type.
      request.url = platform::appendQuery(request.url, items);
    } else {
      if (!request.headers.contains("Content-Type")) {
        request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
      }
      request.body = platform::HttpBody::bytes(platform::formEncode(items));
    }
  }

  Promise<ResultData> promise;
  // Counted before sending and lowered only after the promise resolves, so pendingCount covers the
  // whole flight.
  pending_->fetch_add(1);
  send(std::move(outgoing), promise);
  return promise;
}

void qv_Network::send(Outgoing outgoing, Promise<ResultData> promise) {
  // Sending only hands the request to the engine thread, so it happens
  // right here. The reply's first stop is the main queue (its log line);
  // the processing goes on on the global queue. Each stop costs a thread
  // wake-up, so there is no other.
  platform::HttpSession& session = *outgoing.sessions->api;
  // A copy, because `outgoing` is moved into the callback, which still needs its URL, check and
  // sessions.
  HttpRequest request = outgoing.request;
  session.send(std::move(request), platform::mainQueue(),
               [this, outgoing = std::move(outgoing), promise](HttpResponse response) {
                 finish(outgoing, std::move(response), promise);
               });
}

void qv_Network::finish(const Outgoing& outgoing, HttpResponse response,
                        const Promise<ResultData>& promise) {
  const std::string& url = outgoing.request.url;
  // A cancellation, such as one from cancelAllTasks, is told apart so that it neither logs as a
  // failure nor counts as a request error.
  const bool cancelled = response.error && platform::isCancellation(*response.error);
  if (cancelled) {
    logPathLine("[NET CANCELLED]", url);
  } else if (response.ok()) {
    logPathLine("[NET IN]", url);
  } else if (!response.errorDetail.empty()) {
    // What the user is told names no cause; the transport's own words do.
    logPathLine("[NET FAILED]", url, response.errorDetail);
  }
  platform::globalQueue().async([this, url, check = outgoing.check, response = std::move(response),
                                 promise, cancelled, pending = pending_]() {
        std::optional<std::string> refusal;
        // The check runs only on a successful, uncancelled reply. A refusal skips decoding and
        // handleRequestError, so it records no request error.
        if (!cancelled && response.ok() && check) refusal = check(response.body);
        // The order decides the outcome: cancellation first, then refusal, then decoding of a good
        // reply, else the transport error.
        ResultData result = cancelled       ? ResultData::failure(std::string(kCancelledMessage))
                            : refusal       ? ResultData::failure(*refusal)
                            : response.ok() ? handleResponse(url, response)
                                            : handleRequestError(url, *response.error);
        // Resolved before the decrement, so once pendingCount reaches 0 every promise has settled.
        promise.resolve(std::move(result));
        pending->fetch_sub(1);
      });
}

ResultData qv_Network::handleResponse(const std::string& requestUrl, const HttpResponse& response) {
  auto parsed = platform::parseJson(response.body);
  if (!parsed.ok() || !parsed.value().is_object()) {
    const std::string message(kDataDecodeErrorMessage);
    // An undecodable reply counts as a request error unless it answers a log upload.
    if (!contains(requestUrl, kLogUploadPathMarker)) staticData_.recordRequestError(message);
    LogUtil::reportError(message);
    return ResultData::failure(message);
  }
  const nlohmann::json& reply = parsed.value();
  std::optional<std::int64_t> code;
  std::optional<std::string> status;
  std::optional<std::string> error;
  if (auto it = reply.find("code"); it != reply.end()) code = platform::readInt64(*it);
  if (auto it = reply.find("status"); it != reply.end()) status = platform::readString(*it);
  if (auto it = reply.find("error"); it != reply.end()) error = platform::readString(*it);
  const std::int64_t resultCode = code.value_or(kMissingCode);
  const std::string resultStatus = status.value_or(std::string(kMissingStatus));
  // Either test alone is enough: {"status":"fail","code":0} and {"status":"ok","code":5} both
  // succeed, while {} fails with code -99.
  if (resultStatus == "ok" || resultCode == 0) {
    // The session cookie comes from the reply's Set-Cookie headers and is empty when there is
    // none.
    ResultData result(resultStatus, service_json::toDictionary(reply),
                      sessionCookie(response.headers), resultCode, true, response.body);
    result.fromServiceReply = true;
    return result;
  }
  return envelopeFailure(requestUrl, service_json::toDictionary(reply), resultCode,
                         error.value_or(std::string(kEmptyMessage)));
}

ResultData qv_Network::envelopeFailure(const std::string& requestUrl,
                                       const platform::Value::Dictionary& reply, std::int64_t code,
                                       const std::string& error) {
  // -1 marks the session as in a forbidden area, which blocks later requests in request; the
  // listed special codes go to the hook. Either way the result is a failure.
  if (code == -1) {
    session_.setIsForbiddenArea(true);
  } else if (code == kCodeSessionExpired || code == kCodeKickedOut || code == kCodeSignedOut ||
             code == kCodeForeignAccount) {
    if (hooks_.onSpecialCode) hooks_.onSpecialCode(code, requestUrl, reply);
  }
  ResultData result;
  // For a foreign account the fixed message replaces the service's error text.
  if (code == kCodeForeignAccount) {
    LogUtil::reportError(kForeignAccountMessage);
    result = ResultData::failure(std::string(kForeignAccountMessage), kCodeForeignAccount);
  } else {
    LogUtil::reportError(error);
    result = ResultData::failure(error, code);
  }
  result.fromServiceReply = true;
  return result;
}

ResultData qv_Network::handleRequestError(const std::string& requestUrl,
                                          const platform::Error& error) {
  const std::string& message = error.message;
  if (contains(requestUrl, kLogUploadPathMarker)) {
    // A failed report must not report itself again: offline, that would be
    // an endless chain of requests. It still counts towards the switch.
    staticData_.countRequestError();
  } else {
    staticData_.recordRequestError(message);
  }
  LogUtil::reportError(message);
  return ResultData::failure(message);
}

// Copied under the lock and cancelled outside it. Before the first request there is no session and
// nothing to cancel; uploads are not cancelled.
void qv_Network::cancelAllTasks() {
  std::shared_ptr<Sessions> current;
  {
    MutexLock lock(sessionsMutex_);
    current = sessions_;
  }
  if (current) current->api->cancelAll();
}

// Skips the forbidden-area check, the common parameters, the cookie and any reply check, but still
// counts as pending.
Promise<ResultData> qv_Network::uploadLogFile(std::string data, std::string fileName) {
  HttpRequest request;
  request.method = "POST";
  request.url = "https://" + staticData_.currentApiHost().authority() + "/api/2/log/file";
  request.body = platform::HttpBody::multipart(
      {platform::MultipartPart{"file", std::move(fileName), "application/zip", std::move(data)}});
  const std::shared_ptr<Sessions> current = sessions();
  Promise<ResultData> promise;
  pending_->fetch_add(1);
  // Resolved on the main queue itself, with no global-queue hop.
  current->upload->send(std::move(request), platform::mainQueue(),
                        [promise, pending = pending_](HttpResponse response) {
                          promise.resolve(uploadResult(response));
                          pending->fetch_sub(1);
                        });
  return promise;
}

ResultData qv_Network::uploadResult(const HttpResponse& response) {
  if (response.error) LogUtil::debug("upload log file: " + response.error->message);
  // A transport error takes the same failure path as an undecodable body, after its debug line.
  auto parsed = response.ok() ? platform::parseJson(response.body)
                              : platform::Result<nlohmann::json>(*response.error);
  if (!parsed.ok() || !parsed.value().is_object()) {
    LogUtil::reportError(kUploadDecodeErrorMessage);
    return ResultData::failure(std::string(kUploadDecodeErrorMessage));
  }
  const nlohmann::json& reply = parsed.value();
  std::optional<std::string> status;
  std::optional<std::int64_t> code;
  std::optional<std::string> error;
  if (auto it = reply.find("status"); it != reply.end()) status = platform::readString(*it);
  if (auto it = reply.find("code"); it != reply.end()) code = platform::readInt64(*it);
  if (auto it = reply.find("error"); it != reply.end()) error = platform::readString(*it);
  // Stricter than handleResponse, since both must hold; a missing code never equals 0, so the
  // reply fails.
  if (status == "ok" && code == 0) return ResultData::success();
  const std::string message = error.value_or(std::string(kUploadUnknownMessage));
  LogUtil::reportError(message);
  return ResultData::failure(message);
}

}  // namespace vandrel::core
