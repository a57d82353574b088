/*
 * Parses and checks the helper's configuration and writes it back out. load() opens the file
 * without following links and requires a small regular file owned by root and writable by no one
 * else; it then passes the text to parse(). parse() walks the text line by line, refuses NUL
 * bytes, repeated keys and a missing daemon_path, and gives each key and value to apply(), which
 * checks and stores one setting. Errors other than a failed open carry EINVAL and are prefixed
 * with the line number or the path. format() writes the same keys back in a form parse() accepts.
 */
#include "common/helper_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "platform/file_io.h"

namespace vandrel::helper {
namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kConfigDomain = "com.vandrel.mac.daemon.config";
// The largest file load() will read; a bigger one is refused before any parsing.
constexpr std::size_t kMaxConfigSize = 64 * 1024;

Error configError(const std::string& message) {
  return Error{std::string(kConfigDomain), EINVAL, message};
}

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines parse like LF ones. A
// blank string becomes empty.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  // Only digits pass, so a sign, a space or a '+' is refused before from_chars runs. from_chars
  // then refuses values too large for T, such as 4294967296 for a uint32_t.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<void> applyUids(std::string_view value, HelperConfig& config) {
  // Takes one id per pass. For "1000 1001", the first pass stores 1000 and leaves " 1001", which
  // the next trim shortens. An empty value leaves the list empty, so only root is allowed.
  while (!(value = trim(value)).empty()) {
    const auto space = value.find_first_of(" \t");
    const auto word = value.substr(0, space);
    std::uint32_t uid = 0;
    // (uid_t)-1 means "no user" to the kernel; never a real peer.
    if (!parseNumber(word, uid) || uid == static_cast<std::uint32_t>(-1)) {
      return configError("allowed_uids: \"" + std::string(word) + "\" is not a user id");
    }
    config.allowedUids.push_back(uid);
    value = space == std::string_view::npos ? std::string_view() : value.substr(space);
  }
  return platform::success();
}

Result<void> apply(std::string_view key, std::string_view value, HelperConfig& config) {
  if (key == "allowed_uids") return applyUids(value, config);
  if (key == "daemon_path") {
    // A relative path would depend on the helper's working directory, so only a value starting
    // with '/' is taken.
    if (value.empty() || value.front() != '/') {
      return configError("daemon_path must be an absolute path");
    }
    config.daemonPath = std::string(value);
    return platform::success();
  }
  if (key == "daemon_port") {
    int port = 0;
    // parseNumber already refuses numbers that overflow int, so the range check only has to catch
    // 0 and 65536 upward.
    if (!parseNumber(value, port) || port < 1 || port > 65535) {
      return configError("daemon_port must be a port number (1-65535)");
    }
    config.daemonPort = port;
    return platform::success();
  }
  if (key == "children_user") {
    if (!isAccountName(value)) {
      return configError("children_user must be an account name (a-z, 0-9, '_', '-')");
    }
    config.childrenUser = std::string(value);
    return platform::success();
  }
  if (key == "exec_command") {
    if (value != "true" && value != "false")
      return configError("exec_command must be true or false");
    config.execCommand = value == "true";
    return platform::success();
  }
  return configError("unknown key \"" + std::string(key) + "\"");
}

}  // namespace

bool isAccountName(std::string_view name) {
  // For example, "_svc" passes, while "9svc", "-svc" and a 33-byte name fail.
  if (name.empty() || name.size() > 32 || name.front() == '-' ||
      (name.front() >= '0' && name.front() <= '9')) {
    return false;
  }
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string_view::npos;
}

bool HelperConfig::allows(uid_t uid) const {
  // Root passes even when allowedUids is empty.
  return uid == 0 || std::find(allowedUids.begin(), allowedUids.end(), uid) != allowedUids.end();
}

Result<HelperConfig> HelperConfig::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return configError("the file holds a NUL byte");
  HelperConfig config;
  // Keys seen so far. A second line with the same key fails even when it repeats the same value.
  std::set<std::string, std::less<>> seen;
  int lineNumber = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = trim(text.substr(0, newline));
    // The last line need not end in a newline; the loop stops once the remaining text is empty.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    ++lineNumber;
    // '#' starts a comment only at the front of a trimmed line.
    if (line.empty() || line.front() == '#') continue;
    // The split is at the first '=', so a value may itself contain '='.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return configError("line " + std::to_string(lineNumber) + ": expected key = value");
    }
    const auto key = trim(line.substr(0, equals));
    if (!seen.insert(std::string(key)).second) {
      return configError("line " + std::to_string(lineNumber) + ": \"" + std::string(key) +
                         "\" given twice");
    }
    auto applied = apply(key, trim(line.substr(equals + 1)), config);
    if (!applied.ok()) {
      return configError("line " + std::to_string(lineNumber) + ": " + applied.error().message);
    }
  }
  // daemon_path is the only required key; every other setting keeps its default when absent.
  if (config.daemonPath.empty()) return configError("daemon_path is missing");
  return config;
}

Result<HelperConfig> HelperConfig::load(const std::string& path) {
  // O_NONBLOCK: a FIFO would otherwise hold the open (and the helper's
  // start) until someone writes to it, and never reach the checks below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Error{std::string(kConfigDomain), errno,
                 "cannot open " + path + ": " + std::strerror(errno)};
  }
  struct stat st {};
  std::string text;
  bool readOk = ::fstat(fd, &st) == 0;
  // Reads only a regular file within the size limit. The checks after close() then say which
  // condition failed, so the descriptor is closed on every path.
  if (readOk && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxConfigSize)) {
    readOk = platform::readAll(fd, text, kMaxConfigSize);
  }
  ::close(fd);
  if (!readOk || !S_ISREG(st.st_mode)) return configError("cannot read " + path);
  if (st.st_size > static_cast<off_t>(kMaxConfigSize)) return configError(path + " is too large");
  // Owner and mode come from fstat on the opened descriptor, so they describe the same file that
  // was read.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return configError(path + " must be owned by root and writable by no one else");
  }
  auto config = parse(text);
  if (!config.ok()) return configError(path + ": " + config.error().message);
  return config;
}

std::string HelperConfig::format() const {
  std::string uids;
  // Ids are joined by single spaces, which applyUids splits again. With no ids the line is
  // "allowed_uids = ", which trims to an empty value.
  for (const uid_t uid : allowedUids) uids += (uids.empty() ? "" : " ") + std::to_string(uid);
  std::string text = "# Vandrel privileged helper. Written by the installer.\n";
  text += "# Users besides root who may talk to the helper.\n";
  text += "allowed_uids = " + uids + "\n";
  text += "# The tunnelling daemon the helper runs (root-owned, not writable by others).\n";
  text += "daemon_path = " + daemonPath + "\n";
  text += "daemon_port = " + std::to_string(daemonPort) + "\n";
  // The key is left out when empty, because parse() would refuse an empty children_user through
  // isAccountName.
  if (!childrenUser.empty()) {
    text += "# The account the daemon's children run as: one nothing else uses.\n";
    text += "children_user = " + childrenUser + "\n";
  }
  text += "# Caller-given shell commands as root: only for tests.\n";
  text += std::string("exec_command = ") + (execCommand ? "true" : "false") + "\n";
  return text;
}

}  // namespace vandrel::helper
