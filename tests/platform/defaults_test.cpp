/*
 * Tests for the JSON-backed settings store. Each test gets its own temporary folder and a
 * "suite.json" path inside it, then drives a store through set, store, remove, clear, synchronize
 * and the damage calls. Most tests then open a second store on the same path, or read the bytes
 * directly, to see what actually reached the disk. WithoutFileOverride lets tests that need a
 * file's mode to block reads do so even when they run as root. Standard error is captured around
 * steps that are expected to complain, so warnings are checked or kept out of the output.
 */
#include "platform/defaults.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::platform {
namespace {

using test_support::ScopedEnv;

namespace fs = std::filesystem;

using test_support::readFile;

// Opened binary and truncating, so the file holds exactly these bytes, embedded NULs included, and
// nothing left over from earlier contents.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sorted, so tests can compare the listing with a literal vector whatever order the directory
// yields.
std::vector<std::string> directoryEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Root reads and writes any file; without these two capabilities on the
// calling thread (capabilities are a thread's own), a file's mode holds
// for root as for anyone else. Nothing to drop for another user.
class WithoutFileOverride {
 public:
  // Only root is affected. If capget fails, nothing is changed and dropped_ stays false, so the
  // destructor has nothing to restore.
  WithoutFileOverride() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capabilities are numbered below 32, so they sit in the first of the two version-3 data
    // words. Only the effective set is lowered; the permitted set keeps them, which is what lets
    // the destructor raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutFileOverride() {
    // Restores the saved sets only if lowering them succeeded.
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  // Version 3 headers pair with two data structs, one for each 32-bit half of the capability sets;
  // pid 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

class DefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call pattern names the folder it created.
    char pattern[] = "/tmp/vandrel-defaults-XXXXXX";
    // ASSERT in SetUp ends the test before the body runs if no folder could be made.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "suite.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new store on the same path each call, so a test can compare a long-lived instance with what
  // a fresh reader loads from disk.
  std::unique_ptr<Defaults> open() { return std::make_unique<Defaults>(file_); }

