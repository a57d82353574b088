#include "daemon/route_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace vandrel::daemon {
namespace {

using namespace std::chrono_literals;

// Without a socket that hears the kernel, the job runs this often instead.
constexpr auto kBlindInterval = 1s;

platform::Error watchError(const std::string& what) {
  return platform::Error{"vandrel.daemon.routes", errno, what + ": " + std::strerror(errno)};
}

}  // namespace

RouteWatch::RouteWatch(Job job, std::function<void(std::string_view)> log)
    : job_(std::move(job)), log_(std::move(log)) {}

RouteWatch::~RouteWatch() { stop(); }

platform::Result<void> RouteWatch::start() {
  socket_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket_) return watchError("no netlink socket");
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                     RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE;
  // Policy rules choose paths too.
  const int ipv6Rules = RTNLGRP_IPV6_RULE;
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&groups), sizeof(groups)) != 0 ||
      ::setsockopt(socket_.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &ipv6Rules,
                   sizeof(ipv6Rules)) != 0) {
    return watchError("cannot listen to route changes");
  }
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) return watchError("no eventfd");
  try {
    thread_ = std::thread([this] {
      // Named, so that its share of the daemon's time can be told apart.
      ::pthread_setname_np(::pthread_self(), "route watch");
      run();
    });
  } catch (const std::system_error& error) {
    return platform::Error{"vandrel.daemon.routes", error.code().value(),
                           std::string("no thread to watch the routes: ") + error.what()};
  }
  return platform::success();
}

void RouteWatch::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

bool RouteWatch::drain() {
  char buffer[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0 || errno == EINTR) continue;
    // Announcements were lost (the queue overflowed): the job reads the
    // whole table anyway, so nothing of them is missed.
    if (errno == ENOBUFS) continue;
    if (errno == EAGAIN) return true;
    log_(std::string("route changes can no longer be heard: ") + std::strerror(errno) +
         "; routes are checked every second instead");
    return false;
  }
}

void RouteWatch::run() {
  std::optional<Clock::time_point> again = job_();
  std::optional<Clock::time_point> settled;  // a burst heard, handled at this time
  std::optional<Clock::time_point> blindCheck;
  bool blind = false;
  for (;;) {
    if (blind && !blindCheck) blindCheck = Clock::now() + kBlindInterval;
    std::optional<Clock::time_point> wake;
    for (const auto& at : {settled, again, blindCheck}) {
      if (at && (!wake || *at < *wake)) wake = at;
    }
    int timeout = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
      timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
    }
    // While a burst is waited out the socket is not listened to: however
    // fast the announcements come, the thread wakes once for the burst,
    // and what came meanwhile is read (or dropped by the kernel past the
    // socket's buffer) in one go before the job.
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {blind || settled ? -1 : socket_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      log_(std::string("route watch stopped: poll failed: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents) {
      if (!drain()) blind = true;
      if (!settled) settled = Clock::now() + kSettle;
    }
    if (wake && Clock::now() >= *wake) {
      if (settled && !blind && !drain()) blind = true;
      settled.reset();
      blindCheck.reset();
      again = job_();
    }
  }
}

}  // namespace vandrel::daemon
