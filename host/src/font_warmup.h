#pragma once

#include <future>
#include <thread>

namespace tovrin::host {

// Fontconfig reads its whole configuration and font caches on first use, and the first screen
// waits for that. Started on a thread of its own before the application, the reading is done
// beside Qt's own start; once the application exists (Qt's font database needs the platform),
// the same thread fills Qt's font database, whose lock the module's first font calls then wait
// on.
class FontConfigWarmup {
 public:
  FontConfigWarmup();
  ~FontConfigWarmup();
  FontConfigWarmup(const FontConfigWarmup&) = delete;
  FontConfigWarmup& operator=(const FontConfigWarmup&) = delete;

  // The application is made: Qt's font database may be filled now.
  void ApplicationMade();
  // Waits for the thread; before the application goes, as it may still be in Qt's font database.
  void Join();

 private:
  void Tell(bool made);

  std::promise<bool> application_;
  bool told_ = false;
  std::thread thread_;
};

}  // namespace tovrin::host
