/*
 * Manages the crash report store on disk: a root directory, with a structure directory holding
 * active, pending, processing and prepared stages. A path inside the root is reached by opening
 * each component below the root without following links, and the final step is done with *at calls
 * on the parent's descriptor. Paths outside the root are opened as given. Launch set-up creates
 * the stage directories, and reports move between stages without replacing what is already there.
 * Removal walks trees through descriptors. Failures are logged to stderr and returned as false or
 * nullopt.
 */
#include "crash/reports/flt_file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "crash/kit/trl_application_identity.h"
#include "crash/reports/flt_internal_report.h"
#include "platform/bundle.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace vandrel::crash {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Deeper trees are refused rather than walked: each level holds a descriptor.
constexpr int kMaxRemovalDepth = 128;
// Reports hold the user's paths, registers and install id: the user's own,
// also on a shared machine, whatever the umask.
constexpr mode_t kDirectoryMode = 0700;

// Log lines go to stderr, one per call.
void logLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The error as a log line shows it: description, errno and the path(s).
std::string errorText(int error, const std::string& path = {}) {
  char buffer[256];
  std::string text = std::string(strerror_r(error, buffer, sizeof buffer)) + " (errno " +
                     std::to_string(error) + ")";
  if (!path.empty()) text += " path '" + path + "'";
  return text;
}

// A descriptor, or the errno of the failure.
struct OpenedDir {
  // When fd is not valid, error holds the errno of the step that failed.
  UniqueFd fd;
  int error = 0;
};

// (parent directory, last component) of a path; absent when the path names
// no item ("", "/", ".", "..").
struct SplitPath {
  fs::path parent;
  std::string name;
};

// Examples: "a/b/" gives parent "a" and name "b"; "file" gives parent "."; "/", ".", ".." and
// "a/.." normalize to no nameable item.
std::optional<SplitPath> splitPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  fs::path normal = fs::path(path).lexically_normal();
  // A trailing separator leaves an empty filename, so the last real component is taken from the
  // parent path.
  if (!normal.has_filename()) normal = normal.parent_path();
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  fs::path parent = normal.parent_path();
  if (parent.empty()) parent = ".";
  return SplitPath{parent, name};
}

