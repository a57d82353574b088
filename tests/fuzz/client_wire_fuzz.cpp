// What the client reads from its two wires, with the small codec it uses
// there: the helper's replies and the daemon's answers. Whatever the client
// reads as a message, the other side's C++ runtime must read as the same
// message with the same fields (it may refuse more: a reply with two
// results, a field of the wrong wire type).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection/helper_wire.h"
#include "connection/nanopb_fields.h"
#include "proto/accel.nanopb.h"
#include "proto/accel.pb.h"
#include "proto/helper.pb.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace connection = vandrel::connection;
namespace wire = vandrel::helper::wire;
using Result = connection::helper_wire::Reply::Result;

void checkHelperReply(std::string_view bytes) {
  const auto read = connection::helper_wire::decodeReply(bytes);
  if (!read) return;
  wire::Reply theirs;
  VANDREL_FUZZ_CHECK(theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())),
                     "the helper's runtime refuses a reply the client reads");
  VANDREL_FUZZ_CHECK(read->id == theirs.id(), "id");
  VANDREL_FUZZ_CHECK(static_cast<int>(read->result) == static_cast<int>(theirs.result_case()),
                     "result");
  switch (read->result) {
    case Result::Text:
      VANDREL_FUZZ_CHECK(read->text.has_value() == theirs.text().has_value() &&
                             read->text.value_or("") == theirs.text().value(),
                         "text");
      break;
    case Result::Lines:
      VANDREL_FUZZ_CHECK(read->lines == std::vector<std::string>(theirs.lines().lines().begin(),
                                                                 theirs.lines().lines().end()),
                         "lines");
      break;
    case Result::CommandResult:
      VANDREL_FUZZ_CHECK(read->status == theirs.command_result().status() &&
                             read->output == theirs.command_result().output(),
                         "command result");
      break;
    case Result::Sockets:
      VANDREL_FUZZ_CHECK(read->socketCount == theirs.sockets().count(), "sockets");
      break;
    case Result::Error:
      VANDREL_FUZZ_CHECK(read->errorDomain == theirs.error().domain() &&
                             read->errorCode == theirs.error().code() &&
                             read->errorMessage == theirs.error().message(),
                         "error");
      break;
    case Result::ConnectionFailed:
      VANDREL_FUZZ_CHECK(read->failureCause ==
                                 static_cast<std::uint32_t>(theirs.connection_failed().cause()) &&
                             read->failureReason == theirs.connection_failed().reason(),
                         "connection failed");
      break;
    case Result::None:
    case Result::Nil:
    case Result::NoReply:
      break;
  }
}

// The daemon's answer with the most fields; every other answer is its
// first two.
void checkDaemonAnswer(std::string_view bytes) {
  namespace pb = connection::nanopb_fields;
  std::string error;
  std::vector<std::string> exclude;
  accel_GetExcludeRouteRsp read{};
  read.Error = pb::readText(error, pb::Check::Utf8);
  read.Exclude = pb::readTexts(exclude, pb::Check::Utf8);
  if (!pb::decode(bytes, read)) return;
  accel::GetExcludeRouteRsp theirs;
  VANDREL_FUZZ_CHECK(theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())),
                     "the daemon's runtime refuses an answer the client reads");
  VANDREL_FUZZ_CHECK(read.Success == theirs.success() && error == theirs.error() &&
                         exclude == std::vector<std::string>(theirs.exclude().begin(),
                                                             theirs.exclude().end()),
                     "answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vandrel::fuzz::asText(data, size);
  checkHelperReply(bytes);
  checkDaemonAnswer(bytes);
  return 0;
}
