/*
 * Opens the system log under the service name and writes each message there as one line, at notice
 * priority.
 */
#include "helper/helper_log.h"

#include <syslog.h>

#include <string>

#include "common/helper_protocol.h"
#include "platform/log_line.h"

namespace vandrel::helper {
namespace {

constexpr std::size_t kMaxEntry = 8 * 1024;

}  // namespace

void openSysLog(bool alsoStderr) {
  // Static, since openlog may keep using the pointer after it returns.
  static const std::string ident(kServiceName);
  ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY | (alsoStderr ? LOG_PERROR : 0), LOG_DAEMON);
}

void sysLog(std::string_view message) {
  ::syslog(LOG_NOTICE, "zeridevaz daemon: %s", platform::logLine(message, kMaxEntry).c_str());
}

}  // namespace vandrel::helper
