#pragma once

namespace vandrel::app {

// Reads the system's font configuration and the list of its fonts, which the
// toolkit needs before it measures the first text of the first window. Run
// on a thread of its own while the toolkit connects to the display, it takes
// that work off the window's way; the toolkit then finds it done. Safe on any
// thread; the first call does the work, later ones return at once.
void loadFontConfiguration();

}  // namespace vandrel::app
