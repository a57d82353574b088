#include "crash/capture/flt_sdk_log.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/capture/flt_raw_syscalls.h"

// Everything here may run inside a signal handler: only open, write and
// close are called (write straight to the kernel, as the crash handler's
// small-stack part needs: flt_raw_syscalls.h), the state is reached
// through lock-free atomics, buffers are on the stack or static, and the
// caller's errno is restored before returning.

namespace vandrel::crash {
namespace {

std::atomic<const FLTSDKLogReadOnlyState*> gReadOnly{nullptr};
std::atomic<FLTSDKLogWritableState*> gWritable{nullptr};

static_assert(std::atomic_ref<int>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<FLTSDKLogWritableState*>::is_always_lock_free);

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kScratchSize = 21;  // 2^64 in decimal has 20 digits

// The hold buffer: taken by one thread at a time (gHoldTaken), and then
// touched by that thread only. Read in a signal handler: initial-exec, so
// reading the flag never allocates.
std::atomic<bool> gHoldTaken{false};
thread_local bool tlsHolding __attribute__((tls_model("initial-exec"))) = false;
char gHoldBuffer[kFLTSDKLogHoldBufferSize];
std::size_t gHoldUsed = 0;
int gHoldDescriptor = -1;
// Lines the full hold buffer could not take while the disk was short.
bool gHoldDropped = false;

void writeAll(int fd, const char* bytes, std::size_t length) noexcept {
  // Bounded: a descriptor that keeps taking nothing must not hang a crash.
  for (int attempts = 0; length > 0 && attempts < 50; ++attempts) {
    const long n = FLTRawWrite(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > length) return;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

void flushHold() noexcept {
  if (gHoldUsed > 0 && gHoldDescriptor >= 0) writeAll(gHoldDescriptor, gHoldBuffer, gHoldUsed);
  gHoldUsed = 0;
}

// Whether the volume of `fd` has room to spare for the log while a record
// is written; a volume that cannot be measured counts as roomy.
bool volumeHasRoom(int fd) noexcept {
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return true;
  return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_bsize) >=
         kFLTSDKLogDiskReserveBytes;
}

// Bytes of a finished line (or of a line longer than the line buffer) on
// their way to the file.
void deliver(int fd, const char* bytes, std::size_t length) noexcept {
  if (!tlsHolding) {
    writeAll(fd, bytes, length);
    return;
  }
  if (gHoldDescriptor != fd) flushHold();
  if (gHoldUsed + length > sizeof(gHoldBuffer)) {
    // The record being written comes first: on a nearly full disk the log
    // waits for it, and what the buffer cannot take is dropped.
    if (!volumeHasRoom(fd)) {
      gHoldDropped = true;
      return;
    }
    flushHold();
  }
  gHoldDescriptor = fd;
  if (length > sizeof(gHoldBuffer)) {
    writeAll(fd, bytes, length);
    return;
  }
  std::memcpy(gHoldBuffer + gHoldUsed, bytes, length);
  gHoldUsed += length;
}

std::uint64_t limitFor(int level) noexcept {
  return level >= kFLTSDKLogLevelWarn ? kFLTSDKLogCapBytes + kFLTSDKLogWarnReserveBytes
                                      : kFLTSDKLogCapBytes;
}

bool capReached(FLTSDKLogWritableState& writable, int level) noexcept {
  return std::atomic_ref<std::uint64_t>(writable.bytesWritten).load() >= limitFor(level);
}

// Counts `length` bytes against the cap; false (nothing counted) when they
// do not fit under the limit of `level`.
bool reserve(FLTSDKLogWritableState& writable, int level, std::size_t length) noexcept {
  std::atomic_ref<std::uint64_t> total(writable.bytesWritten);
  const std::uint64_t limit = limitFor(level);
  std::uint64_t current = total.load();
  do {
    if (current + length > limit) return false;
  } while (!total.compare_exchange_weak(current, current + length));
  return true;
}

// One line being put together. Past the cap (when `capped`) the rest of the
// line is dropped.
class Line {
 public:
  Line(int fd, int level, FLTSDKLogWritableState* capped) noexcept
      : fd_(fd), level_(level), capped_(capped) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void put(const char* bytes, std::size_t length) noexcept {
    while (length > 0) {
      if (used_ == sizeof(buffer_)) flush();
      const std::size_t room = sizeof(buffer_) - used_;
      const std::size_t take = length < room ? length : room;
      // Byte by byte, not through memcpy: a sanitizer's wrapper of it
      // takes more of the stack than a small signal stack can spare.
      for (std::size_t i = 0; i < take; ++i) buffer_[used_ + i] = bytes[i];
      used_ += take;
      bytes += take;
      length -= take;
    }
  }
  void put(const char* text) noexcept {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    put(text, length);
  }

  // Digits of `value` in `base`, built from the right.
  void putUnsigned(unsigned long long value, unsigned base) noexcept {
    char scratch[kScratchSize];
    std::size_t at = kScratchSize;
    do {
      scratch[--at] = kHexDigits[value % base];
      value /= base;
    } while (value != 0 && at > 0);
    put(scratch + at, kScratchSize - at);
  }

  // True when the line (or a part of it) was dropped at the cap.
  bool flush() noexcept {
    if (used_ > 0 && !dropped_) {
      if (capped_ != nullptr && !reserve(*capped_, level_, used_)) {
        dropped_ = true;
      } else {
        deliver(fd_, buffer_, used_);
      }
    }
    used_ = 0;
    return dropped_;
  }

 private:
  int fd_;
  int level_;
  FLTSDKLogWritableState* capped_;
  bool dropped_ = false;
  std::size_t used_ = 0;
  char buffer_[kFLTSDKLogLineBufferSize];
};

int openDescriptor(const FLTSDKLogReadOnlyState& readOnly,
                   FLTSDKLogWritableState& writable) noexcept {
  std::atomic_ref<int> descriptor(writable.descriptor);
  int fd = descriptor.load();
  if (fd != -1) return fd;
  const int opened =
      ::open(readOnly.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (opened < 0) return -1;
  int expected = -1;
  if (descriptor.compare_exchange_strong(expected, opened)) return opened;
  // Another thread opened it first: keep one descriptor.
  ::close(opened);
  return expected;
}

bool isInteger(const FLTSDKLogArg& arg) noexcept {
  return arg.kind == FLTSDKLogArg::Kind::Signed || arg.kind == FLTSDKLogArg::Kind::Unsigned;
}

unsigned long long integerBits(const FLTSDKLogArg& arg) noexcept {
  return arg.kind == FLTSDKLogArg::Kind::Signed
             ? static_cast<unsigned long long>(arg.signedValue)
             : arg.unsignedValue;
}

void writeConversion(Line& line, char conversion, const FLTSDKLogArg& arg) noexcept {
  using Kind = FLTSDKLogArg::Kind;
  switch (conversion) {
    case 'p':
      line.put("0x", 2);
      if (arg.kind == Kind::Pointer) {
        line.putUnsigned(reinterpret_cast<std::uintptr_t>(arg.pointer), 16);
      } else if (arg.kind == Kind::String) {
        line.putUnsigned(reinterpret_cast<std::uintptr_t>(arg.string), 16);
      } else {
        // Addresses often travel as integers in the crash path.
        line.putUnsigned(integerBits(arg), 16);
      }
      return;
    case 's':
      if (arg.kind == Kind::String || (arg.kind == Kind::Pointer && arg.pointer == nullptr)) {
        line.put(arg.kind == Kind::String && arg.string != nullptr ? arg.string : "(null)");
      } else {
        line.put("(invalid)");
      }
      return;
    case 'u':
    case 'x':
      if (!isInteger(arg)) break;
      line.putUnsigned(static_cast<std::uint32_t>(integerBits(arg)), conversion == 'u' ? 10 : 16);
      return;
    case 'd': {
      if (!isInteger(arg)) break;
      const auto value = static_cast<std::int32_t>(integerBits(arg));
      if (value < 0) line.put("-", 1);
      // The magnitude of INT32_MIN does not fit an int32; widen first.
      const long long wide = value;
      line.putUnsigned(static_cast<unsigned long long>(wide < 0 ? -wide : wide), 10);
      return;
    }
    default:
      break;
  }
  line.put("(invalid)");
}

bool takesArgument(char c) noexcept { return c == 'p' || c == 's' || c == 'u' || c == 'x' || c == 'd'; }

void writeFormatted(Line& line, const char* format, const FLTSDKLogArg* args,
                    std::size_t count) noexcept {
  std::size_t next = 0;
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c != '%') {
      // A run of ordinary characters at once.
      const char* end = c;
      while (end[1] != '\0' && end[1] != '%') ++end;
      line.put(c, static_cast<std::size_t>(end - c + 1));
      c = end;
      continue;
    }
    const char conversion = c[1];
    if (conversion == '\0') {
      line.put(c, 1);
      return;
    }
    ++c;
    if (!takesArgument(conversion)) {
      line.put(c - 1, 2);
      continue;
    }
    if (next >= count || args == nullptr) {
      line.put("(missing)");
      continue;
    }
    writeConversion(line, conversion, args[next++]);
  }
}

// Once per launch, past the cap: says that lines are being dropped. Not
// itself counted against the cap.
void noteDropped(int fd, FLTSDKLogWritableState& writable) noexcept {
  if (std::atomic_ref<int>(writable.droppedNoted).exchange(1) != 0) return;
  Line line(fd, kFLTSDKLogLevelWarn, nullptr);
  const FLTSDKLogArg args[] = {FLTSDKLogArg(__func__), FLTSDKLogArg(__LINE__),
                               FLTSDKLogArg(kFLTSDKLogCapBytes)};
  writeFormatted(line,
                 "WARN  [%s:%d] The SDK log reached its limit of %u bytes: "
                 "later lines are dropped\n",
                 args, 3);
  line.flush();
}

}  // namespace

void FLTSDKLogAttach(const FLTSDKLogReadOnlyState* readOnly,
                     FLTSDKLogWritableState* writable) noexcept {
  gReadOnly.store(readOnly);
  gWritable.store(writable);
}

int FLTSDKLogMinimumLevel() noexcept {
  FLTSDKLogWritableState* writable = gWritable.load();
  return writable == nullptr ? 0 : std::atomic_ref<int>(writable->minimumLevel).load();
}

void FLTSDKLogSetMinimumLevel(int level) noexcept {
  FLTSDKLogWritableState* writable = gWritable.load();
  if (writable != nullptr) std::atomic_ref<int>(writable->minimumLevel).store(level);
}

bool FLTSDKLogBeginHold() noexcept {
  if (tlsHolding) return true;
  bool expected = false;
  if (!gHoldTaken.compare_exchange_strong(expected, true)) return false;
  gHoldUsed = 0;
  gHoldDescriptor = -1;
  gHoldDropped = false;
  tlsHolding = true;
  return true;
}

void FLTSDKLogEndHold() noexcept {
  if (!tlsHolding) return;
  const int savedErrno = errno;
  flushHold();
  const int fd = gHoldDescriptor;
  const bool dropped = gHoldDropped;
  tlsHolding = false;
  gHoldTaken.store(false);
  if (dropped && fd >= 0) {
    Line line(fd, kFLTSDKLogLevelWarn, nullptr);
    const FLTSDKLogArg args[] = {FLTSDKLogArg(__func__), FLTSDKLogArg(__LINE__)};
    writeFormatted(line,
                   "WARN  [%s:%d] Lines were dropped while the crash was recorded: "
                   "the disk is nearly full\n",
                   args, 2);
    line.flush();
  }
  errno = savedErrno;
}

void FLTSDKLogWithArgs(int level, const char* format, const FLTSDKLogArg* args,
                       std::size_t count) noexcept {
  const FLTSDKLogReadOnlyState* readOnly = gReadOnly.load();
  FLTSDKLogWritableState* writable = gWritable.load();
  if (readOnly == nullptr || writable == nullptr || readOnly->path == nullptr ||
      format == nullptr) {
    return;
  }
  if (level < std::atomic_ref<int>(writable->minimumLevel).load()) return;
  const int savedErrno = errno;
  const int fd = openDescriptor(*readOnly, *writable);
  if (fd >= 0) {
    bool dropped = capReached(*writable, level);
    if (!dropped) {
      Line line(fd, level, writable);
      writeFormatted(line, format, args, count);
      dropped = line.flush();
    }
    if (dropped) noteDropped(fd, *writable);
  }
  errno = savedErrno;
}

}  // namespace vandrel::crash
