/*
 * Reads and writes the tunnel record's text and carries out "-clear" from it. format() writes an
 * optional link line and one route line per exclude route; parse() reads that text back line by
 * line, keeping what it can read and counting the rest. clearTunnel() parses the stored record,
 * deletes the interface and each route it lists, and then stores only what could not be removed,
 * or removes the record entirely when nothing is left.
 */
#include "daemon/tunnel_record.h"

#include <charconv>

#include "common/daemon_components.h"

namespace vandrel::daemon {
namespace {

// Splits on single spaces only, so two spaces in a row give an empty word; "link tun0 index 7"
// gives four words, and a trailing space adds nothing.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  return out;
}

}  // namespace

// Without a link name no link line is written at all, and an index of 0 is left out, so a record
// made before the interface exists reads "link NAME".
std::string TunnelRecord::format() const {
  std::string text;
  if (!link.empty()) {
    text += "link " + link;
    if (index != 0) text += " index " + std::to_string(index);
    text += "\n";
  }
  for (const auto& route : routes) text += "route " + route.format() + "\n";
  return text;
}

// Blank lines are skipped without being counted; every other line either adds to the record or
// adds one to the unreadable count.
TunnelRecord TunnelRecord::parse(std::string_view text, std::size_t* unreadable) {
  TunnelRecord record;
  std::size_t bad = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    // The line is not empty here, so parts always has a first word.
    const auto parts = words(line);
    // Six is the length of "route "; a route line that ExcludeRoute::parse refuses falls through
    // to the count below.
    if (parts[0] == "route" && line.size() > 6) {
      if (auto route = ExcludeRoute::parse(line.substr(6))) {
        record.routes.push_back(std::move(*route));
        continue;
      }
    } else if (parts[0] == "link" && (parts.size() == 2 || parts.size() == 4) &&
               isInterfaceName(parts[1]) && record.link.empty()) {
      // Only the first readable link line is taken; a later one fails the record.link.empty() test
      // and is counted as unreadable.
      unsigned index = 0;
      if (parts.size() == 4) {
        const auto [stop, ec] =
            std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), index);
        // Rejects a third word other than "index", a number with trailing characters or too large
        // for unsigned, and 0, which means the interface was never made.
        if (parts[2] != "index" || ec != std::errc() || stop != parts[3].data() + parts[3].size() ||
            index == 0) {
          ++bad;
          continue;
        }
      }
      record.link = std::string(parts[1]);
      record.index = index;
      continue;
    }
    ++bad;
  }
  if (unreadable) *unreadable = bad;
  return record;
}

std::vector<std::string> clearTunnel(const StateFiles& state,
                                     const std::function<void(std::string_view)>& log) {
  std::vector<std::string> failures;
  const auto text = state.read(kTunnelRecord);
  // No stored record: nothing to remove and no failures.
  if (!text) return failures;
  std::size_t unreadable = 0;
  const TunnelRecord record = TunnelRecord::parse(*text, &unreadable);
  if (unreadable != 0) {
    log("-clear: " + std::to_string(unreadable) + " unreadable lines of the tunnel record dropped");
  }
  auto& runner = platform::ProcessRunner::system();
  TunnelRecord left;
  // The index is looked up now by name and compared with the recorded one, so a record holding
  // only a name (index 0) never leads to a deletion.
  const unsigned index = record.link.empty() ? 0 : interfaceIndex(record.link);
  if (index != 0 && record.index == index && isTunInterface(record.link)) {
    auto deleted = runIp(runner, {"link", "delete", record.link});
    if (deleted) {
      log("-clear: removed the interface " + record.link);
    } else if (interfaceIndex(record.link) != record.index) {
      // Gone meanwhile with its last descriptor: a relay of the killed
      // daemon that ended only now.
      log("-clear: the interface " + record.link + " went by itself");
    } else {
      failures.push_back("the interface " + record.link + " is still there: " +
                         deleted.error().message);
      log("-clear: " + failures.back());
      // Kept in the record so that a later "-clear" tries again.
      left.link = record.link;
      left.index = record.index;
    }
  } else if (index != 0) {
    // Made by another program under the same name after the daemon's went.
    log("-clear: left the interface " + record.link + " (index " + std::to_string(index) +
        ") alone: it is not the one the daemon made");
  }
  for (const auto& route : record.routes) {
    const std::string what = route.network.text();
    auto deleted = runIp(runner, route.deleteArguments());
    if (deleted) {
      log("-clear: removed the route " + what);
      continue;
    }
    // A delete that finds nothing to remove is not a failure; the exact show below then tells
    // whether some other route to the same network is still there.
    if (!routeGone(deleted.error())) {
      failures.push_back("the route " + what + " is still there: " + deleted.error().message);
      log("-clear: " + failures.back());
      left.routes.push_back(route);
      continue;
    }
    std::vector<std::string> show;
    // Without "-6" the show command would look in the IPv4 table.
    if (route.network.address.family == AF_INET6) show.push_back("-6");
    show.insert(show.end(), {"route", "show", "exact", what});
    const auto found = runIp(runner, show);
    if (found && !found.value().empty()) {
      log("-clear: left the route " + what + " alone: it is not the daemon's");
    }
  }
  // `left` holds only what failed, so an empty text means the record can go.
  const std::string rest = left.format();
  if (rest.empty()) {
    state.remove(kTunnelRecord);
  } else if (auto kept = state.write(kTunnelRecord, rest); !kept) {
    failures.push_back(kept.error().message);
  }
  return failures;
}

}  // namespace vandrel::daemon
