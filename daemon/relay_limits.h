#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// Refusals told once: the first of a kind (an account, a reason) as a line
// of its own, later ones counted and told with the next line of that kind,
// at most one line of a kind in `quiet`. Not thread-safe: its owner locks.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration quiet = std::chrono::seconds(10));

  // The line to log for this refusal, or nothing when it is only counted.
  std::optional<std::string> refused(long kind, std::string_view what, Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point told;
    std::size_t untold = 0;
  };
  Clock::duration quiet_;
  std::map<long, Kind> kinds_;
};

// The kind of refusals for want of the line's client, apart from every
// account's.
inline constexpr long kLineGoneKind = -2;
// The kind of the line's own traffic that came into the tunnel.
inline constexpr long kLineLoopKind = -3;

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
