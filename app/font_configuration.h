#pragma once

namespace vandrel::app {

// The system's font configuration and the list of its fonts, which the
// toolkit reads before it measures the first text of the first window: read
// on a thread of its own while the toolkit connects to the display, it is
// out of the first window's way. The toolkit then takes the configuration
// read here as the process's own.

// Starts the reading. Once, first thing in main.
void startLoadingFontConfiguration();

// Returns once the reading has ended (at once when it was never started).
// Before the first widget that shows text, and before the process ends by
// returning from main. GUI thread.
void awaitFontConfiguration();

}  // namespace vandrel::app
