// The daemon's gRPC channels, built as a module of its own and loaded on
// the first daemon call (connection/accel_transport.h). Messages cross it
// encoded: the module knows no message type, only method paths and bytes.
//
// Each channel runs over one connection that the caller's check opened
// (its far end belongs to the daemon's owner) and carries one call at a
// time, as the daemon takes one call per connection at a time. A channel
// is used again only while its connection is open and was in use a moment
// ago (the daemon closes connections that stay without a call); otherwise
// the next call opens and checks a new one. A channel never reconnects on
// its own: whatever it would reach has not been checked.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/accel_transport.h"

namespace vandrel::connection {
namespace {

using Clock = std::chrono::steady_clock;

// Well below the daemon's time-out of connections without a call, so that
// a kept connection is never closed under a call that is being sent.
constexpr auto kReuseWithin = std::chrono::seconds(10);
// Idle connections kept for the next calls.
constexpr std::size_t kMaxIdle = 2;

struct Link {
  std::shared_ptr<grpc::Channel> channel;
  int watch = -1;  // our duplicate of the connection, to see it end
  Clock::time_point lastUsed;
  bool answered = false;  // a call on it has been answered

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    channel.reset();
    if (watch >= 0) ::close(watch);
  }

  // Open, and nothing but what the daemon may send unasked waits on it.
  bool usable(Clock::time_point now) const {
    if (now - lastUsed > kReuseWithin) return false;
    return !closedByPeer();
  }

  bool closedByPeer() const {
    pollfd state{watch, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
};

class GrpcAccelTransport final : public AccelTransport {
 public:
  GrpcAccelTransport(std::string address, const AccelTransportOptions& options)
      : address_(std::move(address)), options_(options) {}

  Reply call(const std::string& method, const std::string& request,
             std::optional<std::chrono::system_clock::time_point> deadline) override {
    Reply reply;
    std::string error;
    std::unique_ptr<Link> link = take(error);
    if (!link) {
      reply.errorMessage = error;
      return reply;
    }
    grpc::ClientContext context;
    if (deadline) context.set_deadline(*deadline);
    grpc::Slice slice(request);
    const grpc::ByteBuffer sent(&slice, 1);
    grpc::ByteBuffer received;
    const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    const grpc::Status status =
        grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
            link->channel.get(), rpc, &context, sent, &received);
    if (!status.ok()) {
      reply.errorMessage = status.error_message();
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !link->answered &&
          link->closedByPeer()) {
        reply.errorMessage = daemonRefusedText(::getuid());
      }
      return reply;  // the link goes with it
    }
    link->answered = true;
    std::vector<grpc::Slice> slices;
    if (!received.Dump(&slices).ok()) {
      reply.errorMessage = "undecodable reply";
      return reply;
    }
    for (const grpc::Slice& s : slices) {
      reply.response.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    reply.ok = true;
    give(std::move(link));
    return reply;
  }

 private:
  // An idle link that is still good, or a new one over a checked connection.
  std::unique_ptr<Link> take(std::string& error) {
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!idle_.empty()) {
        std::unique_ptr<Link> link = std::move(idle_.back());
        idle_.pop_back();
        if (link->usable(now)) return link;
      }
    }
    char text[512] = {};
    const int fd = options_.connect(options_.context, text, sizeof(text));
    if (fd < 0) {
      error = text;
      return nullptr;
    }
    auto link = std::make_unique<Link>();
    link->watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    grpc::ChannelArguments args;
    // A proxy inherited from the environment (http_proxy, grpc_proxy) must
    // not capture calls to the loopback daemon.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    link->channel = grpc::CreateCustomInsecureChannelFromFd(address_, fd, args);
    link->lastUsed = now;
    if (link->watch < 0) {
      error = "cannot watch the daemon connection";
      return nullptr;
    }
    return link;
  }

  void give(std::unique_ptr<Link> link) {
    link->lastUsed = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(link));
  }

  const std::string address_;
  const AccelTransportOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> idle_;
};

}  // namespace
}  // namespace vandrel::connection

extern "C" __attribute__((visibility("default"))) vandrel::connection::AccelTransport*
vandrel_make_accel_transport(const char* address,
                             const vandrel::connection::AccelTransportOptions* options) {
  // The library stays up for the rest of the process. Each channel holds
  // it up while it lives, so the end of the last one (a client dropped
  // after its daemon died, or after the helper started a new one) would
  // shut it down right on the dropping thread, joining the library's
  // threads and waiting for its objects to go, seconds on a busy machine,
  // and the next call would start it all again.
  static const bool initialized = (grpc_init(), true);
  (void)initialized;
  return new vandrel::connection::GrpcAccelTransport(address, *options);
}
