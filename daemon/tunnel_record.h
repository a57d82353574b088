#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/routes.h"
#include "daemon/state_files.h"

// What the tunnel has added to the system, written to the tunnel record
// before each change, so that "-clear" can take it away after a kill:
// the interface by name and index (once it is made), and each exclude
// route as it was added (with the protocol number of the daemon's routes).
namespace vandrel::daemon {

struct TunnelRecord {
  std::string link;
  unsigned index = 0;  // 0 until the interface is made
  std::vector<ExcludeRoute> routes;

  // "link NAME [index N]" and one "route ..." line per route (empty when
  // there is nothing to record).
  std::string format() const;
  // Lines it cannot read are left out and counted in `unreadable`.
  static TunnelRecord parse(std::string_view text, std::size_t* unreadable = nullptr);
};

// "-clear"'s part: removes what the record lists and is still the
// daemon's (the interface of the recorded index, if it is a TUN interface;
// routes that carry the daemon's protocol number), says in the log what it
// leaves alone, and keeps in the record what it could not remove: one
// text per such thing, saying why.
std::vector<std::string> clearTunnel(const StateFiles& state,
                                     const std::function<void(std::string_view)>& log);

}  // namespace vandrel::daemon
