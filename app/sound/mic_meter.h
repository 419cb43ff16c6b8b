#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "app/bridge/event_stream.h"
#include "app/platform/voice_notes.h"
#include "app/sound/mic_levels.h"
#include "base/clock.h"

namespace tovrin::app {

struct CaptureChainState;

/// Why a meter run stopped: a text, or the recorder's microphone failure.
using MicCheckReason = std::variant<QString, MicFailure>;

/// The failure a level source reports.
class MicCheckFailure : public std::runtime_error {
 public:
  explicit MicCheckFailure(MicCheckReason reason) : std::runtime_error("microphone check failed"), reason_(reason) {}
  const MicCheckReason& reason() const { return reason_; }

 private:
  MicCheckReason reason_;
};

/// A source of microphone levels in dBFS; each call starts a new stream.
using MicSource = std::function<EventStreamPtr<double>()>;

/// The settings page's microphone level bar: a peak that falls 3 dB per reading, and clipping.
/// Event-loop thread only; `changed` is emitted synchronously, never after `dispose`.
class MicMeter : public QObject {
  Q_OBJECT
 public:
  /// `clock` times the clip detector; it must outlive the meter.
  explicit MicMeter(const base::Clock& clock, QObject* parent = nullptr);
  ~MicMeter() override;

  void start(MicSource source);
  void stop();
  void dispose();

  double level() const { return level_; }
  double fill() const { return meterFill(level_); }
  bool clipping() const { return clipping_; }
  std::int64_t samples() const { return samples_; }
  const std::optional<MicCheckReason>& error() const { return error_; }
  bool running() const { return static_cast<bool>(source_); }

 signals:
  void changed();

 private:
  void subscribe();
  void cancelSubscription();
  void notify();

  const base::Clock& clock_;
  MicSource source_;
  EventStreamPtr<double> subscription_;
  double level_ = -120;
  std::int64_t samples_ = 0;
  std::optional<MicCheckReason> error_;
  bool disposed_ = false;
  bool clipping_ = false;
  ClipDetector clip_;
  std::uint64_t run_ = 0;
};

/// Levels of a metering recording on `device`; cancelling the stream cancels the recording.
MicSource recorderLevels(std::shared_ptr<VoiceNotes> recorder, std::optional<QString> device);
/// Every 50 ms: -12 dBFS while `isSpeaking`, else -120.
MicSource speakingLevels(std::function<bool()> isSpeaking, base::Timers& timers);
/// Every 50 ms: the chain's input peak hold while its frame counter moves, else -120.
MicSource chainLevels(std::function<std::optional<CaptureChainState>()> state, base::Timers& timers);

/// In a call the chain (else the speaking query), outside one the recorder; none without them.
std::optional<MicSource> pickMicSource(bool inCall, std::function<std::optional<CaptureChainState>()> chainState,
                                       std::function<bool()> isSpeaking, std::shared_ptr<VoiceNotes> recorder,
                                       std::function<std::optional<QString>()> inputDevice, base::Timers& timers);

}  // namespace tovrin::app
