/*
 * Formats each entry once with platform::logLine and sends it to syslog. When a copy path is set,
 * it also appends the entry to the copy file with a timestamp and pid. The copy path lives in one
 * shared state, whose mutex serialises this process's appends and rotation.
 */
#include "daemon/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/helper_protocol.h"
#include "platform/file_io.h"
#include "platform/log_line.h"

namespace vandrel::daemon {
namespace {

constexpr std::size_t kMaxEntry = 4 * 1024;

struct LogState {
  std::mutex mutex;
  std::string copyPath;
};

LogState& state() {
  // Allocated and never freed, so calls made during static destruction still find the mutex.
  static auto* s = new LogState;
  return *s;
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // strftime leaves n at the end of the date and time, and the milliseconds go after it, so 42 ms
  // is written as ".042 ".
  std::snprintf(text + n, sizeof(text) - n, ".%03lld ", static_cast<long long>(millis));
  return text;
}

// One write per line on an O_APPEND descriptor, so lines of a "-clear" run
// beside the serving daemon never interleave.
void appendCopy(const std::string& path, const std::string& line) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                               0600));
  if (!fd) return;
  struct stat st {};
  // The size is checked before this line is written, so the copy can pass kMaxLogCopy by one line;
  // rename replaces any earlier .old file.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) > kMaxLogCopy) {
    ::rename(path.c_str(), (path + ".old").c_str());
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
  }
  (void)platform::writeAll(fd.get(), line);
}

}  // namespace

void openDaemonLog(std::string copyPath, bool alsoStderr) {
  // Static, because openlog keeps the ident pointer rather than a copy of the text.
  static const std::string ident(helper::kDaemonName);
  ::openlog(ident.c_str(), LOG_PID | (alsoStderr ? LOG_PERROR : 0), LOG_DAEMON);
  std::lock_guard lock(state().mutex);
  state().copyPath = std::move(copyPath);
}

void daemonLog(std::string_view message) {
  const std::string line = platform::logLine(message, kMaxEntry);
  ::syslog(LOG_NOTICE, "%s", line.c_str());
  std::lock_guard lock(state().mutex);
  if (!state().copyPath.empty()) {
    appendCopy(state().copyPath, timestamp() + "[" + std::to_string(::getpid()) + "] " + line + "\n");
  }
}

}  // namespace vandrel::daemon
