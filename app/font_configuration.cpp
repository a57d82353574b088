#include "app/font_configuration.h"

#include <fontconfig/fontconfig.h>

namespace vandrel::app {

void loadFontConfiguration() {
  // The library keeps one current configuration per process and makes it
  // once: the toolkit's own FcInit() later takes this one. Should the two
  // meet halfway, each builds one and the library keeps the first.
  FcInit();
}

}  // namespace vandrel::app
