#include "tests/support/service_standin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sync.h"

namespace vandrel::test_support {
namespace {

using platform::Mutex;
using platform::MutexLock;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Shuts down the server-side sockets of this process whose local port is
// `localPort` and whose peer port is `peerPort` (0: any connected peer).
// cpp-httplib offers no handle on a connection, so the stand-in finds its
// sockets among the process's descriptors.
void shutdownConnections(std::uint16_t localPort, int peerPort) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        local.ss_family != AF_INET || peer.ss_family != AF_INET) {
      continue;
    }
    auto localIn = reinterpret_cast<sockaddr_in*>(&local);
    auto peerIn = reinterpret_cast<sockaddr_in*>(&peer);
    if (ntohs(localIn->sin_port) != localPort) continue;
    if (peerPort != 0 && ntohs(peerIn->sin_port) != peerPort) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

// What one write of a scripted body hands to the connection at most.
constexpr std::size_t kBodyPiece = 1 << 20;

// How long a connection may make no progress, reading a request or taking a
// reply, before the stand-in gives up on it. Well past the application's
// own idle time-out (10 s), so a client that is slow but alive (one that
// a sanitizer and a busy machine slow down, reading a reply of tens of
// megabytes) decides for itself, as with a real server; a stalled one
// still ends. The library's default, 5 s, cut such clients off mid-reply.
constexpr time_t kNoProgressSeconds = 30;

// A thread for each connection, as long as it lasts. A fixed pool let
// connections the clients kept open (idle between requests) hold every
// worker, so a new connection waited unserved for one of them to time out.
// Before the threads are joined, every connection still open is shut down:
// the server has stopped accepting by then, so none is missed.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::function<void()> shutDownConnections)
      : shutDownConnections_(std::move(shutDownConnections)) {}

  void enqueue(std::function<void()> serve) override {
    MutexLock lock(mutex_);
    joinFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([serve = std::move(serve), done] {
                          serve();
                          done->store(true);
                        }),
                        done});
  }

  void shutdown() override {
    shutDownConnections_();
    std::vector<Worker> threads;
    {
      MutexLock lock(mutex_);
      threads.swap(threads_);
    }
    for (Worker& worker : threads) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void joinFinished() VANDREL_REQUIRES(mutex_) {
    auto finished = std::partition(threads_.begin(), threads_.end(),
                                   [](const Worker& w) { return !w.done->load(); });
    for (auto it = finished; it != threads_.end(); ++it) it->thread.join();
    threads_.erase(finished, threads_.end());
  }

  const std::function<void()> shutDownConnections_;
  Mutex mutex_;
  std::vector<Worker> threads_ VANDREL_GUARDED_BY(mutex_);
};

bool isInjectedHeader(const std::string& name) {
  // cpp-httplib adds the peer's address as pseudo headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The time of day to the millisecond, as the application's log gives it, so
// that a failed test's two accounts of one request can be laid side by side.
std::string timeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  char out[24];
  std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(millis));
  return out;
}

// When the request this worker thread serves reached its handler: the
// library logs a request on the same thread once its reply's last byte is
// handed to the connection.
thread_local std::chrono::steady_clock::time_point handlerBegan;

// The latest entries of the timeline a failed test prints.
constexpr std::size_t kTimelineEntries = 1000;

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    if (!isInjectedHeader(name)) r.headers.emplace_back(name, value);
  }
  r.body = req.body;
  for (const auto& [key, file] : req.files) {
    r.parts.push_back({file.name, file.filename, file.content_type, file.content});
  }
  for (const auto& [key, value] : req.params) r.params.emplace_back(key, value);
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct ServiceStandin::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::string der;
  std::uint16_t port = 0;
  std::thread thread;

  // A scripted reply with its body kept once, shared by every request it
  // answers: a body of tens of megabytes is never copied per request.
  struct Script {
    ScriptedReply head;  // its body stays empty
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  };

  mutable Mutex mutex;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Script> scripts VANDREL_GUARDED_BY(mutex);
  std::vector<RecordedRequest> log VANDREL_GUARDED_BY(mutex);
  bool drop VANDREL_GUARDED_BY(mutex) = false;
  bool stopping VANDREL_GUARDED_BY(mutex) = false;
  bool released VANDREL_GUARDED_BY(mutex) = false;
  // When each request reached its handler and when its reply went out:
  // printed when the test fails, so that a request the client gave up on
  // shows whether the stand-in or the client was slow.
  std::deque<std::string> timeline VANDREL_GUARDED_BY(mutex);

  void start();
  void stop();
  void handle(const httplib::Request& req, httplib::Response& res);
  void note(std::string entry);
  void printTimelineIfFailed();
  std::size_t countLocked(std::string_view path) const VANDREL_REQUIRES(mutex);
};

