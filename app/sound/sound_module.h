#pragma once

// The players on Qt Multimedia live in a module of their own, data/libapp_sound.so beside the host
// program, opened at the first sound. Qt Multimedia brings the sound server's client library and
// its codecs, which cost every start several milliseconds and which the login screen never uses.

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace tovrin::app {

class CueVoice;
class VoiceClipControl;

/// What the sound module hands out. The module is built with the application, so a module of
/// another build is refused by its `abi` rather than trusted to share the layout.
struct SoundModuleCalls {
  int abi;
  std::unique_ptr<CueVoice> (*newCueVoice)();
  std::unique_ptr<VoiceClipControl> (*newClipControl)(std::function<void(qint64 ms)> onPosition,
                                                      std::function<void()> onEnd);
};

inline constexpr int kSoundModuleAbi = 1;
inline constexpr const char* kSoundModuleEntry = "tovrin_sound_module";
inline constexpr const char* kSoundModuleFile = "libapp_sound.so";

class SoundModule {
 public:
  explicit SoundModule(QString file) : file_(std::move(file)) {}
  SoundModule(const SoundModule&) = delete;
  SoundModule& operator=(const SoundModule&) = delete;

  /// data/libapp_sound.so in the host program's folder.
  static QString besideHostProgram(const QString& programDir);

  /// Opens the module at the first call and keeps it for the run. Null when it cannot be opened
  /// (logged once).
  const SoundModuleCalls* calls();

  /// A voice of the module; without the module, one that plays nothing.
  std::unique_ptr<CueVoice> newCueVoice();

 private:
  QString file_;
  bool tried_ = false;
  const SoundModuleCalls* calls_ = nullptr;
};

/// A clip control that opens the module at its first play. Without the module a clip ends as soon
/// as it is played, as one that cannot be read does.
std::unique_ptr<VoiceClipControl> deferredClipControl(std::shared_ptr<SoundModule> module,
                                                      std::function<void(qint64 ms)> onPosition,
                                                      std::function<void()> onEnd);

}  // namespace tovrin::app
