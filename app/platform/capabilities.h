#pragma once

#include <QSizeF>
#include <QString>

#include <optional>

namespace tovrin::app {

/// Which platform variant of each service start-up builds. One immutable record per run, chosen
/// once by boot and handed to the controller; screens read single flags through it.
struct Capabilities {
  QString platform;
  bool desktopWindow = false;
  bool desktopUpdate = false;
  bool streamHelper = false;
  bool pushToTalkHook = false;
  bool audioWatch = false;
  bool deviceChoice = false;
  bool voiceNotes = false;
  bool voiceNoteRecording = false;
  bool permissionPrompts = false;
  bool phoneAudioHold = false;
  bool appSupportFolder = false;
  bool drawer = false;
  bool touch = false;
  bool cueAudioContext = false;
  bool systemBack = false;
  bool voicePeerConnection = false;
  bool inAppWatch = false;
  bool nativeChains = false;
  bool nativeHealth = false;
  bool desktopNotices = false;
  bool autostart = false;
  bool nativeActivity = false;
  bool nativeIdle = false;
  bool screenLockMute = false;
  bool inAppLive = false;
  bool apkUpdater = false;
  bool dropZone = false;
  // The microphone label shown by the controller comes from the voice session's chosen input.
  bool voiceDeviceLabel = false;

  bool operator==(const Capabilities&) const = default;

  /// The desktop record; this build runs it as "linux".
  static Capabilities current() {
    Capabilities c;
    c.platform = QStringLiteral("linux");
    c.desktopWindow = true;
    c.desktopUpdate = true;
    c.streamHelper = true;
    c.pushToTalkHook = true;
    c.audioWatch = true;
    c.deviceChoice = true;
    c.voiceNotes = true;
    c.voiceNoteRecording = true;
    c.voicePeerConnection = true;
    c.nativeChains = true;
    c.nativeHealth = true;
    c.desktopNotices = true;
    c.autostart = true;
    c.nativeActivity = true;
    c.nativeIdle = true;
    c.screenLockMute = true;
    c.dropZone = true;
    c.voiceDeviceLabel = true;
    return c;
  }

  /// The headset variant: the same record with going live inside the application.
  Capabilities _with() const {
    Capabilities c = *this;
    c.inAppLive = true;
    return c;
  }

  /// Shortest side under 600 logical pixels; exactly 600 is not phone-sized.
  static bool phoneSized(QSizeF logical) { return qMin(logical.width(), logical.height()) < 600.0; }

  // Notices and file drops are desktop gestures: a touch platform keeps them off whatever the flags.
  bool desktopNoticesInUse() const { return desktopNotices && !touch; }
  bool dropZoneInUse() const { return dropZone && !touch; }
};

inline bool useTouch(std::optional<bool> override = std::nullopt) {
  return override.value_or(Capabilities::current().touch);
}

inline bool useWatchInApp(std::optional<bool> override = std::nullopt) {
  return override.value_or(Capabilities::current().inAppWatch);
}

}  // namespace tovrin::app
