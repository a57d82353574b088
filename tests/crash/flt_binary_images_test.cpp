/*
 * Tests the binary image registry. Its init writes a load line for each image the loader accepts
 * into a record file and fills a fixed slot table that lookups search by address. dlopenImage,
 * dlcloseImage and the refreshes keep that table and the file in step, and a sync with the loader
 * list brings in images opened past the registry. Each test gets a fresh table and registry from
 * the fixture, and readLines parses the flushed record back. Further cases cover a lookup from a
 * signal handler, lookup by build ID, and the executable section with escaped paths read back.
 */
#include "crash/capture/flt_binary_images.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crash/capture/flt_record_reader.h"
#include "crash/capture/flt_record_writer.h"
#include "crash/capture/flt_utilities.h"
#include "crash/kit/trl_application_identity.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "tests/crash/capture_test_support.h"
#include "tests/support/sanitizers.h"

namespace vandrel::crash {
namespace {

using capture_test::SdkLogTest;

// One load or unload section of the record. A field the section lacks keeps its empty or zero
// default.
struct Line {
  std::string kind;  // "load" / "unload"
  std::string path;
  std::string uuid;
  std::int64_t base = 0;
  std::int64_t size = 0;
};

std::vector<Line> readLines(const std::string& path) {
  std::vector<Line> lines;
  auto read = FLTFileReadSections(path.c_str(), false);
  // An unreadable record gives no lines rather than failing here, and the callers' size assertions
  // then report it.
  if (!read.ok()) return lines;
  EXPECT_TRUE(read.value().complete());
  for (const auto& section : read.value().sections) {
    const auto* dictionary = section.asDictionary();
    // Only one-key dictionaries, shaped as kind to body, become Lines; any other section is
    // skipped.
    if (dictionary == nullptr || dictionary->size() != 1) continue;
    const auto& [kind, body] = *dictionary->begin();
    Line line;
    line.kind = kind;
    if (const auto* v = body.find("path"); v && v->asString()) line.path = *v->asString();
    if (const auto* v = body.find("uuid"); v && v->asString()) line.uuid = *v->asString();
    // A base that is not an integer reads as 0, the same as a missing one.
    if (const auto* v = body.find("base")) line.base = v->asInt().value_or(0);
    if (const auto* v = body.find("size")) line.size = v->asInt().value_or(0);
    lines.push_back(line);
  }
  return lines;
}

// Callback for dl_iterate_phdr. It keeps only the images FLTElfReadLoadedImage accepts, so the
// list matches what the registry records. Returning 0 lets the iteration go on to the last image.
int collectPath(dl_phdr_info* info, size_t, void* data) {
  FLTElfLoadedImageDetails details;
  if (FLTElfReadLoadedImage(*info, &details)) {
    static_cast<std::vector<std::string>*>(data)->push_back(FLTElfLoadedImagePath(*info));
  }
  return 0;
}

// A slot counts as claimed when its loadAddress is nonzero; the tests claim free slots by
// compare-exchange against 0.
std::size_t claimedSlots(const FLTBinaryImageWritableContext& table) {
  std::size_t claimed = 0;
  for (const auto& slot : table.slots) claimed += slot.loadAddress.load() != 0 ? 1 : 0;
  return claimed;
}

// A small library this test process has not loaded yet, so that closing
// it really unmaps it.
std::string unloadedLibrary() {
  // A candidate that is already loaded is skipped. The RTLD_NOLOAD open only added a reference,
  // and the dlclose drops that reference again.
  for (const char* name : {"libbz2.so.1", "libltdl.so.7", "libexpat.so.1", "libuuid.so.1.3.0"}) {
    if (void* loaded = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(loaded);
      continue;
    }
    // A trial open proves the library exists; closing it at once leaves it unmapped, so the test's
    // own load is a fresh mapping.
    if (void* probe = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
      ::dlclose(probe);
      return name;
    }
  }
  return {};
}

std::uintptr_t addressOf(void* handle) {
  // Any exported function: the start of its text segment is enough.
  Dl_info where{};
  // Each candidate exports one of these four symbols, so one of the lookups succeeds for whichever
  // library was picked.
  void* symbol = ::dlsym(handle, "BZ2_bzlibVersion");
  if (symbol == nullptr) symbol = ::dlsym(handle, "lt_dlinit");
  if (symbol == nullptr) symbol = ::dlsym(handle, "XML_ParserCreate");
  if (symbol == nullptr) symbol = ::dlsym(handle, "uuid_generate");
  // Returns 0 when no symbol was found or dladdr places it in no loaded object, and the tests
  // assert against 0.
  return ::dladdr(symbol, &where) != 0 ? reinterpret_cast<std::uintptr_t>(symbol) : 0;
}

class FLTBinaryImagesTest : public SdkLogTest {
 protected:
  void SetUp() override {
    SdkLogTest::SetUp();
    recordPath_ = path("binary_images.fltrecord");
    // The registry writes into table_, which the member initializer creates anew for each test, so
    // slot counts start from an empty table.
    registry_ = std::make_unique<FLTBinaryImageRegistry>(table_.get(), recordPath_);
  }
  void TearDown() override {
    // The registry is destroyed before the base teardown, which also stops a periodic refresh that
    // would otherwise keep touching the table.
    registry_.reset();
    SdkLogTest::TearDown();
  }
  std::vector<Line> lines() {
    // Flushes first, so that lines still buffered by the registry are in the file before it is
    // parsed.
    registry_->flush();
    return readLines(recordPath_);
  }
  // Callers that only need found or not found pass no node, and the result then goes to scratch.
  bool find(std::uintptr_t address, FLTBinaryImageRuntimeNode* node = nullptr) {
    FLTBinaryImageRuntimeNode scratch;
    return FLTBinaryImageSafeFindImageInTable(table_.get(), address, node ? node : &scratch);
  }

