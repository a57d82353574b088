/*
 * Tracks the ELF images loaded into the process for crash capture. A registry walks the loader
 * with dl_iterate_phdr, compares the result with the images it knows, publishes each new image's
 * range and unwind sections in a fixed table of atomic slots, and queues load and unload records
 * that its queue writes as JSON sections to a record file. Refreshes come from init, the dlopen
 * and dlclose wrappers and an optional timer; the process's registry is made once by
 * FLTBinaryImageInit and published through an atomic pointer. Crash-time code reads the table
 * without locks, and FLTBinaryImageSafeSyncWithLoader walks the loader's link map directly to add
 * images the last refresh missed. A slot is claimed by swapping its load address in, its size is
 * stored last with release, and clearing the size first retires it.
 */
#include "crash/capture/flt_binary_images.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "crash/capture/flt_allocator.h"
#include "crash/capture/flt_context.h"
#include "crash/capture/flt_record_writer.h"
#include "crash/capture/flt_sdk_log.h"
#include "crash/capture/flt_utilities.h"
#include "crash/kit/trl_application_identity.h"
#include "platform/dispatch.h"
#include "platform/sync.h"

namespace vandrel::crash {
namespace {

// Both counters only grow, so their sum grows with every load or unload; an unchanged sum means
// the set of images has not changed.
struct LoaderCounters {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  unsigned long long sum() const { return adds + subs; }
};

struct SeenImage {
  FLTElfLoadedImageDetails details;
  std::string path;
};

struct Snapshot {
  LoaderCounters counters;
  std::vector<SeenImage> images;
};

// Returning 1 stops the walk after the first entry.
int readCounters(dl_phdr_info* info, size_t, void* data) {
  *static_cast<LoaderCounters*>(data) = {info->dlpi_adds, info->dlpi_subs};
  return 1;  // the counters are the same in every entry
}

// Every entry updates the counters, but only images FLTElfReadLoadedImage accepts are kept;
// returning 0 continues the walk.
int collectImage(dl_phdr_info* info, size_t, void* data) {
  auto* snapshot = static_cast<Snapshot*>(data);
  snapshot->counters = {info->dlpi_adds, info->dlpi_subs};
  SeenImage seen;
  if (FLTElfReadLoadedImage(*info, &seen.details)) {
    seen.path = FLTElfLoadedImagePath(*info);
    snapshot->images.push_back(std::move(seen));
  }
  return 0;
}

LoaderCounters currentCounters() {
  LoaderCounters counters;
  dl_iterate_phdr(readCounters, &counters);
  return counters;
}

// An image reloaded at another address counts as one unload plus one load.
bool sameImage(const SeenImage& a, const SeenImage& b) {
  return a.details.loadAddress == b.details.loadAddress && a.path == b.path &&
         std::strcmp(a.details.buildID, b.details.buildID) == 0;
}

struct RecordEvent {
  bool loaded = false;
  SeenImage image;
};

void writeEvent(FLTFile* file, const RecordEvent& event) {
  FLTFileWriteSectionStart(file, event.loaded ? "load" : "unload");
  FLTFileWriteHashStart(file);
  FLTFileWriteHashKey(file, "path");
  FLTBinaryImageWriteJSONString(file, event.image.path);
  FLTFileWriteHashEntryString(file, "uuid", event.image.details.buildID);
  FLTFileWriteHashEntryUint64(file, "base", event.image.details.loadAddress);
  FLTFileWriteHashEntryUint64(file, "size", event.image.details.size);
  FLTFileWriteHashEnd(file);
  FLTFileWriteSectionEnd(file);
}

// Claims a free slot for a loaded image; the slot index, or none when the
// table is full.
std::optional<std::size_t> storeLoaded(FLTBinaryImageWritableContext* table,
                                       const FLTElfLoadedImageDetails& d) {
  for (std::size_t i = 0; i < kFLTBinaryImageTableSlots; ++i) {
    FLTBinaryImageSlot& slot = table->slots[i];
    std::uintptr_t expected = 0;
    // The compare-exchange lets only one writer, a refresh or the crash-time sync, take a slot
    // whose address is still 0.
    if (!slot.loadAddress.compare_exchange_strong(expected, d.loadAddress, std::memory_order_acq_rel)) {
      continue;
    }
    // Relaxed stores, made visible to readers by the release store of the size below.
    slot.ehFrame.store(d.ehFrame, std::memory_order_relaxed);
    slot.unwindInfo.store(d.ehFrameHdr, std::memory_order_relaxed);
    // Published last: a reader that sees the size sees the sections.
    slot.size.store(d.size, std::memory_order_release);
    return i;
  }
  return std::nullopt;
}

void storeUnloaded(FLTBinaryImageSlot& slot) {
  // Size first: from here on no lookup matches the slot.
  slot.size.store(0, std::memory_order_release);
  slot.ehFrame.store(0, std::memory_order_relaxed);
  slot.unwindInfo.store(0, std::memory_order_relaxed);
}

}  // namespace

// The mutex guards the known images, the counters of the newest applied walk and the records
// waiting to be written; the file and its open state are touched only by jobs on `queue`.
struct FLTBinaryImageRegistry::Impl {
  struct Known {
    SeenImage image;
    std::optional<std::size_t> slot;  // none when the table was full
  };

