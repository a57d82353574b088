// The installer program against a staging root directory: what it writes,
// with which owners and modes, and what it asks of the service manager.

#include "helper/installer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/daemon_components.h"
#include "common/helper_config.h"
#include "tests/helper/helper_fixture.h"

namespace vandrel::helper {
namespace {

using namespace testing_support;

// Result of one installer run: exitCode stays -1 when the process did not exit normally, and
// errors holds everything it wrote to stderr.
struct Ran {
  int exitCode = -1;
  std::string errors;
};

// Each test gets its own temp tree holding a fake bundle, a staging root, a logging systemctl
// script and a packaged-components tree. install() runs the real installer executable against
// them, and the expect helpers and config() then inspect what it wrote under the stage.
class InstallerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The installed files are checked for uid 0, which only a root process can produce.
    if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
    bundle_ = dir_ / "Vandrel.app";
    fs::create_directories(bundle_ / "Contents/Resources");
    fs::create_directories(bundle_ / "Contents/Library/LaunchServices");
    // The placeholder texts are what expectOwnedFile later compares the installed copies against.
    std::ofstream(bundle_ / "Contents/Resources/Vandrel-server-daemon") << "daemon program";
    std::ofstream(bundle_ / "Contents/Library/LaunchServices/com.vandrel.mac.daemon")
        << "helper program";
    stage_ = dir_ / "stage";
    systemctl_ = dir_ / "systemctl";
    // Each call to the fake systemctl appends its arguments as one line to systemctl.log. The log
    // exists only if the script ran, so its absence proves no call was made.
    std::ofstream(systemctl_) << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "systemctl.log").string()
                              << "\n";
    ::chmod(systemctl_.c_str(), 0755);
    // The daemon's packaged components, as the installer looks for them.
    components_ = dir_ / "system";
    // Component paths are absolute. relative_path drops the leading "/", so /usr/bin/ss-local
    // lands at components_/usr/bin/ss-local, the file the missing-components test removes.
    for (const auto& component : kDaemonComponents) {
      const fs::path path = components_ / fs::path(component.path).relative_path();
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "packaged program";
    }
  }

  // The command is one shell line. environment is prepended, so it can set a variable such as
  // PKEXEC_UID=1235 or wrap the run in "timeout 10". stderr goes to a file that is read back, and
  // std::system's wait status is decoded into the exit code.
  Ran install(std::vector<std::string> extra, const std::string& environment = "") {
    const fs::path errors = dir_ / "errors";
    std::string command = environment + " " + installerExecutable().string() + " --bundle " +
                          bundle_.string() + " --root " + stage_.string() +
                          " --components-root " + components_.string() + " --children-user " +
                          childrenUser_;
    for (const auto& arg : extra) command += " " + arg;
    command += " 2>" + errors.string();
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(errors)};
  }

  // lstat does not follow links, so a symlink fails the S_ISREG check. The 07777 mask also
  // compares setuid, setgid and sticky bits. An empty content skips the text check; helper.conf is
  // checked through config() instead.
  static void expectOwnedFile(const fs::path& path, mode_t mode, const std::string& content) {
    SCOPED_TRACE(path.string());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(mode, st.st_mode & 07777);
    if (!content.empty()) {
      EXPECT_EQ(content, readFile(path));
    }
  }

  // Only the owner and the mode are required of directories; the group is not checked.
  static void expectOwnedDirectory(const fs::path& path) {
    SCOPED_TRACE(path.string());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
  }

  // A parse failure is recorded as a test failure, and a default HelperConfig is returned so the
  // caller's comparisons fail rather than crash.
  HelperConfig config() {
    auto parsed = HelperConfig::parse(readFile(stage_ / "etc/vandrel/helper.conf"));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message);
    return parsed.ok() ? parsed.value() : HelperConfig{};
  }

  // The stage's account entry of `name`, as its fields.
  std::vector<std::string> account(const std::string& name) {
    // Matching on name plus ":" keeps a longer account name with the same prefix from matching.
    for (const auto& line : readLines(stage_ / "etc/passwd")) {
      if (line.rfind(name + ":", 0) != 0) continue;
      std::vector<std::string> fields;
      std::size_t start = 0;
      // Splitting keeps empty fields: "u:x:5:5::/nonexistent:/usr/sbin/nologin" gives 7 fields,
      // with the uid at index 2, the home at 5 and the shell at 6.
      for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos;
           start = colon + 1) {
        fields.push_back(line.substr(start, colon - start));
      }
      fields.push_back(line.substr(start));
      return fields;
    }
    // No matching line yields an empty vector, which the size check in the account test reports.
    return {};
  }

  TempDir dir_;
  fs::path bundle_, stage_, systemctl_, components_;
  // Of this test only: the account lands in the stage's /etc.
  const std::string childrenUser_ = "vdc-install-" + std::to_string(::getpid());
};