  fs::path dir_;
  fs::path file_;
};

// kGetterCount is only the loop bound for walking the getters; readAs answers nothing for it.
enum Getter { kBool, kInt, kDouble, kString, kData, kDate, kArray, kDictionary, kGetterCount };

// Which typed getter answers for a stored value, and with what.
std::optional<Value> readAs(const Defaults& d, const std::string& key, Getter getter) {
  // nullopt means the chosen getter declined the key. A value means it answered, rewrapped as
  // Value so it can be compared with the stored one.
  switch (getter) {
    case kBool:
      if (auto v = d.getBool(key)) return Value(*v);
      break;
    case kInt:
      if (auto v = d.getInt(key)) return Value(*v);
      break;
    case kDouble:
      if (auto v = d.getDouble(key)) return Value(*v);
      break;
    case kString:
      if (auto v = d.getString(key)) return Value(*v);
      break;
    case kData:
      if (auto v = d.getData(key)) return Value(*v);
      break;
    case kDate:
      if (auto v = d.getDate(key)) return Value(*v);
      break;
    case kArray:
      if (auto v = d.getArray(key)) return Value(*v);
      break;
    case kDictionary:
      if (auto v = d.getDictionary(key)) return Value(*v);
      break;
    case kGetterCount:
      break;
  }
  return std::nullopt;
}

struct TypeCase {
  const char* key;
  Value value;
  Getter getter;  // the only getter that may answer
};

// Near-miss pairs matter here. A "1" string must not come back from getInt, 5.0 must stay a
// double, 1 must not read as a bool, and 1<<62 (4611686018427387904, above 2^53) would lose digits
// if it passed through a double.
TEST_F(DefaultsTest, EachTypeReadsOnlyThroughItsOwnGetterAlsoAfterReopen) {
  const TypeCase cases[] = {
      {"isAutoConnect", Value(true), kBool},
      {"isAutoLaunch", Value(false), kBool},
      {"connectModeCache", Value(2), kInt},
      {"zero", Value(0), kInt},
      {"one", Value(1), kInt},
      {"big", Value(std::int64_t{1} << 62), kInt},
      {"negative", Value(-8), kInt},
      {"whole double", Value(5.0), kDouble},
      {"double", Value(2.5), kDouble},
      {"numeric string", Value("1"), kString},
      {"true string", Value("true"), kString},
      {"empty string", Value(""), kString},
      {"data", Value(Value::Data{0, 1, 0xfe, 0xff}), kData},
      {"date", Value(Date{1700000000.5}), kDate},
      {"lastExcludeArrayKey", Value(Value::Array{"10.0.0.0/8", 1, true}), kArray},
      {"dictionary", Value(Value::Dictionary{{"a", 1}, {"$type", "x"}}), kDictionary},
      {"com.faultline.data_collection", Value(1), kInt},
      {"path/with/slashes", Value("slash"), kString},
      {"colon:key::", Value(3), kInt},
      {"mixed/:key", Value(Value::Data{7}), kData},
      {"", Value("empty key"), kString},
  };
  {
    // Scoped so this writer is destroyed before the readers are opened.
    auto defaults = open();
    for (const auto& c : cases) EXPECT_TRUE(defaults->set(c.key, c.value)) << c.key;
  }
  auto fresh = open();
  auto original = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto value = fresh->object(c.key);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(value->type(), c.value.type());
    // Every getter is tried on every key; only the case's own getter may answer, and it must
    // answer with the exact stored value.
    for (int g = 0; g < kGetterCount; ++g) {
      const auto read = readAs(*fresh, c.key, static_cast<Getter>(g));
      if (g == c.getter) {
        EXPECT_EQ(read, c.value) << "getter " << g;
      } else {
        EXPECT_FALSE(read.has_value()) << "getter " << g << " converted the value";
      }
    }
  }
  // All 21 keys are distinct, the empty key included, so the reloaded store must hold 21 entries.
  EXPECT_EQ(fresh->dictionaryRepresentation().size(), std::size(cases));
}

TEST_F(DefaultsTest, MissingKeysAndNullAreAbsentForTypedGetters) {
  auto defaults = open();
  EXPECT_FALSE(defaults->object("missing").has_value());
  EXPECT_FALSE(defaults->getBool("missing").has_value());
  // A stored null is present: object returns a null Value, but typed getters still answer nothing,
  // and the null survives a reopen.
  EXPECT_TRUE(defaults->set("null", Value()));
  EXPECT_EQ(defaults->object("null"), Value());
  EXPECT_FALSE(defaults->getString("null").has_value());
  EXPECT_EQ(open()->object("null"), Value());
}

TEST_F(DefaultsTest, RemoveAndRemoveAllPersist) {
  auto defaults = open();
  EXPECT_TRUE(defaults->set("a", 1));
  EXPECT_TRUE(defaults->set("b", "two"));
  EXPECT_TRUE(defaults->set("a", "replaced"));
  EXPECT_TRUE(defaults->remove("b"));
  // Removing a key that was never set still reports success.
  EXPECT_TRUE(defaults->remove("never there"));
  // A fresh store already sees the overwrite and the removal without synchronize, so each change
  // reached the file.
  EXPECT_EQ(open()->dictionaryRepresentation(), (Value::Dictionary{{"a", "replaced"}}));
  EXPECT_TRUE(defaults->removeAll());
  EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
  EXPECT_TRUE(open()->dictionaryRepresentation().empty());
}

