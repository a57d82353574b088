/*
 * Reads a process's memory from /proc. memoryOf takes totals from status and smaps_rollup.
 * residentByOwner parses smaps into mappings with their resident kilobytes and names an owner for
 * each, from its path or, for anonymous memory, from the neighbouring mappings. accumulate adds
 * such samples.
 */
#include "startup_memory.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

#include "startup_desktop.h"

namespace vandrel::bench {
namespace {

// stol skips the spaces and stops at " kB", so "VmRSS:   1234 kB" gives 1234. A missing key gives
// nullopt.
std::optional<long> statusField(const std::string& text, const std::string& key) {
  const auto at = text.find(key + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(text.substr(at + key.size() + 1));
}

struct Mapping {
  std::uint64_t start = 0, end = 0;
  std::string perms;
  std::string path;  // empty for anonymous memory
  long rssKb = 0;
};

std::vector<Mapping> mappingsOf(pid_t pid) {
  std::vector<Mapping> mappings;
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    // A header line has its dash before the first space and its first colon after it, inside the
    // device field. Attribute lines like "Rss: 12 kB" have their colon before the space.
    const bool header = dash != std::string::npos && space != std::string::npos && dash < space &&
                        line.find(':') > space;
    if (header) {
      Mapping m;
      std::istringstream fields(line);
      std::string range, offset, device, inode;
      fields >> range >> m.perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, m.path);
      m.start = std::stoull(range.substr(0, dash), nullptr, 16);
      m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
      mappings.push_back(std::move(m));
    } else if (line.rfind("Rss:", 0) == 0 && !mappings.empty()) {
      mappings.back().rssKb = std::stol(line.substr(4));
    }
  }
  return mappings;
}

// glibc's per-thread arenas reserve 64 MiB, aligned to it, and make the
// part in use writable.
constexpr std::uint64_t kArenaReservation = 64ull << 20;
constexpr std::uint64_t kGuardPage = 4096;

// A file mapping is named by its base name, e.g. /usr/lib/libc.so.6 gives libc.so.6. Stacks are
// checked before arenas: rw-p right after a one-page ---p anonymous mapping counts as a thread
// stack. Otherwise rw-p followed by an adjacent ---p, starting on a 64 MiB boundary, counts as an
// arena.
std::string ownerOf(const std::vector<Mapping>& mappings, std::size_t i) {
  const Mapping& m = mappings[i];
  if (!m.path.empty()) {
    if (m.path[0] != '/') return m.path;  // [heap], [stack], [vdso], memfd:...
    return m.path.substr(m.path.rfind('/') + 1);
  }
  const bool guardBefore = i > 0 && mappings[i - 1].path.empty() &&
                           mappings[i - 1].perms == "---p" && mappings[i - 1].end == m.start &&
                           mappings[i - 1].end - mappings[i - 1].start == kGuardPage;
  if (m.perms == "rw-p" && guardBefore) return "thread stacks";
  const bool reservedAfter = i + 1 < mappings.size() && mappings[i + 1].path.empty() &&
                             mappings[i + 1].perms == "---p" && mappings[i + 1].start == m.end;
  if (m.perms == "rw-p" && reservedAfter && m.start % kArenaReservation == 0) {
    return "malloc arenas";
  }
  return "other anonymous";
}

}  // namespace

Memory memoryOf(pid_t pid) {
  Memory m;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = readFile(proc + "/status");
  // Missing fields count as 0; kilobytes are divided by 1024 to give MB.
  m.rssMb = statusField(status, "VmRSS").value_or(0) / 1024.0;
  m.anonMb = statusField(status, "RssAnon").value_or(0) / 1024.0;
  m.threads = static_cast<int>(statusField(status, "Threads").value_or(0));
  m.pssMb = statusField(readFile(proc + "/smaps_rollup"), "Pss").value_or(0) / 1024.0;
  return m;
}

ResidentByOwner residentByOwner(pid_t pid) {
  const std::vector<Mapping> mappings = mappingsOf(pid);
  ResidentByOwner owners;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    // Only mappings with resident pages are counted, so owners with none do not appear.
    if (mappings[i].rssKb > 0) owners[ownerOf(mappings, i)] += mappings[i].rssKb;
  }
  return owners;
}

void accumulate(ResidentByOwner& sum, const ResidentByOwner& sample) {
  // Owners not yet in sum start at zero through the map's operator[].
  for (const auto& [owner, kb] : sample) sum[owner] += kb;
}

}  // namespace vandrel::bench
