#pragma once

// Recording a voice message from the composer: the recorder's events, the strip's time and
// level, the minimum length and the two ways a finished recording is sent.

#include <optional>

#include <QObject>

#include <QCoro/QCoroTask>

#include "app/ui/chat/composer_host.h"
#include "base/clock.h"

namespace tovrin::app {

class ComposerState;

class VoiceRecordingState : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMinMs = 500;
  static constexpr std::int64_t kTickMs = 200;

  VoiceRecordingState(ComposerState& composer, base::Clock& clock, base::Timers& timers, QObject* parent = nullptr);
  ~VoiceRecordingState() override;

  bool canRecord() const;
  void startRecording();
  void onNote(const VoiceNoteRecorder::Event& event);
  QCoro::Task<> sendClip(QByteArray ogg, qint64 durationMs);
  void finishRecording();
  void cancelRecording();
  void endRecordingUi();
  /// Cancels a running recording: leaving the channel discards it.
  void dispose();

  bool running() const { return since_.has_value(); }
  bool finishing() const { return finishing_; }
  double level() const { return level_; }
  /// Milliseconds since the start, on the monotonic clock.
  qint64 elapsedMs() const;
  /// The meter's fill, 0 … 1 over the levels -60 … 0.
  double meterFill() const;

 private:
  ComposerState& composer_;
  base::Clock& clock_;
  base::Timers& timers_;
  std::optional<std::int64_t> since_;
  double level_ = -120;
  bool finishing_ = false;
  base::TimerId ticker_ = 0;
  std::optional<VoiceNoteRecorder::Subscription> events_;
};

}  // namespace tovrin::app
