#include "app/controller/voice_cache.h"

#include <QPointer>

#include <filesystem>
#include <system_error>

#include "app/platform/voice_notes.h"
#include "app/state/voice_player_fetch.h"

namespace tovrin::app {

void clearVoiceCache(const QString& dataDir) {
  const std::filesystem::path folder = std::filesystem::path(dataDir.toStdString()) / "voice-cache";
  std::error_code ec;
  // remove_all removes a symbolic link as a link, at the top and inside.
  std::filesystem::remove_all(folder, ec);
}

VoiceNoteDecode voiceNoteDecoder(std::shared_ptr<VoiceNotes> notes) {
  return [notes = std::move(notes)](const QByteArray& ogg) -> QCoro::Task<VoiceNoteWav> {
    // A copy: the closure may be gone when the coroutine resumes.
    const std::shared_ptr<VoiceNotes> held = notes;
    DecodedClip clip;
    try {
      auto decoding = held->decode(ogg);
      clip = co_await std::move(decoding);
    } catch (const VoiceNoteFailure& e) {
      throw VoicePlayerFailure(Failure::voiceNote(e.message()));
    }
    co_return VoiceNoteWav{std::move(clip.wav), clip.durationMs, std::move(clip.waveform)};
  };
}

VoicePlayback makeVoicePlayback(const QString& dataDir, QNetworkAccessManager& http, base::Timers& timers,
                                std::shared_ptr<VoiceNotes> decoder, const NewClipControl& newClip) {
  clearVoiceCache(dataDir);
  // The clip player exists before the player it reports to.
  auto to = std::make_shared<QPointer<VoicePlayer>>();
  VoicePlayback out;
  out.clip = newClip(
      [to](qint64 ms) {
        if (*to)
          (*to)->onClipPosition(ms);
      },
      [to] {
        if (*to)
          (*to)->onClipEnd();
      });
  out.player = std::make_unique<VoicePlayer>(
      voiceNoteFetch(http, timers), voiceCacheWriter(dataDir, voiceNoteDecoder(std::move(decoder))), *out.clip);
  *to = out.player.get();
  return out;
}

}  // namespace tovrin::app
