/*
 * Looks up the account configured for the daemon's children and returns its uid and gid only if
 * the account exists, neither id is 0, and no live process outside the daemon's own child trees
 * runs with that uid. Each process's uid list is matched against the account's uid, and any parent
 * chain is followed up through its stat records.
 */
#include "daemon/child_account.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/request_checks.h"
#include "platform/proc_table.h"

namespace vandrel::daemon {
namespace {

// Deeper than any chain our children make; a guard against a loop in a
// table that changes while it is read.
constexpr int kMaxDepth = 64;

platform::Error accountError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.child", code, message};
}

// Starts at pid itself and moves to its parent until one is in own. It also gives up, with false,
// at pid 1 or 0, when a stat record cannot be read because the process has gone, or after
// kMaxDepth steps.
bool belowOwnChildren(pid_t pid, const std::vector<pid_t>& own) {
  for (int depth = 0; depth < kMaxDepth && pid > 1; ++depth) {
    if (std::find(own.begin(), own.end(), pid) != own.end()) return true;
    const auto stat = platform::proc::readStat(pid);
    if (!stat) return false;
    pid = stat->ppid;
  }
  return false;
}

}  // namespace

platform::Result<ChildAccount> childAccount(const std::string& name,
                                            const std::vector<pid_t>& ownChildren) {
  if (name.empty()) {
    return accountError(EINVAL,
                        "no account for the daemon's children is configured (children_user in "
                        "the helper's configuration); reinstall the helper");
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A nonzero result from getpwnam_r, including the case where 16384 bytes are too few for the
  // entry's strings, is reported the same way as a missing account.
  std::vector<char> scratch(16384);
  if (::getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found) {
    return accountError(ENOENT, "the account \"" + name +
                                    "\" for the daemon's children does not exist");
  }
  ChildAccount account{name, found->pw_uid, found->pw_gid};
  if (account.uid == 0 || account.gid == 0) {
    return accountError(EPERM, "the account \"" + name +
                                   "\" for the daemon's children is root's (uid or group 0)");
  }
  // Processes that vanish during the scan are skipped, because their uids or stat can no longer be
  // read. The first remaining match names its pid and command in the EBUSY error.
  for (const pid_t pid : platform::proc::listPids()) {
    const auto uids = platform::proc::processUids(pid);
    if (!uids || std::find(uids->begin(), uids->end(), account.uid) == uids->end()) continue;
    const auto stat = platform::proc::readStat(pid);
    // A zombie does nothing more; it is gone or reaped in a moment.
    if (!stat || stat->state == 'Z' || belowOwnChildren(pid, ownChildren)) continue;
    return accountError(EBUSY, "the account \"" + name + "\" (uid " + std::to_string(account.uid) +
                                   ") for the daemon's children is not theirs alone: pid " +
                                   std::to_string(pid) + " " + quoted(stat->comm) +
                                   " runs as it");
  }
  return account;
}

}  // namespace vandrel::daemon
