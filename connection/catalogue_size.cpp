// The size of a line list's text, measured before it is decoded: the
// bounds of lines_manager.h refuse a list on this measure, so a list far
// past them costs one pass over its text and no tree.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connection/lines_manager.h"
#include "platform/json.h"

namespace vandrel::connection {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Counts the regions and lines of a line list from the events of a scan
// over its text: the regions are the elements of the top-level "regions"
// and "regionLines" lists, the lines the elements of each object region's
// "lines" list; a key given twice counts by its last value, as decoding
// keeps it.
class CatalogueCounter {
 public:
  CatalogueSize size(std::size_t longestText) const {
    CatalogueSize size;
    for (const List* list : {&regions_, &regionLines_}) {
      if (!list->isList) continue;
      size.regions += list->regions;
      size.lines += list->lines;
    }
    size.longestText = longestText;
    return size;
  }

  void scalar() { (void)begin(false, false); }

  // False when the text nests deeper than decoding takes.
  bool open(bool isObject) {
    if (levels_.size() >= static_cast<std::size_t>(platform::kMaxJsonDepth)) return false;
    const Role role = begin(isObject, !isObject);
    levels_.push_back(Level{role});
    return true;
  }

  void close() {
    const Level done = levels_.back();
    levels_.pop_back();
    if (levels_.empty()) return;
    Level& parent = levels_.back();
    if (done.role == Role::lines) {
      parent.lines = done.lines;
    } else if (done.role == Role::region) {
      parent.lines += done.lines;
    } else if (done.role == Role::regionList) {
      parent.list->regions = done.regions;
      parent.list->lines = done.lines;
    }
  }

  void key(std::string_view key) {
    Level& level = levels_.back();
    if (level.role == Role::top) {
      level.list = key == "regions" ? &regions_ : key == "regionLines" ? &regionLines_ : nullptr;
    } else if (level.role == Role::region) {
      level.atLines = key == "lines";
    }
  }

 private:
  enum class Role { other, top, regionList, region, lines };
  struct List {
    bool isList = false;
    std::size_t regions = 0;
    std::size_t lines = 0;
  };
  struct Level {
    Role role = Role::other;
    List* list = nullptr;  // top: the list the current key names
    bool atLines = false;  // region: the current key is "lines"
    std::size_t regions = 0;  // region list: elements so far
    std::size_t lines = 0;  // region list, region, lines: lines so far
  };

  // What a value that begins here is, and what its beginning tells the
  // level it begins in.
  Role begin(bool isObject, bool isArray) {
    if (levels_.empty()) return isObject ? Role::top : Role::other;
    Level& parent = levels_.back();
    switch (parent.role) {
      case Role::top:
        if (parent.list == nullptr) return Role::other;
        *parent.list = List{isArray, 0, 0};
        return isArray ? Role::regionList : Role::other;
      case Role::regionList:
        ++parent.regions;
        return isObject ? Role::region : Role::other;
      case Role::region:
        if (!parent.atLines) return Role::other;
        parent.lines = 0;
        return isArray ? Role::lines : Role::other;
      case Role::lines:
        ++parent.lines;
        return Role::other;
      case Role::other:
        return Role::other;
    }
    return Role::other;
  }

  List regions_;
  List regionLines_;
  std::vector<Level> levels_;
};

// The text of a key with its escapes undone: only ever compared with plain
// ASCII names, so an escape outside ASCII becomes a byte no name has.
std::string unescapedKey(std::string_view raw) {
  std::string key;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      key += raw[i];
      continue;
    }
    const char escaped = raw[++i];
    if (escaped == 'u' && i + 4 < raw.size()) {
      unsigned code = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        const char h = raw[i + k];
        code = code * 16 + static_cast<unsigned>(h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
      }
      key += code < 0x80 ? static_cast<char>(code) : '\x80';
      i += 4;
    } else {
      key += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r'
           : escaped == 'b' ? '\b' : escaped == 'f' ? '\f' : escaped;
    }
  }
  return key;
}

std::string overBy(std::size_t count, std::string_view what, std::size_t bound) {
  return std::to_string(count) + " " + std::string(what) + ", more than the " +
         std::to_string(bound) + " this application takes";
}

}  // namespace