// mkdir -p that follows links (for the root and above only).
int makeDirectories(const fs::path& path) {
  // Each prefix is made in turn, so "/a/b" tries "/a" and then "/a/b"; the root component "/" is
  // skipped.
  fs::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    if (component == "/" || component.empty()) continue;
    if (::mkdir(prefix.c_str(), kDirectoryMode) == 0) {
      ::chmod(prefix.c_str(), kDirectoryMode);
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  struct stat st {};
  // EEXIST is tolerated above, so the final stat, which follows links, confirms the result is a
  // directory.
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Every entry name of an open directory except "." and "..", sorted.
std::optional<std::vector<std::string>> entryNames(int dirFd, int* error) {
  // closedir closes the descriptor that fdopendir took over, so a duplicate is used and the
  // caller's dirFd stays open.
  const int copy = ::dup(dirFd);
  if (copy < 0) {
    *error = errno;
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    *error = errno;
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // Sorting gives callers a fixed order instead of the file system's order.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` in `dirFd`: a file or link by unlinking it, a directory
// by emptying it through descriptors opened without following links.
// Returns 0 or the first errno met; everything removable is removed.
int removeTreeAt(int dirFd, const std::string& name, int depth) {
  // Unlinking first removes files and links without opening them; a link to a directory is removed
  // as a link.
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
  // Unlinking a directory fails with EISDIR or EPERM depending on the system; any other error is
  // final.
  if (errno != EISDIR && errno != EPERM) return errno;
  const int unlinkError = errno;
  if (depth >= kMaxRemovalDepth) return ELOOP;
  UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // ENOTDIR means the name was not a directory after all, so the unlink error is the one reported.
  if (!child) return errno == ENOTDIR ? unlinkError : errno;
  int firstError = 0;
  auto names = entryNames(child.get(), &firstError);
  // If the directory cannot be listed, its contents are not removed and the directory itself is
  // left in place.
  if (!names) return firstError;
  for (const auto& entry : *names) {
    const int error = removeTreeAt(child.get(), entry, depth + 1);
    // The first error is kept, but the walk goes on so that everything removable is still removed.
    if (firstError == 0) firstError = error;
  }
  child.reset();
  // Removing the directory fails if any entry is left; that errno counts only when nothing failed
  // earlier.
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && firstError == 0) firstError = errno;
  return firstError;
}

// Hidden names (leading dot) and empty names are not enumerated.
bool isVisibleName(std::string_view name) { return !name.empty() && name.front() != '.'; }

std::string pathExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension: ".hidden" has none, "a.b.c" gives "c", and "a."
  // gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

std::string join(const std::string& directory, std::string_view name) {
  return (fs::path(directory) / fs::path(std::string(name))).string();
}

}  // namespace

// ---- construction and paths ----------------------------------------------------

std::string FLTFileManager::pathNamespace(std::string_view bundleIdentifier) {
  // The result is always one path component: "/" and NUL become "_", empty becomes "_", and "." or
  // ".." become "_" or "__".
  std::string result(bundleIdentifier);
  for (char& c : result) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (result.empty()) return "_";
  if (result == "." || result == "..") return std::string(result.size(), '_');
  return result;
}

FLTFileManager::FLTFileManager() : FLTFileManager(platform::Bundle::main()) {}

FLTFileManager::FLTFileManager(const platform::Bundle& bundle)
    : pathNamespace_(pathNamespace(TRLBundleIdentifierNamespace(bundle))) {
  // The root is the caches directory, then the store's root directory, then the namespace,
  // normalized.
  rootPath_ = (platform::cachesDirectory() / std::string(kFLTFileManagerRootDirectory) /
               pathNamespace_)
                  .lexically_normal()
                  .string();
}

FLTFileManager::FLTFileManager(RootTag, std::string rootPath, std::string pathNamespace)
    : rootPath_(std::move(rootPath)), pathNamespace_(std::move(pathNamespace)) {}

// Trailing slashes are stripped, so "/tmp/x/" gives root "/tmp/x" and namespace "x"; "/" stays "/"
// with an empty namespace.
FLTFileManager FLTFileManager::withRootPath(std::string rootPath) {
  std::string normal = fs::path(rootPath).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  std::string name = fs::path(normal).filename().string();
  return FLTFileManager(RootTag{}, std::move(normal), std::move(name));
}

std::string FLTFileManager::structurePath() const {
  return join(rootPath_, kFLTFileManagerStructureDirectory);
}
std::string FLTFileManager::activePath() const {
  return join(structurePath(), kFLTFileManagerActiveDirectory);
}
std::string FLTFileManager::pendingPath() const {
  return join(structurePath(), kFLTFileManagerPendingDirectory);
}
std::string FLTFileManager::processingPath() const {
  return join(structurePath(), kFLTFileManagerProcessingDirectory);
}
std::string FLTFileManager::preparedPath() const {
  return join(structurePath(), kFLTFileManagerPreparedDirectory);
}

// These hold full paths of visible entries only, in sorted order.
std::vector<std::string> FLTFileManager::activePathContents() const {
  return contentsOfDirectory(activePath());
}
std::vector<std::string> FLTFileManager::processingPathContents() const {
  return contentsOfDirectory(processingPath());
}
std::vector<std::string> FLTFileManager::preparedPathContents() const {
  return contentsOfDirectory(preparedPath());
}

// ---- opening directories ---------------------------------------------------------

namespace {

// The components of `path` below `root`; absent when `path` is not the
// root or inside it.
std::optional<std::vector<std::string>> componentsBelow(const fs::path& root, const fs::path& path) {
  const fs::path normalRoot = root.lexically_normal();
  fs::path normal = path.lexically_normal();
  // The trailing separator is dropped, so "/r/s/" compares as "/r/s"; the root path itself is left
  // alone.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  auto r = normalRoot.begin();
  auto p = normal.begin();
  for (; r != normalRoot.end(); ++r, ++p) {
    // An empty element comes only from a trailing separator of the root and matches nothing in the
    // path.
    if (r->empty()) continue;  // a trailing separator of the root
    // With root "/r", the path "/r2" fails here because "r2" differs from "r", so a matching
    // prefix of letters is not enough.
    if (p == normal.end() || *p != *r) return std::nullopt;
  }
  std::vector<std::string> components;
  for (; p != normal.end(); ++p) {
    if (p->empty() || *p == ".") continue;
    // A ".." left after normalization would climb out of the root, so the path counts as outside
    // it. With root "/r", the path "/r/s/a" gives {"s", "a"} and "/r" gives none.
    if (*p == "..") return std::nullopt;
    components.push_back(p->string());
  }
  return components;
}

// A store directory that an older build made open to others is closed
// again (only its owner can, and only it needs to).
void keepPrivate(int fd) {
  struct stat st {};
  // Only group and other bits trigger the change, and only for the effective owner, since fchmod
  // would fail for anyone else.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    ::fchmod(fd, kDirectoryMode);
  }
}

// Opens a directory for the *at calls. Inside the store every component
// below the root is opened without following links (and made first, mode
// 0700, when `create` is set; when `create` is set the root and what lies
// below it are made private if they are not); elsewhere the path is opened
// as it stands.
OpenedDir openDirectory(const std::string& root, const fs::path& path, bool create) {
  OpenedDir result;
  const auto below = componentsBelow(root, path);
  // Inside the store the walk starts at the root; outside it the whole path is opened in one call,
  // which follows links.
  const fs::path start = below ? fs::path(root) : path;
  if (create) {
    // With create set, the root, or the whole path when it lies outside, is made with links
    // followed.
    if (const int error = makeDirectories(start); error != 0) {
      result.error = error;
      return result;
    }
  }
  UniqueFd fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    result.error = errno;
    return result;
  }
  if (below) {
    if (create) keepPrivate(fd.get());
    for (const auto& component : *below) {
      // A failed mkdirat, including EEXIST, is ignored; the openat that follows decides whether
      // the component is usable.
      if (create && ::mkdirat(fd.get(), component.c_str(), kDirectoryMode) == 0) {
        ::fchmodat(fd.get(), component.c_str(), kDirectoryMode, 0);
      }
      UniqueFd next(
          ::openat(fd.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        // A link where a directory should be reads as "not a directory".
        result.error = errno == ELOOP ? ENOTDIR : errno;
        return result;
      }
      fd = std::move(next);
      if (create) keepPrivate(fd.get());
    }
  }
  result.fd = std::move(fd);
  return result;
}

}  // namespace

// ---- file operations -------------------------------------------------------------

bool FLTFileManager::createDirectoryAtPath(const std::string& path) const {
  // An empty path is reported as ENOENT without touching the disk.
  const OpenedDir dir = path.empty() ? OpenedDir{UniqueFd(), ENOENT}
                                     : openDirectory(rootPath_, path, /*create=*/true);
  if (dir.fd) return true;
  logLine("[FileManager] Unable to create directory " + errorText(dir.error, path));
  return false;
}

bool FLTFileManager::removeItemAtPath(const std::string& path) const {
  int error = EINVAL;
  // Paths that name no item are refused with EINVAL.
  if (const auto split = splitPath(path)) {
    const OpenedDir parent = openDirectory(rootPath_, split->parent, false);
    // The item is removed through its parent's descriptor, so a link as the last component is
    // unlinked, not followed.
    error = parent.fd ? removeTreeAt(parent.fd.get(), split->name, 0) : parent.error;
  }
  if (error == 0) return true;
  logLine("[FileManager] Failed to remove file '" + path + "' : " + errorText(error));
  return false;
}

bool FLTFileManager::removeContentsOfDirectoryAtPath(const std::string& path) const {
  bool allRemoved = true;
  // A failed entry does not stop the rest; the result is false if any entry failed.
  for (const auto& entry : contentsOfDirectory(path)) {
    if (!removeItemAtPath(entry)) allRemoved = false;
  }
  return allRemoved;
}

bool FLTFileManager::moveItemAtPath(const std::string& path, const std::string& directory) const {
  if (path.empty() || directory.empty()) {
    logLine("[FileManager] Failed to move file, inputs invalid");
    return false;
  }
  int error = EINVAL;
  if (const auto split = splitPath(path)) {
    const OpenedDir from = openDirectory(rootPath_, split->parent, false);
    // The destination is opened only when the source's parent opened, so the first failure's errno
    // is the one reported.
    const OpenedDir to = from.fd ? openDirectory(rootPath_, directory, false) : OpenedDir{};
    if (!from.fd || !to.fd) {
      error = from.fd ? to.error : from.error;
    } else {
      const char* name = split->name.c_str();
      // Never replace: a report already at the destination must survive.
      error = ::renameat2(from.fd.get(), name, to.fd.get(), name, RENAME_NOREPLACE) == 0 ? 0 : errno;
      // These errors mean the flag is unsupported; other errors, including EEXIST, stand as they
      // are.
      if (error == EINVAL || error == ENOSYS) {
        // File systems without the no-replace flag: check, then rename.
        struct stat st {};
        // The check does not follow links, so even a dangling link at the destination counts as
        // taken.
        if (::fstatat(to.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          error = EEXIST;
        } else {
          error = ::renameat(from.fd.get(), name, to.fd.get(), name) == 0 ? 0 : errno;
        }
      }
    }
  }
  if (error == 0) return true;
  // The joined text makes the log read "path 'a' to 'b'".
  logLine("[FileManager] Failed to move file: " + errorText(error, path + "' to '" + directory));
  return false;
}

bool FLTFileManager::moveItemsFromDirectory(const std::string& source,
                                            const std::string& destination) const {
  // Moving stops at the first failure, leaving that entry and the later ones in the source.
  for (const auto& entry : contentsOfDirectory(source)) {
    if (!moveItemAtPath(entry, destination)) return false;
  }
  return true;
}

void FLTFileManager::enumerateFilesInDirectory(const std::string& path,
                                               const FileBlock& block) const {
  if (path.empty() || !block) return;
  const OpenedDir dir = openDirectory(rootPath_, path, false);
  if (!dir.fd) return;
  int error = 0;
  // The names are sorted, so the block sees entries in name order.
  const auto names = entryNames(dir.fd.get(), &error);
  if (!names) return;
  for (const auto& name : *names) {
    // The block gets the full path and the extension, which is empty when there is none.
    if (isVisibleName(name)) block(join(path, name), pathExtension(name));
  }
}

std::vector<std::string> FLTFileManager::contentsOfDirectory(const std::string& path) const {
  std::vector<std::string> paths;
  enumerateFilesInDirectory(path, [&](const std::string& entry, const std::string&) {
    paths.push_back(entry);
  });
  return paths;
}

std::optional<std::uint64_t> FLTFileManager::fileSizeAtPath(const std::string& path) const {
  int error = EINVAL;
  if (const auto split = splitPath(path)) {
    const OpenedDir parent = openDirectory(rootPath_, split->parent, false);
    struct stat st {};
    if (parent.fd &&
        ::fstatat(parent.fd.get(), split->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // AT_SYMLINK_NOFOLLOW means a link reports its own size, not its target's.
      return static_cast<std::uint64_t>(st.st_size);
    }
    error = parent.fd ? errno : parent.error;
  }
  logLine("[Client] Unable to read file size: " + errorText(error, path));
  return std::nullopt;
}

// ---- launch set-up ------------------------------------------------------------------

bool FLTFileManager::prepareForNewLaunch() const {
  // Creation stops at the first failure; each call also makes the structure directory and the root
  // if needed.
  return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
         createDirectoryAtPath(preparedPath());
}

std::optional<std::string> FLTFileManager::setupNewPathForExecutionIdentifier(
    std::string_view identifier) const {
  // The identifier must be a single visible component, so the new directory lies directly in the
  // active directory.
  const bool plainName = isVisibleName(identifier) &&
                         identifier.find('/') == std::string_view::npos &&
                         identifier.find('\0') == std::string_view::npos;
  if (!plainName) {
    logLine("[FileManager] Unable to create directory " +
            errorText(EINVAL, join(activePath(), identifier)));
    return std::nullopt;
  }
  std::string path = join(activePath(), identifier);
  if (!createDirectoryAtPath(path)) return std::nullopt;
  return path;
}

bool FLTFileManager::removeLegacyDirectories() const {
  struct stat st {};
  const std::string legacy = join(rootPath_, kFLTFileManagerLegacyDirectory);
  // Any lstat failure is taken as no legacy item; a link at that name counts as present.
  if (::lstat(legacy.c_str(), &st) != 0) return true;
  const auto split = splitPath(rootPath_);
  int error = EINVAL;
  if (split) {
    // The root's parent is opened with links followed, and the whole root tree is removed, not
    // only the legacy directory.
    UniqueFd parent(::open(split->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    error = parent ? removeTreeAt(parent.get(), split->name, 0) : errno;
  }
  if (error != 0) {
    logLine("[Faultline:FileManager] Unable to remove legacy directory structure " +
            errorText(error, rootPath_));
    return false;
  }
  logLine("[Faultline:FileManager] Removed legacy structure at " + rootPath_);
  return true;
}

// ---- the tree's directories ---------------------------------------------------------

void FLTFileManager::enumerateReportsInProcessingDirectoryUsingBlock(
    const ReportBlock& block) const {
  if (!block) return;
  // The processing directory is held open so each entry can be checked relative to it, not by
  // path.
  const OpenedDir processing = openDirectory(rootPath_, processingPath(), false);
  if (!processing.fd) return;
  enumerateFilesInDirectory(processingPath(), [&](const std::string& path, const std::string&) {
    struct stat st {};
    const std::string name = fs::path(path).filename().string();
    // The check does not follow links, so only real directories are reported; a link to one is
    // skipped.
    if (::fstatat(processing.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return;
    }
    // The block gets the report object and its path.
    block(FLTInternalReport::reportWithPath(path), path);
  });
}

void FLTFileManager::enumerateFilesInActiveDirectoryUsingBlock(const FileBlock& block) const {
  enumerateFilesInDirectory(activePath(), block);
}

void FLTFileManager::enumerateFilesInPreparedDirectoryUsingBlock(const FileBlock& block) const {
  enumerateFilesInDirectory(preparedPath(), block);
}

bool FLTFileManager::removeUnfinishedPackages() const {
  // The package writer's temporary name: "." + final name + ".XXXXXX".
  const std::string marker = "." + std::string(kFLTFileManagerPreparedExtension) + ".";
  // The length of the random suffix on the writer's temporary names.
  constexpr std::size_t kTemplateLength = 6;
  const OpenedDir prepared = openDirectory(rootPath_, preparedPath(), false);
  if (!prepared.fd) return false;
  int error = 0;
  const auto names = entryNames(prepared.fd.get(), &error);
  if (!names) return false;
  bool allRemoved = true;
  for (const auto& name : *names) {
    // A match has a leading dot, at least one character before the marker, then the marker and six
    // final characters, for example ".name.<extension>.abcdef".
    const bool unfinished = name.size() > 1 + marker.size() + kTemplateLength && name.front() == '.' &&
                            name.compare(name.size() - kTemplateLength - marker.size(), marker.size(),
                                         marker) == 0;
    if (!unfinished) continue;
    // A plain unlink is used, so a directory with such a name fails and is logged.
    if (::unlinkat(prepared.fd.get(), name.c_str(), 0) != 0) {
      logLine("[FileManager] Failed to remove file '" + join(preparedPath(), name) + "' : " +
              errorText(errno));
      allRemoved = false;
    }
  }
  return allRemoved;
}

bool FLTFileManager::moveProcessingContentsToPrepared() const {
  return moveItemsFromDirectory(processingPath(), preparedPath());
}

bool FLTFileManager::movePendingToProcessing() const {
  return moveItemsFromDirectory(pendingPath(), processingPath());
}

bool FLTFileManager::removeContentsOfProcessingPath() const {
  return removeContentsOfDirectoryAtPath(processingPath());
}

bool FLTFileManager::removeContentsOfPendingPath() const {
  return removeContentsOfDirectoryAtPath(pendingPath());
}

bool FLTFileManager::removeContentsOfAllPaths() const {
  // Each stage is emptied into its own variable first, so a failure in one does not skip the
  // others.
  const bool processing = removeContentsOfProcessingPath();
  const bool pending = removeContentsOfPendingPath();
  const bool prepared = removeContentsOfDirectoryAtPath(preparedPath());
  const bool active = removeContentsOfDirectoryAtPath(activePath());
  return processing && pending && prepared && active;
}

}  // namespace vandrel::crash
