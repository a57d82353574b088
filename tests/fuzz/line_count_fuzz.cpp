// The size of a line-list reply taken from its text before it is decoded:
// whatever the text, the scan ends without a fault, and for every text that
// decodes it gives the regions and lines the decoded reply holds in its two
// lists, and a longest text no shorter than any the decoded reply holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/lines_manager.h"
#include "platform/json.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using nlohmann::json;
using vandrel::connection::CatalogueSize;

std::size_t longestText(const json& value) {
  std::size_t longest = value.is_string() ? value.get_ref<const std::string&>().size() : 0;
  if (value.is_object()) {
    for (const auto& [key, element] : value.items()) {
      longest = std::max({longest, key.size(), longestText(element)});
    }
  } else if (value.is_array()) {
    for (const json& element : value) longest = std::max(longest, longestText(element));
  }
  return longest;
}

CatalogueSize decodedSize(const json& reply) {
  CatalogueSize size;
  size.longestText = longestText(reply);
  if (!reply.is_object()) return size;
  for (const char* key : {"regions", "regionLines"}) {
    const auto list = reply.find(key);
    if (list == reply.end() || !list->is_array()) continue;
    size.regions += list->size();
    for (const json& region : *list) {
      if (!region.is_object()) continue;
      const auto lines = region.find("lines");
      if (lines != region.end() && lines->is_array()) size.lines += lines->size();
    }
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vandrel::fuzz::asText(data, size);
  const std::optional<CatalogueSize> counted = vandrel::connection::catalogueSize(text);
  const auto decoded = vandrel::platform::parseJson(text);
  if (!decoded.ok()) return 0;
  VANDREL_FUZZ_CHECK(counted.has_value(), std::string(text));
  const CatalogueSize expected = decodedSize(decoded.value());
  VANDREL_FUZZ_CHECK(counted->regions == expected.regions && counted->lines == expected.lines,
                     std::to_string(counted->regions) + " regions and " +
                         std::to_string(counted->lines) + " lines counted, " +
                         std::to_string(expected.regions) + " and " +
                         std::to_string(expected.lines) + " decoded");
  VANDREL_FUZZ_CHECK(counted->longestText >= expected.longestText,
                     "a text of " + std::to_string(expected.longestText) +
                         " bytes decoded, the longest counted " +
                         std::to_string(counted->longestText));
  return 0;
}
