#include "daemon/refusal_log.h"

namespace vandrel::daemon {
namespace {

constexpr long long kUnidentified = -1;
constexpr long long kOthers = -2;

}  // namespace

std::string RefusalLog::describe(long long key) {
  if (key == kUnidentified) return "unidentified callers";
  if (key == kOthers) return "further uids";
  return "uid " + std::to_string(key);
}

std::vector<std::string> RefusalLog::refused(std::optional<uid_t> uid,
                                            const std::string& reason, Clock::time_point now) {
  std::vector<std::string> lines = flush(now);
  long long key = uid ? static_cast<long long>(*uid) : kUnidentified;
  if (!entries_.count(key) && entries_.size() >= kMaxCallers) key = kOthers;
  const auto found = entries_.find(key);
  if (found != entries_.end()) {
    ++found->second.counted;
    return lines;
  }
  entries_[key] = Entry{now, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period_).count();
  lines.push_back("refused a connection of " + describe(key) + ": " + reason + " (further refusals of " +
         describe(key) + " are counted for " + std::to_string(seconds) + " s)");
  return lines;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.periodStart < period_) {
      ++it;
      continue;
    }
    if (it->second.counted > 0) {
      lines.push_back("refused " + std::to_string(it->second.counted) + " more connections of " +
                      describe(it->first));
    }
    it = entries_.erase(it);
  }
  return lines;
}

std::vector<std::string> RefusalLog::flushAll() {
  std::vector<std::string> lines;
  for (const auto& [key, entry] : entries_) {
    if (entry.counted > 0) {
      lines.push_back("refused " + std::to_string(entry.counted) + " more connections of " +
                      describe(key));
    }
  }
  entries_.clear();
  return lines;
}

}  // namespace vandrel::daemon
