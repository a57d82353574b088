/*
 * Parses ELF images in two layers. The file layer maps a regular file read-only into FLTElfFile.
 * FLTElfReadImage then decodes the ELF header, then the program headers (load segments, the first
 * executable segment, the build-id from notes, and needed libraries and soname from the dynamic
 * segment), then the section headers (unwind, symbol and string sections, and note build-ids) into
 * FLTElfImageInfo. Every file read goes through ByteReader in the file's own byte order, and the
 * first error stops the parse. The loaded-image layer reads images already mapped in this process
 * through FLTReadMemory into FLTElfLoadedImageDetails, using stack buffers, with those functions
 * marked noexcept.
 */
#include "crash/unwind/flt_elf_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "crash/capture/flt_utilities.h"
#include "crash/kit/trl_application_identity.h"

namespace vandrel::crash {
namespace {

// Pointer encodings of .eh_frame_hdr (the exception-handling ABI's values).
constexpr std::uint8_t kPEAbsptr = 0x00, kPEUdata2 = 0x02, kPEUdata4 = 0x03, kPEUdata8 = 0x04,
                       kPESdata2 = 0x0A, kPESdata4 = 0x0B, kPESdata8 = 0x0C, kPEPcrel = 0x10,
                       kPEDatarel = 0x30, kPEIndirect = 0x80, kPEOmit = 0xFF;

// Every error carries kFLTElfErrorDomain, so callers can tell ELF parse failures apart.
platform::Error elfError(std::int64_t code, std::string message) {
  return platform::Error{std::string(kFLTElfErrorDomain), code, std::move(message)};
}

// `offset + length <= size` without overflow.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Example: offset 8, length 8, size 16 is true; a huge length is false because the subtraction
  // cannot wrap the way offset + length could.
  return offset <= size && length <= size - offset;
}

// Every read of the file goes through here: out-of-range reads fail.
class ByteReader {
 public:
  // little selects the file's byte order for every multi-byte read, independent of the host's
  // order.
  ByteReader(std::span<const std::uint8_t> bytes, bool little) : bytes_(bytes), little_(little) {}

  std::uint64_t size() const { return bytes_.size(); }

  template <typename T>
  bool read(std::uint64_t offset, T* out) const {
    // Any read that would run past the bytes fails instead of touching memory beyond them.
    if (!fits(offset, sizeof(T), bytes_.size())) return false;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Bytes are taken most significant first. Example: little-endian uint16 at offset 16 with
      // bytes 02 00: i=0 takes offset 17 (00), i=1 takes offset 16 (02), giving 2.
      const std::uint8_t byte = bytes_[offset + (little_ ? sizeof(T) - 1 - i : i)];
      value = static_cast<T>((static_cast<std::uint64_t>(value) << 8) | byte);
    }
    *out = value;
    return true;
  }

  // A 32- or 64-bit field widened to 64 bits.
  bool word(std::uint64_t offset, bool is64, std::uint64_t* out) const {
    // ELF32 fields are zero-extended, so both classes go through the same 64-bit code.
    if (is64) return read(offset, out);
    std::uint32_t narrow = 0;
    if (!read(offset, &narrow)) return false;
    *out = narrow;
    return true;
  }

