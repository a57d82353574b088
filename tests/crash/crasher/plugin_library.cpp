// A library the crash test program opens with dlopen after crash capture
// is set up, as Qt opens its plug-ins: it crashes some frames deep inside
// itself. Built without frame pointers, so only its call-frame
// information unwinds it.

#include <cstdint>

namespace {

// Two functions in turn, so that no two frames share a pc. noipa: neither
// may be folded into the other or into the caller.
__attribute__((noipa)) int down(int depth);

__attribute__((noipa)) int up(int depth) {
  volatile char frame[48];
  frame[0] = static_cast<char>(depth);
  if (depth <= 0) {
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
  return down(depth - 1) + frame[0];
}

__attribute__((noipa)) int down(int depth) {
  volatile char frame[80];
  frame[0] = static_cast<char>(depth);
  if (depth <= 0) {
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
  return up(depth - 1) + frame[0];
}

}  // namespace

// Faults `depth` frames below this call.
extern "C" __attribute__((visibility("default"))) int flt_test_plugin_crash(int depth) {
  return up(depth) + 1;
}
