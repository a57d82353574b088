#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/request_checks.h"
#include "daemon/supervisor.h"
#include "platform/result.h"

// Host names looked up for the tunnel's exclude routes. The look-ups run
// in a child of the daemon (its own program, as the children's account),
// which is ended when its time is up: a look-up that hangs leaves nothing
// behind in the daemon, and none runs as root.
namespace vandrel::daemon {

// The first argument that makes the daemon's executable the resolver.
inline constexpr std::string_view kResolveFlag = "--resolve";

// The child: looks each name of argv up at once and writes "INDEX ADDRESS"
// lines to descriptor 3 as answers come; exits when all are done.
int resolveMain(int argc, char** argv);

// The addresses of each of `names` (in that order; empty for a name that
// did not resolve within `timeout`), from a resolver started as `program`
// describes (its executable; argv and descriptors are filled in here).
platform::Result<std::vector<std::vector<IpAddress>>> resolveNames(
    Supervisor& supervisor, const ChildSpec& program, const std::vector<std::string>& names,
    std::chrono::milliseconds timeout);

}  // namespace vandrel::daemon