void ServiceStandin::Impl::start() {
  server->set_tcp_nodelay(true);  // headers and body go out as separate writes
  server->set_keep_alive_max_count(1'000'000);
  // The library waits this long for a connection's next request, and for
  // the first one after the TLS handshake too. At one second, a client the
  // machine's load held up between its handshake and its request found
  // its new connection closed: a reply lost on the wire that no real
  // service causes, and that a client never retries on a new connection.
  server->set_keep_alive_timeout(kNoProgressSeconds);
  server->set_read_timeout(kNoProgressSeconds, 0);
  server->set_write_timeout(kNoProgressSeconds, 0);
  server->new_task_queue = [this] {
    return new ThreadPerConnection([this] { shutdownConnections(port, 0); });
  };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - handlerBegan).count();
    char after[64];
    std::snprintf(after, sizeof after, "%.3f s after its handler began", took);
    note(req.method + " " + req.path + ": " + std::to_string(res.status) + " sent, " + after);
  });
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  int bound = server->bind_to_any_port("127.0.0.1");
  if (bound <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  port = static_cast<std::uint16_t>(bound);
  httplib::Server* s = server.get();
  thread = std::thread([s] { s->listen_after_bind(); });
  for (int i = 0; i < 5000 && !server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server->is_running()) throw std::runtime_error("stand-in: server did not start");
}

void ServiceStandin::Impl::stop() {
  {
    MutexLock lock(mutex);
    stopping = true;
  }
  cv.notify_all();
  // The connections still open, idle ones too, are shut down as the
  // server's task queue ends: the stop never waits for a keep-alive.
  server->stop();
  if (thread.joinable()) thread.join();
  printTimelineIfFailed();
}

void ServiceStandin::Impl::note(std::string entry) {
  MutexLock lock(mutex);
  timeline.push_back(timeOfDay() + " " + std::move(entry));
  if (timeline.size() > kTimelineEntries) timeline.pop_front();
}

void ServiceStandin::Impl::printTimelineIfFailed() {
  if (!::testing::Test::HasFailure()) return;
  MutexLock lock(mutex);
  std::fprintf(stderr, "service stand-in on port %u, the latest %zu steps of its requests:\n",
               static_cast<unsigned>(port), timeline.size());
  for (const std::string& entry : timeline) std::fprintf(stderr, "  %s\n", entry.c_str());
}

void ServiceStandin::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  handlerBegan = std::chrono::steady_clock::now();
  note(req.method + " " + req.path + ": handler began");
  RecordedRequest recorded = record(req);
  // Under the lock only what costs nothing to copy: every request passes
  // through it, and copying a huge body there (seconds under a sanitizer)
  // held up every other reply of the stand-in.
  Script script{ScriptedReply{404, {}, {}, std::chrono::milliseconds(0)}};
  bool dropIt = false;
  {
    MutexLock lock(mutex);
    log.push_back(std::move(recorded));
    auto it = scripts.find({req.method, req.path});
    if (it == scripts.end()) it = scripts.find({std::string(), req.path});
    if (it != scripts.end()) script = it->second;
    dropIt = drop;
  }
  const ScriptedReply& reply = script.head;
  cv.notify_all();
  if (dropIt) {
    shutdownConnections(port, req.remote_port);
    return;
  }
  if (reply.delay.count() > 0) {
    MutexLock lock(mutex);
    cv.wait_for(lock.native(), reply.delay, [this]() VANDREL_NO_THREAD_SAFETY_ANALYSIS {
      return stopping;
    });
  }
  if (reply.held) {
    MutexLock lock(mutex);
    cv.wait(lock.native(), [this]() VANDREL_NO_THREAD_SAFETY_ANALYSIS {
      return released || stopping;
    });
  }
  res.status = reply.status;
  if (!script.body->empty()) {
    // Sent straight from the script's bytes, so the first byte leaves at
    // once whatever the body's size.
    res.set_content_provider(
        script.body->size(), "",
        [body = script.body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, std::min(length, kBodyPiece));
        });
    // The call above adds a Content-Type of its own: the reply carries only
    // the script's headers.
    res.headers.erase("Content-Type");
  }
  for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
}

