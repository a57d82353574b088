/*
 * Resolves host names in a separate process and collects the answers in the daemon. resolveNames
 * starts the daemon's executable with kResolveFlag and the names, and passes it the write end of a
 * pipe. In that child, resolveMain looks each name up on its own thread and writes "INDEX ADDRESS"
 * lines. The parent reads the pipe until end of file, the deadline or a size cap, then stops the
 * child. readAnswers sorts the lines into one list per name, so a late or failed name keeps an
 * empty list.
 */
#include "daemon/resolver.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

using namespace std::chrono_literals;

// resolveMain writes every answer to this descriptor; resolveNames gives the child one descriptor
// in spec.fds, the pipe's write end.
constexpr int kResultFd = 3;

std::vector<IpAddress> lookUp(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM stops getaddrinfo from listing each address once per socket type. A failed look-up
  // gives an empty list, so the child writes nothing for that name.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IpAddress> addresses;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    IpAddress address;
    address.family = entry->ai_family;
    if (entry->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
    } else {
      // Families other than IPv4 and IPv6 are dropped.
      continue;
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// "INDEX ADDRESS" lines; anything else is skipped.
void readAnswers(std::string_view text, std::vector<std::vector<IpAddress>>& answers) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return;  // cut short: not an answer
    const std::string_view line = text.substr(0, end);
    text = text.substr(end + 1);
    const auto space = line.find(' ');
    std::size_t index = 0;
    const auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), index);
    if (space == std::string_view::npos || ec != std::errc() || stop != line.data() + space ||
        index >= answers.size()) {
      continue;
    }
    if (const auto address = IpAddress::parse(line.substr(space + 1))) {
      answers[index].push_back(*address);
    }
  }
}

}  // namespace

int resolveMain(int argc, char** argv) {
  std::mutex mutex;
  std::vector<std::thread> lookups;
  for (int i = 2; i < argc; ++i) {
    // argv[0] and argv[1] are the program and kResolveFlag, so name i answers as index i - 2, its
    // position in resolveNames's list.
    lookups.emplace_back([&mutex, i, name = std::string(argv[i])] {
      std::string lines;
      for (const auto& address : lookUp(name)) {
        lines += std::to_string(i - 2) + " " + address.text() + "\n";
      }
      // Each thread builds all its lines first and writes them in one writeAll under the lock, so
      // lines of different names never interleave.
      std::lock_guard lock(mutex);
      (void)platform::writeAll(kResultFd, lines);
    });
  }
  // The child returns only after every look-up has ended, whether it succeeded or not.
  for (auto& lookup : lookups) lookup.join();
  return 0;
}

platform::Result<std::vector<std::vector<IpAddress>>> resolveNames(
    Supervisor& supervisor, const ChildSpec& program, const std::vector<std::string>& names,
    std::chrono::milliseconds timeout) {
  std::vector<std::vector<IpAddress>> answers(names.size());
  // With no names, no child is started.
  if (names.empty()) return answers;
  int pipe[2];
  // O_CLOEXEC keeps both ends out of programs the daemon runs; the write end is handed to the
  // resolver explicitly in spec.fds.
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    return platform::Error{"vandrel.daemon.resolver", errno,
                           std::string("cannot look names up: ") + std::strerror(errno)};
  }
  platform::UniqueFd results(pipe[0]), writer(pipe[1]);
  ChildSpec spec = program;
  spec.name = "resolver";
  spec.argv = {"Vandrel-server-daemon", std::string(kResolveFlag)};
  spec.argv.insert(spec.argv.end(), names.begin(), names.end());
  spec.fds = {writer.get()};
  auto started = supervisor.start(spec);
  if (!started) return started.error();
  writer.reset();  // end of file once the resolver is gone
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  char buffer[4096];
  for (;;) {
    // Rounded up, so a remainder under a millisecond still polls for 1 ms and is not taken as 0.
    // Reaching the deadline, or poll timing out, ends reading.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{results.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) break;
    const ssize_t n = ::read(results.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // End of file, a read error, or more than 1 MiB already collected ends reading. The cap is
    // checked before appending, so text can pass it by up to one 4096-byte read.
    if (n <= 0 || text.size() > 1024 * 1024) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The resolver is stopped whether or not it finished, and only lines read so far count.
  // readAnswers ignores a last line that has no newline.
  supervisor.stop(started.value(), 0ms);
  readAnswers(text, answers);
  return answers;
}

}  // namespace vandrel::daemon
