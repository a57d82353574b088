/*
 * Exercises report processing and symbolication against this test binary itself. Known C++
 * functions and a hand-written assembly pair supply addresses with known names; imageContaining
 * reads the live load map to describe an image the way the registry would, and writeBinaryImages
 * and writeThreads produce record files in the writer's own format. ProcessReportTest keeps a
 * session directory with a metadata record, runs FLTProcessReportOperation over it and reads back
 * the .symbolicated output frame by frame. Other tests call FLTSymbolResolver directly, moving
 * recorded bases to simulate another process's load addresses, and check demangling, frame
 * descriptions and per-thread cancellation.
 */
#include "crash/reports/flt_process_report_operation.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash/capture/flt_binary_images.h"
#include "crash/capture/flt_record_reader.h"
#include "crash/capture/flt_record_writer.h"
#include "crash/reports/flt_internal_report.h"
#include "crash/reports/flt_stack_frame.h"
#include "crash/reports/flt_symbol_resolver.h"
#include "crash/reports/flt_thread_array_operation.h"
#include "crash/unwind/flt_elf_reader.h"
#include "tests/support/temp_dir.h"

namespace vandrel::crash::process_test {

// Known functions of this binary: not exported, so only the symbol table
// can name them. The empty asm keeps them from being folded or inlined.
__attribute__((noinline)) int knownFunction(int value) {
  asm volatile("");
  return value * 3 + 1;
}
__attribute__((noinline)) int otherKnownFunction(int value) {
  asm volatile("");
  return value * 5 + 2;
}

// Two functions back to back, with no padding between them: a return
// address at the second one's start follows a call at the first one's end.
extern "C" void flt_process_test_first();
extern "C" void flt_process_test_second();
// first's nops and ret are its whole body and second follows right after, so second - first is the
// size of first.
asm(R"(
  .text
  .type flt_process_test_first, @function
flt_process_test_first:
  nop
  nop
  nop
  nop
  ret
  .size flt_process_test_first, .-flt_process_test_first
  .type flt_process_test_second, @function
flt_process_test_second:
  ret
  .size flt_process_test_second, .-flt_process_test_second
)");

namespace {

// The integer value of a function's address as loaded in this process.
std::uint64_t addressOf(int (*function)(int)) { return reinterpret_cast<std::uintptr_t>(function); }

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;

// One line; every test expects this file to be left byte for byte as written.
constexpr const char* kMetadata =
    "{\"identity\":{\"api_key\":\"KEY\",\"started_at\":1700000000,\"session_id\":\"S1\"}}\n";
// The crashed process had this executable loaded this much higher.
constexpr std::uint64_t kShift = 0x100000000ull;

// The fields a "load" or "unload" line records for one image.
struct Image {
  std::string path;
  std::string uuid;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};

// The loaded image holding `address`, as the registry sees it.
Image imageContaining(std::uintptr_t address) {
  struct Search {
    std::uintptr_t address;
    Image image;
  } search{address, {}};
  // Stops at the first loaded image whose range holds the address; if none does, the result stays
  // empty with an empty uuid, which SetUp treats as a failure.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        FLTElfLoadedImageDetails details;
        // Images the ELF reader cannot read are skipped rather than ending the search.
        if (!FLTElfReadLoadedImage(*info, &details)) return 0;
        // Written as a subtraction after the lower check, so loadAddress + size is never computed
        // and cannot overflow.
        if (search->address < details.loadAddress ||
            search->address - details.loadAddress >= details.size) {
          return 0;
        }
        search->image = {FLTElfLoadedImagePath(*info), details.buildID, details.loadAddress,
                         details.size};
        return 1;
      },
      &search);
  return search.image;
}

// "binary_images.fltrecord" as the record writer writes it: loads and
// unloads.
void writeBinaryImages(const std::string& path, const std::vector<Image>& loads,
                       const std::vector<Image>& unloads = {}) {
  FLTFile file;
  ASSERT_TRUE(FLTFileInitWithPathMode(&file, path.c_str(), false, false));
  // Each image becomes one section line holding path, uuid, base and size.
  auto line = [&](const char* section, const Image& image) {
    FLTFileWriteSectionStart(&file, section);
    FLTFileWriteHashStart(&file);
    FLTFileWriteHashKey(&file, "path");
    FLTBinaryImageWriteJSONString(&file, image.path);
    FLTFileWriteHashEntryString(&file, "uuid", image.uuid.c_str());
    FLTFileWriteHashEntryUint64(&file, "base", image.base);
    FLTFileWriteHashEntryUint64(&file, "size", image.size);
    FLTFileWriteHashEnd(&file);
    FLTFileWriteSectionEnd(&file);
  };
  // Unload lines are written ahead of the load lines.
  for (const auto& image : unloads) line("unload", image);
  for (const auto& image : loads) line("load", image);
  ASSERT_TRUE(FLTFileCloseWithOffset(&file, nullptr));
}

