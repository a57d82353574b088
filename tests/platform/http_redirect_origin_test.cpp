// Which redirects are followed, and with what: never from HTTPS to plain
// HTTP, to another host only when the session names it, a body never to
// another origin, and the caller's credentials only within one origin
// (scheme, host and port, the scheme's default port written or not). The
// default ports are bound inside the private network namespace of
// scripts/netns-run; the same-port scheme change runs anywhere.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/http.h"
#include "platform/sync.h"
#include "tests/support/service_standin.h"
#include "tests/support/test_certs.h"

namespace vandrel::platform {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ServiceStandin;
using test_support::TestCertificateAuthority;

// True only when VANDREL_IN_NETNS is exactly "1"; unset or any other value gives false.
bool insidePrivateNamespace() {
  const char* flag = std::getenv("VANDREL_IN_NETNS");
  return flag && std::string(flag) == "1";
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One loopback port that speaks both schemes, as a server may: a connection
// opening with a TLS handshake record is relayed to the HTTPS stand-in, any
// other to the plain one. So a redirect can change the scheme alone.
class SchemeSplitter {
 public:
  // Port 0 lets the kernel choose. The port actually bound is read back before the accept thread
  // starts, so port() is settled once construction ends.
  SchemeSplitter(std::uint16_t port, std::uint16_t tlsPort, std::uint16_t plainPort)
      : tlsPort_(tlsPort), plainPort_(plainPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the fixed ports 443 and 80 be bound again while earlier connections on
    // them linger.
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener_);
      // Throwing from the constructor skips the destructor, so the listener is closed here; no
      // thread exists yet.
      throw std::runtime_error("splitter: cannot listen on port " + std::to_string(port));
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. stopping_ makes every loop end within one 50 ms poll. Joining the acceptor
  // first means no relay thread is added after the swap, and the relays are joined after the lock
  // is released.
  ~SchemeSplitter() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> relays;
    {
      MutexLock lock(mutex_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms poll bounds how long a stop request waits; a failed accept is simply retried.
      if (::poll(&p, 1, 50) != 1) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Each connection gets its own relay thread, which is kept so the destructor can join it.
      std::thread relayThread([this, client] { relay(client); });
      MutexLock lock(mutex_);
      relays_.push_back(std::move(relayThread));
    }
  }

  void relay(int client) {
    unsigned char first = 0;
    int upstream = -1;
    for (int waited = 0; waited < 10'000 && !stopping_ && upstream < 0; waited += 50) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      if (::recv(client, &first, 1, MSG_PEEK) != 1) break;
      upstream = connectLoopback(first == 0x16 ? tlsPort_ : plainPort_);
      if (upstream < 0) break;
    }
    if (upstream >= 0) pump(client, upstream);
    ::close(client);
    if (upstream >= 0) ::close(upstream);
  }

  // Copies bytes both ways until either side closes or the splitter stops.
  void pump(int a, int b) {
    // Polls both sides every 50 ms. POLLHUP and POLLERR count as readable, so the recv that
    // follows sees the close or error and ends the copy.
    char buffer[16384];
    while (!stopping_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        int to = i == 0 ? b : a;
        // send may take only part of the buffer, so it loops until all n bytes have gone.
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        for (ssize_t sent = 0; sent < n;) {
          ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  const std::uint16_t tlsPort_;
  const std::uint16_t plainPort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  Mutex mutex_;
  // The acceptor appends to this list while the destructor swaps it out, hence the mutex.
  std::vector<std::thread> relays_ VANDREL_GUARDED_BY(mutex_);
};

// What a redirect comes to: followed with the caller's credentials, followed
// without them, or refused with a transport error before anything is sent
// to its target.
enum class Outcome { keepsCredentials, dropsCredentials, insecure, refused };

class HttpRedirectOriginTest : public ::testing::Test {
 protected:
  // One redirect: `from` answers with `status` and Location `to`, and `outcome` is what must
  // happen. 302 and GET are the defaults.
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    Outcome outcome;
    int status = 302;
    std::string method = "GET";
  };

  // Sends credentials (and, for a POST, a body) to `from`, which redirects
  // to `to`; checks what the stand-in of `to`'s scheme received.
  void expectRedirect(const Case& c, HttpSession& session) {
    SCOPED_TRACE(c.name);
    ServiceStandin& target = c.to.starts_with("https:") ? *tls_ : *plain_;
    for (ServiceStandin* s : {tls_.get(), plain_.get()}) {
      s->replyTo("/from", ScriptedReply{c.status, {{"Location", c.to}}, "", 0ms});
      s->replyTo("/to", 200, "arrived");
      s->clearLog();
    }
    HttpRequest request;
    request.url = c.from;
    request.method = c.method;
    if (c.method == "POST") request.body = HttpBody::bytes("password=secret");
    // X-Kept is an ordinary header that must arrive on every followed redirect, so a missing
    // Cookie or Authorization shows stripping, not a lost request.
    request.headers = {{"Cookie", "ABS_KRLWIFISS=secret"},
                       {"Authorization", "Bearer secret"},
                       {"X-Kept", "1"}};
    // The response is shared with the completion, and the main queue runs for up to 10 s until it
    // arrives.
    auto got = std::make_shared<std::optional<HttpResponse>>();
    session.send(std::move(request), mainQueue(), [got](HttpResponse r) { *got = std::move(r); });
    ASSERT_TRUE(mainQueue().runUntil([&] { return got->has_value(); }, 10s));
    const HttpResponse& r = **got;
    auto seen = target.requestsTo("/to");
    if (c.outcome == Outcome::insecure || c.outcome == Outcome::refused) {
      ASSERT_FALSE(r.ok()) << "followed to " << c.to;
      // insecure must give InsecureRedirect and refused must give RedirectRefused. In both, the
      // target never sees /to.
      EXPECT_EQ(r.error->code, static_cast<std::int64_t>(c.outcome == Outcome::insecure
                                                             ? UrlError::InsecureRedirect
                                                             : UrlError::RedirectRefused));
      EXPECT_TRUE(seen.empty()) << "sent to " << c.to;
      return;
    }
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(r.body, "arrived");
    // Exactly one request reached /to, and the credential headers are there only for
    // keepsCredentials.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Kept"), "1");
    const bool keeps = c.outcome == Outcome::keepsCredentials;
    EXPECT_EQ(seen[0].header("Cookie").has_value(), keeps);
    EXPECT_EQ(seen[0].header("Authorization").has_value(), keeps);
  }
  void expectRedirect(const Case& c) { expectRedirect(c, session_); }

  // Both loopback names pin the test CA, so either host name in a URL passes TLS. redirectHosts
  // lists the other hosts a redirect may go to.
  static HttpSessionConfig config(std::vector<std::string> redirectHosts = {}) {
    HttpSessionConfig config;
    for (const char* host : {"127.0.0.1", "localhost"}) {
      config.hostTrust.emplace(
          host, TrustPolicy::pinned({TestCertificateAuthority::shared().der()}).value());
    }
    config.redirectHosts = std::move(redirectHosts);
    return config;
  }

  std::unique_ptr<ServiceStandin> tls_ = ServiceStandin::https();
  std::unique_ptr<ServiceStandin> plain_ = ServiceStandin::http();
  // engine_ is declared before session_, which takes it by reference. Members are built in
  // declaration order and destroyed in reverse, so the session goes first.
  HttpEngine engine_;
  HttpSession session_{config(), engine_};
};

TEST_F(HttpRedirectOriginTest, CredentialsFollowOnlyWithinOneOriginAndNothingLeavesHttps) {
  // One port speaks both schemes, so a redirect can change only the scheme: https here reaches
  // tls_ and http reaches plain_.
  SchemeSplitter both(0, tls_->port(), plain_->port());
  std::string hostPort = "127.0.0.1:" + std::to_string(both.port());
  // tls_->url and plain_->url differ from hostPort in port, so those redirects leave the origin.
  // Any https-to-http redirect is insecure whatever the port, a POST's 307 included.
  const Case cases[] = {
      {"same scheme, host and port", "https://" + hostPort + "/from", "https://" + hostPort + "/to",
       Outcome::keepsCredentials},
      {"same host, another port", "https://" + hostPort + "/from", tls_->url("/to"),
       Outcome::dropsCredentials},
      {"https to http, same port", "https://" + hostPort + "/from", "http://" + hostPort + "/to",
       Outcome::insecure},
      {"https to http, another port", "https://" + hostPort + "/from", plain_->url("/to"),
       Outcome::insecure},
      {"a POST's 307 to http", "https://" + hostPort + "/from", plain_->url("/to"),
       Outcome::insecure, 307, "POST"},
      {"http to http, another port", plain_->url("/from"), "http://" + hostPort + "/to",
       Outcome::dropsCredentials},
  };
  for (const auto& c : cases) expectRedirect(c);
}

TEST_F(HttpRedirectOriginTest, ABodyGoesToNoOtherOriginAndNoHostTheSessionDoesNotName) {
  // Same port as tls_ but host localhost: another origin, and a host that redirects may not reach
  // unless the session names it.
  const std::string localhost = "https://localhost:" + std::to_string(tls_->port());
  const Case cases[] = {
      {"a POST's 307 within its origin", tls_->url("/from"), tls_->url("/to"),
       Outcome::keepsCredentials, 307, "POST"},
      {"a POST's 307 to another host", tls_->url("/from"), localhost + "/to", Outcome::refused,
       307, "POST"},
      {"a GET to another host", tls_->url("/from"), localhost + "/to", Outcome::refused},
  };
  for (const auto& c : cases) expectRedirect(c);

  // A host the session names: a GET goes on there, a body still does not.
  HttpSession named(config({"LocalHost"}), engine_);
  // To a named host a GET still loses its credentials. A 302 turns the POST into a GET, which may
  // go, while a 308 keeps the body and is refused.
  const Case toNamed[] = {
      {"a GET to a named host", tls_->url("/from"), localhost + "/to", Outcome::dropsCredentials},
      {"a POST's 302 to a named host, as a GET", tls_->url("/from"), localhost + "/to",
       Outcome::dropsCredentials, 302, "POST"},
      {"a POST's 308 to a named host", tls_->url("/from"), localhost + "/to", Outcome::refused,
       308, "POST"},
  };
  for (const auto& c : toNamed) expectRedirect(c, named);
}

TEST_F(HttpRedirectOriginTest, DefaultPortWrittenOrNotIsOneOrigin) {
  // Binding 80 and 443 relies on the private namespace, where those ports are free to this test.
  if (!insidePrivateNamespace()) GTEST_SKIP() << "needs the private namespace of scripts/netns-run";
  SchemeSplitter https(443, tls_->port(), plain_->port());
  SchemeSplitter http(80, tls_->port(), plain_->port());
  // Each pair differs only in whether the default port is written, which must not change the
  // origin. A switch to http is insecure even on port 443.
  const Case cases[] = {
      {"https, 443 left out then written", "https://127.0.0.1/from", "https://127.0.0.1:443/to",
       Outcome::keepsCredentials},
      {"http, 80 written then left out", "http://127.0.0.1:80/from", "http://127.0.0.1/to",
       Outcome::keepsCredentials},
      {"https to http on default ports", "https://127.0.0.1/from", "http://127.0.0.1/to",
       Outcome::insecure},
      {"https on 443 to http on 443", "https://127.0.0.1/from", "http://127.0.0.1:443/to",
       Outcome::insecure},
  };
  for (const auto& c : cases) expectRedirect(c);
}

}  // namespace
}  // namespace vandrel::platform
