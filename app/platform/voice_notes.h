#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "app/bridge/event_stream.h"

namespace tovrin::app {

class NativeLib;

/// A recorded voice message: the Ogg Opus file and its length.
struct VoiceClip {
  QByteArray bytes;
  std::int64_t durationMs = 0;
  bool operator==(const VoiceClip&) const = default;
};

/// A voice message decoded for playing: a WAV file, its length and its waveform bars.
struct DecodedClip {
  QByteArray wav;
  std::int64_t durationMs = 0;
  QByteArray waveform;
  bool operator==(const DecodedClip&) const = default;
};

/// Why the microphone cannot be used. This platform's adapter produces only `android`.
enum class MicFailure { android, browserNone, browserBlocked };

struct NoteLevel {
  double level = 0;
  bool operator==(const NoteLevel&) const = default;
};
struct NoteDone {
  VoiceClip clip;
  bool operator==(const NoteDone&) const = default;
};
struct NoteFailed {
  std::variant<QString, MicFailure> reason;
  bool operator==(const NoteFailed&) const = default;
};
using NoteEvent = std::variant<NoteLevel, NoteDone, NoteFailed>;

/// The library refused a voice-message file; `message` is its text.
class VoiceNoteFailure : public std::runtime_error {
 public:
  explicit VoiceNoteFailure(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

/// Records, encodes and decodes voice messages.
class VoiceNotes {
 public:
  virtual ~VoiceNotes() = default;
  /// Starts a recording on the named microphone (none: the default one).
  virtual EventStreamPtr<NoteEvent> record(const std::optional<QString>& microphone) = 0;
  /// Ends the recording; its stream then delivers the clip.
  virtual void finish() = 0;
  /// Ends the recording and discards it.
  virtual void cancel() = 0;
  /// Fails with VoiceNoteFailure when the library refuses the file.
  virtual QCoro::Task<DecodedClip> decode(QByteArray file) = 0;
};

/// Voice notes over the native library's bridge. The library must be bound; not owned.
class NativeVoiceNotes : public VoiceNotes {
 public:
  explicit NativeVoiceNotes(NativeLib& lib) : lib_(lib) {}
  EventStreamPtr<NoteEvent> record(const std::optional<QString>& microphone) override;
  void finish() override;
  void cancel() override;
  QCoro::Task<DecodedClip> decode(QByteArray file) override;

 private:
  NativeLib& lib_;
};

/// Asks for the microphone permission before every recording. A second recording asked for
/// while the first still waits for its answer makes the first end silently.
class PermittedVoiceNotes : public VoiceNotes {
 public:
  /// Answers whether the microphone may be used (`bluetooth` false for voice messages).
  using AskMicPermission = std::function<QCoro::Task<bool>(bool bluetooth)>;

  PermittedVoiceNotes(std::shared_ptr<VoiceNotes> inner, AskMicPermission ask);
  EventStreamPtr<NoteEvent> record(const std::optional<QString>& microphone) override;
  void finish() override;
  void cancel() override;
  QCoro::Task<DecodedClip> decode(QByteArray file) override;

  /// The permission question's counter and flags, shared with running recordings.
  struct State;

 private:
  std::shared_ptr<VoiceNotes> inner_;
  AskMicPermission ask_;
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::app
