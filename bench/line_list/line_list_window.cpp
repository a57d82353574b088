// How long the largest line list the bounds allow holds the GUI thread at a
// time: the application's main window (its own objects, as the application
// wires them) on an offscreen screen, over a returning user's home whose
// cache holds that list (kMaxCatalogueRegions regions, kMaxCatalogueLines
// lines, as long as a reply may be). Timed on the GUI thread, each a job of
// its own as the event loop runs it:
//   - the window's making and first filling, as a start does it;
//   - a reload of the regions (what every new list or ping cycle does) and
//     of the rows (what every click and status change does);
//   - every step of a scroll from the first row to the last, one view at a
//     time (each builds the rows that come into view).
// It prints the longest and the median of each, in milliseconds; the goal
// is 50 ms at most for any one job on two cores
// (`taskset -c 0,1 build/bench/line_list/bench_line_list_window`).
// The service hosts point at a closed loopback port: the list shown is the
// cached one.

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/home_view_controller.h"
#include "app/qt_main_queue.h"
#include "app/region_table.h"
#include "bench/line_list/largest_list.h"
#include "connection/alert_helpers.h"
#include "connection/connection_port_impl.h"
#include "core/model_cache.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoAlerts final : public vandrel::connection::AlertPresenter {
 public:
  void dismissProgressHUD() override {}
  std::int64_t runModal(const vandrel::connection::AlertContent& alert) override {
    std::fprintf(stderr, "alert: %s: %s\n", alert.title.c_str(), alert.message.c_str());
    return 0;
  }
};

struct Times {
  std::vector<double> ms;
  template <typename F>
  void time(F&& job) {
    const auto began = Clock::now();
    job();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

void print(const char* what, const Times& times) {
  std::printf("%-44s %8zu %12.2f %12.2f\n", what, times.ms.size(), times.median(),
              times.longest());
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/vandrel-bench-window-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path home = pattern;
  for (const char* sub : {".config/vandrel", ".cache", ".local/share", "run"}) {
    fs::create_directories(home / sub);
  }
  fs::permissions(home / "run", fs::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("VANDREL_API_HOSTS", "127.0.0.1:1", 1);
  ::setenv("VANDREL_HELPER_SOCKET", (home / "no-helper.sock").c_str(), 1);
  std::ofstream(home / ".config/vandrel/com.vandrel.mac.offline.json")
      << R"({"staticHadShowFeatureKey": true})";
  const vandrel::core::RegionsModel list = vandrel::bench::largestLineList();
  if (!vandrel::core::storeModel(list, "LinesModelCache").ok()) return 1;

  QApplication application(argc, argv);
  vandrel::app::bindMainQueueToQt();
  static NoAlerts alerts;
  vandrel::connection::setSharedAlertPresenter(&alerts);
  vandrel::connection::ConnectionPortImpl::installShared();

  Times start, regions, rows, scroll;
  vandrel::app::HomeViewController* window = nullptr;
  start.time([&] {
    window = new vandrel::app::HomeViewController(
        vandrel::app::HomeViewController::sharedDependencies());
    window->start();
    window->show();
  });
  QApplication::processEvents();
  auto* table = window->findChild<vandrel::app::RegionTable*>();
  if (table == nullptr || table->numberOfRows() != static_cast<int>(list.regions->size()) + 1) {
    std::fprintf(stderr, "the window does not show the cached list\n");
    return 1;
  }
  for (int i = 0; i < 20; ++i) {
    regions.time([&] { table->reloadRegions(); });
    rows.time([&] { table->reloadData(); });
    QApplication::processEvents();
  }
  QScrollBar* bar = table->verticalScrollBar();
  for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
    scroll.time([&] { bar->setValue(value); });
    QApplication::processEvents();
  }
  std::printf("%zu regions, %zu bytes of JSON; load %s\n", list.regions->size(),
              list.toJsonText().size(), vandrel::bench::loadAverageText().c_str());
  std::printf("%-44s %8s %12s %12s\n", "GUI thread job", "count", "median ms", "longest ms");
  print("window made and filled (a start's share)", start);
  print("regions reloaded (a new list, a ping cycle)", regions);
  print("rows reloaded (a click, a status change)", rows);
  print("a view's scroll", scroll);
  std::printf("row views at the end: %zu\n", table->rowViews().size());
  std::error_code ignored;
  fs::remove_all(home, ignored);
  std::fflush(nullptr);
  ::_exit(0);
}