std::size_t ServiceStandin::Impl::countLocked(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : log) n += r.path == path ? 1 : 0;
  return n;
}

std::unique_ptr<ServiceStandin> ServiceStandin::https(const TestCertificateAuthority& ca,
                                                      std::vector<std::string> names) {
  TestIdentity identity = ca.issue(names);
  BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(),
                                 static_cast<int>(identity.certificatePem.size()));
  BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(),
                                static_cast<int>(identity.privateKeyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO_free(keyBio);
  auto impl = std::make_unique<Impl>();
  impl->server = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!impl->server->is_valid()) throw std::runtime_error("stand-in: TLS set-up failed");
  impl->tls = true;
  impl->der = identity.certificateDer;
  impl->start();
  return std::unique_ptr<ServiceStandin>(new ServiceStandin(std::move(impl)));
}

std::unique_ptr<ServiceStandin> ServiceStandin::http() {
  auto impl = std::make_unique<Impl>();
  impl->server = std::make_unique<httplib::Server>();
  impl->start();
  return std::unique_ptr<ServiceStandin>(new ServiceStandin(std::move(impl)));
}

ServiceStandin::ServiceStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceStandin::~ServiceStandin() { impl_->stop(); }

std::uint16_t ServiceStandin::port() const { return impl_->port; }

std::string ServiceStandin::hostAndPort() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::string ServiceStandin::url(std::string_view pathAndQuery) const {
  return (impl_->tls ? "https://" : "http://") + hostAndPort() + std::string(pathAndQuery);
}

const std::string& ServiceStandin::certificateDer() const { return impl_->der; }

void ServiceStandin::replyTo(std::string path, ScriptedReply reply) {
  replyTo(std::string(), std::move(path), std::move(reply));
}

void ServiceStandin::replyTo(std::string path, int status, std::string body) {
  replyTo(std::move(path), ScriptedReply{status, {}, std::move(body), {}});
}

void ServiceStandin::replyTo(std::string method, std::string path, ScriptedReply reply) {
  Impl::Script script;
  script.body = std::make_shared<const std::string>(std::move(reply.body));
  reply.body.clear();
  script.head = std::move(reply);
  MutexLock lock(impl_->mutex);
  impl_->scripts.insert_or_assign({std::move(method), std::move(path)}, std::move(script));
}

void ServiceStandin::dropEveryConnection(bool drop) {
  MutexLock lock(impl_->mutex);
  impl_->drop = drop;
}

void ServiceStandin::release() {
  {
    MutexLock lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> ServiceStandin::requests() const {
  MutexLock lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> ServiceStandin::requestsTo(std::string_view path) const {
  MutexLock lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void ServiceStandin::clearLog() {
  MutexLock lock(impl_->mutex);
  impl_->log.clear();
}

::testing::AssertionResult ServiceStandin::waitForRequest(std::string_view path,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t count) const {
  MutexLock lock(impl_->mutex);
  bool arrived = impl_->cv.wait_for(lock.native(), timeout, [&]() VANDREL_NO_THREAD_SAFETY_ANALYSIS {
    return impl_->countLocked(path) >= count;
  });
  if (arrived) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << count << " request(s) to \"" << path << "\" expected within " << timeout.count()
          << " ms; " << impl_->countLocked(path) << " arrived. Logged paths:";
  for (const auto& r : impl_->log) failure << " " << r.method << " " << r.path;
  return failure;
}

}  // namespace vandrel::test_support
