/*
 * Maps addresses recorded by a crashed process to symbol names. loadBinaryImagesFromFile fills
 * images_ from the record file, sorted by base, and it must run before any lookup. For each frame,
 * updateStackFrame finds the recorded image that holds the address. It then takes details for the
 * image with the same build-id, either loaded in this process or read from the file at the
 * recorded path, and moves the address into that image's address space. symbolForLocalAddress asks
 * dladdr first and otherwise uses a symbol table that symbolTableFor reads once per build-id and
 * keeps in symbolTables_ for the resolver's life.
 */
#include "crash/reports/flt_symbol_resolver.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "crash/capture/flt_binary_images.h"
#include "crash/capture/flt_record_reader.h"
#include "crash/capture/flt_utilities.h"
#include "crash/unwind/flt_elf_reader.h"

namespace vandrel::crash {

// Function symbols of one image by link-time start address.
struct FLTSymbolResolver::SymbolTable {
  // start and size are the link-time st_value and st_size; size 0 marks a symbol with no recorded
  // extent.
  struct Entry {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string name;
  };
  // Kept sorted by start by symbolTableFor, which find's binary search requires; several entries
  // may share one start.
  std::vector<Entry> entries;

  // The symbol whose range holds `address` (a zero-sized one only at its
  // start).
  const Entry* find(std::uint64_t address) const {
    // upper_bound returns the first entry starting after address, so walking back visits the
    // nearest starts first. Example: entries {0x100, size 0x20} and {0x140, size 0}; address 0x110
    // stops at the first entry and is inside it.
    auto it = std::upper_bound(entries.begin(), entries.end(), address,
                               [](std::uint64_t a, const Entry& e) { return a < e.start; });
    while (it != entries.begin()) {
      --it;
      if (address < it->start + it->size || (it->size == 0 && address == it->start)) return &*it;
      // Only a symbol starting at the same address may still hold it.
      if (it->start != address) {
        // Past the nearest start, only entries sharing that same start are tried. For address
        // 0x150 in the example, the zero-sized 0x140 entry fails and the walk stops, so 0x100 is
        // never returned.
        if (it == entries.begin() || std::prev(it)->start != it->start) break;
      }
    }
    return nullptr;
  }
};

namespace {

// Each record is copied out with memcpy, so the section bytes need no alignment; a trailing
// partial record is ignored. Kept are defined function and indirect-function symbols with a
// nonzero value and a name offset inside the string table.
template <typename Sym>
void collect(std::span<const std::uint8_t> symbols, std::span<const std::uint8_t> names,
             std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>* out) {
  for (std::size_t at = 0; at + sizeof(Sym) <= symbols.size(); at += sizeof(Sym)) {
    Sym sym;
    std::memcpy(&sym, symbols.data() + at, sizeof sym);
    // The low four bits of st_info hold the symbol type.
    const unsigned type = sym.st_info & 0xf;
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
        sym.st_value == 0 || sym.st_name >= names.size()) {
      continue;
    }
    const auto* begin = reinterpret_cast<const char*>(names.data() + sym.st_name);
    // A name must end with a NUL inside the table; otherwise it is skipped rather than read past
    // the table.
    const void* nul = std::memchr(begin, 0, names.size() - sym.st_name);
    if (nul == nullptr) continue;
    std::string name(begin, static_cast<const char*>(nul));
    if (name.empty()) continue;
    out->emplace_back(sym.st_value, sym.st_size, std::move(name));
  }
}

// True when the low byte of a 16-bit 1 comes first in memory.
bool hostIsLittleEndian() {
  const std::uint16_t probe = 1;
  std::uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Symbols of `binary`'s full table, else of its dynamic one. Only images of
// this process's own class and byte order are read (they are loaded here).
bool readSymbolTable(const FLTElfBinary& binary, bool allowDynamic,
                     std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>* out) {
  const FLTElfImageInfo& info = binary.info();
  // Records are memcpy'd into host-layout structs, so an image of another class or byte order
  // would be misread; such images are refused.
  if (info.is64Bit != (sizeof(void*) == 8) || info.littleEndian != hostIsLittleEndian()) {
    return false;
  }
  // With allowDynamic false, an image without .symtab returns false, which lets the caller try the
  // debug file before the dynamic table.
  const bool full = info.symtab.present && info.strtab.present && info.symtab.size > 0;
  if (!full && !allowDynamic) return false;
  const FLTElfSection& table = full ? info.symtab : info.dynsym;
  const FLTElfSection& names = full ? info.strtab : info.dynstr;
  const auto symbols = binary.sectionData(table);
  const auto strings = binary.sectionData(names);
  // sectionData gives an empty span for an absent or out-of-file section, so a missing .dynsym
  // fails here too.
  if (symbols.empty() || strings.empty()) return false;
  if (info.is64Bit) {
    collect<Elf64_Sym>(symbols, strings, out);
  } else {
    collect<Elf32_Sym>(symbols, strings, out);
  }
  return true;
}

std::string lastPathComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Absent, non-integer or negative values give none. Because loading drops images without both
// values, the later unchecked dereferences of base and size rely on that filter.
std::optional<std::uint64_t> unsignedMember(const platform::Value::Dictionary& image,
                                            const char* key) {
  const auto it = image.find(key);
  if (it == image.end()) return std::nullopt;
  const auto value = it->second.asInt();
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// Missing or non-string values give an empty string.
std::string stringMember(const platform::Value::Dictionary& image, const char* key) {
  const auto it = image.find(key);
  if (it == image.end() || it->second.asString() == nullptr) return {};
  return *it->second.asString();
}

}  // namespace

FLTSymbolResolver::FLTSymbolResolver(std::vector<std::string> debugRoots)
    : debugRoots_(std::move(debugRoots)) {}

FLTSymbolResolver::~FLTSymbolResolver() = default;

bool FLTSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  const auto read = FLTFileReadSections(path.c_str(), false);
  if (!read.ok() || read.value().sections.empty()) {
    std::fprintf(stderr, "[Faultline:Crash:SymbolResolver] failed to read binary image file %s\n",
                 path.c_str());
    return false;
  }
  // images_ is cleared only after a successful read, so a failed read keeps the previous images.
  images_.clear();
  for (const platform::Value& line : read.value().sections) {
    const platform::Value* load = line.find("load");
    if (load == nullptr || load->asDictionary() == nullptr) continue;
    const auto& image = *load->asDictionary();
    // A base or size that is missing, null or not a number cannot place
    // the image.
    if (!unsignedMember(image, "base") || !unsignedMember(image, "size")) continue;
    images_.push_back(image);
  }
  // The sort is stable, so images with equal bases keep their file order and the earlier record
  // wins lookups.
  std::stable_sort(images_.begin(), images_.end(), [](const auto& a, const auto& b) {
    return *unsignedMember(a, "base") < *unsignedMember(b, "base");
  });
  return true;
}

const platform::Value::Dictionary* FLTSymbolResolver::loadedBinaryImageForPC(std::uint64_t pc) const {
  for (const auto& image : images_) {
    const std::uint64_t base = *unsignedMember(image, "base");
    const std::uint64_t size = *unsignedMember(image, "size");
    // pc - base < size avoids overflowing base + size. Example: base 0x1000, size 0x200: 0x11ff
    // matches, 0x1200 does not.
    if (base <= pc && pc - base < size) return &image;
  }
  return nullptr;
}

bool FLTSymbolResolver::fillInImageDetails(FLTElfLoadedImageDetails* details,
                                           const std::string& uuid) {
  if (details == nullptr || uuid.empty()) return false;
  return FLTBinaryImageRegistry::findImageForUUID(uuid, details);
}

bool FLTSymbolResolver::fileImageDetails(FLTElfLoadedImageDetails* details, const std::string& uuid,
                                         const std::string& path) {
  if (details == nullptr || uuid.empty() || path.empty()) return false;
  const auto binary = FLTElfBinary::binaryWithPath(path);
  // The recorded uuid is normalised with FLTNormalizeUUID before it is compared with the file's
  // build-id.
  if (!binary.ok() || binary.value().uuid() != FLTNormalizeUUID(uuid)) return false;
  // As if loaded at its link-time addresses: the header lies at the
  // segment that maps the start of the file.
  *details = FLTElfLoadedImageDetails{};
  // loadBias stays 0 from the reset; when no segment starts at offset 0, loadAddress stays 0 as
  // well.
  for (const FLTElfSegment& segment : binary.value().info().loadSegments) {
    if (segment.offset == 0) {
      details->loadAddress = static_cast<std::uintptr_t>(segment.vaddr);
      break;
    }
  }
  const std::string& id = binary.value().uuid();
  // buildID is a fixed char array that also needs room for the terminating NUL.
  if (id.size() >= sizeof(details->buildID)) return false;
  std::memcpy(details->buildID, id.c_str(), id.size() + 1);
  return true;
}

std::optional<FLTStackFrame> FLTSymbolResolver::frameForAddress(std::uint64_t address) {
  FLTStackFrame frame = FLTStackFrame::stackFrameWithAddress(address);
  if (!updateStackFrame(&frame)) return std::nullopt;
  return frame;
}

const FLTSymbolResolver::SymbolTable* FLTSymbolResolver::symbolTableFor(
    const FLTElfLoadedImageDetails& details, const std::string& loaderPath,
    const std::string& recordedPath) {
  // buildID is the NUL-terminated hex string and serves as the cache key.
  const std::string uuid = details.buildID;
  // A table is stored even when no symbols were found, so an image without symbols is not searched
  // again.
  if (auto it = symbolTables_.find(uuid); it != symbolTables_.end()) return it->second.get();

  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> raw;
  // The same image as a file: where the loader found it, where the crashed
  // process had it, or this executable; only a file with the same build-id
  // describes the loaded code.
  std::optional<FLTElfBinary> binary;
  for (const std::string& candidate : {loaderPath, recordedPath, std::string("/proc/self/exe")}) {
    if (candidate.empty()) continue;
    auto parsed = FLTElfBinary::binaryWithPath(candidate);
    if (parsed.ok() && parsed.value().uuid() == uuid) {
      binary.emplace(std::move(parsed.value()));
      break;
    }
  }
  // The dynamic table is held back at first so that a stripped image's debug file is tried before
  // it.
  bool found = binary && readSymbolTable(*binary, false, &raw);
  if (!found) {
    // A stripped image keeps its full table in its separate debug file.
    if (auto debug = FLTElfDebugFile::debugFileForBuildID(uuid, debugRoots_)) {
      found = readSymbolTable(debug->binary(), false, &raw);
    }
  }
  // The last resort is the dynamic table, read only from the image file itself and never from a
  // debug file.
  if (!found && binary) readSymbolTable(*binary, true, &raw);

  auto table = std::make_unique<SymbolTable>();
  table->entries.reserve(raw.size());
  for (auto& [start, size, name] : raw) table->entries.push_back({start, size, std::move(name)});
  std::sort(table->entries.begin(), table->entries.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  return symbolTables_.emplace(uuid, std::move(table)).first->second.get();
}

std::optional<FLTSymbolResolver::Symbol> FLTSymbolResolver::symbolForLocalAddress(
    std::uintptr_t local, const FLTElfLoadedImageDetails& details, const std::string& recordedPath,
    bool loadedHere) {
  // When the image is not loaded here, info stays zeroed and the loader path passed on is empty.
  Dl_info info{};
  if (loadedHere) {
    // For an image loaded here, a dladdr failure yields nullopt, which makes updateStackFrame
    // fail.
    if (dladdr(reinterpret_cast<const void*>(local), &info) == 0) return std::nullopt;
    // dladdr may know the file but not the symbol; dli_fname then becomes the first candidate path
    // for the table.
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      return Symbol{info.dli_sname, reinterpret_cast<std::uintptr_t>(info.dli_saddr)};
    }
  }
  const SymbolTable* table =
      symbolTableFor(details, info.dli_fname != nullptr ? info.dli_fname : "", recordedPath);
  // The table holds link-time addresses. Example: bias 0x7f0000000000 and local 0x7f0000001234
  // look up 0x1234; an entry at 0x1200 yields start 0x7f0000001200. For file-only images the bias
  // is 0.
  const auto* entry = table != nullptr ? table->find(local - details.loadBias) : nullptr;
  // An empty Symbol means the image is known but the symbol is not, which differs from nullopt.
  if (entry == nullptr) return Symbol{};  // the image is known, the symbol is not
  return Symbol{entry->name, static_cast<std::uintptr_t>(entry->start + details.loadBias)};
}

bool FLTSymbolResolver::updateStackFrame(FLTStackFrame* frame) {
  if (frame == nullptr || frame->address == 0) return false;
  const platform::Value::Dictionary* image = loadedBinaryImageForPC(frame->address);
  if (image == nullptr) return false;
  FLTElfLoadedImageDetails details;
  const std::string uuid = stringMember(*image, "uuid");
  const std::string recordedPath = stringMember(*image, "path");
  const bool loadedHere = fillInImageDetails(&details, uuid);
  if (!loadedHere && !fileImageDetails(&details, uuid, recordedPath)) return false;

  const std::uint64_t base = *unsignedMember(*image, "base");
  // Moves the frame's offset in the recorded image into the local image. Example: recorded base
  // 0x5000, frame 0x5234, loadAddress 0x9000 gives 0x9234.
  const std::uintptr_t local =
      static_cast<std::uintptr_t>(frame->address - base) + details.loadAddress;
  auto symbol = symbolForLocalAddress(local, details, recordedPath, loadedHere);
  if (!symbol) return false;
  // A return address at a symbol's very start follows a call that never
  // returns at the end of the previous function: that one made the call.
  std::uintptr_t lookup = local;
  // Example: a symbol starting exactly at 0x9234 leads to a second lookup at 0x9232, which falls
  // inside the function before it.
  if (!symbol->name.empty() && lookup == symbol->start) {
    lookup -= 2;
    symbol = symbolForLocalAddress(lookup, details, recordedPath, loadedHere);
    if (!symbol) return false;
  }
  if (!symbol->name.empty()) {
    frame->symbol = symbol->name;
    frame->rawSymbol = symbol->name;
    // The offset is measured from where the symbol was found: it only has a
    // meaning next to a symbol.
    if (local > symbol->start) frame->offset = local - symbol->start;
  }
  // Set whenever the frame resolves to an image, even with no symbol name; it is the recorded
  // path's last component.
  frame->library = lastPathComponent(recordedPath);
  return true;
}

}  // namespace vandrel::crash
