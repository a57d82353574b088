// The HTTPS stand-in as the service it stands for: a client that takes a
// large reply slowly (the application under a sanitizer on a busy machine)
// is served to the end, as by a real server.

#include "tests/support/service_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
};

TEST(ServiceStandinTest, AClientThatPausesInALargeReplyStillGetsAllOfIt) {
  auto standin = ServiceStandin::https();
  constexpr std::size_t kSize = 16u << 20;  // more than both sides' socket buffers hold
  standin->replyTo("/big", 200, std::string(kSize, 'x'));

  TlsClient client;
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client.fd, 0);
  // A small window: the server's writes wait on this reader from the start.
  const int window = 16 * 1024;
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  // Every read is bounded: a reply that stops fails the test, never hangs it.
  const timeval bound{60, 0};
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(standin->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  client.context = SSL_CTX_new(TLS_client_method());
  client.ssl = SSL_new(client.context);
  SSL_set_fd(client.ssl, client.fd);
  ASSERT_EQ(SSL_connect(client.ssl), 1);
  const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(client.ssl, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));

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

}  // namespace
}  // namespace vandrel::test_support