TEST_F(DefaultsTest, WritesAreAtomicAndLeaveNoTemporaryFiles) {
  auto defaults = open();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(defaults->set("key" + std::to_string(i), i));
  EXPECT_TRUE(defaults->synchronize());
  // A single entry shows the temporary used for the atomic replace was renamed over the file or
  // removed.
  EXPECT_EQ(directoryEntries(dir_), (std::vector<std::string>{"suite.json"}));
  // Masked with perms::all so only the permission bits are compared: 0600, owner read and write.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file is plain, readable JSON.
  Result<Value> parsed = Value::fromJson(readFile(file_));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().find("key49")->asInt(), 49);
}

TEST_F(DefaultsTest, SynchronizeWithNothingChangedWritesNothing) {
  auto defaults = open();
  EXPECT_TRUE(defaults->synchronize());
  // With nothing changed, synchronize must not create the file.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(defaults->remove("absent"));  // no change, no file
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DefaultsTest, CorruptFileReadsEmptyAndIsKeptUntilTheNextWrite) {
  // The last text is built with an explicit length of 10, so the leading NUL does not cut the
  // string short.
  const std::string corrupt[] = {
      "{\"isAutoConnect\": tru",        // truncated
      "[1, 2, 3]",                      // not an object
      "{\"a\": {\"$type\": \"nope\", \"value\": 1}}",  // unknown tag
      std::string("\0\1\2garbage", 10),
  };
  for (const auto& text : corrupt) {
    SCOPED_TRACE(text);
    // Cleared each round, so the set-aside name stays "suite.json.corrupt" rather than a numbered
    // one.
    fs::remove(dir_ / "suite.json.corrupt");
    writeFile(file_, text);
    testing::internal::CaptureStderr();
    auto defaults = open();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("reads as empty"), std::string::npos) << errors;
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    EXPECT_FALSE(defaults->getBool("isAutoConnect").has_value());
    // Nothing changed yet, so synchronize leaves the damaged bytes on disk untouched.
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(readFile(file_), text);

    // The first real write moves the damaged file aside and then writes the new settings.
    EXPECT_TRUE(defaults->set("isAutoConnect", true));
    EXPECT_EQ(open()->getBool("isAutoConnect"), true);
    EXPECT_EQ(readFile(dir_ / "suite.json.corrupt"), text);  // set aside, not lost
  }
}

TEST_F(DefaultsTest, EntryThatIsNotAFileReadsEmptyWithoutBlockingAndIsMovedAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type type;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "suite.json.corrupt");
    fs::remove_all(file_);
    c.make(file_);
    testing::internal::CaptureStderr();
    // Opened on another thread, because opening a FIFO for reading would block until a writer
    // appears, and a hang must show up as a failure rather than stall the suite.
    auto opening = std::async(std::launch::async, [&] { return open(); });
    if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Give the blocked reader a writer so the test can end.
      const int writer = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "opening the store blocked on the entry";
      if (writer >= 0) ::close(writer);
    }
    auto defaults = opening.get();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    EXPECT_TRUE(defaults->set("isAutoConnect", true));
    EXPECT_EQ(open()->getBool("isAutoConnect"), true);
    // symlink_status reports the moved entry itself, a FIFO or a directory, without following
    // anything.
    EXPECT_EQ(fs::symlink_status(dir_ / "suite.json.corrupt").type(), c.type);
  }
}

