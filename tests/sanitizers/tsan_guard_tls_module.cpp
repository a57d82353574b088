// A module with a thread-local of its own, which tsan_guard_child loads at
// run time, as the application loads its daemon channel module and with it
// gRPC: the loader then gives each thread that touches it a block of
// dynamic thread-local storage from the heap.

namespace {
thread_local long calls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) long vandrel_guard_count_call() {
  return ++calls;
}
