/*
 * Serves the accel.Accel gRPC service on connections that AccelDoor accepts: the server is built
 * with no listening port of its own, and the door's thread adds each admitted descriptor to it
 * with AddInsecureChannelFromFd. Every service method runs through Impl::serve, which turns the
 * call's peer name into the uid recorded when its connection was accepted, runs the daemon
 * operation with it, copies the Answer into the response and logs one line. Impl owns the service,
 * the server and the door, and shutdown() stops the door before the server.
 */
#include "daemon/accel_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <algorithm>
#include <chrono>

#include "daemon/accel_daemon.h"
#include "platform/hand_over.h"
#include "platform/loopback_tcp.h"
#include "proto/accel.grpc.pb.h"

namespace vandrel::daemon {
namespace {

using grpc::ServerContext;
using grpc::Status;
using namespace std::chrono_literals;

// Calls still running once this much time has passed after shutdown() begins are cancelled by
// gRPC's Shutdown.
constexpr auto kShutdownGrace = 2s;

std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

// Each toRequest builds its struct by brace initialisation, which is positional: the fields listed
// here must keep the order of the struct's members, and since many share a type, a misordering
// would still compile.
SsRequest toRequest(const accel::SSConfig& q) {
  return {q.server(),   q.port(), q.method(), q.password(), q.localport(),
          q.type(),     q.url(),  q.username()};
}

HttpProxyRequest toRequest(const accel::StartHttpProxyReq& q) {
  return {q.server(), q.port(), q.s5addr(), q.s5port()};
}

SystemProxyRequest toRequest(const accel::SetSystemProxyReq& q) {
  return {q.mode(), q.httpproxyaddr(), q.httpproxyport(), q.pacserverport(), strings(q.domains()),
          strings(q.nets())};
}

StopSystemProxyRequest toRequest(const accel::StopSystemProxyReq& q) {
  return {q.mode(), q.httpproxyaddr(), q.httpproxyport()};
}

TunRequest toRequest(const accel::StartTun2socksReq& q) {
  return {q.tunname(), q.tunaddr(), q.tunmask(),       q.tungateway(),
          strings(q.dns()), q.mtu(), q.socksaddr(), q.enablednscache(), strings(q.exclude())};
}

// Covers responses that hold only success and error; the non-template overload below wins for
// GetExcludeRouteRsp, which also carries the excluded routes.
template <typename Response>
void fill(Response& response, const Answer& answer) {
  response.set_success(answer.success);
  response.set_error(answer.error);
}

void fill(accel::GetExcludeRouteRsp& response, const Answer& answer) {
  response.set_success(answer.success);
  response.set_error(answer.error);
  for (const auto& route : answer.exclude) response.add_exclude(route);
}

}  // namespace

std::string notSupportedText(std::string_view method) {
  return std::string(method) + " is not supported by this daemon";
}

struct AccelServer::Impl {
  class Service;

  Options options;
  AccelDaemon& daemon;
  std::function<void(std::string_view)> log;
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<AccelDoor> door;

  Impl(Options o, AccelDaemon& d, std::function<void(std::string_view)> l)
      : options(std::move(o)), daemon(d), log(std::move(l)) {}

  // Only connections of root and the allowed users reach here; the uid is
  // the one their connection was accepted with.
  template <typename Response, typename Body>
  Status serve(ServerContext& context, std::string_view method, Response& response, Body body) {
    // The call came on a connection the door handed over (see start()).
    platform::handOverAcquire(this);
    // A handed-over connection's peer reads "fd:N", and beginCall finds that descriptor's record
    // and checks its cookie. The Call it returns lives until serve ends, after the body and the
    // log line, so the connection cannot be closed as idle while the call runs.
    auto call = door->beginCall(context.peer());
    Answer answer;
    std::string who = "unknown caller";
    // A connection the door does not hold never reaches the body: the caller gets success false
    // with the reason in the response.
    if (!call) {
      answer = Answer::failure("refused: " + call.error().message);
    } else {
      who = "uid " + std::to_string(call.value().uid());
      answer = body(call.value().uid());
    }
    fill(response, answer);
    log(std::string(method) + " from " + who + ": " +
        (answer.success ? "ok" : "failed: " + answer.error));
    // The outcome travels in the response fields, so the gRPC status is OK even for refusals and
    // failures.
    return Status::OK;
  }

