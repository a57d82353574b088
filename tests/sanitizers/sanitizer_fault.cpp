// A program with one planted fault, for the test of where sanitizer
// reports go: `race` (two threads write one counter), `leak` (a block
// nobody frees), `undefined` (a signed overflow), or `clean`.

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int counter = 0;
void* volatile kept = nullptr;

void bump() { ++counter; }

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "race") == 0) {
    std::thread other(bump);
    bump();
    other.join();
  } else if (std::strcmp(mode, "leak") == 0) {
    kept = std::malloc(64);
    kept = nullptr;
  } else if (std::strcmp(mode, "undefined") == 0) {
    volatile int largest = 0x7fffffff;
    return largest + argc > 0 ? 0 : 1;
  } else if (std::strcmp(mode, "clean") != 0) {
    return 2;
  }
  return 0;
}
