#pragma once

// Plays voice messages inside the application: downloads each note once, has it decoded to a WAV
// file in "voice-cache", keeps its length and waveform, and drives one clip player so that at
// most one note sounds at a time. Lives on the UI thread for the whole run.

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "app/copy/failure.h"
#include "app/copy/user_line.h"
#include "app/net/failure_of.h"
#include "base/completion.h"

namespace tovrin::app {

struct VoiceNoteMeta {
  QString path;  // the WAV file in voice-cache
  qint64 durationMs = 0;
  QByteArray waveform;  // one byte a bar, as decoded
  bool operator==(const VoiceNoteMeta&) const = default;
};

/// What the native voice-note decoder gives for one Ogg Opus note.
struct VoiceNoteWav {
  QByteArray wav;
  qint64 durationMs = 0;
  QByteArray waveform;
};

/// A preparation that failed, with what the line and the log need to know of it.
struct VoicePlayerFailure : WordedFailure {
  explicit VoicePlayerFailure(Failure failure) : WordedFailure(failure, failure.message.toStdString()) {}
};

/// The one clip player the voice player drives (the voice subsystem's player behind an adapter).
class VoiceClipControl {
 public:
  virtual ~VoiceClipControl() = default;
  virtual QCoro::Task<> play(const QString& path, qint64 fromMs) = 0;
  virtual QCoro::Task<> pause() = 0;
  virtual QCoro::Task<> resume() = 0;
  virtual QCoro::Task<> seek(qint64 ms) = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<> setVolume(double volume) = 0;
};

class VoicePlayer : public QObject {
  Q_OBJECT
 public:
  using Fetch = std::function<QCoro::Task<QByteArray>(const QUrl& uri)>;
  using CacheWriter = std::function<QCoro::Task<VoiceNoteMeta>(const QString& key, const QByteArray& bytes)>;

  VoicePlayer(Fetch fetch, CacheWriter cacheWriter, VoiceClipControl& clip, QObject* parent = nullptr);
  ~VoicePlayer() override;

  // By value: a caller's key and address may be gone when these resume.
  QCoro::Task<std::optional<VoiceNoteMeta>> prepare(QString key, QUrl uri);
  QCoro::Task<> toggle(QString key, QUrl uri);
  QCoro::Task<> seek(QString key, QUrl uri, double fraction);
  QCoro::Task<> stop();

  std::optional<VoiceNoteMeta> metaOf(const QString& key) const;
  std::optional<UserLine> failureOf(const QString& key) const;
  const std::optional<QString>& current() const { return current_; }
  bool playing() const { return playing_; }
  qint64 position() const { return position_; }

  /// The clip player's events.
  void onClipPosition(qint64 ms);
  void onClipEnd();

 signals:
  void changed();

 private:
  /// The result of a running preparation, awaited by every caller that asks meanwhile.
  using Pending = base::Completion<std::optional<VoiceNoteMeta>>;
  QCoro::Task<> run(QString key, QUrl uri, Pending pending);
  QCoro::Task<> start(QString key, QUrl uri, qint64 fromMs);

  Fetch fetch_;
  CacheWriter cacheWriter_;
  VoiceClipControl& clip_;
  QHash<QString, VoiceNoteMeta> metas_;
  QHash<QString, Pending> loading_;
  QHash<QString, UserLine> failures_;
  std::optional<QString> current_;
  bool playing_ = false;
  qint64 position_ = 0;
};

/// A plain file name: not empty, not "." or "..", without "/", "\\", ":" or NUL.
bool isPlainVoiceKey(const QString& key);

/// Decodes notes and writes them as "<key>.wav" in `<dataDir>/voice-cache`, through a temporary
/// file and one rename, off the UI thread. Throws VoicePlayerFailure.
using VoiceNoteDecode = std::function<QCoro::Task<VoiceNoteWav>(const QByteArray& ogg)>;
VoicePlayer::CacheWriter voiceCacheWriter(QString dataDir, VoiceNoteDecode decode);

/// Writes the WAV into the cache folder; the blocking half of the cache writer.
VoiceNoteMeta writeVoiceCacheFile(const QString& dataDir, const QString& key, const VoiceNoteWav& note);

}  // namespace tovrin::app
