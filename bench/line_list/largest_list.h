#pragma once

// The line lists the line-list benchmarks start from.

#include <cstddef>
#include <string>

#include "core/region_records.h"

namespace vandrel::bench {

// A list of `regions` regions and `lines` lines (spread evenly), each line
// with the fields a real one carries and a location of `pad` bytes.
core::RegionsModel lineList(int regions, int lines, std::size_t pad);
// The largest list within the bounds (connection/lines_manager.h): every
// region and line they allow, the texts padded until the list is as long
// as a reply may be.
core::RegionsModel largestLineList();
// The machine's load average, "1-minute 5-minute 15-minute".
std::string loadAverageText();

}  // namespace vandrel::bench
