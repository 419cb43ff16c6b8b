#include "host/src/font_warmup.h"

#include <fontconfig/fontconfig.h>

namespace tovrin::host {

// Fontconfig makes its configuration once and shares it between threads: a later FcInit from Qt
// takes the one made here.
FontConfigWarmup::FontConfigWarmup() : thread_([] { FcInit(); }) {}

FontConfigWarmup::~FontConfigWarmup() {
  thread_.join();
}

}  // namespace tovrin::host