// A crash file whose "threads" line holds these stacks.
void writeThreads(const std::string& path, const std::vector<std::vector<std::uint64_t>>& threads) {
  FLTFile file;
  ASSERT_TRUE(FLTFileInitWithPathMode(&file, path.c_str(), false, false));
  // A signal line comes first, so the threads are the file's second section.
  FLTFileWriteSectionStart(&file, "signal");
  FLTFileWriteHashStart(&file);
  FLTFileWriteHashEntryUint64(&file, "number", 11);
  FLTFileWriteHashEnd(&file);
  FLTFileWriteSectionEnd(&file);
  FLTFileWriteSectionStart(&file, "threads");
  FLTFileWriteArrayStart(&file);
  // Each thread is a hash whose "stacktrace" array holds its addresses in order; an empty stack
  // gives an empty array.
  for (const auto& stack : threads) {
    FLTFileWriteHashStart(&file);
    FLTFileWriteHashKey(&file, "stacktrace");
    FLTFileWriteArrayStart(&file);
    for (std::uint64_t address : stack) FLTFileWriteArrayEntryUint64(&file, address);
    FLTFileWriteArrayEnd(&file);
    FLTFileWriteHashEnd(&file);
  }
  FLTFileWriteArrayEnd(&file);
  FLTFileWriteSectionEnd(&file);
  ASSERT_TRUE(FLTFileCloseWithOffset(&file, nullptr));
}


class ProcessReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // The metadata record the operation expects in a session directory; its contents are checked
    // again after processing.
    std::ofstream(dir_ / "metadata.fltrecord") << kMetadata;
    // The executable's live image; tests record it as is or with a shifted base.
    exe_ = imageContaining(addressOf(&knownFunction));
    ASSERT_FALSE(exe_.uuid.empty()) << "the test executable carries no build-id";
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // The operation runs within start(), so its errors and output files can be checked as soon as
  // this returns. It shares resolver_, which has no search paths.
  std::shared_ptr<FLTProcessReportOperation> process() {
    auto operation = FLTProcessReportOperation::initWithReport(
        FLTInternalReport::reportWithPath(dir_.string()), &resolver_);
    operation->start();
    return operation;
  }
  // The frames of a symbolicated file, thread by thread.
  std::vector<std::vector<platform::Value>> symbolicated(const std::string& name) {
    // Expects the output to be complete and to hold exactly one section, the threads line.
    auto read = FLTFileReadSections(file(name + ".symbolicated").c_str(), false);
    EXPECT_TRUE(read.ok()) << name;
    if (!read.ok()) return {};
    EXPECT_TRUE(read.value().complete());
    EXPECT_EQ(read.value().sections.size(), 1u);
    std::vector<std::vector<platform::Value>> out;
    const platform::Value* threads = read.value().sections.front().find("threads");
    // A missing or non-array threads value yields no threads, and the size checks in the caller
    // then fail.
    if (threads == nullptr || threads->asArray() == nullptr) return out;
    for (const auto& thread : *threads->asArray()) out.push_back(*thread.asArray());
    return out;
  }
  // Tells a missing key, a JSON null and a non-text value apart, so tests can demand one of them.
  static std::string text(const platform::Value& frame, const char* key) {
    const platform::Value* value = frame.find(key);
    if (value == nullptr) return "<missing>";
    if (value->isNull()) return "<null>";
    return value->asString() ? *value->asString() : "<not text>";
  }

  TempDir tmp_{"flt-process"};
  fs::path dir_ = tmp_ / "S1";
  Image exe_;
  FLTSymbolResolver resolver_{std::vector<std::string>{}};
};

