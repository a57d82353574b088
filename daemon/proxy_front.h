#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/refusal_log.h"
#include "platform/result.h"
#include "platform/socket_owner.h"

// The HTTP proxy's endpoint as the desktop meets it. The daemon listens
// there itself (beside root's holds of the endpoint, so nobody else can
// take it while the proxy child dies and starts again) and hands each
// connection on to the proxy child at an endpoint of its own, only once
// the kernel says that the child's account holds the end it reached: the
// port of a child that has died may be anyone's. While no child serves, a
// connection is answered "503 Service Unavailable" and closed; nothing of
// it goes anywhere else.
namespace vandrel::daemon {

class ProxyFront {
 public:
  // Connections at once; each account but root may hold a quarter of
  // them, and the last eighth is root's.
  static constexpr std::size_t kMaxConnections = 1024;

  struct Target {
    platform::TcpEndpoint endpoint;
    uid_t owner = 0;  // the account the child runs as
  };

  // Listens on `endpoint` (a loopback one) and serves until destroyed.
  // Lines about connections turned away follow platform::RefusalLog's rule
  // with `refusalPeriod`.
  static platform::Result<std::unique_ptr<ProxyFront>> start(
      const platform::TcpEndpoint& endpoint, std::function<void(std::string_view)> log,
      platform::RefusalLog::Clock::duration refusalPeriod = platform::RefusalLog::kPeriod);
  // Stops accepting and ends every connection.
  ~ProxyFront();
  ProxyFront(const ProxyFront&) = delete;
  ProxyFront& operator=(const ProxyFront&) = delete;

  // Where new connections go from now on; nothing while no child serves.
  void setTarget(std::optional<Target> target);

  struct State;

 private:
  explicit ProxyFront(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vandrel::daemon
