#include "app/platform/voice_notes.h"

#include "app/bridge/native_lib.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {
namespace {

const Logger& log() {
  static const Logger logger("voice-notes");
  return logger;
}

QByteArray qbytes(const native::Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

/// Feeds `from` into `to`, each event converted; cancelling `to` cancels `from`.
template <typename From, typename To, typename F>
void pipe(EventStreamPtr<From> from, EventStreamPtr<To> to, F convert) {
  std::weak_ptr<EventStream<From>> weakFrom = from;
  to->onClose([weakFrom] {
    if (auto f = weakFrom.lock()) {
      f->cancel();
    }
  });
  from->listen([to, convert](const From& e) { to->push(convert(e)); },
               [to](std::exception_ptr error) { to->fail(error); }, [to] { to->end(); });
}

}  // namespace

EventStreamPtr<NoteEvent> NativeVoiceNotes::record(const std::optional<QString>& microphone) {
  EventStreamPtr<VoiceNoteEvent> events;
  try {
    events = lib_.voiceNoteStart(microphone);
  } catch (...) {
    const QString description = errorDetailCore(std::current_exception());
    log().warning(QStringLiteral("recording refused: ") + description);
    return EventStream<NoteEvent>::of({NoteFailed{description}});
  }
  auto out = EventStream<NoteEvent>::make();
  pipe(events, out, [](const VoiceNoteEvent& e) -> NoteEvent {
    switch (e.kind) {
      case VoiceNoteEvent::Kind::Level:
        return NoteLevel{e.level};
      case VoiceNoteEvent::Kind::Done:
        // The waveform is the player's business: it comes again with the decoded clip.
        return NoteDone{VoiceClip{qbytes(e.ogg), static_cast<std::int64_t>(e.durationMs)}};
      case VoiceNoteEvent::Kind::Failed:
        break;
    }
    return NoteFailed{QString::fromStdString(e.failed)};
  });
  return out;
}

void NativeVoiceNotes::finish() {
  lib_.voiceNoteFinish();
}

void NativeVoiceNotes::cancel() {
  lib_.voiceNoteCancel();
}

QCoro::Task<DecodedClip> NativeVoiceNotes::decode(QByteArray file) {
  std::optional<QString> refused;
  DecodedVoiceNote decoded;
  try {
    auto task = lib_.voiceNoteDecode(file);
    decoded = co_await std::move(task);
  } catch (const NativeFailure& e) {
    refused = QString::fromUtf8(e.what());
  }
  if (refused) {
    throw VoiceNoteFailure(*refused);
  }
  co_return DecodedClip{qbytes(decoded.wav), static_cast<std::int64_t>(decoded.durationMs), qbytes(decoded.waveform)};
}

struct PermittedVoiceNotes::State {
  int attempt = 0;
  bool asking = false;
  bool cancelledWhileAsking = false;
};

PermittedVoiceNotes::PermittedVoiceNotes(std::shared_ptr<VoiceNotes> inner, AskMicPermission ask)
    : inner_(std::move(inner)), ask_(std::move(ask)), state_(std::make_shared<State>()) {}

namespace {

QCoro::Task<void> recordWhenAllowed(std::shared_ptr<PermittedVoiceNotes::State> state,
                                    std::shared_ptr<VoiceNotes> inner, PermittedVoiceNotes::AskMicPermission ask,
                                    std::optional<QString> microphone, EventStreamPtr<NoteEvent> out);

}  // namespace

EventStreamPtr<NoteEvent> PermittedVoiceNotes::record(const std::optional<QString>& microphone) {
  auto out = EventStream<NoteEvent>::make();
  // Runs on by itself; the stream keeps what it delivers until the caller listens.
  (void)recordWhenAllowed(state_, inner_, ask_, microphone, out);
  return out;
}

namespace {

QCoro::Task<void> recordWhenAllowed(std::shared_ptr<PermittedVoiceNotes::State> state,
                                    std::shared_ptr<VoiceNotes> inner, PermittedVoiceNotes::AskMicPermission ask,
                                    std::optional<QString> microphone, EventStreamPtr<NoteEvent> out) {
  const int mine = ++state->attempt;
  state->asking = true;
  state->cancelledWhileAsking = false;
  bool granted = false;
  try {
    auto question = ask(false);
    granted = co_await std::move(question);
  } catch (...) {
    granted = false;  // an unanswered question allows nothing
  }
  if (state->attempt != mine) {
    out->end();
    co_return;
  }
  state->asking = false;
  if (!granted) {
    out->push(NoteFailed{MicFailure::android});
    out->end();
    co_return;
  }
  if (state->cancelledWhileAsking || out->isClosed()) {
    out->end();
    co_return;
  }
  pipe(inner->record(microphone), out, [](const NoteEvent& e) { return e; });
}

}  // namespace

void PermittedVoiceNotes::finish() {
  if (state_->asking) {
    state_->cancelledWhileAsking = true;
    return;
  }
  inner_->finish();
}

void PermittedVoiceNotes::cancel() {
  if (state_->asking) {
    state_->cancelledWhileAsking = true;
    return;
  }
  inner_->cancel();
}

QCoro::Task<DecodedClip> PermittedVoiceNotes::decode(QByteArray file) {
  return inner_->decode(std::move(file));
}

}  // namespace tovrin::app
