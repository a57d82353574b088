// Connections carried on an event loop (the HTTP proxy's front and the
// relay carry theirs so): both ways whole, each side's end passed on to
// the other once its bytes are through, also when the bytes and the end
// arrived together before the carrying began; bytes waiting in more
// segments than a pipe has slots all arrive, though nothing more comes to
// tell of them; a far side that answers first gets the near side's bytes
// at once but their end only once its answer is read; a pipe that
// still holds a byte never serves another connection; and a loop's thread
// is listed under its own name, not that of the thread that started it.

#include "daemon/loop_links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

namespace vandrel::daemon {
namespace {

using platform::UniqueFd;

UniqueFd listener(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  EXPECT_EQ(0, ::listen(fd.get(), 8));
  EXPECT_EQ(0, ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length));
  port = ntohs(address.sin_port);
  return fd;
}

UniqueFd connectTo(std::uint16_t port, bool nonBlocking) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  if (nonBlocking) ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
  return fd;
}

// A client's connection to a link's near end, and the link's far one to a
// server: the four ends (near and far non-blocking, as a link takes them).
struct Ends {
  UniqueFd client, near, far, server;
};
Ends ends(int nearListener, std::uint16_t nearPort, std::uint16_t farPort, int farListener) {
  Ends made;
  made.client = connectTo(nearPort, false);
  made.near.reset(::accept4(nearListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  made.far = connectTo(farPort, true);
  made.server.reset(::accept4(farListener, nullptr, nullptr, SOCK_CLOEXEC));
  return made;
}

// Sends `bytes`, shuts its side down, and reads until the other side's
// end (bounded: a carry that loses an end fails, never hangs).
std::string sendAndReadToEnd(int fd, const std::string& bytes) {
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buffer[65536];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 10000) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  return got;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Carries what it is given at once.
class PassOn : public LoopLink {
 public:
  PassOn(LoopLinks& links, UniqueFd near, UniqueFd far, std::promise<void>* ended)
      : LoopLink(links, std::move(near)), ended_(ended) {
    far_ = std::move(far);
  }
  ~PassOn() override { ended_->set_value(); }
  void start() { carry(); }

 private:
  std::promise<void>* ended_;
};

TEST(LoopLinksTest, BothWaysArriveWholeAndEachEndIsPassedOn) {
  EventLoop loop;
  ASSERT_TRUE(loop.start("links test"));
  LoopLinks links(loop);
  std::uint16_t nearPort = 0, farPort = 0;
  UniqueFd nearListener = listener(nearPort), farListener = listener(farPort);
  for (const std::size_t size : {std::size_t{1}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string there = randomBytes(size, 1), back = randomBytes(size + 7, 2);
    auto [client, near, far, server] =
        ends(nearListener.get(), nearPort, farPort, farListener.get());
    ASSERT_TRUE(client && near && far && server);
    // The small case's byte and end wait together before the carry begins.
    if (size == 1) {
      ASSERT_EQ(1, ::send(client.get(), there.data(), 1, 0));
      ::shutdown(client.get(), SHUT_WR);
    }
    std::promise<void> ended;
    loop.post([&] { links.add<PassOn>(std::move(near), std::move(far), &ended)->start(); });
    auto atServer =
        std::async(std::launch::async, [&] { return sendAndReadToEnd(server.get(), back); });
    const std::string atClient = sendAndReadToEnd(client.get(), size == 1 ? "" : there);
    EXPECT_TRUE(atServer.get() == there) << "the server did not get the client's bytes whole";
    EXPECT_TRUE(atClient == back) << "the client did not get the server's bytes whole";
    ASSERT_EQ(std::future_status::ready, ended.get_future().wait_for(std::chrono::seconds(10)));
  }
  loop.stop();
}

// Carries at once, though the far side's first two bytes are its own
// answer, read by the link before anything of the far side's is carried.
class AnswerFirst : public LoopLink {
 public:
  AnswerFirst(LoopLinks& links, UniqueFd near, UniqueFd far, std::promise<std::string>* answer)
      : LoopLink(links, std::move(near)), answer_(answer) {
    far_ = std::move(far);
  }
  void start() { carry(/*farAnswersFirst=*/true); }

 private:
  void farReady() override {
    char buffer[2];
    const ssize_t n = ::recv(far_.get(), buffer, sizeof(buffer) - got_.size(), 0);
    if (n > 0) got_.append(buffer, static_cast<std::size_t>(n));
    if (got_.size() < 2) return;
    answer_->set_value(got_);
    releaseFar();
  }
  std::promise<std::string>* answer_;
  std::string got_;
};

TEST(LoopLinksTest, AFarSideThatAnswersFirstGetsTheNearBytesAtOnceAndTheirEndAfterItsAnswer) {
  EventLoop loop;
  ASSERT_TRUE(loop.start("links test"));
  LoopLinks links(loop);
  std::uint16_t nearPort = 0, farPort = 0;
  UniqueFd nearListener = listener(nearPort), farListener = listener(farPort);
  auto [client, near, far, server] = ends(nearListener.get(), nearPort, farPort, farListener.get());
  ASSERT_TRUE(client && near && far && server);
  // The client's bytes and its end are in before the server has said a word.
  ASSERT_EQ(5, ::send(client.get(), "first", 5, 0));
  ::shutdown(client.get(), SHUT_WR);
  std::promise<std::string> answer;
  loop.post([&] { links.add<AnswerFirst>(std::move(near), std::move(far), &answer)->start(); });

  char buffer[16];
  pollfd ready{server.get(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&ready, 1, 10000));
  ASSERT_EQ(5, ::recv(server.get(), buffer, sizeof(buffer), 0));
  EXPECT_EQ("first", std::string(buffer, 5));
  // Their end waits for the answer (a server may take it for the end of
  // everything before it has answered).
  EXPECT_EQ(0, ::poll(&ready, 1, 200));
  auto atClient =
      std::async(std::launch::async, [&] { return sendAndReadToEnd(client.get(), ""); });
  EXPECT_EQ("", sendAndReadToEnd(server.get(), "OKthen"));
  EXPECT_EQ(1, ::poll(&ready, 1, 0));
  EXPECT_EQ(0, ::recv(server.get(), buffer, sizeof(buffer), MSG_DONTWAIT))
      << "the client's end never reached the server";
  auto answered = answer.get_future();
  ASSERT_EQ(std::future_status::ready, answered.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ("OK", answered.get());
  EXPECT_EQ("then", atClient.get());
  loop.stop();
}

// Bounded: true once every byte `fd` sent has been acknowledged (on
// loopback: is in the receiver's queue).
testing::AssertionResult allAcknowledged(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int left = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::ioctl(fd, SIOCOUTQ, &left) == 0 && left == 0) return testing::AssertionSuccess();
    std::this_thread::yield();
  }
  return testing::AssertionFailure() << left << " bytes still unacknowledged after 5 s";
}

TEST(LoopLinksTest, BytesInMoreSegmentsThanAPipeHasSlotsAllArriveThoughNothingMoreComes) {
  // Each small segment on a page of its own takes a slot of the pipe (the
  // TUN interface's packets arrive so): a splice moves far fewer bytes than
  // the pipe has room for while the socket still holds more, and the
  // sender, whose bytes are all in, sends nothing that would tell of them
  // again.
  EventLoop loop;
  ASSERT_TRUE(loop.start("links test"));
  LoopLinks links(loop);
  std::uint16_t nearPort = 0, farPort = 0;
  UniqueFd nearListener = listener(nearPort), farListener = listener(farPort);
  const int roomy = 8 << 20;  // all of it waits, none of it is merged
  ASSERT_EQ(0, ::setsockopt(nearListener.get(), SOL_SOCKET, SO_RCVBUF, &roomy, sizeof(roomy)));
  auto [client, near, far, server] = ends(nearListener.get(), nearPort, farPort, farListener.get());
  ASSERT_TRUE(client && near && far && server);
  const int on = 1;
  ASSERT_EQ(0, ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)));
  // Spliced from a pipe, each write's page goes out as it is: a segment
  // of its own page.
  constexpr std::size_t kSegment = 100, kSegments = 2000;
  const std::string request = randomBytes(kSegment * kSegments, 3);
  int pages[2];
  ASSERT_EQ(0, ::pipe2(pages, O_CLOEXEC));
  UniqueFd pageOut(pages[0]), pageIn(pages[1]);
  for (std::size_t sent = 0; sent < request.size(); sent += kSegment) {
    ASSERT_EQ(static_cast<ssize_t>(kSegment), ::write(pageIn.get(), request.data() + sent, kSegment));
    ASSERT_EQ(static_cast<ssize_t>(kSegment),
              ::splice(pageOut.get(), nullptr, client.get(), nullptr, kSegment, 0));
  }
  ASSERT_TRUE(allAcknowledged(client.get()));
  std::promise<void> ended;
  loop.post([&] { links.add<PassOn>(std::move(near), std::move(far), &ended)->start(); });
  std::string got;
  char buffer[65536];
  pollfd ready{server.get(), POLLIN, 0};
  while (got.size() < request.size() && ::poll(&ready, 1, 5000) == 1) {
    const ssize_t n = ::recv(server.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(request.size(), got.size()) << "bytes stayed behind in the socket";
  EXPECT_TRUE(got == request);
  client.reset();
  server.reset();
  EXPECT_EQ(std::future_status::ready, ended.get_future().wait_for(std::chrono::seconds(10)));
  loop.stop();
}

TEST(LoopLinksTest, APipeThatStillHoldsAByteIsNeverKept) {
  PipePool pool;
  auto pipe = pool.take();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(1, ::write(pipe->write.get(), "x", 1));
  pool.give(std::move(*pipe));
  auto next = pool.take();
  ASSERT_TRUE(next);
  int held = -1;
  ASSERT_EQ(0, ::ioctl(next->read.get(), FIONREAD, &held));
  EXPECT_EQ(0, held);
}

// The name the system lists a loop's thread under, started (in a child
// process) by a thread of another name; with `ownPidNamespace`, in a PID
// namespace of its own, as the relay runs.
std::string loopNameInChild(bool ownPidNamespace) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    if (ownPidNamespace) {
      if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(2);
      const pid_t inside = ::fork();
      if (inside != 0) {
        int status = 0;
        ::waitpid(inside, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
      }
    }
    ::pthread_setname_np(::pthread_self(), "rpc handler");
    EventLoop loop;
    if (!loop.start("a name past fifteen bytes")) _exit(4);
    std::promise<void> done;
    loop.post([&] {
      std::string name;
      std::getline(std::ifstream("/proc/thread-self/comm"), name);
      (void)!::write(out[1], name.data(), name.size());
      done.set_value();
    });
    done.get_future().wait();
    loop.stop();
    _exit(0);
  }
  ::close(out[1]);
  std::string name;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) name.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status);
  }
  return name;
}

TEST(LoopLinksTest, ALoopIsListedUnderItsOwnNameNotThatOfTheThreadThatStartedIt) {
  EXPECT_EQ("a name past fif", loopNameInChild(/*ownPidNamespace=*/false));
  EXPECT_EQ("a name past fif", loopNameInChild(/*ownPidNamespace=*/true));
}

}  // namespace
}  // namespace vandrel::daemon
