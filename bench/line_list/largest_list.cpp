/*
 * Builds synthetic region/line lists for the line-list benchmarks. `largestLineList` sizes its
 * padding by first building the same list unpadded and measuring its JSON length.
 * `loadAverageText` reads the system load for the reports.
 */
#include "bench/line_list/largest_list.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "connection/lines_manager.h"

namespace vandrel::bench {

core::RegionsModel lineList(int regions, int lines, std::size_t pad) {
  core::RegionsModel model;
  model.status = "ok";
  model.code = 0;
  model.regions.emplace();
  for (int r = 0; r < regions; ++r) {
    core::RegionsItem region;
    region.name = "Region " + std::to_string(r);
    region.icon = "https://flags.example.invalid/" + std::to_string(r) + ".png";
    region.lines.emplace();
    for (int i = r; i < lines; i += regions) {
      core::LineItem::Fields fields;
      fields.id = i + 1;
      fields.name = "Line " + std::to_string(i + 1);
      fields.location = std::string(pad, 'x');
      fields.category = "standard";
      fields.mode = "fast";
      // Gives each line a distinct address from its index, for example i = 62751 gives 10.1.1.1.
      fields.ipaddr = "10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) +
                      "." + std::to_string(i % 250);
      fields.proto = "tcp";
      fields.server = "server-" + std::to_string(i + 1) + ".example.invalid";
      fields.port = 443;
      fields.detectPort = 9000;
      fields.pingTime = 87;
      fields.packetLoss = 0;
      region.lines->push_back(core::LineItem::create(std::move(fields)));
    }
    model.regions->push_back(std::move(region));
  }
  return model;
}

core::RegionsModel largestLineList() {
  using namespace connection;
  const int regions = static_cast<int>(kMaxCatalogueRegions);
  const int lines = static_cast<int>(kMaxCatalogueLines);
  const std::size_t bare = lineList(regions, lines, 0).toJsonText().size();
  // Spreads the bytes left under the reply bound evenly over the lines, capped at the per-text
  // bound.
  const std::size_t pad = std::min(kMaxCatalogueTextBytes, (kMaxCatalogueBytes - bare) / lines);
  return lineList(regions, lines, pad);
}

std::string loadAverageText() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace vandrel::bench
