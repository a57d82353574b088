/*
 * Keeps a small pool of connections opened ahead to one address, each tagged with a key. fill()
 * starts non-blocking connects and watches each on the event loop. up() runs when a connect
 * completes, checks the socket and either keeps it, closes it, or on Refused closes every one
 * still underway. take() hands out the first kept one with the right key that is young and still
 * open, and closes every other one it looks at.
 */
#include "daemon/spare_connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace vandrel::daemon {

using platform::UniqueFd;

SpareConnections::SpareConnections(EventLoop& loop, std::size_t most,
                                   EventLoop::Clock::duration life)
    : loop_(loop), most_(most), life_(life) {}

SpareConnections::~SpareConnections() { clear(); }

void SpareConnections::clear() {
  // Underway ones are registered with the loop and are unwatched before their descriptors close;
  // kept ones were already unwatched in up().
  for (auto& spare : underway_) loop_.unwatch(spare.fd.get(), /*closing=*/true);
  underway_.clear();
  kept_.clear();
}

std::optional<UniqueFd> SpareConnections::take(std::string_view key) {
  const auto now = EventLoop::Clock::now();
  while (!kept_.empty()) {
    Spare spare = std::move(kept_.front());
    // Each spare examined is taken out, so one that does not match is closed when `spare` goes out
    // of scope.
    kept_.erase(kept_.begin());
    // One that the server closed or reset (it ended, or started again)
    // reads as an end or an error: let go, as is one kept too long.
    char byte;
    // MSG_PEEK leaves any data in place; EAGAIN means open with nothing pending, while data, an
    // end or an error drop it.
    if (spare.key == key && now - spare.made < life_ &&
        ::recv(spare.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
      return std::move(spare.fd);
    }
  }
  return std::nullopt;
}

void SpareConnections::fill(std::string_view key, const sockaddr_storage& address,
                            socklen_t length, Check check) {
  // Underway ones for another key stay, and are kept under their own key if they pass.
  std::erase_if(kept_, [key](const Spare& spare) { return spare.key != key; });
  check_ = std::move(check);
  // With most 4, one kept and one underway, two more are started.
  while (kept_.size() + underway_.size() < most_) {
    UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A failure stops this fill; the next call tries again.
    if (!fd) return;
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
        errno != EINPROGRESS) {
      return;
    }
    const int raw = fd.get();
    // The descriptor's number is captured because the UniqueFd moves into underway_;
    // edge-triggered EPOLLOUT fires once the connect ends, whether it succeeded or failed.
    if (!loop_.watch(raw, EPOLLOUT | EPOLLET, [this, raw](std::uint32_t) { up(raw); })) return;
    underway_.push_back({std::move(fd), std::string(key), EventLoop::Clock::now()});
  }
}

void SpareConnections::up(int fd) {
  const auto found = std::find_if(underway_.begin(), underway_.end(),
                                  [fd](const Spare& spare) { return spare.fd.get() == fd; });
  // A Refused verdict or clear() may already have closed it.
  if (found == underway_.end()) return;
  Spare spare = std::move(*found);
  underway_.erase(found);
  loop_.unwatch(fd);
  int error = 0;
  socklen_t size = sizeof(error);
  // On a failed connect, `spare` closes the socket as it leaves scope.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return;
  switch (check_(fd)) {
    case Verdict::Keep:
      // Its life counts from when it passed the check, not from the connect.
      spare.made = EventLoop::Clock::now();
      kept_.push_back(std::move(spare));
      return;
    case Verdict::Drop:
      return;
    case Verdict::Refused:
      // The rest underway go the same way, unchecked.
      for (auto& other : underway_) loop_.unwatch(other.fd.get(), /*closing=*/true);
      underway_.clear();
      return;
  }
}

}  // namespace vandrel::daemon
