/*
 * Runs the daemon's side of the helper channel on one background thread. start() makes an eventfd
 * for waking and launches run(), which polls that eventfd and the channel. read() drains packets,
 * answering alive questions and handling adoption. When the helper's end closes, helperGone()
 * swaps in a fresh socket pair or /dev/null and starts the orphan clock. report() keeps the latest
 * health packet under the mutex, so that adopted() can resend it. The destructor sets stopping and
 * writes to the eventfd before joining.
 */
#include "common/helper_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/daemon_report.h"
#include "platform/file_io.h"

namespace vandrel::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Puts /dev/null at `fd` (closing what was there), close-on-exec.
bool placeNull(int fd) {
  // If /dev/null lands on fd itself, it is already in place. Otherwise dup3 moves it to fd and the
  // temporary descriptor is closed.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return false;
  if (null == fd) return true;
  const bool placed = ::dup3(null, fd, O_CLOEXEC) == fd;
  ::close(null);
  return placed;
}

}  // namespace

struct HelperLink::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  void say(const std::string& line) {
    if (options.log) options.log(line);
  }
  void send(const std::string& packet) {
    // MSG_DONTWAIT keeps a full socket from blocking the caller, and MSG_NOSIGNAL avoids SIGPIPE
    // once the helper's end is gone. Send failures while orphaned are not logged.
    if (::send(options.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
        !orphaned()) {
      say(std::string("cannot tell the helper: ") + std::strerror(errno));
    }
  }
  bool orphaned() {
    std::lock_guard lock(mutex);
    return orphanSince.has_value();
  }
  void run();
  // The helper's end has closed: a spare channel waits for the next one.
  void helperGone();
  void adopted();
  void read();

  const Options options;
  platform::UniqueFd wake;
  bool closed = false;  // the channel is gone for good (the thread's own)
  std::thread thread;
  std::mutex mutex;
  // The last report, for a new helper: healthy until told otherwise.
  std::string latest = encodeHealthReport(std::nullopt);
  std::optional<Clock::time_point> orphanSince;
  bool stopping = false;
  bool told = false;  // orphaned() was called
};

void HelperLink::Impl::run() {
  for (;;) {
    // Once no helper can come back, only a stop is waited for.
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {closed ? -1 : options.fd, POLLIN, 0}};
    int timeout = -1;
    std::optional<Clock::time_point> since;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      since = orphanSince;
    }
    if (since && !told) {
      // Rounded up so that poll does not wake just before the limit and loop with a zero timeout.
      // For example, 2.3 ms left becomes 3 ms; a limit already passed gives 0.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*since + options.orphanLimit - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    // timeout stays -1, waiting without end, while no helper is missing or after the orphan notice
    // has been given.
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      say(std::string("helper link: poll failed: ") + std::strerror(errno));
      // The pause keeps a lasting poll error from spinning the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents) {
      // Reading the eventfd resets its counter, so the next poll does not return at once.
      std::uint64_t drained = 0;
      (void)!::read(wake.get(), &drained, sizeof(drained));
    }
    if (fds[1].revents) read();
    bool tell = false;
    {
      std::lock_guard lock(mutex);
      // told lets the orphaned callback fire once per orphan period; adopted() clears it.
      tell = orphanSince && !told && Clock::now() - *orphanSince >= options.orphanLimit;
      if (tell) told = true;
    }
    if (tell) {
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(options.orphanLimit);
      // The lock is released by now, so the callback may call report() without blocking on the
      // mutex.
      say("no helper took the daemon over within " + std::to_string(limit.count()) + " s");
      if (options.orphaned) options.orphaned();
    }
  }
}

void HelperLink::Impl::read() {
  for (;;) {
    // The extra byte lets an over-long packet arrive at a size that no decoder accepts.
    char packet[kMaxReportSize + 1];
    const ssize_t n = ::recv(options.fd, packet, sizeof(packet), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A zero-length read means the peer closed; any other error is treated the same way.
    if (n <= 0) {
      helperGone();
      return;
    }
    const std::string_view bytes(packet, static_cast<std::size_t>(n));
    if (const auto answer = answerAliveQuestion(bytes)) {
      send(*answer);
    } else if (bytes == kAdoptPacket) {
      adopted();
    } else {
      say("helper link: a packet that is no question was dropped");
    }
  }
}

void HelperLink::Impl::helperGone() {
  int pair[2] = {-1, -1};
  if (!options.spareKept || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    // Nothing to wait on: no helper can take this daemon over.
    say("the helper's end of the channel has closed; no spare channel can be kept");
    // /dev/null keeps the channel's number occupied, so a later open cannot land there and receive
    // reports.
    placeNull(options.fd);
    closed = true;
  } else {
    // Replaced in place, so that reports keep going to the same number.
    (void)::dup3(pair[0], options.fd, O_CLOEXEC);
    (void)::dup3(pair[1], kAdoptFd, O_CLOEXEC);
    ::close(pair[0]);
    ::close(pair[1]);
    say("the helper's end of the channel has closed: the daemon keeps serving and waits for a "
        "new helper");
  }
  std::lock_guard lock(mutex);
  // The first close starts the clock; a repeated call keeps the original time.
  if (!orphanSince) orphanSince = Clock::now();
}

void HelperLink::Impl::adopted() {
  // The new helper holds the spare's other end now; ours goes, so that
  // this helper's end is noticed like the first one's.
  placeNull(kAdoptFd);
  std::string state;
  {
    std::lock_guard lock(mutex);
    orphanSince.reset();
    told = false;
    state = latest;
  }
  say("a new helper took the daemon over");
  // The new helper learns the current state at once, without waiting for the next change.
  send(state);
}

HelperLink::HelperLink(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HelperLink::~HelperLink() {
  // start() returned early (fd was -1), so there is no thread to stop.
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof(one));
  impl_->thread.join();
}

bool HelperLink::reserveSpare() {
  // Succeeds only when kAdoptFd is free, which fcntl shows by failing with EBADF. /dev/null then
  // holds the number until helperGone() puts a spare end there.
  return ::fcntl(kAdoptFd, F_GETFD) < 0 && errno == EBADF && placeNull(kAdoptFd);
}

void HelperLink::start() {
  if (impl_->options.fd < 0) return;
  ::fcntl(impl_->options.fd, F_SETFD, FD_CLOEXEC);
  if (!impl_->options.spareKept) {
    impl_->say("descriptor " + std::to_string(kAdoptFd) +
               " was taken: a new helper could not take this daemon over");
  }
  impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl_->thread = std::thread([this] { impl_->run(); });
}

void HelperLink::report(std::string packet) {
  {
    std::lock_guard lock(impl_->mutex);
    // Stored before the send, so an adoption that runs meanwhile still resends this report.
    impl_->latest = packet;
  }
  if (impl_->options.fd >= 0) impl_->send(packet);
}

}  // namespace vandrel::helper
