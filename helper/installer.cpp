/*
 * Installs the helper onto the running system or below a staging root. It first checks that the
 * daemon's packaged programs exist, then runs a fixed list of steps in order and stops at the
 * first failure. Programs and text files go through replaceFile, which fills a temporary file
 * beside the target, makes it root's with the given mode, syncs it and renames it over the target.
 * The configuration is merged once, before any step runs, and its children's account and daemon
 * port then feed the account step and the socket unit. The systemctl steps are appended only when
 * a tool is given.
 */
#include "helper/installer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "common/daemon_components.h"
#include "common/helper_config.h"
#include "common/helper_protocol.h"
#include "platform/file_io.h"
#include "platform/ipc.h"

namespace vandrel::helper {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::ipc::OwnedFd;

constexpr std::string_view kInstallDomain = "com.vandrel.mac.daemon.install";
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

// Code 0 marks failures with no errno behind them, such as a bad name or a child's exit status,
// and keeps the text as it is; any other code gets strerror's text appended, as in "cannot write
// X: " followed by that text.
Error installError(int code, const std::string& what) {
  return Error{std::string(kInstallDomain), code, code ? what + ": " + std::strerror(code) : what};
}

// `path` (a path of the target system) below the staging root.
fs::path under(const fs::path& root, std::string_view path) {
  // relative_path drops the leading "/", so "/etc/passwd" below "/stage" gives
  // "/stage/etc/passwd". Joining the absolute path as it stands would discard the root, because
  // operator/ keeps only an absolute right operand.
  return root / fs::path(path).relative_path();
}

Result<void> writeAll(int fd, const char* data, std::size_t size, const std::string& what) {
  if (!platform::writeAll(fd, std::string_view(data, size))) {
    // The code reported is whatever errno holds after platform::writeAll fails.
    return installError(errno, "cannot write " + what);
  }
  return platform::success();
}

// Writes what `fill` puts into a temporary file beside `target`, makes it
// root's with `mode`, syncs it and renames it over `target`.
Result<void> replaceFile(const fs::path& target, mode_t mode,
                         const std::function<Result<void>(int)>& fill) {
  // A hidden name in the target's own directory keeps the rename on one filesystem, for example
  // "/etc/a.conf" becomes "/etc/.a.conf.XXXXXX".
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp rewrites the Xs inside temp's buffer, so afterwards temp names the created file for
  // the later messages and the unlink.
  OwnedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return installError(errno, "cannot create a file in " + target.parent_path().string());
  auto filled = fill(fd.get());
  // Each later step runs only while done is still ok, so the first failure is the one returned.
  Result<void> done = filled;
  if (done.ok() && ::fchown(fd.get(), 0, 0) != 0)
    done = installError(errno, "cannot chown " + temp);
  if (done.ok() && ::fchmod(fd.get(), mode) != 0)
    done = installError(errno, "cannot chmod " + temp);
  if (done.ok() && ::fsync(fd.get()) != 0) done = installError(errno, "cannot sync " + temp);
  // The descriptor is closed before the rename, after the contents were synced.
  fd.reset();
  if (done.ok() && ::rename(temp.c_str(), target.c_str()) != 0) {
    done = installError(errno, "cannot put " + target.string() + " in place");
  }
  // On any failure the temporary file is removed and the target is left as it was. After a
  // successful rename the temporary name no longer exists.
  if (!done.ok()) ::unlink(temp.c_str());
  return done;
}

Result<void> writeText(const fs::path& target, mode_t mode, const std::string& text) {
  return replaceFile(target, mode,
                     [&](int fd) { return writeAll(fd, text.data(), text.size(), target); });
}

Result<void> copyProgram(const fs::path& source, const fs::path& target) {
  // O_NONBLOCK: a FIFO in the bundle would otherwise hold the open until
  // someone writes to it, and never reach the regular-file check.
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // When the open fails, errno comes from open. When the file opened but fstat failed or it is not
  // a regular file, EINVAL is reported instead.
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return installError(in ? EINVAL : errno, "cannot read " + source.string());
  }
  return replaceFile(target, kProgramMode, [&](int out) -> Result<void> {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      // A read interrupted by a signal is retried. A read returning 0 is end of file and ends the
      // copy successfully.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return installError(errno, "cannot read " + source.string());
      if (n == 0) return platform::success();
      auto written = writeAll(out, buffer.data(), static_cast<std::size_t>(n), target);
      if (!written.ok()) return written;
    }
  });
}

// Creates `dir` and its parents (mode 0755). With `own`, `dir` itself must
// be a real directory and becomes root's with mode 0755: nobody else may
// place files where the helper loads its programs and configuration.
Result<void> makeDirectory(const fs::path& dir, bool own) {
  std::error_code error;
  // create_directories also succeeds when dir already exists.
  fs::create_directories(dir, error);
  if (error) return installError(error.value(), "cannot create " + dir.string());
  struct stat st {};
  // lstat does not follow links, so a symlink standing at dir fails this check instead of sending
  // the chown elsewhere.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return installError(ENOTDIR, dir.string() + " is not a directory");
  }
  // Only dir itself is chowned and chmodded; parents made by create_directories keep the modes
  // they were created with.
  if (own && (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), kDirectoryMode) != 0)) {
    return installError(errno, "cannot secure " + dir.string());
  }
  return platform::success();
}

