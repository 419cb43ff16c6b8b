#include "host/src/font_warmup.h"

#include <QFontDatabase>
#include <QStringList>

namespace tovrin::host {

// Through Qt's font database, whose lock the module's first font calls take too: they wait for
// this configuration instead of each making one of their own beside it (fontconfig keeps only
// the first and throws the others away).
FontConfigWarmup::FontConfigWarmup() : thread_([] { (void)QFontDatabase::families(); }) {}

FontConfigWarmup::~FontConfigWarmup() {
  thread_.join();
}

}  // namespace tovrin::host
