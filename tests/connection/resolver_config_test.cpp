// The system's DNS servers as the tunnel's exclusion list takes them: the
// resolver configuration read by the shell command in this process, from
// real files in a temporary directory.

#include "connection/resolver_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/helper_text.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace vandrel::connection {
namespace {

// Adapts the process runner to the CommandResult that ResolverConfig takes. A runner that cannot
// run the command gives exit code -1 with output "None". Otherwise the exit code and the output,
// passed through helper::outputOrNone, go back as the command left them.
CommandResult runShell(const std::string& command) {
  auto out = platform::ProcessRunner::system().runShell(command);
  if (!out.ok()) return CommandResult{-1, "None"};
  return CommandResult{out.value().exitCode, helper::outputOrNone(out.value().standardOutput)};
}

class ResolverConfigTest : public ::testing::Test {
 protected:
  // Writes the text to a file named `name` under the temporary root and asks a new ResolverConfig
  // on that path for the servers. Each case therefore goes through the real tail and grep
  // pipeline, not a parsed copy of the text.
  std::optional<std::vector<std::string>> serversOf(const std::string& text,
                                                    const std::string& name = "resolv.conf") {
    const auto path = home_.root() / name;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the command reads it.
    std::ofstream(path) << text;
    return ResolverConfig(path.string(), runShell).getDeviceDNS();
  }

  test_support::TempHome home_;
};

TEST_F(ResolverConfigTest, TheSystemFileIsReadWithTheKnownCommand) {
  const ResolverConfig system(std::string(ResolverConfig::kResolvConfPath), runShell);
  // The system path goes into the command unquoted, exactly as written here.
  EXPECT_EQ("tail /etc/resolv.conf | grep \"nameserver \"", system.command());
  // Any other file is one shell word, whatever it is called.
  const ResolverConfig other("/tmp/it's here/resolv.conf", runShell);
  // Worked example: the apostrophe in "it's" ends the single-quoted word, is written as \' and
  // opens a new quote, giving 'it'\''s here/resolv.conf' as one word.
  EXPECT_EQ("tail '/tmp/it'\\''s here/resolv.conf' | grep \"nameserver \"", other.command());
}

TEST_F(ResolverConfigTest, NameserverLinesAmongTheLastTenGiveTheServers) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> servers;
  };
  // The only nameserver line comes first and ten filler lines follow it. By default tail prints
  // the last ten lines, so the server is cut off and the result is none.
  std::string eleven = "nameserver 10.0.0.1\n";
  for (int i = 0; i < 10; ++i) eleven += "# filler " + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"two servers", "search example\nnameserver 10.53.0.1\nnameserver fd00::53\n",
       std::vector<std::string>{"10.53.0.1", "fd00::53"}},
      {"no line end at the end", "nameserver 10.53.0.1", std::vector<std::string>{"10.53.0.1"}},
      {"options only: grep finds nothing", "options ndots:2\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"a server above the last ten lines", eleven, std::nullopt},
      {"the keyword goes wherever it stands", "nameserver 10.1.1.1 # nameserver note\n",
       std::vector<std::string>{"10.1.1.1 # note"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected optional is compared whole, so none against an empty list also fails.
    EXPECT_EQ(c.servers, serversOf(c.text));
  }
}

TEST_F(ResolverConfigTest, AMissingFileGivesNoServers) {
  // The parent folder does not exist, so tail prints nothing, grep matches nothing and the result
  // is none rather than an error.
  const auto path = home_.root() / "no such dir" / "resolv.conf";
  EXPECT_EQ(std::nullopt, ResolverConfig(path.string(), runShell).getDeviceDNS());
  // A file whose name the shell would otherwise take apart.
  const auto pwned = std::filesystem::current_path() / "resolver-config-test-pwned";
  EXPECT_EQ(
      (std::vector<std::string>{"10.9.9.9"}),
      serversOf("nameserver 10.9.9.9\n", "a $(touch " + pwned.filename().string() + "); b'c.conf"));
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

}  // namespace
}  // namespace vandrel::connection