  std::string recordPath;
  std::unique_ptr<platform::SerialQueue> ownQueue;
  // Either the queue given to the constructor or ownQueue.
  platform::Queue* queue = nullptr;
  FLTFile file;  // only on `queue`
  std::unique_ptr<platform::TimerSource> timer;

  platform::Mutex mutex;
  std::vector<Known> known VANDREL_GUARDED_BY(mutex);
  // None until the first refresh after init, so that refresh always walks the loader.
  std::optional<LoaderCounters> applied VANDREL_GUARDED_BY(mutex);
  std::vector<RecordEvent> pending VANDREL_GUARDED_BY(mutex);

  // On `queue`: writes what refreshes have queued, opening the file when
  // it is closed and closing it again if it was opened here.
  void drain() {
    std::vector<RecordEvent> events;
    {
      platform::MutexLock lock(mutex);
      // The whole batch is taken under the lock and written outside it, so refreshes are not held
      // up by file I/O.
      events.swap(pending);
    }
    if (events.empty()) return;
    bool openedHere = false;
    // init closes the file after its first burst, so a drain usually opens and closes it itself;
    // when opening fails a warning is logged and this batch is not written.
    if (file.fd < 0) {
      if (!FLTFileInitWithPathMode(&file, recordPath.c_str(), true, false)) {
        FLT_SDK_LOG_WARN("Error: unable to open binary image log file\n");
        return;
      }
      openedHere = true;
    }
    for (const auto& event : events) writeEvent(&file, event);
    if (openedHere) FLTFileCloseWithOffset(&file, nullptr);
  }
};

FLTBinaryImageRegistry::FLTBinaryImageRegistry(FLTBinaryImageWritableContext* table,
                                               std::string recordPath, platform::Queue* queue)
    : table_(table), impl_(std::make_unique<Impl>()) {
  VANDREL_CHECK(table != nullptr, "binary-image registry without a table");
  impl_->recordPath = std::move(recordPath);
  // file.path points into recordPath's buffer, which must stay unchanged for the registry's
  // lifetime.
  impl_->file.path = impl_->recordPath.c_str();
  if (queue == nullptr) {
    impl_->ownQueue = std::make_unique<platform::SerialQueue>(std::string(kFLTBinaryImageQueueLabel));
    queue = impl_->ownQueue.get();
  }
  impl_->queue = queue;
}

FLTBinaryImageRegistry::~FLTBinaryImageRegistry() {
  if (impl_->timer) impl_->timer->cancel();
  // A tick still running may post one more drain: wait for both.
  flush();
  flush();
  // The last close runs on the queue, which owns the file, and synchronously, before impl_ is
  // destroyed.
  impl_->queue->sync([impl = impl_.get()] {
    if (impl->file.fd >= 0) FLTFileCloseWithOffset(&impl->file, nullptr);
  });
}

void FLTBinaryImageRegistry::init() {
  // Each slot's size is cleared first and its load address last, with release, which frees it for
  // storeLoaded.
  for (auto& slot : table_->slots) {
    slot.size.store(0, std::memory_order_relaxed);
    slot.ehFrame.store(0, std::memory_order_relaxed);
    slot.unwindInfo.store(0, std::memory_order_relaxed);
    slot.loadAddress.store(0, std::memory_order_release);
  }
  {
    // With nothing known and no counters applied, the refresh below records every current image as
    // loaded.
    platform::MutexLock lock(impl_->mutex);
    impl_->known.clear();
    impl_->applied.reset();
    impl_->pending.clear();
  }
  Impl* impl = impl_.get();
  // Queued before the refresh, so the file is deleted and reopened before the drain that refresh
  // queues; this relies on the queue running its jobs in order.
  impl->queue->async([impl] {
    if (!FLTUnlinkIfExists(impl->recordPath.c_str())) {
      FLT_SDK_LOG_WARN("Unable to reset the binary image log file %s\n", impl->recordPath.c_str());
    }
    if (!FLTFileInitWithPathMode(&impl->file, impl->recordPath.c_str(), true, false)) {
      FLT_SDK_LOG_WARN("Error: Unable to open the binary image log file during init\n");
    }
  });
  (void)refresh();
  // The burst of initial records shares one open.
  impl->queue->async([impl] {
    if (impl->file.fd >= 0) FLTFileCloseWithOffset(&impl->file, nullptr);
  });
}

FLTBinaryImageRegistry::RefreshCounts FLTBinaryImageRegistry::refresh() {
  RefreshCounts counts;
  const LoaderCounters now = currentCounters();
  {
    platform::MutexLock lock(impl_->mutex);
    // Equal sums skip the full walk: nothing was added or removed since the last applied walk.
    if (impl_->applied && impl_->applied->sum() == now.sum()) return counts;
  }
  // The walk runs outside the lock: the loader takes its own lock for it.
  Snapshot snapshot;
  dl_iterate_phdr(collectImage, &snapshot);
  std::vector<std::uintptr_t> untracked;
  {
    platform::MutexLock lock(impl_->mutex);
    // An older walk finishing after a newer one must not undo it.
    if (impl_->applied && impl_->applied->sum() >= snapshot.counters.sum()) return counts;
    impl_->applied = snapshot.counters;
    std::vector<Impl::Known> still;
    // Each known image missing from the walk has its slot retired and an unload record queued.
    for (auto& known : impl_->known) {
      bool present = false;
      for (const auto& seen : snapshot.images) present = present || sameImage(known.image, seen);
      if (present) {
        still.push_back(std::move(known));
        continue;
      }
      if (known.slot) storeUnloaded(table_->slots[*known.slot]);
      impl_->pending.push_back({false, known.image});
      ++counts.unloaded;
    }
    impl_->known = std::move(still);
    // Each image of the walk not still known claims a slot and queues a load record; with the
    // table full it is still known and recorded, with no slot, and warned about after the lock.
    // Known {A, B} and a walk {A, C} give one unload (B) and one load (C).
    for (auto& seen : snapshot.images) {
      bool present = false;
      for (const auto& known : impl_->known) present = present || sameImage(known.image, seen);
      if (present) continue;
      auto slot = storeLoaded(table_, seen.details);
      if (!slot) untracked.push_back(seen.details.loadAddress);
      impl_->pending.push_back({true, seen});
      impl_->known.push_back({std::move(seen), slot});
      ++counts.loaded;
    }
  }
  // Logged after the lock is released.
  for (std::uintptr_t address : untracked) {
    FLT_SDK_LOG_WARN("Error: Unable to track a %s node %p\n", "loaded",
                     reinterpret_cast<const void*>(address));
  }
  if (counts.loaded + counts.unloaded > 0) {
    // A drain is queued only when something changed; it captures impl_, which the destructor keeps
    // alive until the queue is flushed.
    impl_->queue->async([impl = impl_.get()] { impl->drain(); });
  }
  return counts;
}

void* FLTBinaryImageRegistry::dlopenImage(const char* path, int flags) {
  void* handle = ::dlopen(path, flags);
  // Only a successful dlopen triggers a refresh; dlclose refreshes whatever its result.
  if (handle != nullptr) (void)refresh();
  return handle;
}

int FLTBinaryImageRegistry::dlcloseImage(void* handle) {
  const int result = ::dlclose(handle);
  (void)refresh();
  return result;
}

void FLTBinaryImageRegistry::startPeriodicRefresh(std::chrono::milliseconds interval,
                                                  platform::Scheduler& scheduler) {
  // A second call is ignored; each tick runs refresh on the registry's queue until the destructor
  // cancels the timer.
  if (impl_->timer) return;
  impl_->timer = std::make_unique<platform::TimerSource>(
      *impl_->queue, interval, [this] { (void)refresh(); }, scheduler);
  impl_->timer->start();
}

void FLTBinaryImageRegistry::flush() {
  // The empty job returns once every job queued before it has run.
  impl_->queue->sync([] {});
}

bool FLTBinaryImageRegistry::findImageForUUID(std::string_view uuid, FLTElfLoadedImageDetails* details) {
  if (details == nullptr || uuid.empty()) {
    FLT_SDK_LOG_WARN("null input\n");
    return false;
  }
  // A fresh walk rather than the known list, so images no refresh has processed yet are found as
  // well.
  Snapshot snapshot;
  dl_iterate_phdr(collectImage, &snapshot);
  for (const auto& seen : snapshot.images) {
    const std::string_view id(seen.details.buildID);
    // The lengths are compared first, then the normalized `uuid` with the build ID.
    if (id.size() == uuid.size() && FLTNormalizeUUID(uuid) == id) {
      *details = seen.details;
      return true;
    }
  }
  return false;
}

bool FLTBinaryImageSafeFindImageInTable(const FLTBinaryImageWritableContext* table,
                                        std::uintptr_t address, FLTBinaryImageRuntimeNode* node) noexcept {
  // Reads only the slots' atomics: no lock and no allocation.
  if (table == nullptr || node == nullptr) return false;
  for (const auto& slot : table->slots) {
    const std::uintptr_t base = slot.loadAddress.load(std::memory_order_acquire);
    if (base == 0) continue;
    const std::uintptr_t size = slot.size.load(std::memory_order_acquire);
    // Writing the test as address - base >= size avoids overflowing base + size; with base 0x1000
    // and size 0x200, 0x11ff matches and 0x1200 does not.
    if (size == 0 || address < base || address - base >= size) continue;
    node->loadAddress = base;
    node->size = size;
    node->ehFrame = slot.ehFrame.load(std::memory_order_relaxed);
    node->unwindInfo = slot.unwindInfo.load(std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool FLTBinaryImageHasUnwindInfo(const FLTBinaryImageRuntimeNode& node) noexcept {
  // Unwind info below kFLTMinimumValidAddress, including the 0 of a retired slot, counts as
  // absent.
  return node.unwindInfo >= kFLTMinimumValidAddress;
}

// ---- the process's registry -----------------------------------------------------

namespace {
// Null until FLTBinaryImageInit has run; the release store there and the acquire load in
// FLTBinaryImageSharedRegistry make the registry's init visible to users.
std::atomic<FLTBinaryImageRegistry*> gRegistry{nullptr};
}  // namespace

void FLTBinaryImageInit(FLTBinaryImageWritableContext* table, const char* recordPath) {
  if (table == nullptr || recordPath == nullptr) return;
  // Only the first call with non-null arguments makes the registry; later calls with another table
  // or path change nothing.
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives as long as the process, like the table it fills.
    auto* registry = new FLTBinaryImageRegistry(table, recordPath, FLTBinaryImagesQueue());
    registry->init();
    // Published only after init, so users never see a registry without its first refresh.
    gRegistry.store(registry, std::memory_order_release);
  });
}

void FLTBinaryImageContextSetUp(FLTReadOnlyContext* readOnly, FLTWritableContext* writable,
                                FLTAllocator* allocator) {
  if (readOnly == nullptr || writable == nullptr) return;
  // An existing table is kept; a new one is placement-constructed in allocator memory and never
  // destroyed.
  if (writable->binaryImages == nullptr) {
    void* memory = FLTAllocatorSafeAllocate(allocator, sizeof(FLTBinaryImageWritableContext),
                                            kFLTAllocationTypeWritable);
    if (memory == nullptr) {
      FLT_SDK_LOG_WARN("Error: Writable context is NULL\n");
      return;
    }
    writable->binaryImages = new (memory) FLTBinaryImageWritableContext{};
  }
  FLTBinaryImageInit(writable->binaryImages, readOnly->binaryImagePath);
}

void FLTBinaryImageRegisterWithContext() noexcept {
  FLTContextRegisterBinaryImageSetUp(FLTBinaryImageContextSetUp, FLTBinaryImageRecordMainExecutable);
}

FLTBinaryImageRegistry* FLTBinaryImageSharedRegistry() {
  return gRegistry.load(std::memory_order_acquire);
}

bool FLTBinaryImageSafeFindImageForAddress(std::uintptr_t address, FLTBinaryImageRuntimeNode* node) noexcept {
  if (!FLTContextIsInitialized()) return false;
  FLTWritableContext* writable = FLTContextWritable();
  if (writable == nullptr) return false;
  return FLTBinaryImageSafeFindImageInTable(writable->binaryImages, address, node);
}

void FLTBinaryImageRefresh() {
  // Before init, refresh does nothing and the wrappers below fall back to the plain loader calls.
  if (auto* registry = FLTBinaryImageSharedRegistry()) (void)registry->refresh();
}

void* FLTBinaryImageDlopen(const char* path, int flags) {
  if (auto* registry = FLTBinaryImageSharedRegistry()) return registry->dlopenImage(path, flags);
  return ::dlopen(path, flags);
}

int FLTBinaryImageDlclose(void* handle) {
  if (auto* registry = FLTBinaryImageSharedRegistry()) return registry->dlcloseImage(handle);
  return ::dlclose(handle);
}

bool FLTBinaryImageRecordMainExecutable(FLTFile* file) {
  Snapshot snapshot;
  dl_iterate_phdr([](dl_phdr_info* info, size_t size, void* data) {
    collectImage(info, size, data);
    return 1;  // the first entry is the main program
  }, &snapshot);
  // Empty when the ELF reader rejected the first entry.
  if (snapshot.images.empty()) return false;
  const auto& main = snapshot.images.front().details;
  FLTFileWriteSectionStart(file, "executable");
  FLTFileWriteHashStart(file);
  FLTFileWriteHashEntryString(file, "architecture", TRLCurrentArchitectureName().data());
  FLTFileWriteHashEntryString(file, "uuid", main.buildID);
  FLTFileWriteHashEntryUint64(file, "base", main.loadAddress);
  FLTFileWriteHashEntryUint64(file, "size", main.size);
  // Always false for ELF images.
  FLTFileWriteHashEntryBoolean(file, "encrypted", false);
  // ELF declares no minimum or linked SDK version.
  FLTFileWriteHashEntryString(file, "minimum_sdk_version", "0.0.0");
  FLTFileWriteHashEntryString(file, "built_sdk_version", "0.0.0");
  FLTFileWriteHashEnd(file);
  FLTFileWriteSectionEnd(file);
  return true;
}

namespace {

// Writes a JSON string through a small buffer on the stack: no heap, so
// crash time may use it too.
class JSONStringWriter {
 public:
  explicit JSONStringWriter(FLTFile* file) noexcept : file_(file) { put('"'); }
  JSONStringWriter(const JSONStringWriter&) = delete;
  JSONStringWriter& operator=(const JSONStringWriter&) = delete;

  void add(unsigned char c) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
      put('\\');
      put(static_cast<char>(c));
    } else if (c < 0x20) {
      for (char e : {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]}) put(e);
    } else {
      put(static_cast<char>(c));
    }
  }