// Every kind of damage reads as empty with its reason, quickly (a huge file
// is judged by its size, a FIFO is never read), and is set aside on
// request; a file kept from an earlier damage is never replaced.
TEST_F(DefaultsTest, ADamagedFileSaysWhyAndIsSetAsideBesideTheOnesKeptBefore) {
  // Cut off inside a key name, so the JSON cannot be parsed.
  const std::string truncated = R"({"isAutoConnect": true, "lineModelPingTi)";
  const std::string garbage("\x7f" "ELF\0\1\2 not settings", 20);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
    fs::file_type type;
    std::string content;  // of a kept regular file
  };
  const Case cases[] = {
      {"truncated", [&](const fs::path& p) { writeFile(p, truncated); },
       "it is not a settings file", fs::file_type::regular, truncated},
      {"garbage", [&](const fs::path& p) { writeFile(p, garbage); }, "it is not a settings file",
       fs::file_type::regular, garbage},
      {"empty", [](const fs::path& p) { writeFile(p, ""); }, "it is empty",
       fs::file_type::regular, ""},
      {"80 MB",
       [](const fs::path& p) {
         writeFile(p, "{");
         // 80u << 20 is 83,886,080 bytes, past the 16 MB limit named in the reason. It is judged
         // by size, not parsed.
         fs::resize_file(p, 80u << 20);  // sparse: no disk space taken
       },
       "it is larger than 16 MB", fs::file_type::regular, ""},
      {"mode 000",
       [](const fs::path& p) {
         writeFile(p, R"({"isAutoConnect": true})");
         fs::permissions(p, fs::perms::none);
       },
       "Permission denied", fs::file_type::regular, ""},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "it is not a file",
       fs::file_type::directory, ""},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a file", fs::file_type::fifo, ""},
  };
  // Counts files set aside so far; none is removed between cases, so each case's kept file takes
  // the next free name.
  int kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_);
    c.make(file_);
    testing::internal::CaptureStderr();
    std::unique_ptr<Defaults> defaults;
    {
      // Only while opening: with the capabilities dropped, the mode-000 file really cannot be
      // read, even when the test runs as root.
      WithoutFileOverride asAnyone;
      defaults = open();
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(defaults->damage(), c.reason);
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());

    const Result<fs::path> aside = defaults->setDamagedFileAside();
    ASSERT_TRUE(aside.ok()) << aside.error().message;
    ++kept;
    // Example: the first kept file is "suite.json.corrupt", the second "suite.json.corrupt-2", the
    // seventh "suite.json.corrupt-7".
    const fs::path expected =
        dir_ / (kept == 1 ? std::string("suite.json.corrupt")
                          : "suite.json.corrupt-" + std::to_string(kept));
    EXPECT_EQ(aside.value(), expected);
    EXPECT_EQ(fs::symlink_status(expected).type(), c.type);
    // The sparse file is checked by size only. The mode-000 file is skipped because its contents
    // cannot be read.
    if (c.name == std::string("80 MB")) {
      EXPECT_EQ(fs::file_size(expected), 80u << 20);
    } else if (c.type == fs::file_type::regular && c.name != std::string("mode 000")) {
      EXPECT_EQ(readFile(expected), c.content);
    }
    // The new file reads, and the kept one is named again, not moved again.
    EXPECT_FALSE(open()->damage().has_value());
    // Asked again, the store returns the path it already used and moves nothing, and its damage
    // reason still stands.
    EXPECT_EQ(defaults->setDamagedFileAside().value(), expected);
    EXPECT_EQ(defaults->damage(), c.reason);
  }
  // Each kept file is still there.
  EXPECT_EQ(directoryEntries(dir_).size(), static_cast<std::size_t>(kept + 1));
  // The path is now absent, so a fresh store has nothing to set aside and the call fails.
  EXPECT_FALSE(open()->setDamagedFileAside().ok());
}

