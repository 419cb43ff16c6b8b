// The sound module's one export: the players on Qt Multimedia.

#include "app/sound/media/sound_effect_voice.h"
#include "app/sound/media/wav_clip_player.h"
#include "app/sound/sound_module.h"

namespace {

using namespace tovrin::app;

std::unique_ptr<CueVoice> newCueVoice() {
  return std::make_unique<SoundEffectVoice>();
}

std::unique_ptr<VoiceClipControl> newClipControl(std::function<void(qint64 ms)> onPosition,
                                                 std::function<void()> onEnd) {
  return std::make_unique<WavClipPlayer>(std::move(onPosition), std::move(onEnd));
}

// A constant with static lifetime, so the pointer handed out below stays valid as long as the
// module is loaded.
constexpr SoundModuleCalls kCalls{kSoundModuleAbi, &newCueVoice, &newClipControl};

}  // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by name; default visibility
// exports it even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const tovrin::app::SoundModuleCalls* tovrin_sound_module() {
  return &kCalls;
}