  void finish() noexcept {
    put('"');
    if (used_ > 0) FLTFileWriteWithOffset(file_, buffer_, used_);
    used_ = 0;
    file_->needsComma = true;
  }

 private:
  void put(char c) noexcept {
    // A full buffer is written before the next character, so the file receives 128-byte pieces.
    if (used_ == sizeof(buffer_)) {
      FLTFileWriteWithOffset(file_, buffer_, used_);
      used_ = 0;
    }
    buffer_[used_++] = c;
  }

  FLTFile* file_;
  char buffer_[128];
  std::size_t used_ = 0;
};

}  // namespace

void FLTBinaryImageWriteJSONString(FLTFile* file, std::string_view text) {
  JSONStringWriter writer(file);
  for (unsigned char c : text) writer.add(c);
  writer.finish();
}

// ---- crash time: the loader's own list ----------------------------------------

namespace {

// The part of the loader's entry for one object that its public interface
// declares (<link.h>): load bias, name, dynamic section, list links.
struct LinkMapEntry {
  std::uintptr_t bias;
  std::uintptr_t name;
  std::uintptr_t dynamic;
  std::uintptr_t next;
  std::uintptr_t previous;
};
// Five pointer-sized fields, read in one FLTReadMemory call.
static_assert(sizeof(LinkMapEntry) == 5 * sizeof(void*));

// More objects than any process loads: a bound on a list gone circular.
constexpr std::size_t kMaxLoaderEntries = 8192;

// The NUL-terminated text at `address` of this process as a JSON string,
// read a piece at a time without crossing into a page that may be absent.
void writeForeignJSONString(FLTFile* file, std::uintptr_t address) noexcept {
  JSONStringWriter writer(file);
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kMaxLength = 4096;
  // Stops at a NUL, at an unreadable piece, at an address below kFLTMinimumValidAddress or after
  // 4096 bytes; starting at 0x1ff0, the first piece is 16 bytes up to the page end, then 64-byte
  // pieces.
  for (std::size_t taken = 0; address >= kFLTMinimumValidAddress && taken < kMaxLength;) {
    unsigned char piece[64];
    const std::size_t toPageEnd = kPage - (address % kPage);
    const std::size_t length = toPageEnd < sizeof(piece) ? toPageEnd : sizeof(piece);
    if (!FLTReadMemory(address, piece, length)) break;
    std::size_t i = 0;
    for (; i < length && piece[i] != 0; ++i) writer.add(piece[i]);
    // A NUL inside the piece ends the string.
    if (i < length) break;
    address += length;
    taken += length;
  }
  writer.finish();
}

bool isKnown(const FLTBinaryImageWritableContext* table, std::uintptr_t loadAddress) noexcept {
  for (const auto& slot : table->slots) {
    if (slot.loadAddress.load(std::memory_order_acquire) == loadAddress &&
        slot.size.load(std::memory_order_acquire) != 0) {
      return true;
    }
  }
  return false;
}

// An address range holds one image at a time: a slot of an image unloaded
// since (whose range the new one now takes) no longer matches.
void retireOverlapping(FLTBinaryImageWritableContext* table,
                       const FLTElfLoadedImageDetails& image) noexcept {
  for (auto& slot : table->slots) {
    const std::uintptr_t base = slot.loadAddress.load(std::memory_order_acquire);
    const std::uintptr_t size = slot.size.load(std::memory_order_acquire);
    // Half-open ranges: a slot [0x1000, 0x2000) overlaps an image at [0x1800, 0x2800) but not one
    // starting at 0x2000.
    if (size != 0 && base < image.loadAddress + image.size && image.loadAddress < base + size) {
      storeUnloaded(slot);
    }
  }
}

void writeCrashTimeLoadLine(FLTFile* file, const FLTElfLoadedImageDetails& image,
                            std::uintptr_t name) noexcept {
  // A line the images queue had only begun when its thread was stopped is
  // ended first (the reader skips the empty line this leaves otherwise).
  FLTFileWriteWithOffset(file, "\n", 1);
  FLTFileWriteSectionStart(file, "load");
  FLTFileWriteHashStart(file);
  FLTFileWriteHashKey(file, "path");
  writeForeignJSONString(file, name);
  FLTFileWriteHashEntryString(file, "uuid", image.buildID);
  FLTFileWriteHashEntryUint64(file, "base", image.loadAddress);
  FLTFileWriteHashEntryUint64(file, "size", image.size);
  FLTFileWriteHashEnd(file);
  FLTFileWriteSectionEnd(file);
}

}  // namespace