TEST_F(ProcessReportTest, KnownFunctionsComeOutSymbolicatedAndDemangledThroughTheRecordedImages) {
  Image crashed = exe_;
  // The base and every stack address of this image are shifted together, so only the recorded
  // image, not the live one, can place them.
  crashed.base += kShift;
  const Image foreign{"/opt/other/libgone.so", "0123456789abcdef0123456789abcdef01234567", 0x1000,
                      0x1000};
  // One byte into getpid rather than at its start, since an address at a symbol's start is taken
  // to belong to the code just below it.
  const std::uint64_t libc = reinterpret_cast<std::uintptr_t>(&::getpid) + 1;
  // Records the shifted executable, an image not loaded here, libc's live image and one unload
  // line.
  writeBinaryImages(file("binary_images.fltrecord"), {crashed, foreign, imageContaining(libc)},
                    {Image{"/x", "ff", 0x500000, 0x10}});
  const std::uint64_t inside = addressOf(&knownFunction) + 4;
  const std::string signalSource = [&] {
    // Thread 0 holds a shifted known address, 0, an address inside the foreign image (0x1500
    // within base 0x1000 and size 0x1000) and libc; thread 1 is empty; thread 2 one shifted
    // address.
    writeThreads(file("signal.fltrecord"),
                 {{inside + kShift, 0, 0x1500, libc}, {}, {addressOf(&otherKnownFunction) + 1 + kShift}});
    return readFile(dir_ / "signal.fltrecord");
  }();

  const auto operation = process();
  EXPECT_TRUE(operation->errors().empty()) << operation->errors().front().message;
  EXPECT_EQ(readFile(dir_ / "signal.fltrecord"), signalSource);  // sources stay as they were
  // Only the signal record exists, so no other record gets a .symbolicated file.
  EXPECT_FALSE(fs::exists(file("exception.fltrecord.symbolicated")));
  EXPECT_FALSE(fs::exists(file("mach_exception.fltrecord.symbolicated")));

  const auto threads = symbolicated("signal.fltrecord");
  ASSERT_EQ(threads.size(), 3u);
  ASSERT_EQ(threads[0].size(), 4u);
  const platform::Value& known = threads[0][0];
  EXPECT_EQ(text(known, "symbol"), "vandrel::crash::process_test::knownFunction(int)");
  EXPECT_EQ(text(known, "raw_symbol"), "_ZN7vandrel5crash12process_test13knownFunctionEi");
  // 4 is inside minus the function's start.
  EXPECT_EQ(known.find("offset")->asInt(), 4);
  EXPECT_EQ(text(known, "library"), fs::path(exe_.path).filename().string());

  // Address 0 and an image that is not loaded here keep nothing.
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(threads[0][i], "symbol"), "<null>");
    EXPECT_EQ(text(threads[0][i], "raw_symbol"), "<null>");
    EXPECT_EQ(text(threads[0][i], "library"), "<null>");
    EXPECT_EQ(threads[0][i].find("offset")->asInt(), 0);
  }
  // An exported C function from the loader, undemangled, without a
  // separate raw symbol.
  EXPECT_NE(text(threads[0][3], "symbol").find("getpid"), std::string::npos);
  EXPECT_EQ(text(threads[0][3], "raw_symbol"), "<missing>");
  EXPECT_NE(text(threads[0][3], "library").find("libc"), std::string::npos);

  // An empty stack stays an empty thread rather than being dropped, keeping thread indexes in
  // place.
  EXPECT_TRUE(threads[1].empty());
  ASSERT_EQ(threads[2].size(), 1u);
  EXPECT_EQ(text(threads[2][0], "symbol"), "vandrel::crash::process_test::otherKnownFunction(int)");
}

TEST_F(ProcessReportTest, AddressAtASymbolStartBelongsToTheCodeJustBelowIt) {
  writeBinaryImages(file("binary_images.fltrecord"), {exe_});
  FLTSymbolResolver resolver(std::vector<std::string>{});
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(file("binary_images.fltrecord")));
  const std::uint64_t first = reinterpret_cast<std::uintptr_t>(&flt_process_test_first);
  const std::uint64_t second = reinterpret_cast<std::uintptr_t>(&flt_process_test_second);
  // second's start is the return address after a call at the end of first, so it resolves to first
  // with offset second - first.
  const auto inSecond = resolver.frameForAddress(second);
  ASSERT_TRUE(inSecond);
  EXPECT_EQ(inSecond->rawSymbol, "flt_process_test_first");
  EXPECT_EQ(inSecond->symbol, "flt_process_test_first");
  EXPECT_EQ(inSecond->offset, second - first);
  // Inside a function (not at its start) the function itself is taken.
  const auto inFirst = resolver.frameForAddress(first + 1);
  ASSERT_TRUE(inFirst);
  EXPECT_EQ(inFirst->rawSymbol, "flt_process_test_first");
  EXPECT_EQ(inFirst->offset, 1u);
}