  template <typename Response>
  Status unsupported(ServerContext& context, std::string_view method, Response& response) {
    // Unsupported methods still go through serve, so their callers are identified and logged like
    // any other; the lambda's reference to method stays valid because serve runs it before
    // returning.
    return serve(context, method, response,
                 [&](uid_t) { return Answer::failure(notSupportedText(method)); });
  }
};

class AccelServer::Impl::Service final : public accel::Accel::Service {
 public:
  explicit Service(Impl& impl) : impl_(impl) {}
  using C = ServerContext;

  Status StartSS(C* c, const accel::SSConfig* q, accel::SSRsp* r) override {
    return impl_.serve(*c, "StartSS", *r, [&](uid_t) { return impl_.daemon.startSs(toRequest(*q)); });
  }
  Status StopSS(C* c, const accel::StopSSReq* q, accel::SSRsp* r) override {
    return impl_.serve(*c, "StopSS", *r,
                       [&](uid_t) { return impl_.daemon.stopSs(q->linefollows()); });
  }
  Status StartHttpProxy(C* c, const accel::StartHttpProxyReq* q, accel::HttpProxyRsp* r) override {
    return impl_.serve(*c, "StartHttpProxy", *r,
                       [&](uid_t) { return impl_.daemon.startHttpProxy(toRequest(*q)); });
  }
  Status StopHttpProxy(C* c, const accel::StopHttpProxyReq* q, accel::HttpProxyRsp* r) override {
    return impl_.serve(*c, "StopHttpProxy", *r,
                       [&](uid_t) { return impl_.daemon.stopHttpProxy(q->linefollows()); });
  }
  Status SetSystemProxy(C* c, const accel::SetSystemProxyReq* q, accel::SystemProxyRsp* r) override {
    // SetSystemProxy is the only method given the caller's uid; every other body ignores it.
    return impl_.serve(*c, "SetSystemProxy", *r,
                       [&](uid_t uid) { return impl_.daemon.setSystemProxy(toRequest(*q), uid); });
  }
  Status StopSystemProxy(C* c, const accel::StopSystemProxyReq* q,
                         accel::SystemProxyRsp* r) override {
    return impl_.serve(*c, "StopSystemProxy", *r,
                       [&](uid_t) {
                         return impl_.daemon.stopSystemProxy(toRequest(*q), q->linefollows());
                       });
  }
  Status StartTun2socks(C* c, const accel::StartTun2socksReq* q,
                        accel::StartTun2socksRsp* r) override {
    return impl_.serve(*c, "StartTun2socks", *r,
                       [&](uid_t) { return impl_.daemon.startTun2socks(toRequest(*q)); });
  }
  Status StopTun2socks(C* c, const accel::StopTun2socksReq* q,
                       accel::StopTun2socksRsp* r) override {
    return impl_.serve(*c, "StopTun2socks", *r,
                       [&](uid_t) { return impl_.daemon.stopTun2socks(q->linefollows()); });
  }
  Status GetExcludeRoute(C* c, const accel::GetExcludeRouteReq*,
                         accel::GetExcludeRouteRsp* r) override {
    return impl_.serve(*c, "GetExcludeRoute", *r,
                       [&](uid_t) { return impl_.daemon.getExcludeRoute(); });
  }

