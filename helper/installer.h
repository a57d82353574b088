#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/helper_config.h"
#include "common/helper_protocol.h"
#include "platform/process.h"
#include "platform/result.h"

namespace vandrel::helper {

// Where the installer puts things, as paths of the target system.
inline constexpr std::string_view kInstallerName = "vandrel-helper-install";
inline constexpr std::string_view kHelperInstallPath =
    "/usr/libexec/vandrel/com.vandrel.mac.daemon";
inline constexpr std::string_view kDaemonInstallPath = "/usr/libexec/vandrel/Vandrel-server-daemon";
inline constexpr std::string_view kUnitDirectory = "/etc/systemd/system";
inline constexpr std::string_view kServiceUnitName = "com.vandrel.mac.daemon.service";

// The unit files, as the installer writes them. The socket unit also holds
// the daemon port (127.0.0.1:`daemonPort`) from boot on, so that no other
// program can take it while the product is installed.
std::string socketUnitText(int daemonPort = kDefaultDaemonPort);
std::string serviceUnitText();

struct InstallOptions {
  // The application bundle to install from (X.app).
  std::filesystem::path bundle;
  // Every path is written below this directory; "/" for the real system.
  std::filesystem::path root = "/";
  // A user who may talk to the helper from now on (besides the ones the
  // existing configuration names).
  std::optional<uid_t> allowUid;
  // The service manager's command line tool; without it the units are
  // written but not loaded or enabled.
  std::optional<std::string> systemctl;
  platform::ProcessRunner* runner = nullptr;  // the system runner when null
  // Where the packaged components of the daemon are looked for (they are
  // the running system's, whatever `root` is); another directory in tests.
  std::filesystem::path componentRoot = "/";
  // The account the daemon's children run as, made when missing (a system
  // account: no shell, no home); an existing configuration's one is kept.
  std::string childrenUser = std::string(kDefaultChildrenUser);
  // The tool that makes it; below a staging root it writes that root's
  // /etc (--prefix).
  std::string useradd = "/usr/sbin/useradd";
};

// The Debian packages whose programs the daemon runs and that are missing
// below `componentRoot`, each with the file that is not there, in the
// order of kDaemonComponents; empty when all are installed.
std::vector<std::string> missingDaemonPackages(const std::filesystem::path& componentRoot);

// First checks that the daemon's packaged components are installed and
// fails, naming the missing Debian packages, before it changes anything
// (it installs no packages itself). Then it copies the helper and the
// daemon out of the bundle, makes the children's account when it is
// missing, writes the configuration and the units (all root-owned, written
// through a temporary file and renamed into place, so a reader never sees
// half a file), then loads the units, enables and starts the socket and
// restarts a running helper so the new one serves.
platform::Result<void> installHelper(const InstallOptions& options);

}  // namespace vandrel::helper
