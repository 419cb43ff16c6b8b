#pragma once

#include <QString>

#include <atomic>

namespace tovrin::host {

struct AudioRoleReport {
  bool installed = false;
  bool skipped = false;
  QString why;
  int render = 0;
  int capture = 0;
  QString caller;
};

/// Sends the media library's requests for the communications default device to the ordinary
/// default device. PulseAudio has no separate communications default, so every request already
/// gets the ordinary one: installing keeps the state that the module reports and patches
/// nothing, and nothing is ever redirected or counted. TOVRIN_COMM_ROLE "1" skips it.
class AudioRoleHook {
 public:
  /// Once, on the main thread; later calls do nothing.
  void Install();
  /// The state for the module's log; the redirect counts and the first caller stay 0 and empty.
  AudioRoleReport Report();

 private:
  std::atomic<bool> installed_{false};
  bool skipped_ = false;
};

}  // namespace tovrin::host