// The link-time address of an exported function of an ELF file.
std::uint64_t exportedAddress(const FLTElfBinary& binary, const std::string& name) {
  // Scans .dynsym entry by entry and matches names in .dynstr; a name index beyond .dynstr is
  // skipped and 0 is returned when nothing matches.
  const auto symbols = binary.sectionData(binary.info().dynsym);
  const auto names = binary.sectionData(binary.info().dynstr);
  for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
    Elf64_Sym symbol;
    std::memcpy(&symbol, symbols.data() + at, sizeof symbol);
    if (symbol.st_name < names.size() &&
        name == reinterpret_cast<const char*>(names.data() + symbol.st_name)) {
      return symbol.st_value;
    }
  }
  return 0;
}

TEST_F(ProcessReportTest, ImageNotLoadedHereIsSymbolicatedFromTheFileAtItsRecordedPath) {
  const std::string plugin = FLT_TEST_PLUGIN_PATH;
  // RTLD_NOLOAD only looks the library up, so a null result shows the plugin is not loaded in this
  // process.
  ASSERT_EQ(::dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "loaded here";
  const auto binary = FLTElfBinary::binaryWithPath(plugin);
  ASSERT_TRUE(binary.ok());
  const std::uint64_t function = exportedAddress(binary.value(), "flt_test_plugin_crash");
  ASSERT_NE(function, 0u);
  std::uint64_t header = 0;
  for (const auto& segment : binary.value().info().loadSegments) {
    // The segment at file offset 0 starts the image, so its vaddr is the link address that the
    // recorded base maps to.
    if (segment.offset == 0) header = segment.vaddr;
  }
  // Where the crashed process had it.
  const Image loaded{plugin, binary.value().uuid(), 0x7f1200000000ull, 0x100000};
  // Base plus the function's distance from that header plus 2: a frame two bytes into
  // flt_test_plugin_crash, hence offset 2 below.
  const std::uint64_t pc = loaded.base + (function - header) + 2;
  struct Case {
    const char* name;
    Image image;
    bool symbolicated;
  };
  Image otherFile = loaded;
  // Same recorded build-id, but the path now leads to a file whose build-id differs, so nothing
  // may be read from it.
  otherFile.path = exe_.path;  // a file with another build-id
  const Case cases[] = {{"its own file", loaded, true}, {"another file", otherFile, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBinaryImages(file("binary_images.fltrecord"), {exe_, c.image});
    FLTSymbolResolver resolver(std::vector<std::string>{});
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(file("binary_images.fltrecord")));
    const auto frame = resolver.frameForAddress(pc);
    ASSERT_EQ(frame.has_value(), c.symbolicated);
    if (!frame) continue;
    EXPECT_EQ(frame->symbol, "flt_test_plugin_crash");
    EXPECT_EQ(frame->offset, 2u);
    EXPECT_EQ(frame->library, fs::path(plugin).filename().string());
  }
}

TEST_F(ProcessReportTest, ImageWithAnotherBuildIdKeepsNoSymbol) {
  Image changed = exe_;
  // Changes the first character whatever it was, so the recorded build-id never matches the file.
  changed.uuid[0] = changed.uuid[0] == '0' ? '1' : '0';
  writeBinaryImages(file("binary_images.fltrecord"), {changed});
  FLTSymbolResolver resolver(std::vector<std::string>{});
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(file("binary_images.fltrecord")));
  EXPECT_FALSE(resolver.frameForAddress(addressOf(&knownFunction) + 4));
  // The image is still found by address; only its symbols are withheld.
  EXPECT_TRUE(resolver.loadedBinaryImageForPC(addressOf(&knownFunction) + 4));
}