TEST_F(InstallerTest, WritesProgramsConfigurationAndUnitsOwnedByRoot) {
  // A run with a uid and the fake systemctl checks every installed path, owner, mode and text,
  // then the written configuration and the service-manager calls.
  const Ran ran = install({"--uid", "1234", "--systemctl", systemctl_.string()});
  ASSERT_EQ(0, ran.exitCode) << ran.errors;
  expectOwnedDirectory(stage_ / "usr/libexec/vandrel");
  expectOwnedDirectory(stage_ / "etc/vandrel");
  expectOwnedFile(stage_ / "usr/libexec/vandrel/com.vandrel.mac.daemon", 0755, "helper program");
  expectOwnedFile(stage_ / "usr/libexec/vandrel/Vandrel-server-daemon", 0755, "daemon program");
  expectOwnedFile(stage_ / "etc/vandrel/helper.conf", 0644, "");
  expectOwnedFile(stage_ / "etc/systemd/system/com.vandrel.mac.daemon.socket", 0644,
                  socketUnitText());
  expectOwnedFile(stage_ / "etc/systemd/system/com.vandrel.mac.daemon.service", 0644,
                  serviceUnitText());

  // Apart from the given uid and the children user, the configuration holds the defaults: daemon
  // path under usr/libexec, port 50051, and execCommand off.
  const HelperConfig written = config();
  EXPECT_EQ(std::vector<uid_t>{1234}, written.allowedUids);
  EXPECT_EQ("/usr/libexec/vandrel/Vandrel-server-daemon", written.daemonPath);
  EXPECT_EQ(50051, written.daemonPort);
  EXPECT_EQ(childrenUser_, written.childrenUser);
  EXPECT_FALSE(written.execCommand);
  // The calls must come in this order: reload the units, enable and start the socket, then restart
  // the service only if it is already running.
  EXPECT_EQ((std::vector<std::string>{"daemon-reload", "enable --now com.vandrel.mac.daemon.socket",
                                      "try-restart com.vandrel.mac.daemon.service"}),
            readLines(dir_ / "systemctl.log"));
  // No temporary file is left beside what was written.
  for (const auto& dir : {"usr/libexec/vandrel", "etc/vandrel", "etc/systemd/system"}) {
    for (const auto& entry : fs::directory_iterator(stage_ / dir)) {
      EXPECT_NE('.', entry.path().filename().string().front()) << entry.path();
    }
  }
}

TEST_F(InstallerTest, UnitsNameTheSocketAndKeepTheDaemonAcrossHelperRestarts) {
  // Accept=no hands every connection on the socket to one service instance.
  EXPECT_NE(std::string::npos,
            socketUnitText().find("ListenStream=/run/com.vandrel.mac.daemon.sock\n"));
  EXPECT_NE(std::string::npos, socketUnitText().find("Accept=no\n"));
  // The daemon's port is the service manager's from boot on.
  EXPECT_NE(std::string::npos, socketUnitText().find("ListenStream=127.0.0.1:50051\n"));
  // The port of the second ListenStream follows socketUnitText's argument.
  EXPECT_NE(std::string::npos, socketUnitText(50999).find("ListenStream=127.0.0.1:50999\n"));
  EXPECT_NE(std::string::npos,
            serviceUnitText().find("ExecStart=/usr/libexec/vandrel/com.vandrel.mac.daemon --config "
                                   "/etc/vandrel/helper.conf\n"));
  // With KillMode=process, systemd stops only the helper's main process, so the daemon it started
  // outlives a helper restart.
  EXPECT_NE(std::string::npos, serviceUnitText().find("KillMode=process\n"));
}