  // The NUL-terminated string at `offset` inside [tableStart, tableStart +
  // tableSize); absent when it runs off the table.
  std::optional<std::string> string(std::uint64_t tableStart, std::uint64_t tableSize,
                                    std::uint64_t offset) const {
    // Both the table and the offset are checked, and the NUL search is limited to what remains of
    // the table.
    if (!fits(tableStart, tableSize, bytes_.size()) || offset >= tableSize) return std::nullopt;
    const auto* begin = bytes_.data() + tableStart + offset;
    const std::size_t room = tableSize - offset;
    const void* nul = std::memchr(begin, 0, room);
    if (nul == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(begin),
                       static_cast<const std::uint8_t*>(nul) - begin);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_;
};

// The counts are widened to 64 bits so that extended section numbering from section 0 fits and
// products with entry sizes cannot overflow 16 bits.
struct Header {
  bool is64 = false;
  bool little = true;
  std::uint16_t type = 0, machine = 0;
  std::uint64_t phoff = 0, shoff = 0;
  std::uint16_t phentsize = 0, shentsize = 0;
  std::uint64_t phnum = 0, shnum = 0, shstrndx = 0;
};

// Holds only the section header fields this reader uses.
struct RawSection {
  std::uint32_t name = 0, type = 0;
  std::uint64_t address = 0, offset = 0, size = 0;
  std::uint32_t link = 0;
};

bool hostIsLittle() {
  const std::uint16_t probe = 1;
  std::uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

platform::Result<Header> readHeader(std::span<const std::uint8_t> bytes) {
  // EI_NIDENT bytes are required before the class and data bytes can be read.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return elfError(kFLTElfErrorNotElf, "no ELF magic");
  }
  Header h;
  const std::uint8_t elfClass = bytes[EI_CLASS], order = bytes[EI_DATA];
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) ||
      (order != ELFDATA2LSB && order != ELFDATA2MSB)) {
    return elfError(kFLTElfErrorNotElf, "unknown ELF class or byte order");
  }
  h.is64 = elfClass == ELFCLASS64;
  h.little = order == ELFDATA2LSB;
  const std::size_t headerSize = h.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (bytes.size() < headerSize) return elfError(kFLTElfErrorTruncated, "ELF header cut off");
  const ByteReader r(bytes, h.little);
  std::uint16_t phnum = 0, shnum = 0, shstrndx = 0;
  // After the 16-byte ident, e_type, e_machine and e_version put e_entry at 24. Example (64-bit):
  // after is 52, so e_phentsize is at 54, e_phnum at 56, e_shentsize at 58, e_shnum at 60 and
  // e_shstrndx at 62; for 32-bit the same fields start at 42.
  const std::uint64_t w = h.is64 ? 8 : 4;  // width of address fields
  const std::uint64_t after = 24 + w * 3 + 4;  // e_flags follows e_entry, e_phoff, e_shoff
  bool ok = r.read(16, &h.type) && r.read(18, &h.machine) && r.word(24 + w, h.is64, &h.phoff) &&
            r.word(24 + 2 * w, h.is64, &h.shoff) && r.read(after + 2, &h.phentsize) &&
            r.read(after + 4, &phnum) && r.read(after + 6, &h.shentsize) &&
            r.read(after + 8, &shnum) && r.read(after + 10, &shstrndx);
  if (!ok) return elfError(kFLTElfErrorTruncated, "ELF header cut off");
  h.phnum = phnum;
  h.shnum = shnum;
  h.shstrndx = shstrndx;
  return h;
}

bool readSection(const ByteReader& r, const Header& h, std::uint64_t index, RawSection* out) {
  // sh_flags, sh_addr, sh_offset, sh_size and sh_link follow sh_name and sh_type, each sized by
  // the class's word width w.
  const std::uint64_t at = h.shoff + index * h.shentsize;
  const std::uint64_t w = h.is64 ? 8 : 4;
  return r.read(at, &out->name) && r.read(at + 4, &out->type) &&
         r.word(at + 8 + w, h.is64, &out->address) && r.word(at + 8 + 2 * w, h.is64, &out->offset) &&
         r.word(at + 8 + 3 * w, h.is64, &out->size) && r.read(at + 8 + 4 * w, &out->link);
}

bool readSegment(const ByteReader& r, const Header& h, std::uint64_t index, std::uint32_t* type,
                 FLTElfSegment* out) {
  const std::uint64_t at = h.phoff + index * h.phentsize;
  if (!r.read(at, type)) return false;
  // ELF64 places p_flags right after p_type, while ELF32 places it after p_memsz, hence the two
  // field orders.
  if (h.is64) {
    return r.read(at + 4, &out->flags) && r.read(at + 8, &out->offset) &&
           r.read(at + 16, &out->vaddr) && r.read(at + 32, &out->filesz) &&
           r.read(at + 40, &out->memsz) && r.read(at + 48, &out->align);
  }
  return r.word(at + 4, false, &out->offset) && r.word(at + 8, false, &out->vaddr) &&
         r.word(at + 16, false, &out->filesz) && r.word(at + 20, false, &out->memsz) &&
         r.read(at + 24, &out->flags) && r.word(at + 28, false, &out->align);
}

