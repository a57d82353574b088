#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Refused connections as log lines that a flood cannot multiply: the first
// refusal of a caller in a period is one line, the rest of that period are
// counted and reported as one line when the period is over. A caller is a
// uid, or "unidentified" for connections the kernel could not name.
//
// Not synchronized: the daemon's acceptor thread alone uses it.
namespace vandrel::daemon {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{60};
  // Callers tracked at once; refusals of further callers share one entry.
  static constexpr std::size_t kMaxCallers = 64;

  explicit RefusalLog(Clock::duration period = kPeriod) : period_(period) {}

  // A refusal of `uid` (none: unidentified) for `reason`: the lines to log
  // now (the summary of the caller's last period when it is over, and the
  // refusal), or none when it is counted into the period's summary.
  std::vector<std::string> refused(std::optional<uid_t> uid, const std::string& reason,
                                     Clock::time_point now);
  // The summaries of periods that are over.
  std::vector<std::string> flush(Clock::time_point now);
  // The summaries of every period, over or not (the daemon is stopping).
  std::vector<std::string> flushAll();

 private:
  struct Entry {
    Clock::time_point periodStart;
    std::size_t counted = 0;
  };
  // The key: the uid, -1 for unidentified, -2 for callers beyond kMaxCallers.
  static std::string describe(long long key);
  Clock::duration period_;
  std::map<long long, Entry> entries_;
};

}  // namespace vandrel::daemon