std::size_t FLTBinaryImageSafeSyncWithLoader(FLTBinaryImageWritableContext* table,
                                             const char* recordPath) noexcept {
  if (table == nullptr) return 0;
  std::uintptr_t link = 0;
  // The list head is read through FLTReadMemory like every other loader pointer here.
  if (!FLTReadMemory(reinterpret_cast<std::uintptr_t>(&_r_debug.r_map), &link, sizeof(link))) {
    return 0;
  }
  FLTFile file;
  bool opened = false;
  std::size_t added = 0;
  // Bounded by kMaxLoaderEntries, and ends at a link below kFLTMinimumValidAddress or an entry it
  // cannot read.
  for (std::size_t seen = 0; link >= kFLTMinimumValidAddress && seen < kMaxLoaderEntries; ++seen) {
    LinkMapEntry entry;
    if (!FLTReadMemory(link, &entry, sizeof(entry))) break;
    // The next link is taken before the checks, so skipped entries still advance the walk.
    link = entry.next;
    FLTElfLoadedImageDetails image;
    // Entries with a bias below the minimum (0 included), images already in the table and headers
    // the ELF reader rejects are skipped.
    if (entry.bias < kFLTMinimumValidAddress || isKnown(table, entry.bias) ||
        !FLTElfReadLoadedImageFromHeader(entry.bias, &image)) {
      continue;
    }
    // Slots of images whose range the new one now occupies are retired before a slot is claimed.
    retireOverlapping(table, image);
    if (!storeLoaded(table, image)) {
      FLT_SDK_LOG_WARN("Error: Unable to track a %s node %p\n", "loaded",
                       reinterpret_cast<const void*>(image.loadAddress));
    }
    // Counted even when the table was full and no slot was claimed.
    ++added;
    FLT_SDK_LOG_INFO("Image loaded since the last refresh at %p\n",
                     reinterpret_cast<const void*>(image.loadAddress));
    // Opened once, at the first new image; if opening fails no lines are written, but the table is
    // still updated.
    if (!opened && recordPath != nullptr) opened = FLTFileInitWithPathMode(&file, recordPath, true, false);
    if (opened) writeCrashTimeLoadLine(&file, image, entry.name);
  }
  if (opened) FLTFileCloseWithOffset(&file, nullptr);
  return added;
}

std::size_t FLTBinaryImageSafeSyncWithLoader() noexcept {
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  FLTWritableContext* writable = FLTContextWritable();
  // Returns 0 until the context is initialized and both of its parts exist.
  if (!FLTContextIsInitialized() || readOnly == nullptr || writable == nullptr) return 0;
  return FLTBinaryImageSafeSyncWithLoader(writable->binaryImages, readOnly->binaryImagePath);
}

}  // namespace vandrel::crash
