// The client's codec of the helper's frames against the helper's own: every
// request the client writes must read back, with the helper's C++ runtime,
// as the command it meant, and every reply the helper's runtime writes must
// read as the same fields on the client.

#include "connection/helper_wire.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proto/helper.pb.h"

namespace vandrel::connection {
namespace {

using namespace std::string_literals;
using google::protobuf::util::MessageDifferencer;
namespace wire = helper::wire;
using Result = helper_wire::Reply::Result;

struct RequestCase {
  const char* name;
  helper_wire::Command command;
  std::function<void(wire::Request&)> expected;  // the command as the helper builds it
};

TEST(HelperWireTest, EachCommandReadsBackAsTheHelperSeesIt) {
  const std::string authorization(32, '\x7f');
  const RequestCase cases[] = {
      {"version check", helper_wire::CheckDaemon{}, [](auto& r) { r.mutable_check_daemon(); }},
      {"daemon start",
       helper_wire::CheckAndRunServer{"/opt/Vandrel.app/Contents/Resources/d", true},
       [](auto& r) {
         r.mutable_check_and_run_server()->set_path("/opt/Vandrel.app/Contents/Resources/d");
         r.mutable_check_and_run_server()->set_force(true);
       }},
      {"daemon start with no path", helper_wire::CheckAndRunServer{"", false},
       [](auto& r) { r.mutable_check_and_run_server(); }},
      {"routes, an empty one among them",
       helper_wire::DeleteRoutes{{"10.0.0.0/8", "", "fd00::/8 dev tun"}},
       [](auto& r) {
         for (const char* route : {"10.0.0.0/8", "", "fd00::/8 dev tun"}) {
           r.mutable_delete_routes()->add_routes(route);
         }
       }},
      {"no routes", helper_wire::DeleteRoutes{}, [](auto& r) { r.mutable_delete_routes(); }},
      {"routes for when the application dies",
       helper_wire::DeleteRoutesWhenAppKilled{{"1.2.3.4"}},
       [](auto& r) { r.mutable_delete_routes_when_app_killed()->add_routes("1.2.3.4"); }},
      {"a command of raw bytes", helper_wire::ExecCommand{"ls \xff\0x"s},
       [](auto& r) { r.mutable_exec_command()->set_command("ls \xff\0x"s); }},
      {"debug text", helper_wire::DebugInfo{}, [](auto& r) { r.mutable_debug_info(); }},
      {"listener", helper_wire::ConnectWithEndpoint{},
       [](auto& r) { r.mutable_connect_with_endpoint(); }},
      {"port without authorization", helper_wire::BindToLowNumberPort{},
       [](auto& r) { r.mutable_bind_to_low_number_port(); }},
      {"port with an empty authorization", helper_wire::BindToLowNumberPort{""},
       [](auto& r) { r.mutable_bind_to_low_number_port()->set_authorization(""); }},
      {"port with an authorization", helper_wire::BindToLowNumberPort{authorization},
       [&](auto& r) { r.mutable_bind_to_low_number_port()->set_authorization(authorization); }},
  };
  for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{1} << 63}) {
    for (const RequestCase& c : cases) {
      SCOPED_TRACE(c.name);
      const auto bytes = helper_wire::encodeRequest(id, c.command);
      ASSERT_TRUE(bytes);
      wire::Request read;
      ASSERT_TRUE(read.ParseFromString(*bytes));
      wire::Request expected;
      expected.set_id(id);
      c.expected(expected);
      EXPECT_TRUE(MessageDifferencer::Equals(expected, read))
          << "read: " << read.ShortDebugString() << "\nexpected: " << expected.ShortDebugString();
      // The helper's runtime writes the same bytes: nothing extra, no
      // default written out.
      EXPECT_EQ(expected.SerializeAsString(), *bytes);
    }
  }
}

struct ReplyCase {
  const char* name;
  std::function<void(wire::Reply&)> build;  // as the helper writes it
  std::function<void(const helper_wire::Reply&)> check;
};

