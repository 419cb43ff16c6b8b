#pragma once

// The voice player's clip player: plays the PCM WAV files of voice-cache on the system's sound
// output through an audio sink, without a media pipeline (which may be missing or hang).

#include <QAudioFormat>
#include <QBuffer>
#include <QByteArray>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/state/voice_player.h"

class QAudioSink;
class QTimer;

namespace tovrin::app {

/// The sound of a 16-bit PCM WAV file.
struct WavPcm {
  QAudioFormat format;
  QByteArray samples;
};

/// The PCM of a RIFF WAVE file with 16-bit integer samples; none for anything else.
std::optional<WavPcm> readWav(const QByteArray& file);

class WavClipPlayer final : public VoiceClipControl {
 public:
  static constexpr int kPositionMs = 100;

  WavClipPlayer(std::function<void(qint64 ms)> onPosition, std::function<void()> onEnd);
  ~WavClipPlayer() override;

  /// A file that cannot be read or played ends at once.
  QCoro::Task<> play(const QString& path, qint64 fromMs) override;
  QCoro::Task<> pause() override;
  QCoro::Task<> resume() override;
  QCoro::Task<> seek(qint64 ms) override;
  QCoro::Task<> stop() override;
  QCoro::Task<> setVolume(double volume) override;

 private:
  void startAt(qint64 ms, bool paused);
  void halt();
  qint64 positionMs() const;
  void ended();

  std::function<void(qint64)> onPosition_;
  std::function<void()> onEnd_;
  std::optional<WavPcm> pcm_;
  QBuffer buffer_;
  std::unique_ptr<QAudioSink> sink_;
  std::unique_ptr<QTimer> ticker_;
  qint64 fromMs_ = 0;
  double volume_ = 1.0;
  quint64 generation_ = 0;
};

}  // namespace tovrin::app
