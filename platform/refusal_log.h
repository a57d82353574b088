#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Lines about refused, dropped or closed connections that a flood cannot
// multiply: the root services log one line per connection they turn away,
// and any local user can open thousands a second. The rule, the same for
// every such line: the first of its kind from one caller in a period is
// logged at once; the rest of that period are counted, and the count is
// one line when the period is over (or when the owner flushes at its end).
// A caller is a uid, or nobody when the kernel could not name one.
//
// Not synchronized: its owner locks (and logs after unlocking).
namespace vandrel::platform {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{60};
  // Callers tracked at once for each kind; the rest of a kind share one
  // entry ("further callers").
  static constexpr std::size_t kMaxCallers = 64;

  explicit RefusalLog(Clock::duration period = kPeriod) : period_(period) {}

  // One refusal of `kind` (the caller's own word for it: "refused",
  // "idle", ...) from `uid` (none: unidentified), whose line is `line`.
  // Returns what to log now: the summaries of periods that are over, and
  // `line` (marked as the first of a period) unless it is only counted.
  std::vector<std::string> refused(std::string_view kind, std::optional<uid_t> uid,
                                   std::string_view line, Clock::time_point now);
  // The summaries of periods that are over.
  std::vector<std::string> flush(Clock::time_point now);
  // The summaries of every period, over or not (the owner is stopping).
  std::vector<std::string> flushAll();
  // When the next period with a count ends; nothing when none is counting.
  std::optional<Clock::time_point> nextSummary() const;
  // How many kinds and callers it tracks now, and whether it tracks `kind`
  // (from any caller): an owner whose kinds come from outside bounds them.
  std::size_t size() const { return entries_.size(); }
  bool tracks(std::string_view kind) const;

  // The marks on the lines, for whoever reads the log back.
  // "<line> (further ones like it are counted for 60 s)"
  static std::string firstLine(std::string_view line, Clock::duration period);
  // "<latest line> (N more like it)"
  static std::string summaryLine(std::string_view latest, std::size_t count);

 private:
  struct Entry {
    Clock::time_point periodStart;
    std::size_t counted = 0;
    std::string latest;
  };
  // The kind and the uid; -1 for unidentified, -2 for callers beyond
  // kMaxCallers.
  using Key = std::pair<std::string, long long>;
  Clock::duration period_;
  std::map<Key, Entry> entries_;
};

}  // namespace vandrel::platform
