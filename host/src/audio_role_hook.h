#pragma once

#include <QString>

namespace tovrin::host {

struct AudioRoleReport {
  bool installed = false;
  bool skipped = false;
  QString why;
  int render = 0;
  int capture = 0;
  QString caller;
};

/// Would send the media library's requests for the communications default device to the
/// ordinary default device. PulseAudio has no separate communications default, so every request
/// already gets the ordinary one: nothing is patched, and the report says so. TOVRIN_COMM_ROLE
/// "1" skips it.
class AudioRoleHook {
 public:
  /// Why nothing is installed here.
  static constexpr const char* kNoRoleHere =
      "PulseAudio has no communications default: every request gets the default device";

  /// Once, on the main thread; later calls do nothing.
  void Install();
  /// What installing did; nothing is ever redirected, so the counts and the caller stay 0 and empty.
  AudioRoleReport Report() const;

 private:
  bool tried_ = false;
  bool skipped_ = false;
};

}  // namespace tovrin::host
