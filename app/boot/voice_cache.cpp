#include "app/boot/voice_cache.h"

#include <filesystem>
#include <system_error>

#include "app/platform/voice_notes.h"

namespace tovrin::app {

void clearVoiceCache(const QString& dataDir) {
  const std::filesystem::path folder = std::filesystem::path(dataDir.toStdString()) / "voice-cache";
  std::error_code ec;
  // remove_all removes a symbolic link as a link, at the top and inside.
  std::filesystem::remove_all(folder, ec);
}

VoiceNoteDecode voiceNoteDecoder(std::shared_ptr<VoiceNotes> notes) {
  return [notes = std::move(notes)](const QByteArray& ogg) -> QCoro::Task<DecodedVoiceNote> {
    // A copy: the closure may be gone when the coroutine resumes.
    const std::shared_ptr<VoiceNotes> held = notes;
    DecodedClip clip;
    try {
      auto decoding = held->decode(ogg);
      clip = co_await std::move(decoding);
    } catch (const VoiceNoteFailure& e) {
      throw VoicePlayerFailure(Failure::voiceNote(e.message()));
    }
    co_return DecodedVoiceNote{std::move(clip.wav), clip.durationMs, std::move(clip.waveform)};
  };
}

}  // namespace tovrin::app