TEST_F(InstallerTest, ReinstallKeepsEarlierUsersAndPortAndRepairsDirectories) {
  // The first install, then edits by hand: a changed port and execCommand, a 0777 config directory
  // and a libexec directory owned by 65534, so the reinstall's repairs are visible.
  ASSERT_EQ(0, install({"--uid", "1234"}).exitCode);
  {
    HelperConfig edited = config();
    edited.daemonPort = 50999;
    edited.execCommand = true;
    std::ofstream(stage_ / "etc/vandrel/helper.conf") << edited.format();
  }
  ::chmod((stage_ / "etc/vandrel").c_str(), 0777);
  ::chown((stage_ / "usr/libexec/vandrel").c_str(), 65534, 65534);

  // With PKEXEC_UID set, that uid is added in place of --uid 4321, and 1234 from the first install
  // stays.
  const Ran ran = install({"--uid", "4321"}, "PKEXEC_UID=1235");
  ASSERT_EQ(0, ran.exitCode) << ran.errors;
  const HelperConfig written = config();
  EXPECT_EQ((std::vector<uid_t>{1234, 1235}), written.allowedUids);  // pkexec's user wins
  EXPECT_EQ(50999, written.daemonPort);
  // The edited port is kept, but execCommand is reset to off.
  EXPECT_FALSE(written.execCommand);
  expectOwnedDirectory(stage_ / "etc/vandrel");
  expectOwnedDirectory(stage_ / "usr/libexec/vandrel");
  EXPECT_FALSE(fs::exists(dir_ / "systemctl.log"));  // staging root, no --systemctl
}

TEST_F(InstallerTest, MakesTheChildrensOwnSystemAccountOnceAndKeepsIt) {
  ASSERT_EQ(0, install({"--uid", "1234"}).exitCode);
  const auto made = account(childrenUser_);
  // A passwd entry has 7 fields.
  ASSERT_EQ(7u, made.size()) << readFile(stage_ / "etc/passwd");
  const uid_t uid = static_cast<uid_t>(std::stoul(made[2]));
  EXPECT_NE(0u, uid);
  EXPECT_LT(uid, 1000u);  // a system account
  EXPECT_EQ("/nonexistent", made[5]);
  EXPECT_EQ("/usr/sbin/nologin", made[6]);
  // The home named in the entry must not be created under the stage.
  EXPECT_FALSE(fs::exists(stage_ / "nonexistent"));
  EXPECT_NE(std::string::npos, readFile(stage_ / "etc/group").find(childrenUser_ + ":"));

  // A reinstall keeps the account the configuration names.
  const Ran again = install({"--uid", "1235"});
  ASSERT_EQ(0, again.exitCode) << again.errors;
  // The reinstall leaves the entry exactly as it was rather than making another account.
  EXPECT_EQ(made, account(childrenUser_));
  EXPECT_EQ(childrenUser_, config().childrenUser);
}

