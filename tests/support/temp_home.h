#pragma once

// A private home for one test: a fresh temporary directory with the XDG
// cache and config variables pointing inside it, so the logger's
// "dataCache" folder, the encrypted cache and the standard defaults all
// land there. The previous variables come back and the directory is
// removed when it goes away. Not for tests that run threads which read the
// environment at the same time.

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vandrel::test_support {

class TempHome {
 public:
  TempHome()
      : dir_("vandrel-home"),
        created_(makeFolders(dir_.path())),
        cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {}

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path cacheHome() const { return root() / "cache"; }
  std::filesystem::path configHome() const { return root() / "config"; }
  // The logger's folder, where the encrypted cache entries live.
  std::filesystem::path dataCache() const { return cacheHome() / "dataCache"; }

 private:
  static bool makeFolders(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::create_directories(root / "cache", error);
    std::filesystem::create_directories(root / "config", error);
    return !error;
  }

  TempDir dir_;
  bool created_;
  ScopedEnv cache_;
  ScopedEnv config_;
};

// A home for a whole test program whose shared objects (made once, kept
// for the process) find their folders through the XDG variables: defined
// at namespace scope, it points them into a temporary directory before
// main runs, and removes that directory at exit. The program's children
// that run it again (a crash launch, which never gets to remove anything)
// find the home's path in kProgramHomeVariable and make theirs inside it,
// so the program's removal takes theirs along; a child started with a
// fresh environment must be given that variable (and TMPDIR).
inline constexpr const char kProgramHomeVariable[] = "VANDREL_PROGRAM_HOME";

class ProgramHome {
 public:
  ProgramHome()
      : dir_("vandrel-program-home", inheritedBase()),
        exported_(kProgramHomeVariable, dir_.path().string()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()) {}

  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  // The parent's home when this program runs as its child; else none (the
  // temporary directory).
  static std::filesystem::path inheritedBase() {
    const char* parent = ::getenv(kProgramHomeVariable);
    std::error_code error;
    if (parent == nullptr || !std::filesystem::is_directory(parent, error)) return {};
    return parent;
  }

  TempDir dir_;
  ScopedEnv exported_;
  ScopedEnv data_;
  ScopedEnv config_;
  ScopedEnv cache_;
};

}  // namespace vandrel::test_support
