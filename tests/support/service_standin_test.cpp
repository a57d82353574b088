// The HTTPS stand-in as the service it stands for, with clients that a
// sanitizer and a busy machine slow down: one that takes a large reply
// slowly is served to the end, one late with its first request is answered,
// and connections kept open never make a new one wait, as with a real server.

#include "tests/support/service_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::test_support {
namespace {

using namespace std::chrono_literals;

// Longer than the server library's own write time-out (5 s) twice over,
// which cut such a client off mid-reply.
constexpr auto kPause = 12s;

struct TlsClient {
  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;

  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }

  // Connects and completes the handshake; `window` > 0 sets a small
  // receive buffer first, so that the server's writes wait on this reader.
  ::testing::AssertionResult open(std::uint16_t port, int window = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ::testing::AssertionFailure() << "socket: " << errno;
    if (window > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    // Every read is bounded: a reply that stops fails the test, never hangs it.
    const timeval bound{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return ::testing::AssertionFailure() << "connect: " << errno;
    }
    context = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return ::testing::AssertionFailure() << "handshake failed";
    return ::testing::AssertionSuccess();
  }

  bool send(const std::string& request) {
    return SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
           static_cast<int>(request.size());
  }

  // The reply's head, read until its blank line or the connection's end.
  std::string readHead() {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  }

  // Whether the server has ended the connection: an end of stream or a
  // reset waits to be read.
  bool endedByTheServer() const {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
};

const std::string kGetSmall = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(ServiceStandinTest, AClientThatPausesInALargeReplyStillGetsAllOfIt) {
  auto standin = ServiceStandin::https();
  constexpr std::size_t kSize = 16u << 20;  // more than both sides' socket buffers hold
  standin->replyTo("/big", 200, std::string(kSize, 'x'));

  TlsClient client;
  ASSERT_TRUE(client.open(standin->port(), 16 * 1024));
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));

  std::string head;
  std::size_t bodyBytes = 0;
  bool paused = false;
  char buffer[64 * 1024];
  for (;;) {
    const int n = SSL_read(client.ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    std::size_t taken = static_cast<std::size_t>(n);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buffer, taken);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      bodyBytes += head.size() - (end + 4);
      head.resize(end + 4);
    } else {
      bodyBytes += taken;
    }
    if (!paused && bodyBytes > (1u << 20)) {
      paused = true;
      // The client stops reading for a while: this is what is tested, not
      // a wait for anything.
      std::this_thread::sleep_for(kPause);
    }
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_TRUE(paused);
  EXPECT_EQ(bodyBytes, kSize) << "the reply was cut short";
}

// A client that a loaded machine holds up between its handshake and its
// first request is still answered, as a real service answers it: the
// library's wait for a request covers the first one too, and at one second
// it closed such a connection, which the client never retries.
TEST(ServiceStandinTest, AConnectionWhoseFirstRequestComesLateIsStillAnswered) {
  auto standin = ServiceStandin::https();
  standin->replyTo("/small", 200, "ok");
  TlsClient client;
  ASSERT_TRUE(client.open(standin->port()));
  // What is tested: a client this late with its first request.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(client.send(kGetSmall));
  const std::string head = client.readHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
}

// Connections kept open between requests never leave a new one waiting for
// a server thread: it is answered while every idle one is still open. With
// a fixed pool of workers, it was served only once idle connections had
// been closed for their time-out.
TEST(ServiceStandinTest, ConnectionsKeptOpenLeaveANewOneServedAtOnce) {
  auto standin = ServiceStandin::https();
  standin->replyTo("/small", 200, "ok");
  constexpr int kIdle = 40;  // more than the pool the stand-in once had
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<TlsClient>());
    ASSERT_TRUE(idle.back()->open(standin->port())) << "connection " << i;
  }
  TlsClient client;
  ASSERT_TRUE(client.open(standin->port()));
  ASSERT_TRUE(client.send(kGetSmall));
  const std::string head = client.readHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  for (int i = 0; i < kIdle; ++i) {
    EXPECT_FALSE(idle[i]->endedByTheServer()) << "connection " << i << " was closed first";
  }
}

}  // namespace
}  // namespace vandrel::test_support
