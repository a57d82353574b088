#include "platform/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/bundle.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace vandrel::platform {
namespace {

constexpr std::string_view kDefaultSuite = "com.vandrel.mac.offline";
constexpr const char* kDomain = "vandrel.defaults";

struct Loaded {
  Value::Dictionary values;
  // Why the file could not be read; none when it read or was absent.
  std::optional<std::string> damage;
};

void reportErrno(const char* what, const std::filesystem::path& path, int error) {
  std::fprintf(stderr, "vandrel: defaults: %s %s: %s\n", what, path.c_str(), std::strerror(error));
}

Loaded damaged(std::string reason) {
  Loaded loaded;
  loaded.damage = std::move(reason);
  return loaded;
}

Loaded load(const std::filesystem::path& path) {
  // Only a regular file: a FIFO put in the file's place is opened without
  // waiting for a writer and never read.
  struct stat status {};
  UniqueFd fd = openRegularFile(path.c_str(), O_RDONLY, &status);
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return {};
    if (error == EINVAL) {
      std::fprintf(stderr, "vandrel: defaults: %s is not a regular file; it reads as empty\n",
                   path.c_str());
      return damaged("it is not a file");
    }
    reportErrno("cannot open", path, error);
    return damaged(std::strerror(error));
  }
  // Seen before anything is read: a huge file costs neither time nor memory.
  if (status.st_size > Defaults::kMaxFileSize) {
    std::fprintf(stderr, "vandrel: defaults: %s holds %lld bytes; it reads as empty\n",
                 path.c_str(), static_cast<long long>(status.st_size));
    return damaged("it is larger than " + std::to_string(Defaults::kMaxFileSize >> 20) + " MB");
  }
  std::string text;
  // Bounded again: the file may grow while it is read.
  const bool ok = readAll(fd.get(), text, static_cast<std::size_t>(Defaults::kMaxFileSize));
  const int readError = errno;
  fd.reset();
  if (!ok) {
    reportErrno("cannot read", path, readError);
    return damaged(std::strerror(readError));
  }
  Result<Value> parsed = Value::fromJson(text);
  if (!parsed.ok() || parsed.value().asDictionary() == nullptr) {
    std::fprintf(stderr, "vandrel: defaults: %s is not a JSON object (%s); it reads as empty\n",
                 path.c_str(), parsed.ok() ? "another JSON value" : parsed.error().message.c_str());
    return damaged(text.empty() ? "it is empty" : "it is not a settings file");
  }
  Loaded loaded;
  loaded.values = std::move(*std::move(parsed).value().asDictionary());
  return loaded;
}

