#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/sync.h"
#include "platform/value.h"

namespace vandrel::platform {

// A typed key/value store kept in one JSON file per suite:
// $XDG_CONFIG_HOME/vandrel/<suite>.json (else ~/.config/vandrel/).
//
// Reads are type-exact: getInt on a string, a bool or a double is absent,
// getBool on an int is absent, a string "1" is not an int. Types survive
// the file: an int stays an int, 5.0 stays a double, bytes and dates keep
// their type. Keys are any strings ("/" and ":" included).
//
// Persistence: every change (set of a value the key does not hold already,
// remove of a present key, removeAll) is written to the file before the
// call returns, by an atomic replace (temp
// file in the same directory, then rename), so a crash of the process loses
// nothing. A file that is a symbolic link (settings kept with other
// dotfiles) stays one: the write replaces its target, atomically in the
// target's folder. A file the user made read-only (no write permission for
// anyone, or none for this process) is not replaced: the write fails and
// says so. `synchronize` additionally flushes the file and its directory to
// the disk (fsync), so the state survives a power loss too, and retries a
// write that failed. A failed write keeps the change in memory.
//
// The file is read once, when the store is made. A file that cannot be
// read as a JSON object of our values (garbage, cut short, empty, larger
// than kMaxFileSize, unreadable, or no file at all: a folder, a FIFO)
// reads as empty, with a line on stderr and the reason kept in damage(). It
// stays untouched until the first change or setDamagedFileAside(), which
// first moves it aside to "<file>.corrupt" (or ".corrupt-2", "-3", ...:
// an older kept file is never replaced) so its content is not lost. Neither
// a FIFO nor a large file holds up the read: the FIFO is opened without
// waiting for a writer and never read, and a file's size is seen before
// anything of it is read.
//
// Thread-safe: any method from any thread. File writes happen on the thread
// of the call that made the change, outside the lock; concurrent writers
// coalesce into one write of the latest state.
class Defaults {
 public:
  // The standard suite: the main bundle's identifier, else
  // "com.vandrel.mac.offline".
  static Defaults& standard();
  // The store of suite `name` (for example the app group). The file's
  // location is worked out on every call, from the environment of that
  // moment; one instance per file lives for the process.
  static Defaults& suite(std::string_view name);
  // Where `suite(name)` keeps its file. "/" in `name` becomes "_".
  static std::filesystem::path pathForSuite(std::string_view name);

  // A store on `file` (tests, or a store of one's own).
  explicit Defaults(std::filesystem::path file);
  ~Defaults();
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  // Settings files are small; a larger file is no settings file of ours.
  static constexpr std::int64_t kMaxFileSize = 16 * 1024 * 1024;

  const std::filesystem::path& path() const { return path_; }

  // Why the file could not be read when the store was made ("it is not a
  // settings file", "Permission denied", ...); none when it read or did not
  // exist. Kept for the life of the store.
  std::optional<std::string> damage() const;
  // Moves a file that could not be read aside now and writes the store's
  // state in its place, flushed, instead of waiting for the first change.
  // Answers where the old file is kept (also when a change had already moved
  // it); an error that says why when there is no damaged file or it could
  // not be moved or replaced.
  Result<std::filesystem::path> setDamagedFileAside();

  // A key a program reads, with the type it keeps there.
  struct TypedKey {
    std::string_view key;
    Value::Type type;
  };
  // Holds the store's values against `expected`: when one of those keys
  // holds a value of another type (null included), the store is taken as
  // damaged, as a file that cannot be read is: it reads as empty from now
  // on, damage() says which key, and the file is set aside with the first
  // change or setDamagedFileAside(). Answers whether it did. Call before
  // anything reads the store; a store already damaged is left alone.
  bool resetIfMistyped(const std::vector<TypedKey>& expected);

  std::optional<Value> object(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::int64_t> getInt(std::string_view key) const;
  std::optional<double> getDouble(std::string_view key) const;
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<Value::Data> getData(std::string_view key) const;
  std::optional<Date> getDate(std::string_view key) const;
  std::optional<Value::Array> getArray(std::string_view key) const;
  std::optional<Value::Dictionary> getDictionary(std::string_view key) const;

  // Each returns whether the new state reached the file. A null Value is
  // stored as null (object() returns it; the typed getters are absent).
  bool set(std::string_view key, Value value);
  bool remove(std::string_view key);
  bool removeAll();

  // Sets `key` and flushes the file to the disk, as set() and synchronize()
  // do. When that fails, `key` goes back to what the file holds (absent
  // when it holds none), so what is read is what is stored, and the error
  // says why; a later store tries the write again. A change that another
  // thread made to `key` meanwhile is left alone. A file that holds the
  // value already is success, whatever other change failed to reach it.
  Result<void> store(std::string_view key, Value value);
  // Removes every key and flushes the file, as removeAll() and
  // synchronize() do. When that fails, the keys come back as the file holds
  // them (but for keys set meanwhile), and the error says why.
  Result<void> clear();

  Value::Dictionary dictionaryRepresentation() const;

  // True once every change so far is on the disk (fsync'ed). Nothing to
  // write gives true and leaves the file alone.
  bool synchronize();

 private:
  // Applies `mutate` (which answers whether it changed anything) and writes
  // the result; `always` counts the call as a change regardless.
  bool change(const std::function<bool(Value::Dictionary&)>& mutate, bool always);
  // Waits until `version` reached the file (the disk when `durable`),
  // writing it itself when no other thread is writing.
  bool persist(MutexLock& lock, std::uint64_t version, bool durable) VANDREL_REQUIRES(mutex_);
  void runWriter(MutexLock& lock) VANDREL_REQUIRES(mutex_);
  struct Written {
    bool ok = false;
    // The new file took the name (it may still not be on the disk).
    bool replaced = false;
    // Where a damaged file was moved.
    std::optional<std::filesystem::path> keptAside;
    // Why it failed.
    std::string failure;
  };
  Written writeFile(const std::string& text, bool durable, bool moveCorruptAside) const;

  const std::filesystem::path path_;
  mutable Mutex mutex_;
  std::condition_variable written_;
  Value::Dictionary values_ VANDREL_GUARDED_BY(mutex_);
  // Every change bumps `version_`; the other counters say which version
  // reached the file, reached the disk, or failed to be written.
  std::uint64_t version_ VANDREL_GUARDED_BY(mutex_) = 0;
  std::uint64_t writtenVersion_ VANDREL_GUARDED_BY(mutex_) = 0;
  std::uint64_t syncedVersion_ VANDREL_GUARDED_BY(mutex_) = 0;
  std::uint64_t failedVersion_ VANDREL_GUARDED_BY(mutex_) = 0;
  std::uint64_t failures_ VANDREL_GUARDED_BY(mutex_) = 0;
  bool writing_ VANDREL_GUARDED_BY(mutex_) = false;
  bool wantDurable_ VANDREL_GUARDED_BY(mutex_) = false;
  bool corruptOnDisk_ VANDREL_GUARDED_BY(mutex_) = false;
  // What the file holds: as read, or as last written.
  Value::Dictionary onDisk_ VANDREL_GUARDED_BY(mutex_);
  std::optional<std::string> damage_ VANDREL_GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> keptAside_ VANDREL_GUARDED_BY(mutex_);
  // Why the last failed write failed.
  std::string lastFailure_ VANDREL_GUARDED_BY(mutex_);
};

}  // namespace vandrel::platform
