#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/refusal_log.h"
#include "platform/sync.h"

#include "daemon/request_checks.h"

// How the relay shares its tables among the local accounts whose programs
// send flows into the tunnel, so that no account's flows take another's
// place, and how it tells of what it refused without flooding the log.
namespace vandrel::daemon::relay {

// Not thread-safe: its owner locks.
class UidShares {
 public:
  // The account a flow is counted for when its owner could not be learned.
  static constexpr uid_t kUnknown = static_cast<uid_t>(-1);

  explicit UidShares(std::size_t capacity);

  // Root may fill the whole table; any other account (the unknown one
  // too) holds at most a quarter of it, and all of them together never
  // the last eighth, which is kept for root.
  std::size_t shareOf(uid_t uid) const;
  // Whether one more entry of `uid` fits now.
  bool fits(uid_t uid) const;
  void add(uid_t uid);
  void remove(uid_t uid);
  std::size_t held(uid_t uid) const;
  std::size_t total() const { return total_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::size_t total_ = 0;
  std::size_t others_ = 0;  // of every account but root
  std::map<uid_t, std::size_t> held_;
};

// What the relay's parts refused, told under the one rule of
// platform::RefusalLog (the first of a kind from one account in a minute,
// then a count), from any thread. Lines about flows dropped because the
// line's client no longer holds the SOCKS5 endpoint go to the report as
// well.
class RelayRefusals {
 public:
  RelayRefusals(std::function<void(std::string_view)> log,
                std::function<void(std::string_view)> report,
                platform::RefusalLog::Clock::duration period = platform::RefusalLog::kPeriod);
  // Stops the thread, when one was started.
  ~RelayRefusals();
  RelayRefusals(const RelayRefusals&) = delete;
  RelayRefusals& operator=(const RelayRefusals&) = delete;

  // One refusal of `kind` from `owner` (UidShares::kUnknown and none alike:
  // an account that could not be learned); `reported` for the line's
  // client gone.
  void refused(std::string_view kind, std::optional<uid_t> owner, std::string_view line,
               bool reported = false);
  // Starts the thread that writes each count once its period is over; without
  // it counts are written with the next refusal after their period.
  void start();

 private:
  void run();
  // When the first count of either log ends.
  std::optional<platform::RefusalLog::Clock::time_point> nextSummary() const
      VANDREL_REQUIRES(mutex_);

  std::function<void(std::string_view)> log_;
  std::function<void(std::string_view)> report_;
  platform::Mutex mutex_;
  std::condition_variable changed_;
  platform::RefusalLog refusals_ VANDREL_GUARDED_BY(mutex_);
  // Those reported too.
  platform::RefusalLog lineGone_ VANDREL_GUARDED_BY(mutex_);
  bool stopping_ VANDREL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// The kinds of refusals for want of the line's client, for TCP connections
// and UDP associations apart: nothing listens on its endpoint, or another
// account does.
inline constexpr std::string_view kLineGoneTcpKind = "TCP: line's client gone";
inline constexpr std::string_view kLineTakenTcpKind = "TCP: line's client's endpoint taken";
inline constexpr std::string_view kLineGoneUdpKind = "UDP: line's client gone";
inline constexpr std::string_view kLineTakenUdpKind = "UDP: line's client's endpoint taken";
// The kinds of the line's own traffic that came into the tunnel.
inline constexpr std::string_view kLineLoopTcpKind = "line's own TCP";
inline constexpr std::string_view kLineLoopUdpKind = "line's own UDP";

// The line's client (and whatever else runs as its account) reaches the
// line outside the tunnel; its traffic inside the tunnel would be handed
// back to it, round and round, until every share is taken. It is
// dropped: this says so, naming where it went.
std::string lineLoopLine(std::string_view what, const IpAddress& destination,
                         std::uint16_t port);

// "uid 1000", or "programs of an unknown account" for UidShares::kUnknown.
std::string accountName(uid_t uid);

// Raises the soft limit of open descriptors to the hard limit; the limit
// in force afterwards.
std::size_t raiseDescriptorLimit();

}  // namespace vandrel::daemon::relay
