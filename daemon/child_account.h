#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/result.h"

// The account the daemon's children run as. It must be theirs alone: a
// process of another program under the same uid could read a child's
// descriptors (the line's password, the TUN interface) and signal it.
namespace vandrel::daemon {

struct ChildAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account `name`, once it is known to exist, not to be root, and that
// no process runs as it (by any of its uids) but the daemon's own children:
// the processes at and below `ownChildren`, the init processes of the
// children's PID namespaces, which nothing inside them can leave. Otherwise
// an error that names the account and what is wrong with it.
platform::Result<ChildAccount> childAccount(const std::string& name,
                                            const std::vector<pid_t>& ownChildren);

}  // namespace vandrel::daemon