  std::unique_ptr<FLTBinaryImageWritableContext> table_ = std::make_unique<FLTBinaryImageWritableContext>();
  std::string recordPath_;
  std::unique_ptr<FLTBinaryImageRegistry> registry_;
};

TEST_F(FLTBinaryImagesTest, InitRecordsEveryLoadedImageInLoaderOrder) {
  registry_->init();
  std::vector<std::string> expected;
  dl_iterate_phdr(collectPath, &expected);
  const auto recorded = lines();
  // Same count, and below the same order, as dl_iterate_phdr gives with the same filter.
  ASSERT_EQ(recorded.size(), expected.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].kind, "load");
    EXPECT_EQ(recorded[i].path, expected[i]);
    EXPECT_GT(recorded[i].size, 0);
  }
  // When the executable has a build ID, the first line is the main program's, with that ID as hex.
  if (auto id = TRLMainExecutableBuildID()) {
    EXPECT_EQ(recorded[0].uuid, TRLHexStringFromData(*id));
  }

  // An address in this test's own code maps back to the main program, with
  // its unwind sections.
  FLTBinaryImageRuntimeNode node;
  ASSERT_TRUE(find(reinterpret_cast<std::uintptr_t>(&readLines), &node));
  EXPECT_EQ(static_cast<std::int64_t>(node.loadAddress), recorded[0].base);
  EXPECT_TRUE(FLTBinaryImageHasUnwindInfo(node));
  EXPECT_GE(node.ehFrame, kFLTMinimumValidAddress);
  // Address 0 and a null table both give no match.
  EXPECT_FALSE(find(0));
  EXPECT_FALSE(FLTBinaryImageSafeFindImageInTable(nullptr, node.loadAddress, &node));

  // Nothing changed in the loader: nothing to record.
  const auto counts = registry_->refresh();
  // refresh reports how many images it added and removed; with no loader change both are 0.
  EXPECT_EQ(counts.loaded + counts.unloaded, 0u);
  EXPECT_EQ(lines().size(), recorded.size());
}

