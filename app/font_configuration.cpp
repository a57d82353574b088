#include "app/font_configuration.h"

#include <fontconfig/fontconfig.h>

#include <thread>

namespace vandrel::app {
namespace {

std::thread& reader() {
  static auto* thread = new std::thread;
  return *thread;
}

}  // namespace

void startLoadingFontConfiguration() {
  if (reader().joinable()) return;
  // The library makes its current configuration once per process; the
  // toolkit's own FcInit() later finds it made. The join in
  // awaitFontConfiguration orders it before the toolkit's use.
  reader() = std::thread([] { FcInit(); });
}

void awaitFontConfiguration() {
  if (reader().joinable()) reader().join();
}

}  // namespace vandrel::app
