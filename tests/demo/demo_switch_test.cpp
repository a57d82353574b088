// A change of line while connected, under scripts/run's demo, as the user
// makes it with the built application (tests/demo/demo_fixture.h):
// connected to one region, a double click on another. Meanwhile the demo
// page is fetched over and over, the way the demo's user fetches it
// (scripts/sandbox page, every 0.2 s): each fetch comes through the old
// line, through the new one, or fails; none comes straight from the
// user's own address, and the desktop's proxy setting never changes. Then
// the page comes through the new line, and a disconnect puts the direct
// path back. In each mode that carries the page differently: the
// whole-system tunnel with SS and with SSW lines, and the desktop's proxy.

#include <chrono>

#include "tests/demo/demo_fixture.h"

namespace vandrel::user_testing::demo_testing {
namespace {

// Past this many fetches the loop ends by itself, whatever the test does.
constexpr int kMostFetches = 600;

class DemoSwitchTest : public DemoFixture, public ::testing::WithParamInterface<DemoMode> {
 protected:
  DemoMode demoMode() const override { return GetParam(); }
  std::string screenshotFolder() const override { return "switch-" + GetParam().name; }

  // The row of `region` on the screen, once it shows.
  Element regionRow(const std::string& region) {
    Element found;
    EXPECT_TRUE(Accessibility::waitFor(
        [&] {
          const Element list = Accessibility::find(app_, {Role::List, "Regions"});
          for (const Element& row : Accessibility::findAll(list, {Role::ListItem, std::nullopt})) {
            if (row.showing() && row.name().rfind(region + ", ", 0) == 0) return row;
          }
          return Element();
        },
        found, kShort, "the row of " + region));
    return found;
  }

  // A double click with the mouse in the middle of the row of `region`.
  void doubleClickRegion(const std::string& region) {
    const Element row = regionRow(region);
    ASSERT_TRUE(row) << region;
    const auto [x, y, width, height] = row.extents();
    ASSERT_TRUE(desktop_->doubleClick(x + width / 2, y + height / 2)) << "double click on " << region;
  }

  bool showsConnected() {
    Accessibility::pump();
    return static_cast<bool>(Accessibility::find(app_, {Role::Button, "Connected"}));
  }

  // scripts/sandbox page over and over, 0.2 s apart, into one file, each
  // fetch under a line of its own, until `stop` exists (or kMostFetches).
  std::unique_ptr<ChildProcess> startFetchLoop(const fs::path& stop, const fs::path& out) {
    const std::string script =
        "i=0; while [ ! -e \"$1\" ] && [ $i -lt " + std::to_string(kMostFetches) +
        " ]; do i=$((i+1)); echo \"==== fetch $i\"; \"$2\" page 2>&1; echo; sleep 0.2; done";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", script, "sh", stop.string(),
                                 std::string(std::getenv("VANDREL_SOURCE_DIR")) + "/scripts/sandbox"},
        withDemoLock({"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}), out);
  }

  // The fetches the loop has finished so far, in order.
  static std::vector<std::string> fetches(const fs::path& out) {
    std::vector<std::string> done;
    const std::string text = readText(out);
    std::size_t at = text.find("==== fetch ");
    while (at != std::string::npos) {
      const std::size_t next = text.find("==== fetch ", at + 1);
      if (next == std::string::npos) break;  // still running
      done.push_back(text.substr(at, next - at));
      at = next;
    }
    return done;
  }

  // The line a fetch came through (its address), else empty.
  static std::string lineOf(const std::string& fetch) {
    if (fetch.find("through the line") == std::string::npos) return {};
    return search(fetch, R"(from (203\.0\.113\.\d+))");
  }
};

TEST_P(DemoSwitchTest, ASwitchOfLineNeverLetsThePageComeDirect) {
  ASSERT_NO_FATAL_FAILURE(startTheDemo());
  ASSERT_NO_FATAL_FAILURE(passTheTourToSignIn());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connect(true));
  const Fetched first = fetchPage();
  expectThroughTheLine(first);
  const std::string oldLine = search(first.text, R"(from (203\.0\.113\.\d+))");
  ASSERT_FALSE(oldLine.empty()) << first.text;
  // Another region, whose line is not the one connected.
  const std::string region = oldLine == "203.0.113.21" ? "USA" : "Germany";

  const fs::path stop = session_->path() / "fetch-loop.stop";
  const fs::path out = session_->path() / "fetch-loop.out";
  auto loop = startFetchLoop(stop, out);
  ASSERT_TRUE(waitUntil([&] { return fetches(out).size() >= 2; }, kShort,
                        "the fetch loop under way"));

  ASSERT_NO_FATAL_FAILURE(doubleClickRegion(region));
  ASSERT_TRUE(waitUntil([&] { return !showsConnected(); }, kShort,
                        "the window to leave Connected for the switch"));
  waitFor({Role::Button, "Connected"}, "the window's Connected again", 60s);
  std::string newLine;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto done = fetches(out);
        newLine = done.empty() ? std::string() : lineOf(done.back());
        return !newLine.empty() && newLine != oldLine;
      },
      30s, "a fetch through the new line"))
      << readText(out);
  screenshot("switched.png");
  {
    std::ofstream(stop.string()) << "stop\n";
  }
  ASSERT_TRUE(loop->waitExit(30s).has_value()) << "the fetch loop still runs";

  // Every fetch: through a line or failed, never direct; the desktop's
  // proxy mode as the mode sets it, and in the web mode the proxy it
  // names the daemon's.
  const std::vector<std::string> done = fetches(out);
  std::size_t failed = 0;
  for (const std::string& fetch : done) {
    EXPECT_EQ(fetch.find("not through a line"), std::string::npos) << fetch;
    EXPECT_EQ(search(fetch, R"(proxy mode is '(\w+)')"), demoMode().proxyMode) << fetch;
    if (demoMode().throughProxy) {
      EXPECT_NE(fetch.find("through http://127.0.0.1:9099"), std::string::npos) << fetch;
    }
    if (lineOf(fetch).empty()) ++failed;
  }
  std::printf("%zu fetches, %zu of them failed between the lines\n", done.size(), failed);
  EXPECT_FALSE(lineOf(done.front()).empty()) << done.front();

  const Fetched after = fetchPage();
  expectThroughTheLine(after);
  EXPECT_NE(search(after.text, R"(from (203\.0\.113\.\d+))"), oldLine) << after.text;
  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNotThroughALine(fetchPage());
  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft());
}

INSTANTIATE_TEST_SUITE_P(EachMode, DemoSwitchTest,
                         ::testing::Values(DemoMode{"web", "manual", true, false},
                                           DemoMode{"app", "none", false, false},
                                           DemoMode{"ssw", "none", false, false}),
                         [](const ::testing::TestParamInfo<DemoMode>& info) { return info.param.name; });

}  // namespace
}  // namespace vandrel::user_testing::demo_testing
