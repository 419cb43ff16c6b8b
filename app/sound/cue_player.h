#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/sound/cues.h"

namespace tovrin::app {

/// Plays prepared cue files.
class CueBackend {
 public:
  virtual ~CueBackend() = default;
  virtual QCoro::Task<void> play(QString path, double volume) = 0;
  virtual QCoro::Task<void> dispose() = 0;
};

/// One low-latency player of the playback plug-in.
class CueVoice {
 public:
  virtual ~CueVoice() = default;
  virtual void play(const QString& path, double volume) = 0;
  virtual void stop() = 0;
};

/// Up to four players: a fifth overlapping cue cuts off the oldest.
class PooledCueBackend : public CueBackend {
 public:
  using MakeVoice = std::function<std::unique_ptr<CueVoice>()>;
  explicit PooledCueBackend(MakeVoice makeVoice);
  ~PooledCueBackend() override;
  QCoro::Task<void> play(QString path, double volume) override;
  QCoro::Task<void> dispose() override;

 private:
  MakeVoice makeVoice_;
  std::vector<std::unique_ptr<CueVoice>> players_;
  std::size_t reuse_ = 0;
};

/// Plays the cue sounds from WAV files it synthesizes into the sounds folder, once per run.
class CuePlayer {
 public:
  CuePlayer(QString soundsFolder, std::function<bool()> deafened, std::shared_ptr<CueBackend> backend);

  /// Starts the cue; failures are logged, never thrown.
  void play(Cue cue);
  void setVolume(double volume) { volume_ = volume; }
  double volume() const { return volume_; }
  QCoro::Task<void> dispose();

 private:
  std::optional<QString> prepare(Cue cue);

  QString folder_;
  std::function<bool()> deafened_;
  std::shared_ptr<CueBackend> backend_;
  std::map<Cue, QString> paths_;
  double volume_ = 1.0;
};

}  // namespace tovrin::app