TEST(HelperWireTest, RepliesTheHelperWritesReadAsTheirFields) {
  const ReplyCase cases[] = {
      {"version", [](auto& r) { r.mutable_text()->set_value("1024"); },
       [](const auto& r) {
         EXPECT_EQ(Result::Text, r.result);
         EXPECT_EQ("1024", r.text);
       }},
      {"nil text", [](auto& r) { r.mutable_text(); },
       [](const auto& r) {
         EXPECT_EQ(Result::Text, r.result);
         EXPECT_EQ(std::nullopt, r.text);
       }},
      {"empty text, not nil", [](auto& r) { r.mutable_text()->set_value(""); },
       [](const auto& r) { EXPECT_EQ(std::optional<std::string>(""), r.text); }},
      {"lines",
       [](auto& r) {
         for (const char* line : {"RTNETLINK answers: No such process", "", "ok \u00e9"}) {
           r.mutable_lines()->add_lines(line);
         }
       },
       [](const auto& r) {
         EXPECT_EQ(Result::Lines, r.result);
         EXPECT_EQ((std::vector<std::string>{"RTNETLINK answers: No such process", "",
                                             "ok \u00e9"}),
                   r.lines);
       }},
      {"no lines", [](auto& r) { r.mutable_lines(); },
       [](const auto& r) {
         EXPECT_EQ(Result::Lines, r.result);
         EXPECT_TRUE(r.lines.empty());
       }},
      {"command result",
       [](auto& r) {
         r.mutable_command_result()->set_status(-1);
         r.mutable_command_result()->set_output("None");
       },
       [](const auto& r) {
         EXPECT_EQ(Result::CommandResult, r.result);
         EXPECT_EQ(-1, r.status);
         EXPECT_EQ("None", r.output);
       }},
      {"nil", [](auto& r) { r.mutable_nil(); },
       [](const auto& r) { EXPECT_EQ(Result::Nil, r.result); }},
      {"no reply", [](auto& r) { r.mutable_no_reply(); },
       [](const auto& r) { EXPECT_EQ(Result::NoReply, r.result); }},
      {"sockets", [](auto& r) { r.mutable_sockets()->set_count(2); },
       [](const auto& r) {
         EXPECT_EQ(Result::Sockets, r.result);
         EXPECT_EQ(2u, r.socketCount);
       }},
      {"error",
       [](auto& r) {
         r.mutable_error()->set_domain("NSPOSIXErrorDomain");
         r.mutable_error()->set_code(-50);
         r.mutable_error()->set_message("refused");
       },
       [](const auto& r) {
         EXPECT_EQ(Result::Error, r.result);
         EXPECT_EQ("NSPOSIXErrorDomain", r.errorDomain);
         EXPECT_EQ(-50, r.errorCode);
         EXPECT_EQ("refused", r.errorMessage);
       }},
      {"connection failed",
       [](auto& r) {
         r.mutable_connection_failed()->set_cause(wire::ConnectionFailed::NETWORK);
         r.mutable_connection_failed()->set_reason("the network changed");
       },
       [](const auto& r) {
         EXPECT_EQ(Result::ConnectionFailed, r.result);
         EXPECT_EQ(2u, r.failureCause);
         EXPECT_EQ("the network changed", r.failureReason);
       }},
      // A later helper may name causes this client does not know: they come
      // through as numbers, for the client to show as an unknown cause.
      {"a cause this client does not know",
       [](auto& r) {
         r.mutable_connection_failed()->set_cause(static_cast<wire::ConnectionFailed::Cause>(7));
       },
       [](const auto& r) {
         EXPECT_EQ(Result::ConnectionFailed, r.result);
         EXPECT_EQ(7u, r.failureCause);
       }},
      {"no result", [](auto&) {}, [](const auto& r) { EXPECT_EQ(Result::None, r.result); }},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Reply written;
    written.set_id(77);
    c.build(written);
    const auto read = helper_wire::decodeReply(written.SerializeAsString());
    ASSERT_TRUE(read);
    EXPECT_EQ(77u, read->id);
    c.check(*read);
  }
}

TEST(HelperWireTest, BytesThatAreNoSoundReplyAreRefused) {
  wire::Reply version;
  version.set_id(3);
  version.mutable_text()->set_value("1024");
  const std::string whole = version.SerializeAsString();
  wire::Reply lines;
  lines.mutable_lines()->add_lines("x");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"two results", whole + lines.SerializeAsString()},
      // id 1, Text { value: "\xff" }
      {"a text that is not UTF-8", "\x08\x01\x12\x03\x0a\x01\xff"s},
      {"id with the wrong wire type", "\x0a\x01\x01"s},
      // id 1, Text { value: 5 as a number }: the text's callback would read
      // the number's bytes as text.
      {"a text that came as a number", "\x08\x01\x12\x02\x08\x05"s},
      {"a result that came as a number", "\x08\x01\x10\x05"s},
      // Field 15, a number of eleven bytes: more than any number can take.
      {"an unknown number too long", whole + "\x78" + std::string(10, '\x80') + "\x01"},
      // A key of 0 is no field; the small codec alone takes it for the end.
      {"a key of 0", whole + "\x00\x10\x05"s},
      {"a key of six bytes", whole + "\xf8\x80\x80\x80\x80\x00\x05"s},
      {"a length of six bytes", whole + "\x7a\x80\x80\x80\x80\x80\x00"s},
      {"a length beyond the end", whole + "\x7a\x05\x01"s},
      {"garbage", "\xff\xff\xff"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(helper_wire::decodeReply(c.bytes));
  }
  // A field a later helper may add is passed over.
  const auto extended = helper_wire::decodeReply(whole + "\x78\x05"s);  // field 15, varint
  ASSERT_TRUE(extended);
  EXPECT_EQ("1024", extended->text);
}

}  // namespace
}  // namespace vandrel::connection