// Keeps the first build-id found; notes in a byte order other than this machine's are skipped.
void takeBuildID(std::span<const std::uint8_t> notes, std::uint64_t alignment, bool little,
                 FLTElfImageInfo* info) {
  // The note parser reads words in this machine's order.
  if (!info->buildID.empty() || little != hostIsLittle()) return;
  auto id = TRLBuildIDFromNotes(notes, alignment == 8 ? 8 : 4);
  // Ids longer than kFLTElfMaxBuildIDBytes are dropped rather than cut short.
  if (id && id->size() <= kFLTElfMaxBuildIDBytes) info->buildID = TRLHexStringFromData(*id);
}

// The file offset of link-time address `vaddr`, through the PT_LOAD that
// holds it in its file contents.
std::optional<std::uint64_t> fileOffsetOf(const FLTElfImageInfo& info, std::uint64_t vaddr) {
  // Only the file-backed part (filesz) counts, so addresses in zero-filled memory give none.
  // Example: vaddr 0x1000, offset 0x800, filesz 0x300: address 0x1100 maps to offset 0x900.
  for (const auto& segment : info.loadSegments) {
    if (vaddr >= segment.vaddr && vaddr - segment.vaddr < segment.filesz) {
      return segment.offset + (vaddr - segment.vaddr);
    }
  }
  return std::nullopt;
}

platform::Result<void> readDynamic(const ByteReader& r, const Header& h, const FLTElfSegment& dyn,
                                   FLTElfImageInfo* info) {
  // Each dynamic entry is a tag word followed by a value word.
  const std::uint64_t entrySize = h.is64 ? 16 : 8;
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> soname, strtab, strsz;
  // The caller has already checked that the segment's range lies inside the file.
  for (std::uint64_t at = dyn.offset; at + entrySize <= dyn.offset + dyn.filesz; at += entrySize) {
    std::uint64_t tag = 0, value = 0;
    if (!r.word(at, h.is64, &tag) || !r.word(at + entrySize / 2, h.is64, &value)) {
      return elfError(kFLTElfErrorTruncated, "dynamic section cut off");
    }
    if (tag == DT_NULL) break;
    if (tag == DT_NEEDED) needed.push_back(value);
    if (tag == DT_SONAME) soname = value;
    if (tag == DT_STRTAB) strtab = value;
    if (tag == DT_STRSZ) strsz = value;
  }
  // With no names to look up, no string table is required.
  if (needed.empty() && !soname) return {};
  if (!strtab || !strsz) return elfError(kFLTElfErrorMalformed, "dynamic names without a string table");
  // DT_STRTAB is an address, so it is translated through loadSegments, which must already be
  // filled.
  const auto tableAt = fileOffsetOf(*info, *strtab);
  if (!tableAt || !fits(*tableAt, *strsz, r.size())) {
    return elfError(kFLTElfErrorTruncated, "dynamic string table outside the file");
  }
  for (std::uint64_t offset : needed) {
    auto name = r.string(*tableAt, *strsz, offset);
    if (!name) return elfError(kFLTElfErrorMalformed, "DT_NEEDED name outside the string table");
    info->linkedLibraries.push_back(std::move(*name));
  }
  if (soname) {
    auto name = r.string(*tableAt, *strsz, *soname);
    if (!name) return elfError(kFLTElfErrorMalformed, "DT_SONAME outside the string table");
    info->soname = std::move(*name);
  }
  return {};
}

platform::Result<void> readProgramHeaders(const ByteReader& r, std::span<const std::uint8_t> bytes,
                                          const Header& h, FLTElfImageInfo* info) {
  if (h.phnum == 0) return {};
  const std::uint64_t minimum = h.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  if (h.phentsize < minimum) return elfError(kFLTElfErrorMalformed, "program header entries too small");
  // phnum and phentsize are both below 65536, so their product cannot overflow 64 bits.
  if (!fits(h.phoff, h.phnum * h.phentsize, r.size())) {
    return elfError(kFLTElfErrorTruncated, "program header table cut off");
  }
  std::optional<FLTElfSegment> dynamic;
  std::vector<FLTElfSegment> notes;
  for (std::uint64_t i = 0; i < h.phnum; ++i) {
    std::uint32_t type = 0;
    FLTElfSegment segment;
    if (!readSegment(r, h, i, &type, &segment)) {
      return elfError(kFLTElfErrorTruncated, "program header cut off");
    }
    if (type == PT_LOAD) {
      info->loadSegments.push_back(segment);
      // The first executable PT_LOAD becomes text; memsz 0 means none has been taken yet.
      if ((segment.flags & PF_X) != 0 && info->text.memsz == 0) info->text = segment;
    } else if (type == PT_DYNAMIC || type == PT_NOTE) {
      // Only dynamic and note contents are read later, so only their ranges are checked here.
      if (!fits(segment.offset, segment.filesz, r.size())) {
        return elfError(kFLTElfErrorTruncated, "segment contents cut off");
      }
      if (type == PT_DYNAMIC) dynamic = segment;
      if (type == PT_NOTE) notes.push_back(segment);
    }
  }
  // Notes are handled after the loop in header order, and the first one with a build-id wins.
  for (const auto& note : notes) {
    takeBuildID(bytes.subspan(note.offset, note.filesz), note.align, h.little, info);
  }
  // Runs after all load segments are collected, because the string table's address needs them.
  if (dynamic) return readDynamic(r, h, *dynamic, info);
  return {};
}

