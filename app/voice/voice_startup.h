#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/platform/audio_health_io.h"
#include "app/platform/native_openers.h"
#include "app/sound/voice_cues.h"
#include "app/voice/audio_watch.h"
#include "app/voice/call_camera_ops.h"
#include "app/voice/chain_clients.h"
#include "app/voice/livekit_audio_devices.h"
#include "app/voice/livekit_transport.h"
#include "room/audio/native_hooks.h"

namespace tovrin::app {

/// The voice collaborators the start-up builds once for the run; every voice session gets them.
/// Collaborators whose layers are not in this build stay empty, and their users check for that.
struct VoiceKit {
  bool watchLifecycle = false;
  std::shared_ptr<PttHook> hook;
  std::shared_ptr<CaptureChain> captureChain;
  std::shared_ptr<RenderChain> renderChain;
  /// Absent where the platform asks no permission.
  std::function<QCoro::Task<bool>(bool bluetooth)> askMicPermission;
  std::function<QCoro::Task<bool>()> askCameraPermission;
  /// The native library's audio hooks for the media room's audio engine; empty without it.
  room::audio::NativeAudioHooks audioHooks;
  /// Builds each session's room transport; empty where no media room is built.
  std::function<std::unique_ptr<LiveKitTransport>()> newTransport;
  /// Readies the media room's libraries off the calling thread, so the first join does not wait
  /// for them; called at a session's first join when its media server is LiveKit's. Empty where
  /// no media room is built.
  std::function<void()> prepareMedia;
  /// Builds the device lister, at the session's first device read.
  std::function<std::unique_ptr<LiveKitAudioDevices>()> newDevices;
  /// Builds the cue player with the call's deafened query.
  std::function<std::unique_ptr<VoiceCues>(std::function<bool()> deafened)> newCuePlayer;
  /// The system's default microphone and speaker ids; none when unknown.
  std::function<QCoro::Task<std::optional<QString>>()> defaultInput;
  std::function<QCoro::Task<std::optional<QString>>()> defaultOutput;
  /// Lists the cameras (entries without an id left out); empty without cameras.
  std::function<QCoro::Task<std::vector<AudioDevice>>()> cameraList;
  /// The camera side of each call; empty without cameras.
  std::function<std::unique_ptr<CallCameraOps>()> newCameraOps;
  /// The audio health access; without it no session builds a health watch.
  std::shared_ptr<HealthIo> healthIo;
  /// The mixer watch of calls; shared by the sessions of the run.
  std::shared_ptr<AudioWatchLoop> audioWatch;
};

/// The environment switches of the native chains ("off" keeps a chain closed; a voice DSP of
/// "1" keeps the capture chain closed).
struct VoiceSwitches {
  QString captureChain;
  QString renderChain;
  QString voiceDsp;
  static VoiceSwitches fromEnvironment();
};

/// What the voice start-up opened.
struct VoiceStart {
  VoiceKit kit;
  /// The recorder of voice messages (none where the platform records none or the library is
  /// absent), wrapped in the permission question where the platform asks one.
  std::shared_ptr<VoiceNotes> voiceNotes;
  /// The decoder of voice messages for the player; none without the library.
  std::shared_ptr<VoiceNotes> voiceNoteDecoder;
};

/// The voice part of the application's start-up, in order: the push-to-talk hook first (it binds
/// the native library), the capture chain and the render hook as the platform and `switches`
/// allow (logging "capture chain: on|off" and "render hook: on|off" on "main"), then voice notes.
/// Never fails. `openers` must outlive everything it returns.
QCoro::Task<VoiceStart> startVoice(NativeOpeners& openers, VoiceSwitches switches,
                                   std::function<QCoro::Task<bool>(bool bluetooth)> askMicPermission = {});

}  // namespace tovrin::app