// The configuration to write: the existing one's users, port and
// children's account, plus the new user; the daemon is always the
// installed copy.
HelperConfig mergedConfig(const fs::path& configPath, const std::optional<uid_t>& allowUid,
                          const std::string& childrenUser) {
  HelperConfig config;
  // A missing file starts from the defaults. An unloadable one is reported on stderr and replaced
  // by the defaults, which drops its users.
  if (fs::exists(configPath)) {
    auto existing = HelperConfig::load(configPath);
    if (existing.ok()) {
      config = existing.value();
    } else {
      std::fprintf(stderr, "%s: replacing an unusable configuration: %s\n",
                   std::string(kInstallerName).c_str(), existing.error().message.c_str());
    }
  }
  // These two settings are forced whatever the existing file held.
  config.daemonPath = std::string(kDaemonInstallPath);
  config.execCommand = false;
  // The existing account name wins; the option's name is used only when none is set.
  if (config.childrenUser.empty()) config.childrenUser = childrenUser;
  // The allows check keeps the uid from being added twice.
  if (allowUid && !config.allows(*allowUid)) config.allowedUids.push_back(*allowUid);
  return config;
}

// The uid of `name` in the account file below `root`, if it has one.
std::optional<uid_t> accountUid(const fs::path& root, const std::string& name) {
  const fs::path passwdPath = under(root, "/etc/passwd");
  // fgetpwent parses this file itself, not the system's account database, so a staging root's own
  // accounts are searched. The "e" mode flag sets close-on-exec.
  std::FILE* file = std::fopen(passwdPath.c_str(), "re");
  // An unreadable file yields nullopt, the same as an absent name.
  if (file == nullptr) return std::nullopt;
  std::optional<uid_t> uid;
  while (const passwd* entry = ::fgetpwent(file)) {
    if (name == entry->pw_name) {
      uid = entry->pw_uid;
      // The first entry with the name wins.
      break;
    }
  }
  std::fclose(file);
  return uid;
}

// The account the daemon's children run as: one of their own, made here
// when it is missing. An existing one is taken as the installer's own
// from an earlier install (the daemon checks before every start that no
// other program runs as it); never root.
Result<void> ensureChildrenAccount(const InstallOptions& options, platform::ProcessRunner& runner,
                                   const std::string& name) {
  // The name is checked before it can reach useradd's argument list.
  if (!isAccountName(name)) return installError(0, "\"" + name + "\" is not an account name");
  if (!accountUid(options.root, name)) {
    std::vector<std::string> argv = {options.useradd};
    // --prefix only for a staging root, so useradd writes that root's /etc instead of the
    // system's.
    if (options.root != "/") argv.insert(argv.end(), {"--prefix", options.root.string()});
    argv.insert(argv.end(),
                {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                 "--shell", "/usr/sbin/nologin", "--comment", "Vandrel daemon children", name});
    platform::ProcessOptions runOptions;
    runOptions.timeout = std::chrono::seconds(60);
    auto out = runner.run(argv, runOptions);
    if (!out.ok())
      return installError(0, "cannot make the account " + name + ": " + out.error().message);
    if (out.value().exitCode != 0) {
      return installError(0, "cannot make the account " + name + " (useradd exit " +
                                 std::to_string(out.value().exitCode) +
                                 "): " + out.value().standardError);
    }
  }
  // The account is looked up again after useradd, which also covers an existing one. A uid of 0 is
  // refused, so the children never run as root even when the name maps to root.
  const auto uid = accountUid(options.root, name);
  if (!uid) return installError(0, "the account " + name + " was not made");
  if (*uid == 0) return installError(0, "the account " + name + " is root's, not the children's");
  return platform::success();
}

Result<void> runSystemctl(platform::ProcessRunner& runner, const std::string& systemctl,
                          std::vector<std::string> args) {
  // The tool is put in front and the joined line is used in messages, for example "systemctl
  // try-restart X failed (exit 1): ..." followed by its stderr.
  args.insert(args.begin(), systemctl);
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto out = runner.run(args, options);
  std::string command;
  for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
  if (!out.ok()) return installError(0, command + ": " + out.error().message);
  if (out.value().exitCode != 0) {
    return installError(0, command + " failed (exit " + std::to_string(out.value().exitCode) +
                               "): " + out.value().standardError);
  }
  return platform::success();
}

}  // namespace

