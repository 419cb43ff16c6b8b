#pragma once

#include <thread>

namespace tovrin::host {

// Fontconfig reads its whole configuration and font caches on first use. Started at once on a
// thread of its own (after the application: it needs the platform's font database), that work
// is done beside the loading of the application module, and the first text the module lays out
// finds it ready. Joined when the program ends.
class FontConfigWarmup {
 public:
  FontConfigWarmup();
  ~FontConfigWarmup();
  FontConfigWarmup(const FontConfigWarmup&) = delete;
  FontConfigWarmup& operator=(const FontConfigWarmup&) = delete;

 private:
  std::thread thread_;
};

}  // namespace tovrin::host