platform::Result<void> readSectionHeaders(const ByteReader& r, std::span<const std::uint8_t> bytes,
                                          Header h, FLTElfImageInfo* info) {
  // A file without section headers is accepted with no sections present.
  if (h.shoff == 0) return {};
  const std::uint64_t minimum = h.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  if (h.shentsize < minimum) return elfError(kFLTElfErrorMalformed, "section header entries too small");
  RawSection first;
  // Section 0 is read before the counts, since it may hold the real values.
  if (!readSection(r, h, 0, &first)) return elfError(kFLTElfErrorTruncated, "section header table cut off");
  // Extended numbering keeps the real counts in section 0.
  if (h.shnum == 0) h.shnum = first.size;
  if (h.shstrndx == SHN_XINDEX) h.shstrndx = first.link;
  // The division bound comes first so that shnum, which may come from a 64-bit size, cannot
  // overflow the multiplication.
  if (h.shnum > r.size() / h.shentsize || !fits(h.shoff, h.shnum * h.shentsize, r.size())) {
    return elfError(kFLTElfErrorTruncated, "section header table cut off");
  }
  RawSection names;
  if (h.shstrndx >= h.shnum || !readSection(r, h, h.shstrndx, &names) ||
      !fits(names.offset, names.size, r.size())) {
    return elfError(kFLTElfErrorMalformed, "section name table outside the file");
  }
  for (std::uint64_t i = 0; i < h.shnum; ++i) {
    RawSection s;
    if (!readSection(r, h, i, &s)) return elfError(kFLTElfErrorTruncated, "section header cut off");
    // NULL and NOBITS sections occupy no file bytes, so their offsets are not range-checked.
    const bool hasBytes = s.type != SHT_NOBITS && s.type != SHT_NULL;
    if (hasBytes && !fits(s.offset, s.size, r.size())) {
      return elfError(kFLTElfErrorTruncated, "section contents cut off");
    }
    // Section notes are parsed with 4-byte alignment and only add a build-id when the program
    // headers gave none.
    if (s.type == SHT_NOTE) takeBuildID(bytes.subspan(s.offset, s.size), 4, h.little, info);
    const auto name = r.string(names.offset, names.size, s.name);
    // A section with an unreadable name is skipped rather than failing the parse.
    if (!name) continue;
    FLTElfSection* target = *name == ".eh_frame"       ? &info->ehFrame
                            : *name == ".eh_frame_hdr" ? &info->ehFrameHdr
                            : *name == ".symtab"       ? &info->symtab
                            : *name == ".strtab"       ? &info->strtab
                            : *name == ".dynsym"       ? &info->dynsym
                            : *name == ".dynstr"       ? &info->dynstr
                                                       : nullptr;
    // The first section with each name wins.
    if (target != nullptr && !target->present) {
      *target = FLTElfSection{s.address, s.size, hasBytes ? s.offset : 0, true};
      // A NOBITS section counts as present with no bytes, so sectionData returns an empty span for
      // it.
      if (!hasBytes) target->size = 0;
    }
  }
  return {};
}

}  // namespace

// Machines not listed are named "unknown"; RISC-V and S/390 names depend on the class.
std::string_view FLTElfArchitectureName(std::uint16_t machine, bool is64Bit) {
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "arm64";
    case EM_386: return "i386";
    case EM_ARM: return "armv7";
    case EM_RISCV: return is64Bit ? "riscv64" : "riscv32";
    case EM_PPC64: return "ppc64";
    case EM_S390: return is64Bit ? "s390x" : "s390";
    default: return "unknown";
  }
}