std::string socketUnitText(int daemonPort) {
  std::string text = "# Written by the Vandrel installer.\n";
  text += "[Unit]\n";
  text += "Description=Vandrel privileged helper socket\n";
  text += "\n[Socket]\n";
  text += "ListenStream=" + std::string(kDefaultSocketPath) + "\n";
  text += "# Anyone may connect; the helper serves only root and the users of its\n";
  text += "# configuration.\n";
  text += "SocketMode=0666\n";
  text += "# The tunnelling daemon's port: held here for as long as the product is\n";
  text += "# installed, and handed by the helper to each daemon it starts.\n";
  // Both ListenStream sockets belong to this one unit with Accept=no, so systemd hands both
  // listening sockets to the single service: the helper's socket path first, then the daemon port.
  text += "ListenStream=127.0.0.1:" + std::to_string(daemonPort) + "\n";
  text += "Accept=no\n";
  text += "\n[Install]\n";
  text += "WantedBy=sockets.target\n";
  return text;
}

std::string serviceUnitText() {
  const std::string socketUnit(kSocketUnitName);
  std::string text = "# Written by the Vandrel installer.\n";
  text += "[Unit]\n";
  text += "Description=Vandrel privileged helper\n";
  text += "Requires=" + socketUnit + "\n";
  text += "After=" + socketUnit + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + std::string(kHelperInstallPath) + " --config " +
          std::string(kDefaultConfigPath) + "\n";
  text += "# The tunnelling daemon that the helper starts outlives a restart of the helper.\n";
  text += "KillMode=process\n";
  return text;
}

std::vector<std::string> missingDaemonPackages(const fs::path& componentRoot) {
  std::vector<std::string> missing;
  for (const auto& component : kDaemonComponents) {
    struct stat st {};
    const fs::path path = under(componentRoot, component.path);
    // stat follows links, so a link to a regular file counts as present and a dangling link as
    // missing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      missing.push_back(std::string(component.package) + " (" + std::string(component.path) + ", " +
                        std::string(component.role) + ")");
    }
  }
  return missing;
}

Result<void> installHelper(const InstallOptions& options) {
  // This runs before any step, so a missing package leaves the target untouched.
  if (const auto missing = missingDaemonPackages(options.componentRoot); !missing.empty()) {
    std::string text = "the tunnelling daemon needs Debian packages that are not installed:";
    for (const auto& package : missing) text += "\n  " + package;
    text += "\ninstall them (apt-get install";
    // The package name is the text before the first space, so "pkg (/usr/bin/x, role)" yields
    // "pkg" for the apt-get line.
    for (const auto& package : missing) text += " " + package.substr(0, package.find(' '));
    text += ") and try again; nothing was changed";
    return installError(0, text);
  }
  const fs::path launchServices = options.bundle / "Contents" / "Library" / "LaunchServices";
  const fs::path helperSource = launchServices / std::string(kServiceName);
  const fs::path daemonSource =
      options.bundle / "Contents" / "Resources" / std::string(kDaemonName);
  // The libexec directory is the helper install path's parent, the directory that both programs
  // are copied into.
  const fs::path libexec = under(options.root, kHelperInstallPath).parent_path();
  const fs::path configPath = under(options.root, kDefaultConfigPath);
  const fs::path unitDir = under(options.root, kUnitDirectory);

  auto& runner = options.runner ? *options.runner : platform::ProcessRunner::system();
  // Merged before the steps run, so the account step and the socket unit use the existing
  // configuration's account and port.
  const HelperConfig config = mergedConfig(configPath, options.allowUid, options.childrenUser);
  // The order matters: directories come before the files written into them, and the account is
  // made before the configuration that names it is written. Steps already done stay done when a
  // later one fails.
  std::vector<std::function<Result<void>()>> steps = {
      [&] { return makeDirectory(libexec, true); },
      [&] { return makeDirectory(configPath.parent_path(), true); },
      [&] { return makeDirectory(unitDir, false); },
      [&] { return copyProgram(daemonSource, under(options.root, kDaemonInstallPath)); },
      [&] { return copyProgram(helperSource, under(options.root, kHelperInstallPath)); },
      [&] { return ensureChildrenAccount(options, runner, config.childrenUser); },
      [&] { return writeText(configPath, kFileMode, config.format()); },
      [&] {
        return writeText(unitDir / std::string(kSocketUnitName), kFileMode,
                         socketUnitText(config.daemonPort));
      },
      [&] {
        return writeText(unitDir / std::string(kServiceUnitName), kFileMode, serviceUnitText());
      },
  };
  if (options.systemctl) {
    const std::string& systemctl = *options.systemctl;
    // The lambdas keep a reference into options, which outlives this call's loop.
    steps.push_back([&] { return runSystemctl(runner, systemctl, {"daemon-reload"}); });
    steps.push_back([&] {
      // "enable --now" both enables the socket and starts it.
      return runSystemctl(runner, systemctl, {"enable", "--now", std::string(kSocketUnitName)});
    });
    // A helper of the previous version may still serve: the new one takes over.
    steps.push_back([&] {
      // try-restart acts only on a service that is already running, so a first install does not
      // start the helper here; the socket starts it on the first connection.
      return runSystemctl(runner, systemctl, {"try-restart", std::string(kServiceUnitName)});
    });
  }
  // The first failing step's error is returned and the later steps are not run.
  for (const auto& step : steps) {
    auto done = step();
    if (!done.ok()) return done;
  }
  return platform::success();
}

}  // namespace vandrel::helper
