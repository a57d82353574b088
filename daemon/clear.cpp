#include "daemon/clear.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/daemon_components.h"
#include "daemon/desktop_proxy.h"
#include "daemon/supervisor.h"
#include "daemon/tunnel_record.h"
#include "platform/child_process.h"
#include "platform/proc_table.h"

namespace vandrel::daemon {
namespace {

// Records of a daemon from before the children had an account of their
// own name no account: its children ran as this one.
constexpr std::string_view kEarlierChildrenUser = "nobody";

std::optional<uid_t> earlierChildrenUid() {
  const std::string name(kEarlierChildrenUser);
  const passwd* entry = ::getpwnam(name.c_str());
  if (!entry || entry->pw_uid == 0) return std::nullopt;
  return entry->pw_uid;
}

// The programs a child of ours runs: the packaged components and the
// daemon itself (the relay).
std::vector<platform::proc::FileIdentity> childPrograms() {
  std::vector<platform::proc::FileIdentity> identities;
  for (const std::string_view path :
       {helper::kSsLocalPath, helper::kWebSocketPluginPath, helper::kHttpProxyPath}) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) == 0) identities.push_back({st.st_dev, st.st_ino});
  }
  if (const auto self = platform::proc::executableIdentity(::getpid())) identities.push_back(*self);
  return identities;
}

bool runsChildProgram(pid_t pid, const std::vector<platform::proc::FileIdentity>& programs) {
  const auto identity = platform::proc::executableIdentity(pid);
  return identity && std::find(programs.begin(), programs.end(), *identity) != programs.end();
}

pid_t processGroup(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  return group < 0 ? 0 : group;
}

// Each recorded child led a group of its own, all of it run by the
// children's account. The leader died with the daemon; what it started may
// not have (the websocket plugin). Only processes of that account in such
// a group that run one of our programs are ended, each pinned by a pidfd.
void endLeftoverChildren(const StateFiles& state,
                         const std::function<void(std::string_view)>& log) {
  const auto record = state.read(kChildrenRecord);
  if (!record) return;
  const auto programs = childPrograms();
  std::istringstream lines(*record);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    pid_t group = 0;
    std::uint64_t startTime = 0;
    long long recordedUid = -1;
    if (!(fields >> group >> startTime) || group <= 1) continue;
    std::optional<uid_t> user;
    if (fields >> recordedUid) {
      if (recordedUid > 0) user = static_cast<uid_t>(recordedUid);
    } else {
      user = earlierChildrenUid();
    }
    if (!user) continue;
    for (const pid_t pid : platform::proc::listPids()) {
      if (processGroup(pid) != group || platform::proc::processUid(pid) != user ||
          !runsChildProgram(pid, programs)) {
        continue;
      }
      const platform::UniqueFd pidfd = platform::openPidfd(pid);
      if (!pidfd) continue;
      if (processGroup(pid) == group &&
          ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
        log("-clear: ended pid " + std::to_string(pid) + " left in group " +
            std::to_string(group));
      }
    }
  }
  state.remove(kChildrenRecord);
}

// Nothing when the desktop's setting is back (or was never changed);
// else why it is not.
std::optional<std::string> restoreDesktopProxy(const StateFiles& state,
                                               const std::function<void(std::string_view)>& log) {
  const auto record = state.read(kSystemProxyRecord);
  if (!record) return std::nullopt;
  const auto saved = SavedProxy::parse(*record);
  if (!saved) {
    state.remove(kSystemProxyRecord);
    return "the saved desktop proxy setting is unreadable; dropped";
  }
  auto user = desktopUser(saved->uid);
  if (!user) return "desktop proxy not restored: " + user.error().message;
  DesktopProxy proxy;
  const auto off = [&] {
    log("-clear: the desktop no longer uses the daemon's proxy (uid " +
        std::to_string(saved->uid) + ")");
  };
  if (auto restored = proxy.restore(user.value(), *saved, off); !restored) {
    return "desktop proxy not restored: " + restored.error().message;
  }
  state.remove(kSystemProxyRecord);
  log("-clear: desktop proxy restored for uid " + std::to_string(saved->uid));
  return std::nullopt;
}

}  // namespace

int runClear(const StateFiles& state, const std::function<void(std::string_view)>& log) {
  endLeftoverChildren(state, log);
  std::vector<std::string> failures = clearTunnel(state, log);
  if (auto desktop = restoreDesktopProxy(state, log)) failures.push_back(std::move(*desktop));
  if (failures.empty()) return 0;
  // The last line: the helper passes it on to whoever asked for the clear.
  std::string summary = "-clear: not everything could be undone (kept for the next clear): ";
  for (std::size_t i = 0; i < failures.size(); ++i) summary += (i ? "; " : "") + failures[i];
  log(summary);
  return 1;
}

}  // namespace vandrel::daemon
