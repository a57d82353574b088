/*
 * Limits repeated log lines for each kind and caller. refused records each event against an entry
 * keyed by kind and uid. It returns the line at once only when that line opens a new period;
 * otherwise it counts the event and keeps its text as the latest. flush turns entries whose period
 * has ended into one summary line each and erases them; refused calls it first, and the owner can
 * call it at the time nextSummary gives. flushAll does the same for every entry, ended or not.
 */
#include "platform/refusal_log.h"

#include <algorithm>

namespace vandrel::platform {
namespace {

constexpr long long kUnidentified = -1;
// Both markers are below any uid widened to long long, so within one kind the kFurtherCallers key
// sorts first; tracks relies on this order.
constexpr long long kFurtherCallers = -2;

}  // namespace

std::string RefusalLog::firstLine(std::string_view line, Clock::duration period) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  return std::string(line) + " (further ones like it are counted for " + std::to_string(seconds) +
         " s)";
}

std::string RefusalLog::summaryLine(std::string_view latest, std::size_t count) {
  return std::string(latest) + " (" + std::to_string(count) + " more like it)";
}

std::vector<std::string> RefusalLog::refused(std::string_view kind, std::optional<uid_t> uid,
                                             std::string_view line, Clock::time_point now) {
  // Flushing first means an expired entry for this same key is summarised and erased, so this
  // refusal opens a fresh period instead of being counted into an old one.
  std::vector<std::string> lines = flush(now);
  Key key{std::string(kind), uid ? static_cast<long long>(*uid) : kUnidentified};
  if (!entries_.count(key)) {
    const auto ofKind = std::count_if(entries_.begin(), entries_.end(),
                                      [&](const auto& entry) { return entry.first.first == kind; });
    // A new caller is folded into the shared kFurtherCallers entry once its kind already holds
    // kMaxCallers entries, so a flood of distinct uids adds at most one entry beyond kMaxCallers
    // for each kind.
    if (static_cast<std::size_t>(ofKind) >= kMaxCallers) key.second = kFurtherCallers;
  }
  const auto found = entries_.find(key);
  if (found != entries_.end()) {
    ++found->second.counted;
    found->second.latest = std::string(line);
    return lines;
  }
  // The first line is returned now, so the new entry's count starts at 0 and the summary counts
  // only the later ones.
  entries_.emplace(std::move(key), Entry{now, 0, {}});
  lines.push_back(firstLine(line, period_));
  return lines;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.periodStart < period_) {
      ++it;
      continue;
    }
    if (it->second.counted > 0) lines.push_back(summaryLine(it->second.latest, it->second.counted));
    it = entries_.erase(it);
  }
  return lines;
}

std::vector<std::string> RefusalLog::flushAll() {
  std::vector<std::string> lines;
  for (const auto& [key, entry] : entries_) {
    if (entry.counted > 0) lines.push_back(summaryLine(entry.latest, entry.counted));
  }
  entries_.clear();
  return lines;
}

bool RefusalLog::tracks(std::string_view kind) const {
  // No key of this kind sorts below kFurtherCallers, so lower_bound lands on the first entry of
  // `kind` if there is one.
  const auto found = entries_.lower_bound(Key{std::string(kind), kFurtherCallers});
  return found != entries_.end() && found->first.first == kind;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::nextSummary() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, entry] : entries_) {
    // An entry with nothing counted yields no summary when it expires, so it sets no wake-up time.
    if (entry.counted == 0) continue;
    const auto end = entry.periodStart + period_;
    if (!next || end < *next) next = end;
  }
  return next;
}

}  // namespace vandrel::platform
