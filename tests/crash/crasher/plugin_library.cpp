// A library the crash test program opens with dlopen after crash capture
// is set up, as Qt opens its plug-ins: it crashes some frames deep inside
// itself. Built without frame pointers, so only its call-frame
// information unwinds it.

#include <cstdint>

namespace {

// Two functions in turn (frames of 48 and 80 bytes), so that no two
// frames share a pc. noipa: neither may be folded into the other or into
// the caller.
template <int kFrameBytes>
__attribute__((noipa)) int step(int depth) {
  volatile char frame[kFrameBytes];
  frame[0] = static_cast<char>(depth);
  if (depth <= 0) {
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
  return step<kFrameBytes == 48 ? 80 : 48>(depth - 1) + frame[0];
}

}  // namespace

// Faults `depth` frames below this call.
extern "C" __attribute__((visibility("default"))) int flt_test_plugin_crash(int depth) {
  return step<48>(depth) + 1;
}