std::optional<CatalogueSize> catalogueSize(std::string_view body) {
  // A scan, not a validation: it finds strings, brackets and the separators
  // between them and skips everything else, so a 25 MB list costs one pass
  // with few branches per byte (the JSON parser's lexer costs five times as
  // much, and far more under a sanitizer). Text that is not JSON may count
  // oddly; decoding refuses it anyway.
  //
  // The decoder skips a byte-order mark before the value: so does the scan,
  // or a list behind one would be no JSON here and get past the bounds.
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  CatalogueCounter counter;
  std::vector<bool> containers;  // true for an object
  bool expectKey = false;
  bool seenValue = false;
  std::size_t longestText = 0;
  // Decoding takes a NUL byte outside a string for the end of the text
  // (and one inside a string as an error), so the scan ends there too.
  const char* const text = body.data();
  const void* nul = std::memchr(text, '\0', body.size());
  const std::size_t size =
      nul == nullptr ? body.size() : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '{':
      case '[':
        if (!containers.empty() && containers.back() && expectKey) return std::nullopt;
        if (containers.empty() && seenValue) return std::nullopt;
        if (!counter.open(c == '{')) return std::nullopt;
        containers.push_back(c == '{');
        expectKey = c == '{';
        seenValue = true;
        ++i;
        break;
      case '}':
      case ']':
        if (containers.empty() || containers.back() != (c == '}')) return std::nullopt;
        containers.pop_back();
        counter.close();
        expectKey = false;
        ++i;
        break;
      case ',':
        if (containers.empty()) return std::nullopt;
        expectKey = containers.back();
        ++i;
        break;
      case ':':
        expectKey = false;
        ++i;
        break;
      case '"': {
        // The closing quote is the first one after an even run of
        // backslashes.
        std::size_t end = i + 1;
        for (;;) {
          const void* quote = std::memchr(text + end, '"', size - end);
          if (quote == nullptr) return std::nullopt;
          end = static_cast<std::size_t>(static_cast<const char*>(quote) - text);
          std::size_t backslashes = 0;
          while (text[end - 1 - backslashes] == '\\') ++backslashes;
          if (backslashes % 2 == 0) break;
          ++end;
        }
        const std::string_view raw(text + i + 1, end - i - 1);
        if (containers.empty() && seenValue) return std::nullopt;
        longestText = std::max(longestText, raw.size());
        if (expectKey && raw.find('\\') != std::string_view::npos) {
          counter.key(unescapedKey(raw));
        } else if (expectKey) {
          counter.key(raw);
        } else {
          counter.scalar();
        }
        expectKey = false;
        seenValue = true;
        i = end + 1;
        break;
      }
      default:
        // A number or a literal: it ends where a separator begins.
        if (containers.empty() && seenValue) return std::nullopt;
        if (expectKey) return std::nullopt;
        counter.scalar();
        seenValue = true;
        while (i < size && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
               text[i] != ' ' && text[i] != '\n' && text[i] != '\r' && text[i] != '\t') {
          ++i;
        }
        break;
    }
  }
  if (!seenValue || !containers.empty()) return std::nullopt;
  return counter.size(longestText);
}

std::optional<std::string> catalogueOverBounds(std::string_view text, std::size_t maxBytes) {
  // The counts first, as they say most about a list; the scan's one pass
  // costs a huge text a few tens of milliseconds, off the GUI thread for a
  // reply.
  const std::optional<CatalogueSize> size = catalogueSize(text);
  if (size && size->lines > kMaxCatalogueLines) {
    return "holds " + overBy(size->lines, "lines", kMaxCatalogueLines);
  }
  if (size && size->regions > kMaxCatalogueRegions) {
    return "holds " + overBy(size->regions, "regions", kMaxCatalogueRegions);
  }
  if (size && size->longestText > kMaxCatalogueTextBytes) {
    return "holds a text of " + overBy(size->longestText, "bytes", kMaxCatalogueTextBytes);
  }
  if (text.size() > maxBytes) {
    return "is " + std::to_string(text.size()) + " bytes long, more than the " +
           std::to_string(maxBytes) + " this application takes";
  }
  return std::nullopt;
}

}  // namespace vandrel::connection
