#include "host/src/font_warmup.h"

#include <fontconfig/fontconfig.h>

#include <QFontDatabase>
#include <QStringList>

namespace tovrin::host {

// Fontconfig keeps the first configuration made and shares it between threads: Qt's later calls
// take this one. Qt's database is filled under its own lock, so that the module's first font
// calls wait for it rather than fill it a second time beside it.
FontConfigWarmup::FontConfigWarmup()
    : thread_([made = application_.get_future()]() mutable {
        FcInit();
        if (made.get()) {
          (void)QFontDatabase::families();
        }
      }) {}

void FontConfigWarmup::Tell(bool made) {
  if (!told_) {
    told_ = true;
    application_.set_value(made);
  }
}

void FontConfigWarmup::ApplicationMade() {
  Tell(true);
}

void FontConfigWarmup::Join() {
  Tell(false);  // an end before the application was made
  if (thread_.joinable()) {
    thread_.join();
  }
}

FontConfigWarmup::~FontConfigWarmup() {
  Join();
}

}  // namespace tovrin::host