  // The seven methods from here on answer notSupportedText without calling the daemon.
  Status RunGTS(C* c, const accel::GTSConfig*, accel::GTSRsp* r) override {
    return impl_.unsupported(*c, "RunGTS", *r);
  }
  Status StopGTS(C* c, const accel::GTSStopReq*, accel::GTSRsp* r) override {
    return impl_.unsupported(*c, "StopGTS", *r);
  }
  Status StartLSPProxy(C* c, const accel::StartLSPProxyReq*, accel::LSPRsp* r) override {
    return impl_.unsupported(*c, "StartLSPProxy", *r);
  }
  Status StopLSPProxy(C* c, const accel::StopLSPProxyReq*, accel::LSPRsp* r) override {
    return impl_.unsupported(*c, "StopLSPProxy", *r);
  }
  Status PingServers(C* c, const accel::PingReq*, accel::PingRsp* r) override {
    return impl_.unsupported(*c, "PingServers", *r);
  }
  Status GetUUID(C* c, const accel::GetUUIDReq*, accel::GetUUIDRsp* r) override {
    return impl_.unsupported(*c, "GetUUID", *r);
  }
  Status DelRoutes(C* c, const accel::DelRoutesReq*, accel::DelRoutesRsp* r) override {
    return impl_.unsupported(*c, "DelRoutes", *r);
  }

 private:
  Impl& impl_;
};

namespace {

// A listening socket on host:port of our own, for a daemon started without
// the helper's.
platform::Result<platform::UniqueFd> listenOn(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  const auto end = platform::parseTcpEndpoint(
      host.find(':') == std::string::npos ? where : "[" + host + "]:" + std::to_string(port));
  if (!end) return platform::Error{"vandrel.daemon", EINVAL, "cannot listen on " + where};
  return platform::listenOn(*end);
}

}  // namespace

platform::Result<std::unique_ptr<AccelServer>> AccelServer::start(
    const Options& options, AccelDaemon& daemon, std::function<void(std::string_view)> log) {
  auto listener = options.listenFd >= 0
                      ? platform::Result<platform::UniqueFd>(platform::UniqueFd(options.listenFd))
                      : listenOn(options.host, options.port);
  if (!listener) return listener.error();
  auto impl = std::make_unique<Impl>(options, daemon, std::move(log));
  impl->service = std::make_unique<Impl::Service>(*impl);
  grpc::ServerBuilder builder;
  // gRPC itself refuses a request larger than kMaxRequestBytes, so such a request never reaches
  // serve or its log line.
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  // One call at a time per connection: a user's share of connections is
  // then also the bound on the requests of that user held at once.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 1);
  builder.RegisterService(impl->service.get());
  // With no listening port added, the server binds nothing; connections reach it only through the
  // door.
  impl->server = builder.BuildAndStart();
  if (!impl->server) return platform::Error{"vandrel.daemon", EIO, "cannot start the RPC server"};
  grpc::Server* server = impl->server.get();
  // The server listens on nothing itself: each call arrives on a
  // connection the door's thread handed over, after everything here, and
  // the hand-over runs through gRPC's queues, which the thread sanitizer
  // cannot see.
  auto door = AccelDoor::open(
      std::move(listener).value(), AccelDoor::Options{options.allowedUids, options.limits},
      [server, handler = impl.get()](int fd) {
        platform::handOverRelease(handler);
        grpc::AddInsecureChannelFromFd(server, fd);
      },
      impl->log);
  if (!door) return door.error();
  impl->door = std::move(door).value();
  // Started only after the door is stored in impl, because the Serve callback can hand over a
  // connection at once and serve dereferences door.
  impl->door->start();
  return std::unique_ptr<AccelServer>(new AccelServer(std::move(impl)));
}

AccelServer::AccelServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AccelServer::~AccelServer() { shutdown(); }

// Taken from the door, which read it from the bound listener, so it is right for a taken-over
// socket too.
int AccelServer::port() const { return impl_->door->port(); }

// A null server marks a finished shutdown, so the destructor's later call returns at once. The
// door stops first so that no more descriptors are handed to a server that is going down, and Wait
// returns only after the calls still running have ended.
void AccelServer::shutdown() {
  if (!impl_->server) return;
  impl_->door->stop();
  impl_->server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  impl_->server->Wait();
  impl_->server.reset();
}

}  // namespace vandrel::daemon