// A setting stored while its folder cannot be written (here a file stands
// where the folder was) says why, and reads as the file holds it; once the
// folder is back the next store reaches the file.
TEST_F(DefaultsTest, AStoreThatCannotReachTheFileSaysWhyAndReadsWhatTheFileHolds) {
  const fs::path folder = dir_ / "settings";
  const fs::path file = folder / "suite.json";
  Defaults defaults(file);
  // These first stores create the folder and write the file, so the file holds kept=false and
  // other=1.
  ASSERT_TRUE(defaults.store("kept", false).ok());
  ASSERT_TRUE(defaults.store("other", 1).ok());

  fs::rename(folder, dir_ / "moved");
  // The rename takes the real file along; a plain file now sits at the folder's path, so the file
  // path beneath it cannot be reached.
  writeFile(folder, "a file where the folder was");
  testing::internal::CaptureStderr();
  const Result<void> stored = defaults.store("kept", true);
  const Result<void> added = defaults.store("new", std::string("x"));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stored.ok());
  // The error message names the blocked folder.
  EXPECT_NE(stored.error().message.find(folder.string()), std::string::npos)
      << stored.error().message;
  // The failed store did not take effect in memory: kept still reads the false the file holds.
  EXPECT_EQ(defaults.getBool("kept"), false);
  ASSERT_FALSE(added.ok());
  EXPECT_FALSE(defaults.object("new").has_value());
  EXPECT_EQ(defaults.getInt("other"), 1);
  // A value the file holds is kept, whatever else waits to be written.
  testing::internal::CaptureStderr();
  // Fails for the same reason. The store of other=1 then succeeds because the file already holds
  // exactly that value.
  EXPECT_FALSE(defaults.set("pending", 2));
  EXPECT_TRUE(defaults.store("other", 1).ok());

  // Cleared, it reads as the file holds it again: what never reached the
  // file is gone.
  const Result<void> cleared = defaults.clear();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(cleared.ok());
  // clear fails with the same message as the first failed store, and afterwards the store again
  // reads only what the file held, so "pending" is gone.
  EXPECT_EQ(cleared.error().message, stored.error().message);
  EXPECT_EQ(defaults.getBool("kept"), false);
  EXPECT_EQ(defaults.getInt("other"), 1);
  EXPECT_FALSE(defaults.object("pending").has_value());

  fs::remove(folder);
  fs::rename(dir_ / "moved", folder);
  ASSERT_TRUE(defaults.store("kept", true).ok());
  // Once the folder is back, a store reaches the file, while "new", which failed earlier, was
  // never written.
  EXPECT_EQ(Defaults(file).getBool("kept"), true);
  EXPECT_FALSE(Defaults(file).object("new").has_value());
  ASSERT_TRUE(defaults.clear().ok());
  EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
  EXPECT_TRUE(Defaults(file).dictionaryRepresentation().empty());
}

// A key holding a value of another type than the program keeps there is
// damage like any other: the store reads as empty, says which key, and the
// whole file, the value with it, is set aside.
TEST_F(DefaultsTest, AValueOfAnotherTypeIsDamageAndTheFileIsSetAside) {
  // Keys not listed here, like "other", are not checked, and a listed key that is absent is not
  // damage.
  const std::vector<Defaults::TypedKey> types = {{"cookie", Value::Type::String},
                                                 {"mode", Value::Type::Int}};
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> damage;
  };
  const Case cases[] = {
      {"as kept", R"({"cookie": "ABS_KRLWIFISS=a", "mode": 2, "other": [1]})", std::nullopt},
      {"absent", R"({"other": true})", std::nullopt},
      {"a number for a text", R"({"cookie": 5, "mode": 2})",
       R"(the setting "cookie" holds a whole number where a text belongs)"},
      {"null for a text", R"({"cookie": null})",
       R"(the setting "cookie" holds null where a text belongs)"},
      {"a fraction for a whole number", R"({"cookie": "x", "mode": 2.5})",
       R"(the setting "mode" holds a number with a fraction where a whole number belongs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt each case so a .corrupt file from an earlier case cannot change the set-aside name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeFile(file_, c.file);
    auto defaults = open();
    testing::internal::CaptureStderr();
    // Returns true exactly when it found damage. The damage text names the key, what it holds and
    // what belongs there.
    EXPECT_EQ(defaults->resetIfMistyped(types), c.damage.has_value());
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(defaults->damage(), c.damage);
    if (!c.damage) {
      // With no damage, the file is left byte for byte as it was.
      EXPECT_EQ(readFile(file_), c.file);
      continue;
    }
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    EXPECT_FALSE(defaults->getString("cookie").has_value());
    // The first store after the reset moves the whole file to .corrupt and writes a file holding
    // only mode=1.
    ASSERT_TRUE(defaults->store("mode", std::int64_t{1}).ok());
    EXPECT_EQ(readFile(dir_ / "suite.json.corrupt"), c.file);
    EXPECT_EQ(Defaults(file_).dictionaryRepresentation(), (Value::Dictionary{{"mode", std::int64_t{1}}}));
    // The file was already moved by the store above, so this returns that path.
    EXPECT_EQ(defaults->setDamagedFileAside().value(), dir_ / "suite.json.corrupt");
  }
}