// ---- file layer ---------------------------------------------------------------

platform::Result<FLTElfFile> FLTElfFile::initWithPath(const std::string& path) {
  FLTElfFile file;
  file.path_ = path;
  // Paths come from report records too: a named pipe must not block the
  // open (it is refused below as not a regular file).
  file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd_ < 0) {
    return elfError(kFLTElfErrorUnreadable, "cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat status {};
  // An early return destroys file, whose destructor closes the descriptor that is already open.
  if (::fstat(file.fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    return elfError(kFLTElfErrorUnreadable, path + " is not a regular file");
  }
  // Files under 16 bytes are refused before mapping; readHeader also needs EI_NIDENT bytes.
  if (status.st_size < 16) return elfError(kFLTElfErrorUnreadable, path + " is shorter than 16 bytes");
  if (static_cast<std::uint64_t>(status.st_size) > std::numeric_limits<std::size_t>::max()) {
    return elfError(kFLTElfErrorUnreadable, path + " is too large to map");
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  // The mapping and the descriptor both stay owned by the FLTElfFile until it is destroyed.
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd_, 0);
  if (mapping == MAP_FAILED) {
    return elfError(kFLTElfErrorUnreadable, "cannot map " + path + ": " + std::strerror(errno));
  }
  file.data_ = static_cast<const std::uint8_t*>(mapping);
  file.size_ = size;
  return file;
}

platform::Result<FLTElfFile> FLTElfFile::initWithCurrent() {
  char buffer[4096];
  // readlink writes no terminator, so the returned length bounds the string.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return elfError(kFLTElfErrorUnreadable, "the running executable has no path");
  return initWithPath(std::string(buffer, static_cast<std::size_t>(length)));
}

// The source is left with fd -1, a null mapping and size 0, so its destructor releases nothing.
FLTElfFile::FLTElfFile(FLTElfFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      path_(std::move(other.path_)) {}

FLTElfFile& FLTElfFile::operator=(FLTElfFile&& other) noexcept {
  if (this != &other) {
    // Destroying before rebuilding releases this object's own mapping and descriptor; the
    // self-check keeps it from destroying the source.
    this->~FLTElfFile();
    new (this) FLTElfFile(std::move(other));
  }
  return *this;
}

FLTElfFile::~FLTElfFile() {
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<FLTElfImageInfo> FLTElfReadImage(std::span<const std::uint8_t> bytes) {
  auto header = readHeader(bytes);
  if (!header) return header.error();
  const Header& h = header.value();
  const ByteReader reader(bytes, h.little);
  FLTElfImageInfo info;
  info.is64Bit = h.is64;
  info.littleEndian = h.little;
  info.type = h.type;
  info.machine = h.machine;
  info.architecture = std::string(FLTElfArchitectureName(h.machine, h.is64));
  // Program headers come first because the build-id and load segments they fill are used
  // afterwards.
  if (auto done = readProgramHeaders(reader, bytes, h, &info); !done) return done.error();
  if (auto done = readSectionHeaders(reader, bytes, h, &info); !done) return done.error();
  return info;
}

platform::Result<FLTElfBinary> FLTElfBinary::binaryWithPath(const std::string& path) {
  auto file = FLTElfFile::initWithPath(path);
  if (!file) return file.error();
  // Parse errors gain the path as a prefix; open and map errors already name it.
  auto info = FLTElfReadImage(file.value().bytes());
  if (!info) {
    auto error = info.error();
    error.message = path + ": " + error.message;
    return error;
  }
  return FLTElfBinary(std::move(file).value(), std::move(info).value());
}

std::span<const std::uint8_t> FLTElfBinary::sectionData(const FLTElfSection& section) const {
  const auto all = file_.bytes();
  // Absent, empty or out-of-file sections give an empty span.
  if (!section.present || section.size == 0 || !fits(section.fileOffset, section.size, all.size())) {
    return {};
  }
  return all.subspan(section.fileOffset, section.size);
}

std::string FLTElfDebugFile::pathForBuildID(std::string_view root, std::string_view buildID) {
  // At least 4 hex digits and an even count are required. Example: "ABCD12" under root "/r" gives
  // "/r/.build-id/ab/cd12.debug".
  if (buildID.size() < 4 || buildID.size() % 2 != 0) return {};
  std::string id;
  for (char c : buildID) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::string(root) + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
}

std::optional<FLTElfDebugFile> FLTElfDebugFile::debugFileForBuildID(
    std::string_view buildID, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    const std::string path = pathForBuildID(root, buildID);
    // An invalid build-id gives the same empty path for every root, so the search stops.
    if (path.empty()) return std::nullopt;
    auto binary = FLTElfBinary::binaryWithPath(path);
    if (!binary) continue;
    const std::string& found = binary.value().uuid();
    // The found file must carry the same build-id, compared without regard to case.
    if (found.size() != buildID.size() ||
        !std::equal(found.begin(), found.end(), buildID.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    return FLTElfDebugFile(std::move(binary).value());
  }
  return std::nullopt;
}

// ---- loaded-image layer -------------------------------------------------------

std::uintptr_t FLTElfEhFrameFromHeader(std::span<const std::uint8_t> header,
                                       std::uintptr_t headerAddress) {
  // Version byte 1 is required; the eh_frame_ptr field starts at offset 4, after the four one-byte
  // header fields.
  if (header.size() < 4 || header[0] != 1) return 0;
  const std::uint8_t encoding = header[1];
  // Omitted or indirect pointers are not supported and yield 0.
  if (encoding == kPEOmit || (encoding & kPEIndirect) != 0) return 0;
  const auto field = header.subspan(4);
  std::uint64_t raw = 0;
  std::size_t width = 0;
  bool isSigned = false;
  // The low four bits of the encoding select the field width and signedness.
  switch (encoding & 0x0F) {
    case kPEAbsptr: width = sizeof(std::uintptr_t); break;
    case kPEUdata2: width = 2; break;
    case kPEUdata4: width = 4; break;
    case kPEUdata8: width = 8; break;
    case kPESdata2: width = 2; isSigned = true; break;
    case kPESdata4: width = 4; isSigned = true; break;
    case kPESdata8: width = 8; isSigned = true; break;
    default: return 0;
  }
  if (field.size() < width) return 0;
  // The loaded image is in this machine's byte order.
  std::memcpy(&raw, field.data(), width);
  // On a big-endian host the copied bytes sit in the high end of raw. Example: a width of 4 is
  // shifted right by 32.
  if (!hostIsLittle()) raw >>= 8 * (8 - width);
  // Sign extension. Example: width 2, raw 0xfff0: bit 15 is set, so raw becomes -16 in 64 bits.
  if (isSigned && width < 8 && (raw >> (8 * width - 1)) != 0) raw |= ~0ULL << (8 * width);
  // A pc-relative value counts from the field itself, at header + 4. Example: -16 with a header at
  // 0x2000 gives 0x1ff4.
  switch (encoding & 0x70) {
    case 0: break;
    case kPEPcrel: raw += headerAddress + 4; break;
    case kPEDatarel: raw += headerAddress; break;
    default: return 0;
  }
  return static_cast<std::uintptr_t>(raw);
}

namespace {

// The build-id of a PT_NOTE segment at run-time address `notes`, through
// the safe read and a stack buffer (the note comes early in the segment).
void readBuildID(std::uintptr_t notes, std::size_t size, std::size_t alignment,
                 FLTElfLoadedImageDetails* details) noexcept {
  // Only the first 512 bytes of the segment are searched for the build-id.
  std::uint8_t buffer[512];
  const std::size_t length = std::min(size, sizeof(buffer));
  // When the read fails, buildID stays empty.
  if (!FLTReadMemory(notes, buffer, length)) return;
  const auto id = TRLBuildIDSpanInNotes(std::span<const std::uint8_t>(buffer, length),
                                        alignment == 8 ? 8 : 4);
  if (id && id->size() <= kFLTElfMaxBuildIDBytes) {
    TRLHexEncode(id->data(), id->size(), details->buildID);
  }
}

// The eh_frame pointer of the .eh_frame_hdr at run-time address `header`.
std::uintptr_t readEhFrame(std::uintptr_t header, std::size_t size) noexcept {
  // 16 bytes cover the 4 header bytes plus the widest field of 8 bytes.
  std::uint8_t buffer[16];
  const std::size_t length = std::min(size, sizeof(buffer));
  if (!FLTReadMemory(header, buffer, length)) return 0;
  return FLTElfEhFrameFromHeader(std::span<const std::uint8_t>(buffer, length), header);
}

}  // namespace

bool FLTElfReadLoadedImageAt(std::uintptr_t bias, std::uintptr_t programHeaders,
                             std::size_t count, FLTElfLoadedImageDetails* details) noexcept {
  *details = FLTElfLoadedImageDetails{};
  // lowest and end bound all PT_LOADs, and textEnd bounds the executable ones.
  std::uintptr_t lowest = std::numeric_limits<std::uintptr_t>::max(), end = 0, textEnd = 0;
  std::uintptr_t header = 0;  // the segment that maps file offset 0
  bool hasHeader = false;
  for (std::size_t i = 0; i < count; ++i) {
    ElfW(Phdr) p;
    if (!FLTReadMemory(programHeaders + i * sizeof(p), &p, sizeof(p))) return false;
    if (p.p_type == PT_LOAD) {
      // The first PT_LOAD at file offset 0 maps the ELF header.
      if (p.p_offset == 0 && !hasHeader) {
        header = p.p_vaddr;
        hasHeader = true;
      }
      lowest = std::min<std::uintptr_t>(lowest, p.p_vaddr);
      end = std::max<std::uintptr_t>(end, p.p_vaddr + p.p_memsz);
      if ((p.p_flags & PF_X) != 0) {
        textEnd = std::max<std::uintptr_t>(textEnd, p.p_vaddr + p.p_memsz);
        // The first executable segment gives textStart and textSize.
        if (details->textSize == 0) {
          details->textStart = bias + p.p_vaddr;
          details->textSize = p.p_memsz;
        }
      }
    } else if (p.p_type == PT_GNU_EH_FRAME && p.p_memsz > 0) {
      details->ehFrameHdr = bias + p.p_vaddr;
      details->ehFrame = readEhFrame(details->ehFrameHdr, p.p_memsz);
    } else if (p.p_type == PT_NOTE && details->buildID[0] == '\0') {
      readBuildID(bias + p.p_vaddr, p.p_memsz, p.p_align, details);
    }
  }
  // An image without any PT_LOAD is rejected.
  if (end == 0) return false;
  details->loadBias = bias;
  const std::uintptr_t start = hasHeader ? header : lowest;
  details->loadAddress = bias + start;
  // The size runs to the end of the last executable segment when there is one. Example: start 0,
  // text ending at 0x5000 and data at 0x8000 gives 0x5000.
  details->size = (textEnd != 0 ? textEnd : end) - start;
  ElfW(Ehdr) elfHeader;
  // machine is set only when the header segment really begins with the ELF magic.
  if (hasHeader && FLTReadMemory(details->loadAddress, &elfHeader, sizeof(elfHeader)) &&
      std::memcmp(elfHeader.e_ident, ELFMAG, SELFMAG) == 0) {
    details->machine = elfHeader.e_machine;
  }
  return true;
}

bool FLTElfReadLoadedImage(const dl_phdr_info& info, FLTElfLoadedImageDetails* details) {
  return FLTElfReadLoadedImageAt(info.dlpi_addr, reinterpret_cast<std::uintptr_t>(info.dlpi_phdr),
                                 info.dlpi_phnum, details);
}

bool FLTElfReadLoadedImageFromHeader(std::uintptr_t bias, FLTElfLoadedImageDetails* details) noexcept {
  ElfW(Ehdr) header;
  // Only 64-bit headers whose program header size matches this process are accepted, with 1 to 256
  // entries.
  if (!FLTReadMemory(bias, &header, sizeof(header)) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum > 256) {
    return false;
  }
  // The headers lie where the first page of the file is mapped: at the
  // bias itself when that page is the image's lowest address, as it is for
  // every shared object a linker makes.
  return FLTElfReadLoadedImageAt(bias, bias + header.e_phoff, header.e_phnum, details) &&
         details->loadAddress == bias;
}

std::string FLTElfLoadedImagePath(const dl_phdr_info& info) {
  // An empty dlpi_name stands for the main program, whose path comes from /proc/self/exe.
  if (info.dlpi_name != nullptr && info.dlpi_name[0] != '\0') return info.dlpi_name;
  char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace vandrel::crash
