// The records the root daemon reads back from /run/vandrel after a kill
// (the saved desktop proxy setting, the tunnel record): what they accept
// reads back the same after formatting, and nothing they accept can put
// an option or a second argument into an argv of gsettings or ip.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/desktop_proxy.h"
#include "daemon/routes.h"
#include "daemon/tunnel_record.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace daemon = vandrel::daemon;

void checkSavedProxy(std::string_view text) {
  const auto saved = daemon::SavedProxy::parse(text);
  if (!saved) return;
  for (const auto& value : saved->values) {
    VANDREL_FUZZ_CHECK(!value.value.empty() && value.value.find('\n') == std::string::npos,
                       value.value);
    VANDREL_FUZZ_CHECK(value.schema.rfind("org.gnome.system.proxy", 0) == 0, value.schema);
  }
  const std::string formatted = saved->format();
  const auto again = daemon::SavedProxy::parse(formatted);
  VANDREL_FUZZ_CHECK(again && again->uid == saved->uid && again->values == saved->values,
                     formatted);
}

// An argument of ip that came from the record: an address, a network, a
// device name; never an option.
void checkArguments(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    VANDREL_FUZZ_CHECK(!argument.empty(), "an empty argument");
    VANDREL_FUZZ_CHECK(argument.front() != '-' || (i == 0 && argument == "-6"), argument);
    VANDREL_FUZZ_CHECK(argument.find_first_of(" \n\t") == std::string::npos, argument);
  }
}

void checkTunnelRecord(std::string_view text) {
  const auto record = daemon::TunnelRecord::parse(text);
  VANDREL_FUZZ_CHECK(record.link.empty() || daemon::isInterfaceName(record.link), record.link);
  for (const auto& route : record.routes) {
    checkArguments(route.addArguments());
    checkArguments(route.deleteArguments());
  }
  const std::string formatted = record.format();
  const auto again = daemon::TunnelRecord::parse(formatted);
  VANDREL_FUZZ_CHECK(again.format() == formatted, formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vandrel::fuzz::asText(data, size);
  checkSavedProxy(text);
  checkTunnelRecord(text);
  return 0;
}