// Settings kept with other dotfiles: the file is a link (to a link) into
// another folder. Every write replaces the target there, whole, and the
// links stay; a damaged target is set aside beside itself.
TEST_F(DefaultsTest, ALinkedFileIsWrittenThroughToItsTarget) {
  const fs::path dotfiles = dir_ / "dotfiles";
  fs::create_directories(dotfiles / "vandrel");
  const fs::path target = dotfiles / "vandrel" / "settings.json";
  writeFile(target, R"({"kept": 1})");
  // A relative link target, resolved from dotfiles, so it leads to dotfiles/vandrel/settings.json.
  fs::create_symlink("vandrel/settings.json", dotfiles / "link.json");
  // An absolute link to that link, so the store's path is two links away from the real file.
  fs::create_symlink(dotfiles / "link.json", file_);

  auto defaults = open();
  EXPECT_EQ(defaults->getInt("kept"), 1);
  ASSERT_TRUE(defaults->store("new", true).ok());
  // The write replaced the target; both links are still links.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_TRUE(fs::is_symlink(dotfiles / "link.json"));
  EXPECT_EQ(Defaults(target).getBool("new"), true);
  EXPECT_EQ(Defaults(target).getInt("kept"), 1);
  EXPECT_EQ(directoryEntries(dir_), (std::vector<std::string>{"dotfiles", "suite.json"}));
  // Only settings.json in the target's folder, so no temporary was left beside it.
  EXPECT_EQ(directoryEntries(dotfiles / "vandrel"), std::vector<std::string>{"settings.json"});

  writeFile(target, "not settings");
  testing::internal::CaptureStderr();
  defaults = open();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(defaults->damage().has_value());
  // Set aside next to the target, not next to the store's own path.
  EXPECT_EQ(defaults->setDamagedFileAside().value(), fs::path(target.string() + ".corrupt"));
  EXPECT_TRUE(fs::is_symlink(file_));
  // The link now leads to nothing, which reads as absent rather than damaged.
  EXPECT_FALSE(Defaults(file_).damage().has_value());

  // A link that leads nowhere yet: the file is made where it leads.
  fs::remove(target);
  // The store follows the dangling chain and creates the target where it leads.
  ASSERT_TRUE(open()->store("fresh", true).ok());
  EXPECT_EQ(Defaults(target).getBool("fresh"), true);
  EXPECT_TRUE(fs::is_symlink(file_));
}

// A file the user made read-only is left as it is: the store says so, and
// reads what the file holds, for root too. A damaged read-only file is
// still set aside.
TEST_F(DefaultsTest, AReadOnlyFileIsNotReplacedAndTheStoreSaysSo) {
  writeFile(file_, R"({"kept": 1})");
  // 0444: readable by all, writable by no one.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto defaults = open();
  testing::internal::CaptureStderr();
  const Result<void> stored = defaults->store("kept", std::int64_t{2});
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stored.ok());
  // The exact message expected for a read-only file.
  EXPECT_EQ(stored.error().message, "cannot write " + file_.string() + ": the file is read-only");
  EXPECT_EQ(defaults->getInt("kept"), 1);
  EXPECT_EQ(readFile(file_), R"({"kept": 1})");
  // No temporary or set-aside file was left behind.
  EXPECT_EQ(directoryEntries(dir_), std::vector<std::string>{"suite.json"});

  writeFile(dir_ / "damaged.json", "not settings");
  // 0400 and unparsable: the store still moves it aside and writes a new file, so this store
  // succeeds.
  fs::permissions(dir_ / "damaged.json", fs::perms::owner_read);
  testing::internal::CaptureStderr();
  Defaults damaged(dir_ / "damaged.json");
  ASSERT_TRUE(damaged.store("x", true).ok());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(dir_ / "damaged.json.corrupt"), "not settings");
}

