#include "daemon/relay_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace vandrel::daemon::relay {

UidShares::UidShares(std::size_t capacity) : capacity_(capacity) {}

std::size_t UidShares::shareOf(uid_t uid) const {
  return uid == 0 ? capacity_ : std::max<std::size_t>(capacity_ / 4, 1);
}

bool UidShares::fits(uid_t uid) const {
  if (total_ >= capacity_ || held(uid) >= shareOf(uid)) return false;
  return uid == 0 || others_ < capacity_ - capacity_ / 8;
}

void UidShares::add(uid_t uid) {
  ++held_[uid];
  ++total_;
  if (uid != 0) ++others_;
}

void UidShares::remove(uid_t uid) {
  const auto found = held_.find(uid);
  if (found == held_.end()) return;
  if (--found->second == 0) held_.erase(found);
  --total_;
  if (uid != 0) --others_;
}

std::size_t UidShares::held(uid_t uid) const {
  const auto found = held_.find(uid);
  return found == held_.end() ? 0 : found->second;
}

RefusalLog::RefusalLog(Clock::duration quiet) : quiet_(quiet) {}

std::optional<std::string> RefusalLog::refused(long kind, std::string_view what,
                                               Clock::time_point now) {
  const auto found = kinds_.find(kind);
  if (found != kinds_.end() && now - found->second.told < quiet_) {
    ++found->second.untold;
    return std::nullopt;
  }
  std::string line(what);
  if (found != kinds_.end() && found->second.untold > 0) {
    line += " (and " + std::to_string(found->second.untold) + " more since the last line)";
  }
  kinds_[kind] = Kind{now, 0};
  return line;
}

std::string lineLoopLine(std::string_view what, const IpAddress& destination,
                         std::uint16_t port) {
  return "the line's own " + std::string(what) + " to " + platform::hostPort(destination, port) +
         " dropped: it came into the tunnel, which would hand it back to the line's client "
         "(its route outside the tunnel is missing)";
}

std::string accountName(uid_t uid) {
  return uid == UidShares::kUnknown ? "programs of an unknown account"
                                    : "uid " + std::to_string(uid);
}

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace vandrel::daemon::relay
