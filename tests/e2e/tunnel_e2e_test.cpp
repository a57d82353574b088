// Connecting end to end with the real helper and the real daemon, as a
// desktop user, in each of the four modes (tunnel_fixture.h). The
// whole-system modes must carry a plain request through the line; the
// proxy modes must set the user's desktop proxy so that a request through
// the proxy it names goes through the line. After the disconnect the
// direct path and the old desktop setting are back. Inside the private
// namespaces of scripts/netns-run.

#include "tests/e2e/tunnel_fixture.h"

namespace vandrel::e2e {
namespace {

using ::testing::HasSubstr;

class TunnelEndToEndTest : public TunnelWorld, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string mode() const override { return GetParam(); }
};

TEST_P(TunnelEndToEndTest, ConnectCarriesTrafficThroughTheLineAndDisconnectPutsEverythingBack) {
  startClient();
  ASSERT_TRUE(client_->expect("ready")) << diagnostics();
  client_->send("connect");
  ASSERT_TRUE(client_->expect("status: on", 90s)) << diagnostics();

  if (proxyMode()) {
    EXPECT_EQ("http://127.0.0.1:9099", session_->proxyFor("http://web.test/"));
    EXPECT_EQ(GetParam() == "web" ? "http://127.0.0.1:9099" : "direct://",
              session_->proxyFor("http://other.test/"));
    EXPECT_EQ("through the line", fetch(kListedHost)) << diagnostics();
  } else {
    EXPECT_EQ("direct://", session_->proxyFor("http://web.test/"));
    EXPECT_EQ("through the line", fetch(A::kWeb4)) << diagnostics();
    EXPECT_EQ("through the line", fetch(kUnlistedHost));
  }
  ASSERT_FALSE(web_->peers().empty());
  for (const auto& peer : web_->peers()) EXPECT_TRUE(A::isOutside(peer)) << peer;

  client_->send("disconnect");
  ASSERT_TRUE(client_->expect("status: off", 60s)) << diagnostics();
  // The session released is the one the connect obtained.
  ASSERT_TRUE(service_->waitForRequest("/api/2/line/disconnect/11", 10s));
  EXPECT_EQ(before_, session_->proxySettings());
  EXPECT_FALSE(listening(9090));
  EXPECT_FALSE(listening(9099));
  // Direct again: the server behind the line sees the client itself and
  // turns it down.
  const std::size_t reached = web_->peers().size();
  EXPECT_THAT(fetch(A::kWeb4, 5), ::testing::Not(HasSubstr("through the line")));
  ASSERT_TRUE(eventually([&] { return web_->peers().size() > reached; }, 5s, "a direct request"));
  EXPECT_EQ(A::kClient4, web_->peers().back());

  client_->send("quit");
  EXPECT_TRUE(client_->exitsWith(0));
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelEndToEndTest,
                         ::testing::Values("app", "ssw", "smartWeb", "web"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vandrel::e2e