TEST_F(ProcessReportTest, MissingOrBrokenRecordFilesGiveClearErrorsAndTouchNothing) {
  struct Case {
    const char* name;
    const char* binaryImages;  // null: no file
    const char* signal;
    std::int64_t firstCode;
    bool symbolicatedFile;
  };
  const std::string cutOffThreads = "{\"threads\":[{\"stacktrace\":[1,2";
  // Each case pairs the inputs with the first error code expected and whether a .symbolicated file
  // should appear; only the damaged line before the threads still produces one.
  const Case cases[] = {
      {"no binary images file", nullptr, "{\"threads\":[]}\n", kFLTProcessReportNoBinaryImages, false},
      {"empty binary images file", "", "{\"threads\":[]}\n", kFLTProcessReportNoBinaryImages, false},
      {"signal file without threads", "{\"load\":{\"base\":1,\"size\":2,\"uuid\":\"aa\",\"path\":\"/a\"}}\n",
       "{\"signal\":{\"number\":6}}\n", kFLTProcessReportNoThreads, false},
      {"threads line cut off", "{\"load\":{\"base\":1,\"size\":2,\"uuid\":\"aa\",\"path\":\"/a\"}}\n",
       "{\"signal\":{\"number\":6}}\n{\"threads\":[{\"stacktrace\":[1,2", kFLTRecordReaderCutOff, false},
      {"damaged line before the threads",
       "{\"load\":{\"base\":1,\"size\":2,\"uuid\":\"aa\",\"path\":\"/a\"}}\n",
       "{\"signal\":{\"num\n{\"threads\":[{\"stacktrace\":[1,2]}]}\n", kFLTRecordReaderBadLine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case are removed so each case starts with only its own files.
    fs::remove(dir_ / "binary_images.fltrecord");
    fs::remove(dir_ / "signal.fltrecord.symbolicated");
    if (c.binaryImages != nullptr) std::ofstream(dir_ / "binary_images.fltrecord") << c.binaryImages;
    std::ofstream(dir_ / "signal.fltrecord") << c.signal;

    const auto operation = process();
    ASSERT_FALSE(operation->errors().empty());
    EXPECT_EQ(operation->errors().front().code, c.firstCode) << operation->errors().front().message;
    EXPECT_FALSE(operation->errors().front().message.empty());
    EXPECT_EQ(fs::exists(dir_ / "signal.fltrecord.symbolicated"), c.symbolicatedFile);
    // Processing never rewrites its sources, whatever the error.
    EXPECT_EQ(readFile(dir_ / "signal.fltrecord"), c.signal);
    EXPECT_EQ(readFile(dir_ / "metadata.fltrecord"), kMetadata);
  }
}

TEST(DemangleOperationTest, DemanglesCppAndBlockNamesAndLeavesOthers) {
  const struct {
    const char* raw;
    std::optional<std::string> demangled;
  } cases[] = {
      {"_Z3fooi", "foo(int)"},
      {"_ZN7vandrel5crash3barEv", "vandrel::crash::bar()"},
      {"__Z3fooi_block_invoke", "foo(int)_block_invoke"},
      {"__Z3fooi_block_invoke_2", "foo(int)_block_invoke_2"},
      {"__Z_block_invoke", std::nullopt},  // "_block_invoke" below index 5
      {"__Z3fooi", std::nullopt},          // no "_block_invoke"
      {"_Znot-a-name", std::nullopt},
      {"main", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? c.raw : "(null)");
    // A null name gives no result instead of failing.
    EXPECT_EQ(FLTDemangleOperation::demangleSymbol(c.raw), c.demangled);
  }

  auto threads = std::make_shared<FLTThreadArray>(FLTThreadArray{
      {FLTStackFrame::stackFrameWithSymbol("_Z3fooi"), FLTStackFrame::stackFrameWithSymbol("main")}});
  // main() runs on the shared array in place; a demangled frame keeps the raw name in rawSymbol.
  FLTDemangleOperation(threads).main();
  EXPECT_EQ((*threads)[0][0].symbol, "foo(int)");
  EXPECT_EQ((*threads)[0][0].rawSymbol, "_Z3fooi");
  EXPECT_EQ((*threads)[0][1].symbol, "main");
}

TEST(StackFrameTest, DescriptionHasTwoForms) {
  FLTStackFrame frame = FLTStackFrame::stackFrameWithSymbol("foo");
  frame.address = 0x1f;
  frame.lineNumber = 7;
  // Without a file name the line number is shown after the address; with one it follows the
  // symbol.
  EXPECT_EQ(frame.description(), "{[0x1f + 7] foo}");
  frame.fileName = "a.cpp";
  EXPECT_EQ(frame.description(), "{[0x1f] a.cpp - foo:7}");
}

TEST(ThreadArrayOperationTest, CancellationStopsTheRestOfEachThreadOnly) {
  auto threads = std::make_shared<FLTThreadArray>(FLTThreadArray{
      {FLTStackFrame::stackFrameWithAddress(1), FLTStackFrame::stackFrameWithAddress(2)},
      {FLTStackFrame::stackFrameWithAddress(3), FLTStackFrame::stackFrameWithAddress(4)}});
  auto operation = std::make_shared<FLTThreadArrayOperation>(threads);
  std::vector<std::uint64_t> seen;
  operation->enumerateFramesWithBlock([&](FLTStackFrame& frame) {
    seen.push_back(frame.address);
    // Cancelling on each thread's first frame stops the rest of that thread, yet the next thread
    // still gets its first frame: 1 and 3 are seen, 2 and 4 are not.
    operation->cancel();
  });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 3}));
}

}  // namespace
}  // namespace vandrel::crash::process_test
