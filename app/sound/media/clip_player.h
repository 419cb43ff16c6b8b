#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>

class QAudioOutput;
class QMediaPlayer;

namespace tovrin::app {

/// Plays one voice-message clip (a WAV file) at a time. Positions are in milliseconds.
class ClipPlayer : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~ClipPlayer() override = default;

  /// Plays the file from `startMs`; the clip stays loaded after its end, to play again or seek.
  virtual QCoro::Task<void> play(QString path, std::int64_t startMs) = 0;
  virtual QCoro::Task<void> pause() = 0;
  virtual QCoro::Task<void> resume() = 0;
  virtual QCoro::Task<void> stop() = 0;
  virtual QCoro::Task<void> seek(std::int64_t positionMs) = 0;
  virtual QCoro::Task<void> setVolume(double volume) = 0;

 signals:
  /// The playback position of the current clip.
  void positionChanged(std::int64_t positionMs);
  /// One per clip that played to its end.
  void completed();
};

/// The clip player on Qt Multimedia.
class MediaClipPlayer : public ClipPlayer {
  Q_OBJECT
 public:
  explicit MediaClipPlayer(QObject* parent = nullptr);
  ~MediaClipPlayer() override;

  QCoro::Task<void> play(QString path, std::int64_t startMs) override;
  QCoro::Task<void> pause() override;
  QCoro::Task<void> resume() override;
  QCoro::Task<void> stop() override;
  QCoro::Task<void> seek(std::int64_t positionMs) override;
  QCoro::Task<void> setVolume(double volume) override;

 private:
  QAudioOutput* output_;
  QMediaPlayer* player_;
};

}  // namespace tovrin::app
