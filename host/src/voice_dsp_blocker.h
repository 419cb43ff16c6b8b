#pragma once

#include <atomic>

namespace tovrin::host {

/// Keeps the system's echo-cancelling voice capture object out of the process. Linux has no such
/// object for any component to create, so once started the refusal is simply in force and no
/// request ever arrives to be counted. TOVRIN_VOICE_DSP "1" leaves it allowed.
class VoiceDspBlocker {
 public:
  /// Once, before the module is loaded; later calls do nothing.
  void Start();
  bool Blocked() const { return blocked_.load(); }
  int Refusals() const { return refusals_.load(); }

 private:
  bool started_ = false;
  std::atomic<bool> blocked_{false};
  std::atomic<int> refusals_{0};
};

}  // namespace tovrin::host
