// The line count taken from a line-list reply's text before it is decoded:
// whatever the text, the scan ends without a fault, and for every text that
// decodes it gives the number of lines the decoded reply holds in the list
// the catalogue takes.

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

// A list the catalogue takes: a list whose every element is an object.
const json* takenList(const json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return nullptr;
  for (const json& region : *it) {
    if (!region.is_object()) return nullptr;
  }
  return &*it;
}

std::size_t decodedCount(const json& reply) {
  if (!reply.is_object()) return 0;
  const json* regions = takenList(reply, "regions");
  if (regions == nullptr) regions = takenList(reply, "regionLines");
  if (regions == nullptr) return 0;
  std::size_t lines = 0;
  for (const json& region : *regions) {
    const auto it = region.find("lines");
    if (it != region.end() && it->is_array()) lines += it->size();
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vandrel::fuzz::asText(data, size);
  const std::optional<std::size_t> counted = vandrel::connection::catalogueLineCount(text);
  const auto decoded = vandrel::platform::parseJson(text);
  if (!decoded.ok()) return 0;
  VANDREL_FUZZ_CHECK(counted.has_value(), std::string(text));
  VANDREL_FUZZ_CHECK(*counted == decodedCount(decoded.value()),
                     std::to_string(*counted) + " counted, " +
                         std::to_string(decodedCount(decoded.value())) + " decoded");
  return 0;
}