TEST_F(DefaultsTest, NonFiniteDatesDoNotMakeTheFileUnreadable) {
  {
    auto defaults = open();
    EXPECT_TRUE(defaults->set("lastConnected", Date{1700000000}));
    EXPECT_TRUE(defaults->set("never", Date{std::numeric_limits<double>::infinity()}));
    EXPECT_TRUE(defaults->set("unknown", Date{std::nan("")}));
  }
  testing::internal::CaptureStderr();
  auto reopened = open();
  // Nothing written to standard error means the reopened file parsed without complaint.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reopened->getDate("lastConnected"), Date{1700000000});
  EXPECT_EQ(reopened->getDate("never"), Date{std::numeric_limits<double>::infinity()});
  ASSERT_TRUE(reopened->getDate("unknown").has_value());
  // NaN never equals itself, so it is checked with isnan rather than compared.
  EXPECT_TRUE(std::isnan(reopened->getDate("unknown")->secondsSince1970));
}

// Storing what a key already holds writes nothing; a value that differs
// only in its type is a new value.
TEST_F(DefaultsTest, SettingTheHeldValueAgainWritesNothingButAnotherTypeIsWritten) {
  struct Case {
    const char* name;
    Value first;
    Value second;
    bool rewritten;
  };
  const Case cases[] = {
      {"same int", Value(std::int64_t{1}), Value(std::int64_t{1}), false},
      {"same text", Value(std::string("true")), Value(std::string("true")), false},
      {"same list", Value(Value::Array{Value(std::string("a"))}),
       Value(Value::Array{Value(std::string("a"))}), false},
      {"int then double", Value(std::int64_t{1}), Value(1.0), true},
      {"text then int", Value(std::string("1")), Value(std::int64_t{1}), true},
      {"bool then int", Value(true), Value(std::int64_t{1}), true},
      {"other list", Value(Value::Array{Value(std::string("a"))}),
       Value(Value::Array{Value(std::string("b"))}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    auto defaults = open();
    ASSERT_TRUE(defaults->set("key", c.first));
    ASSERT_TRUE(defaults->synchronize());
    // A mark behind the store's back shows whether the next set writes.
    writeFile(file_, R"({"mark": true})");
    ASSERT_TRUE(defaults->set("key", c.second));
    ASSERT_TRUE(defaults->synchronize());
    // Compared with a bool so each case asserts both outcomes: a rewrite for a different value or
    // type, no rewrite for an equal one.
    EXPECT_EQ(readFile(file_).find("mark") == std::string::npos, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(open()->object("key"), c.second);
    }
    // Whether or not it wrote, the store holds the second value.
    EXPECT_EQ(defaults->object("key"), c.second);
  }
}

TEST_F(DefaultsTest, FailedWriteKeepsTheValueAndIsReported) {
  writeFile(dir_ / "not-a-directory", "x");
  // The parent "folder" is a regular file, so the store's folder can never be created.
  Defaults defaults(dir_ / "not-a-directory" / "suite.json");
  testing::internal::CaptureStderr();
  // Both calls report failure and name the problem on standard error.
  EXPECT_FALSE(defaults.set("key", 1));
  EXPECT_FALSE(defaults.synchronize());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("cannot create"), std::string::npos) << errors;
  // The value stays readable in memory after the failed write.
  EXPECT_EQ(defaults.getInt("key"), 1);
}

// A write that failed (a file where the folder should be) is written once
// the obstacle is gone: by setting the same value again, or by synchronize.
TEST_F(DefaultsTest, AWriteThatFailedIsRetried) {
  const std::pair<const char*, std::function<bool(Defaults&)>> retries[] = {
      {"the same value set again", [](Defaults& d) { return d.set("key", 1); }},
      {"synchronize", [](Defaults& d) { return d.synchronize(); }},
  };
  for (const auto& [name, retry] : retries) {
    SCOPED_TRACE(name);
    const fs::path blocker = dir_ / "later";
    writeFile(blocker, "x");
    Defaults defaults(blocker / "suite.json");
    testing::internal::CaptureStderr();
    // Fails while a plain file stands where the folder must go.
    EXPECT_FALSE(defaults.set("key", 1));
    (void)testing::internal::GetCapturedStderr();
    fs::remove(blocker);
    // Each retry must succeed once the blocker is removed. Setting the same value again must not
    // be skipped as unchanged after a failed write.
    EXPECT_TRUE(retry(defaults));
    EXPECT_EQ(Defaults(blocker / "suite.json").getInt("key"), 1);
    // After the retry the path is a folder holding the file; removing it lets the next round
    // create the blocker again.
    fs::remove_all(blocker);
  }
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
  auto defaults = open();
  constexpr int kThreads = 6;
  constexpr int kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Keys are "thread/index", so all 6 × 40 = 240 are distinct and none overwrites another.
        EXPECT_TRUE(defaults->set(std::to_string(t) + "/" + std::to_string(i), i));
        // Indexes 0, 10, 20 and 30, so each thread also calls synchronize four times while others
        // are writing.
        if (i % 10 == 0) {
          EXPECT_TRUE(defaults->synchronize());
        }
        (void)defaults->getInt("0/0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto reopened = open();
  // All 240 keys reached the file, and no temporary files were left behind.
  EXPECT_EQ(reopened->dictionaryRepresentation().size(), std::size_t{kThreads * kKeys});
  EXPECT_EQ(reopened->getInt("5/39"), 39);
  EXPECT_EQ(directoryEntries(dir_), (std::vector<std::string>{"suite.json"}));
}

TEST_F(DefaultsTest, SuitesLiveUnderXdgConfigHome) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").string());
  ScopedEnv bundle("VANDREL_BUNDLE", (dir_ / "NoInfo.app").string());
  // Files live under XDG_CONFIG_HOME in a product folder, named after the suite plus ".json".
  EXPECT_EQ(Defaults::pathForSuite("group.com.vandrel"),
            dir_ / "config" / "vandrel" / "group.com.vandrel.json");
  // A slash in the suite name becomes an underscore, so "a/b" gives "a_b.json".
  EXPECT_EQ(Defaults::pathForSuite("a/b"), dir_ / "config" / "vandrel" / "a_b.json");

  Defaults& group = Defaults::suite("group.com.vandrel");
  // The same suite name gives back the same instance.
  EXPECT_EQ(&group, &Defaults::suite("group.com.vandrel"));
  EXPECT_TRUE(group.set("shared", 1));
  EXPECT_TRUE(fs::exists(dir_ / "config" / "vandrel" / "group.com.vandrel.json"));

  // A bundle without an identifier falls back to the product's identifier.
  EXPECT_EQ(Defaults::standard().path(),
            dir_ / "config" / "vandrel" / "com.vandrel.mac.offline.json");

  fs::create_directories(dir_ / "Other.app" / "Contents");
  // With an Info.json present, its CFBundleIdentifier names the standard file, here
  // "com.other.json".
  writeFile(dir_ / "Other.app" / "Contents" / "Info.json", R"({"CFBundleIdentifier": "com.other"})");
  ScopedEnv otherBundle("VANDREL_BUNDLE", (dir_ / "Other.app").string());
  EXPECT_EQ(Defaults::standard().path(), dir_ / "config" / "vandrel" / "com.other.json");
}

}  // namespace
}  // namespace vandrel::platform