TEST_F(FLTBinaryImagesTest, DlopenAndDlcloseAreTrackedAndUnloadedSlotsStayTaken) {
  const std::string library = unloadedLibrary();
  if (library.empty()) GTEST_SKIP() << "no spare shared library to load";
  registry_->init();
  // Baseline for the count at the end, after two loads and one unload.
  const std::size_t before = claimedSlots(*table_);

  void* handle = registry_->dlopenImage(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const std::uintptr_t address = addressOf(handle);
  ASSERT_NE(address, 0u);
  FLTBinaryImageRuntimeNode node;
  ASSERT_TRUE(find(address, &node));
  EXPECT_TRUE(FLTBinaryImageHasUnwindInfo(node));
  auto recorded = lines();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back().kind, "load");
  // Only the part of the name before its first dot is matched, e.g. "libbz2" from "libbz2.so.1",
  // because the recorded path may be the loader's full path.
  EXPECT_NE(recorded.back().path.find(library.substr(0, library.find('.'))), std::string::npos);
  EXPECT_EQ(recorded.back().base, static_cast<std::int64_t>(node.loadAddress));

  ASSERT_EQ(registry_->dlcloseImage(handle), 0);
  // The address is gone from lookups even though, as checked below, its slot stays claimed.
  EXPECT_FALSE(find(address));
  recorded = lines();
  EXPECT_EQ(recorded.back().kind, "unload");
  EXPECT_EQ(recorded.back().base, static_cast<std::int64_t>(node.loadAddress));

  // Loading it again takes a fresh slot.
  handle = registry_->dlopenImage(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(find(addressOf(handle)));
  // The first load's slot is still claimed after its unload, and the reload takes another one,
  // hence two more than the baseline.
  EXPECT_EQ(claimedSlots(*table_), before + 2);
  registry_->dlcloseImage(handle);
}

TEST_F(FLTBinaryImagesTest, PeriodicRefreshCatchesImagesOpenedBehindItsBack) {
  const std::string library = unloadedLibrary();
  if (library.empty()) GTEST_SKIP() << "no spare shared library to load";
  platform::ManualClock clock;
  platform::Scheduler scheduler(clock);
  registry_->init();
  // Refresh every 5 seconds, with time driven by the manual clock.
  registry_->startPeriodicRefresh(std::chrono::seconds(5), scheduler);
  // Plain dlopen bypasses the registry, so the table does not know the image until a refresh runs.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const std::uintptr_t address = addressOf(handle);
  EXPECT_FALSE(find(address));
  // Advancing the clock by one period makes the refresh due. It runs on the scheduler, not here,
  // so the loop polls for up to 5 real seconds.
  clock.advance(std::chrono::seconds(5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!find(address) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(find(address));
  registry_.reset();  // stops the timer before the library goes
  ::dlclose(handle);
}

TEST_F(FLTBinaryImagesTest, LoaderListBringsInWhatWasOpenedBehindTheRegistrysBack) {
  const std::string library = unloadedLibrary();
  if (library.empty()) GTEST_SKIP() << "no spare shared library to load";
  registry_->init();
  const std::size_t recordedAtInit = lines().size();
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const std::uintptr_t address = addressOf(handle);
  Dl_info where{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(address), &where), 0);
  // dli_fbase is the image's load base, which is the base the sync below must record.
  const auto base = reinterpret_cast<std::uintptr_t>(where.dli_fbase);
  EXPECT_FALSE(find(address));
  // A slot left from an image that once lay across the same addresses.
  for (auto& slot : table_->slots) {
    std::uintptr_t free = 0;
    // Plants a stale entry in the first free slot. It starts 4096 below base and ends 16 bytes
    // past address, e.g. base 0x7000 and address 0x7100 give start 0x6000, size 0x1110, end
    // 0x7110, so the entry covers address.
    if (slot.loadAddress.compare_exchange_strong(free, base - 4096)) {
      slot.size.store(address - base + 4096 + 16);
      break;
    }
  }
  FLTBinaryImageRuntimeNode node;
  ASSERT_TRUE(find(address, &node));
  EXPECT_EQ(node.loadAddress, base - 4096);

  // The sync adds exactly one image. Afterwards the lookup returns the real base, so the loader's
  // entry wins over the stale one.
  EXPECT_EQ(FLTBinaryImageSafeSyncWithLoader(table_.get(), recordPath_.c_str()), 1u);
  ASSERT_TRUE(find(address, &node));
  EXPECT_EQ(node.loadAddress, base);
  EXPECT_TRUE(FLTBinaryImageHasUnwindInfo(node));
  const auto recorded = lines();
  ASSERT_EQ(recorded.size(), recordedAtInit + 1);
  EXPECT_EQ(recorded.back().kind, "load");
  EXPECT_EQ(recorded.back().path, where.dli_fname);
  EXPECT_EQ(recorded.back().base, static_cast<std::int64_t>(base));
  EXPECT_EQ(recorded.back().uuid, FLTElfBinary::binaryWithPath(where.dli_fname).value().uuid());
  // Known now: a second look adds nothing.
  EXPECT_EQ(FLTBinaryImageSafeSyncWithLoader(table_.get(), recordPath_.c_str()), 0u);
  registry_.reset();
  ::dlclose(handle);
}

TEST_F(FLTBinaryImagesTest, FullTableStillRecordsTheLoad) {
  const std::string library = unloadedLibrary();
  if (library.empty()) GTEST_SKIP() << "no spare shared library to load";
  registry_->init();
  // Claims every free slot with the nonzero value 1, so no slot is left for the next load.
  for (auto& slot : table_->slots) {
    std::uintptr_t free = 0;
    slot.loadAddress.compare_exchange_strong(free, 1);
  }
  void* handle = registry_->dlopenImage(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  // The image cannot be found because it got no slot, yet its load line is written and an error is
  // logged.
  EXPECT_FALSE(find(addressOf(handle)));
  EXPECT_EQ(lines().back().kind, "load");
  EXPECT_NE(log().find("Error: Unable to track a loaded node 0x"), std::string::npos);
  registry_->dlcloseImage(handle);
  // The unload is recorded as well, even though the image never had a slot.
  EXPECT_EQ(lines().back().kind, "unload");
}

// A signal handler takes no arguments, so the table reaches it through this global, set before the
// fork.
FLTBinaryImageWritableContext* gChildTable = nullptr;

// Looks up an address inside itself and reports through the exit status: 0 when found with unwind
// info, 1 otherwise. _exit leaves the child without running the parent's exit handlers.
void lookUpInHandler(int) {
  FLTBinaryImageRuntimeNode node;
  const bool found = FLTBinaryImageSafeFindImageInTable(
      gChildTable, reinterpret_cast<std::uintptr_t>(&lookUpInHandler), &node);
  _exit(found && FLTBinaryImageHasUnwindInfo(node) ? 0 : 1);
}

TEST_F(FLTBinaryImagesTest, LookupWorksInsideASignalHandler) {
  if (test_support::kUnderThreadSanitizer) {
    GTEST_SKIP() << "expects the handler to have run when raise() returns; ThreadSanitizer defers it";
  }
  registry_->init();
  registry_->flush();
  gChildTable = table_.get();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction action {};
    action.sa_handler = lookUpInHandler;
    sigaction(SIGUSR1, &action, nullptr);
    raise(SIGUSR1);
    // Status 2 is reached only if raise returns without the handler having exited.
    _exit(2);
  }
  int status = 0;
  ASSERT_TRUE(capture_test::waitForChild(child, &status));
  // The child must have exited on its own; a crash in the handler shows as a signal instead.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FLTBinaryImagesTest, ProcessLookupFailsBeforeTheContextIsInitialized) {
  FLTBinaryImageRuntimeNode node;
  EXPECT_FALSE(FLTBinaryImageSafeFindImageForAddress(
      reinterpret_cast<std::uintptr_t>(&lookUpInHandler), &node));
}

TEST_F(FLTBinaryImagesTest, FindsLoadedImageByBuildIDInAnyCase) {
  auto id = TRLMainExecutableBuildID();
  if (!id) GTEST_SKIP() << "test binary has no build-id";
  std::string upper = TRLHexStringFromData(*id);
  // Upper-casing the hex ID checks that findImageForUUID matches without regard to case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FLTElfLoadedImageDetails details;
  ASSERT_TRUE(FLTBinaryImageRegistry::findImageForUUID(upper, &details));
  FLTBinaryImageRuntimeNode node;
  registry_->init();
  ASSERT_TRUE(find(reinterpret_cast<std::uintptr_t>(&readLines), &node));
  // The image found by ID has the load address the table holds for the main program.
  EXPECT_EQ(details.loadAddress, node.loadAddress);
  // An ID that no loaded image has gives false.
  EXPECT_FALSE(FLTBinaryImageRegistry::findImageForUUID("00112233445566778899", &details));
}

TEST_F(FLTBinaryImagesTest, ExecutableLineAndEscapedPathsReadBack) {
  const std::string file = path("metadata.fltrecord");
  FLTFile writer;
  ASSERT_TRUE(FLTFileInitWithPathMode(&writer, file.c_str(), false, false));
  ASSERT_TRUE(FLTBinaryImageRecordMainExecutable(&writer));
  FLTFileWriteSectionStart(&writer, "load");
  FLTFileWriteHashStart(&writer);
  FLTFileWriteHashKey(&writer, "path");
  // Quotes, a backslash and a newline in the path must survive the JSON escaping and read back
  // unchanged.
  FLTBinaryImageWriteJSONString(&writer, "/tmp/a \"quoted\"\\dir/\nlib.so");
  FLTFileWriteHashEntryUint64(&writer, "base", 4096);
  FLTFileWriteHashEnd(&writer);
  FLTFileWriteSectionEnd(&writer);
  ASSERT_TRUE(FLTFileCloseWithOffset(&writer, nullptr));

  auto read = FLTFileReadSections(file.c_str(), false);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read.value().complete());
  // Two sections: the executable line first, then the hand-written load line.
  ASSERT_EQ(read.value().sections.size(), 2u);
  const auto* executable = read.value().sections[0].find("executable");
  ASSERT_NE(executable, nullptr);
  EXPECT_EQ(*executable->find("architecture")->asString(), TRLCurrentArchitectureName());
  EXPECT_EQ(executable->find("encrypted")->asBool(), false);
  EXPECT_EQ(*executable->find("minimum_sdk_version")->asString(), "0.0.0");
  EXPECT_GT(executable->find("size")->asInt().value_or(0), 0);
  const auto* load = read.value().sections[1].find("load");
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(*load->find("path")->asString(), "/tmp/a \"quoted\"\\dir/\nlib.so");
  EXPECT_EQ(load->find("base")->asInt(), 4096);
}

}  // namespace
}  // namespace vandrel::crash
