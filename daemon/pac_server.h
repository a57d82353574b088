#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/requests.h"
#include "platform/result.h"

// The proxy auto-configuration file of the Intelligent mode, served over
// plain HTTP on the loopback interface to the desktop's proxy resolver.
namespace vandrel::daemon {

// The script: the listed domains (and their subdomains) and networks go
// through the HTTP proxy, everything else DIRECT. With nothing listed,
// everything goes DIRECT.
std::string pacScript(const SystemProxySettings& settings);

// The path the desktop is pointed at.
inline constexpr std::string_view kPacPath = "/proxy.pac";

// Serves `script` on 127.0.0.1:`port` to every GET until destroyed: one
// thread, every client at once without blocking on any (a client that
// sends nothing or reads nothing only holds one of a bounded number of
// slots for a few seconds), so stopping returns at once. `onFailure` is
// called on the server's thread when it stops serving by itself; the
// listener stays open meanwhile (connections wait in its queue) until
// serveAgain() or the end.
class PacServer {
 public:
  static platform::Result<std::unique_ptr<PacServer>> start(
      int port, const std::string& script, std::function<void(std::string)> onFailure = {});
  ~PacServer();
  PacServer(const PacServer&) = delete;
  PacServer& operator=(const PacServer&) = delete;

  int port() const;
  // Serves `script` from now on (a client already answered, or being
  // answered, gets the script it asked for whole).
  void setScript(const std::string& script);
  // After onFailure: serves the same listener again on a new thread; what
  // failed otherwise.
  platform::Result<void> serveAgain();
  struct Impl;

 private:
  explicit PacServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vandrel::daemon