// Moves `file` to "<file>.corrupt", or the first of "<file>.corrupt-2",
// "-3", ... that is free: a file kept from an earlier damage stays. None,
// with errno, when it could not be moved; errno ENOENT when there was
// nothing to move.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  constexpr int kNames = 100;
  for (int n = 1; n <= kNames; ++n) {
    const std::filesystem::path aside =
        file.string() + (n == 1 ? std::string(".corrupt") : ".corrupt-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without a no-replace rename: look first.
    struct stat seen {};
    if (::lstat(aside.c_str(), &seen) == 0) continue;
    if (::rename(file.c_str(), aside.c_str()) == 0) return aside;
    return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// The file a path names once its symbolic links are followed (a link to a
// link, relative or absolute, up to the kernel's own limit). None, with
// errno, when the links go round in a loop or cannot be read. A path whose
// last link leads nowhere names the file to be made there.
std::optional<std::filesystem::path> followLinks(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat seen {};
    if (::lstat(current.c_str(), &seen) != 0 || !S_ISLNK(seen.st_mode)) return current;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    current = target.starts_with('/') ? std::filesystem::path(target)
                                      : current.parent_path() / target;
  }
  errno = ELOOP;
  return std::nullopt;
}

// Whether the user made the file read-only: no write permission for anyone
// (which also holds root back, who may write any file), or none for this
// process. A read-only file system is not the file's own state: the write
// there fails by itself and says so.
bool isReadOnlyFile(const std::filesystem::path& file) {
  struct stat seen {};
  if (::stat(file.c_str(), &seen) != 0) return false;
  if ((seen.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  return ::access(file.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

bool syncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

template <typename T, typename Get>
std::optional<T> typed(const std::optional<Value>& value, Get get) {
  if (!value) return std::nullopt;
  return get(*value);
}

}  // namespace

// ---- instances --------------------------------------------------------------

std::filesystem::path Defaults::pathForSuite(std::string_view name) {
  std::string file(name.empty() ? std::string_view("_") : name);
  for (char& c : file) {
    if (c == '/' || c == '\0') c = '_';
  }
  return configDirectory() / "vandrel" / (file + ".json");
}

Defaults& Defaults::standard() {
  std::string identifier = Bundle::main().bundleIdentifier();
  if (identifier.empty()) identifier = kDefaultSuite;
  return suite(identifier);
}

Defaults& Defaults::suite(std::string_view name) {
  const auto path = pathForSuite(name);
  // Leaked: stores stay valid while other threads use them at exit.
  static auto* mutex = new Mutex;
  static auto* stores = new std::map<std::filesystem::path, Defaults*>;
  {
    MutexLock lock(*mutex);
    auto it = stores->find(path);
    if (it != stores->end()) return *it->second;
  }
  // The file is read outside the lock; when two threads race, the first
  // stored wins and the other (which wrote nothing) is dropped.
  auto* made = new Defaults(path);
  MutexLock lock(*mutex);
  auto [it, inserted] = stores->emplace(path, made);
  if (!inserted) delete made;
  return *it->second;
}

Defaults::Defaults(std::filesystem::path file) : path_(std::move(file)) {
  Loaded loaded = load(path_);
  MutexLock lock(mutex_);
  values_ = std::move(loaded.values);
  onDisk_ = values_;
  corruptOnDisk_ = loaded.damage.has_value();
  damage_ = std::move(loaded.damage);
}

Defaults::~Defaults() = default;

namespace {

std::string describeType(Value::Type type) {
  switch (type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "a true-or-false value";
    case Value::Type::Int: return "a whole number";
    case Value::Type::Double: return "a number with a fraction";
    case Value::Type::String: return "a text";
    case Value::Type::Data: return "bytes";
    case Value::Type::Date: return "a date";
    case Value::Type::Array: return "a list";
    case Value::Type::Dictionary: return "a dictionary";
  }
  return "a value";
}

}  // namespace

bool Defaults::resetIfMistyped(const std::vector<TypedKey>& expected) {
  MutexLock lock(mutex_);
  if (damage_) return false;
  for (const TypedKey& typed : expected) {
    const auto found = values_.find(std::string(typed.key));
    if (found == values_.end() || found->second.type() == typed.type) continue;
    // A reader of another type reads "absent" and goes on as if the user
    // had never chosen: a session cookie that is a number signs the user
    // out without a word. The whole file is set aside as a damaged one is,
    // the value with it.
    damage_ = "the setting \"" + found->first + "\" holds " + describeType(found->second.type()) +
              " where " + describeType(typed.type) + " belongs";
    std::fprintf(stderr, "vandrel: defaults: %s: %s; it reads as empty\n", path_.c_str(),
                 damage_->c_str());
    values_.clear();
    onDisk_.clear();
    corruptOnDisk_ = true;
    return true;
  }
  return false;
}

// ---- reads --------------------------------------------------------------------

std::optional<Value> Defaults::object(std::string_view key) const {
  MutexLock lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> Defaults::getBool(std::string_view key) const {
  return typed<bool>(object(key), [](const Value& v) { return v.asBool(); });
}

std::optional<std::int64_t> Defaults::getInt(std::string_view key) const {
  return typed<std::int64_t>(object(key), [](const Value& v) { return v.asInt(); });
}

std::optional<double> Defaults::getDouble(std::string_view key) const {
  return typed<double>(object(key), [](const Value& v) { return v.asDouble(); });
}

std::optional<Date> Defaults::getDate(std::string_view key) const {
  return typed<Date>(object(key), [](const Value& v) { return v.asDate(); });
}

std::optional<std::string> Defaults::getString(std::string_view key) const {
  return typed<std::string>(object(key), [](const Value& v) -> std::optional<std::string> {
    if (const auto* s = v.asString()) return *s;
    return std::nullopt;
  });
}

std::optional<Value::Data> Defaults::getData(std::string_view key) const {
  return typed<Value::Data>(object(key), [](const Value& v) -> std::optional<Value::Data> {
    if (const auto* d = v.asData()) return *d;
    return std::nullopt;
  });
}

std::optional<Value::Array> Defaults::getArray(std::string_view key) const {
  return typed<Value::Array>(object(key), [](const Value& v) -> std::optional<Value::Array> {
    if (const auto* a = v.asArray()) return *a;
    return std::nullopt;
  });
}

std::optional<Value::Dictionary> Defaults::getDictionary(std::string_view key) const {
  return typed<Value::Dictionary>(object(key),
                                  [](const Value& v) -> std::optional<Value::Dictionary> {
                                    if (const auto* d = v.asDictionary()) return *d;
                                    return std::nullopt;
                                  });
}

std::optional<std::string> Defaults::damage() const {
  MutexLock lock(mutex_);
  return damage_;
}

Value::Dictionary Defaults::dictionaryRepresentation() const {
  MutexLock lock(mutex_);
  return values_;
}

// ---- changes ------------------------------------------------------------------

bool Defaults::set(std::string_view key, Value value) {
  return change(
      [&](Value::Dictionary& values) {
        // The same value of the same type again changes nothing: no write,
        // and a synchronize after it has nothing left to flush once the
        // value has been flushed before. The connect road stores the same
        // switches on every connect.
        const auto found = values.find(std::string(key));
        if (found != values.end() && found->second == value) return false;
        values.insert_or_assign(std::string(key), std::move(value));
        return true;
      },
      false);
}

bool Defaults::remove(std::string_view key) {
  return change([&](Value::Dictionary& values) { return values.erase(std::string(key)) > 0; },
                false);
}

bool Defaults::removeAll() {
  // Counted as a change even on an empty store: it is how a caller resets a
  // file that read as corrupt.
  return change(
      [](Value::Dictionary& values) {
        values.clear();
        return true;
      },
      true);
}

Result<void> Defaults::store(std::string_view key, Value value) {
  const std::string name(key);
  MutexLock lock(mutex_);
  const auto held = values_.find(name);
  if (held == values_.end() || !(held->second == value)) {
    values_.insert_or_assign(name, value);
    ++version_;
  }
  if (persist(lock, version_, true)) return success();
  const auto stored = onDisk_.find(name);
  // The file holds this value already: what failed to reach it is some
  // other change, and this setting is kept.
  if (stored != onDisk_.end() && stored->second == value) return success();
  const auto now = values_.find(name);
  if (now != values_.end() && now->second == value) {
    if (stored != onDisk_.end()) {
      now->second = stored->second;
    } else {
      values_.erase(now);
    }
  }
  return Error{kDomain, -1, lastFailure_};
}

Result<void> Defaults::clear() {
  MutexLock lock(mutex_);
  values_.clear();
  if (persist(lock, ++version_, true)) return success();
  // What the file holds comes back, but for keys another thread set
  // meanwhile.
  for (const auto& [key, value] : onDisk_) values_.try_emplace(key, value);
  return Error{kDomain, -1, lastFailure_};
}

Result<std::filesystem::path> Defaults::setDamagedFileAside() {
  MutexLock lock(mutex_);
  if (!damage_) return Error{kDomain, -1, "the settings file was read"};
  if (!keptAside_ && corruptOnDisk_) {
    // Counted as a change: the file is written even when nothing changed.
    (void)persist(lock, ++version_, true);
  }
  if (keptAside_) return *keptAside_;
  return Error{kDomain, -1,
               corruptOnDisk_ ? lastFailure_ : std::string("the unreadable file was gone")};
}

bool Defaults::synchronize() {
  MutexLock lock(mutex_);
  return persist(lock, version_, true);
}

bool Defaults::change(const std::function<bool(Value::Dictionary&)>& mutate, bool always) {
  MutexLock lock(mutex_);
  const bool changed = mutate(values_);
  if (!changed && !always) {
    // Nothing new to write; a change whose write failed is tried again.
    return writtenVersion_ >= version_ || persist(lock, version_, false);
  }
  return persist(lock, ++version_, false);
}

bool Defaults::persist(MutexLock& lock, std::uint64_t version, bool durable) {
  const std::uint64_t failuresAtEntry = failures_;
  for (;;) {
    if ((durable ? syncedVersion_ : writtenVersion_) >= version) return true;
    if (failures_ > failuresAtEntry && failedVersion_ >= version) return false;
    if (durable) wantDurable_ = true;
    if (!writing_) {
      runWriter(lock);
    } else {
      written_.wait(lock.native());
    }
  }
}

void Defaults::runWriter(MutexLock& lock) {
  writing_ = true;
  for (;;) {
    const bool stale = writtenVersion_ < version_ || (wantDurable_ && syncedVersion_ < version_);
    if (!stale) break;
    const std::uint64_t version = version_;
    const bool durable = wantDurable_;
    const bool moveAside = corruptOnDisk_;
    wantDurable_ = false;
    Value snapshot(values_);
    // The file is written outside the lock; readers and other writers go on
    // meanwhile, and what they change is written by the next round.
    lock.native().unlock();
    const Written written = writeFile(snapshot.toJson(2) + "\n", durable, moveAside);
    lock.native().lock();
    if (written.keptAside) keptAside_ = written.keptAside;
    if (written.keptAside || (moveAside && written.replaced)) corruptOnDisk_ = false;
    if (written.replaced) onDisk_ = std::move(*snapshot.asDictionary());
    if (written.ok) {
      writtenVersion_ = std::max(writtenVersion_, version);
      if (durable) syncedVersion_ = std::max(syncedVersion_, version);
    } else {
      failedVersion_ = std::max(failedVersion_, version);
      ++failures_;
      lastFailure_ = written.failure;
    }
    written_.notify_all();
    if (!written.ok) break;
  }
  writing_ = false;
  written_.notify_all();
}

Defaults::Written Defaults::writeFile(const std::string& text, bool durable,
                                      bool moveCorruptAside) const {
  static std::atomic<std::uint64_t> counter{0};
  Written written;
  const auto fail = [&](const char* what, const std::filesystem::path& path, int error) {
    reportErrno(what, path, error);
    written.failure = std::string(what) + " " + path_.string() + ": " + std::strerror(error);
    return written;
  };
  // A link (settings kept with other dotfiles) stays a link: its target is
  // what is replaced, beside itself.
  const std::optional<std::filesystem::path> target = followLinks(path_);
  if (!target) return fail("cannot follow the link", path_, errno);
  if (!moveCorruptAside && isReadOnlyFile(*target)) {
    std::fprintf(stderr, "vandrel: defaults: %s is read-only; it is left as it is\n",
                 path_.c_str());
    written.failure = "cannot write " + path_.string() + ": the file is read-only";
    return written;
  }
  const auto dir = target->parent_path();
  std::error_code error;
  if (!dir.empty()) std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "vandrel: defaults: cannot create %s: %s\n", dir.c_str(),
                 error.message().c_str());
    written.failure = "cannot create the folder " + dir.string() + ": " + error.message();
    return written;
  }
  const std::string temp = target->string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int failure = errno;
    reportErrno("cannot create", temp, failure);
    written.failure = "cannot write " + path_.string() + ": " + std::strerror(failure);
    return written;
  }
  bool ok = writeAll(fd, text) && (!durable || ::fsync(fd) == 0);
  int failure = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  // A file that could not be read is kept beside the new one, not lost.
  if (ok && moveCorruptAside) {
    written.keptAside = moveAside(*target);
    if (!written.keptAside && errno != ENOENT) {
      const int asideError = errno;
      ::unlink(temp.c_str());
      return fail("cannot move aside the unreadable", path_, asideError);
    }
  }
  if (ok && ::rename(temp.c_str(), target->c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return fail("cannot write", path_, failure);
  }
  written.replaced = true;
  if (durable && !syncDirectory(dir.empty() ? std::filesystem::path(".") : dir)) {
    return fail("cannot flush the folder of", path_, errno);
  }
  written.ok = true;
  return written;
}

}  // namespace vandrel::platform