TEST_F(InstallerTest, AnAccountOfThatNameThatIsRootsIsRefusedAndNoConfigurationWritten) {
  fs::create_directories(stage_ / "etc");
  // A pre-existing entry of the children name with uid 0 must make the installer stop with exit 1
  // before any configuration is written.
  std::ofstream(stage_ / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                       << childrenUser_ << ":x:0:0::/:/bin/sh\n";
  const Ran ran = install({"--uid", "1234"});
  EXPECT_EQ(1, ran.exitCode);
  EXPECT_NE(std::string::npos, ran.errors.find("the account " + childrenUser_ + " is root's"))
      << ran.errors;
  EXPECT_FALSE(fs::exists(stage_ / "etc/vandrel/helper.conf"));
}

// A configuration that does not parse is replaced with a note on stderr, so only the new uid 77 is
// allowed.
TEST_F(InstallerTest, UnusableConfigurationIsReplaced) {
  fs::create_directories(stage_ / "etc/vandrel");
  std::ofstream(stage_ / "etc/vandrel/helper.conf") << "garbage\n";
  const Ran ran = install({"--uid", "77"});
  ASSERT_EQ(0, ran.exitCode) << ran.errors;
  EXPECT_NE(std::string::npos, ran.errors.find("replacing an unusable configuration"));
  EXPECT_EQ(std::vector<uid_t>{77}, config().allowedUids);
}

// Each missing component is named with its package and path, and one apt-get line lists every
// package to install, while components that are present are not named.
TEST_F(InstallerTest, MissingPackagedComponentsAreNamedAndNothingIsInstalled) {
  fs::remove(components_ / "usr/bin/ss-local");
  fs::remove(components_ / "usr/sbin/privoxy");
  const Ran ran = install({"--uid", "77"});
  EXPECT_EQ(1, ran.exitCode);
  EXPECT_NE(std::string::npos, ran.errors.find("shadowsocks-libev (/usr/bin/ss-local"))
      << ran.errors;
  EXPECT_NE(std::string::npos, ran.errors.find("privoxy (/usr/sbin/privoxy")) << ran.errors;
  EXPECT_NE(std::string::npos, ran.errors.find("apt-get install shadowsocks-libev privoxy"))
      << ran.errors;
  EXPECT_EQ(std::string::npos, ran.errors.find("shadowsocks-v2ray-plugin")) << ran.errors;
  // The component check runs before anything is written: the stage is not even created.
  EXPECT_FALSE(fs::exists(stage_));

  std::ofstream(components_ / "usr/bin/ss-local") << "packaged program";
  std::ofstream(components_ / "usr/sbin/privoxy") << "packaged program";
  // With both components restored, the same install succeeds.
  EXPECT_EQ(0, install({"--uid", "77"}).exitCode);
}

TEST_F(InstallerTest, FailuresExitOneWithAReason) {
  fs::remove(bundle_ / "Contents/Resources/Vandrel-server-daemon");
  // A missing bundle program fails with exit 1 and names the program.
  const Ran missing = install({});
  EXPECT_EQ(1, missing.exitCode);
  EXPECT_NE(std::string::npos, missing.errors.find("Vandrel-server-daemon")) << missing.errors;

  std::ofstream(bundle_ / "Contents/Resources/Vandrel-server-daemon") << "daemon program";
  const fs::path failing = dir_ / "failing-systemctl";
  std::ofstream(failing) << "#!/bin/sh\necho 'no bus' >&2\nexit 1\n";
  ::chmod(failing.c_str(), 0755);
  const Ran refused = install({"--systemctl", failing.string()});
  EXPECT_EQ(1, refused.exitCode);
  // The failing systemctl's own stderr text reaches the installer's error output.
  EXPECT_NE(std::string::npos, refused.errors.find("no bus")) << refused.errors;

  // A FIFO in place of a program is refused, not waited on (124: timed out).
  fs::remove(bundle_ / "Contents/Library/LaunchServices/com.vandrel.mac.daemon");
  ASSERT_EQ(
      0,
      ::mkfifo((bundle_ / "Contents/Library/LaunchServices/com.vandrel.mac.daemon").c_str(), 0755));
  // timeout would end a run blocked on the FIFO with exit 124, so exit 1 shows the installer
  // refused the file instead of reading it.
  const Ran fifo = install({}, "timeout 10");
  EXPECT_EQ(1, fifo.exitCode) << fifo.errors;
  EXPECT_NE(std::string::npos, fifo.errors.find("com.vandrel.mac.daemon")) << fifo.errors;

  // Bad arguments, such as a non-numeric uid or an unknown option, exit 2, unlike the 1 of failed
  // installs.
  EXPECT_EQ(2, install({"--uid", "x"}).exitCode);
  EXPECT_EQ(2, install({"--bogus", "1"}).exitCode);
}

}  // namespace
}  // namespace vandrel::helper
