/*
 * Passes the voice subsystem's note events on to the composer's callbacks. Each recording gets an
 * id and its stream is kept under that id until it ends, fails or is cancelled. The notes_
 * function is asked again on every call, so finish and cancel reach the recorder present at that
 * moment. The end callback follows an error as well as a normal end.
 */
#include "app/ui/chat/voice_notes_recorder.h"

namespace tovrin::app {

VoiceNotesRecorder::~VoiceNotesRecorder() {
  // The end handlers hold this without a guard, so the streams are cancelled before the object
  // goes.
  for (const auto& stream : std::as_const(streams_)) {
    stream->cancel();
  }
}

VoiceNoteRecorder::Subscription VoiceNotesRecorder::record(const std::optional<QString>& microphone,
                                                           std::function<void(const Event&)> onEvent,
                                                           std::function<void()> onEnd) {
  const Subscription id = ++next_;
  VoiceNotes* notes = notes_ ? notes_() : nullptr;
  // Without a recorder both callbacks run before record returns, so the caller does not have the
  // id yet.
  if (!notes) {
    if (onEvent) {
      onEvent(Failed{QStringLiteral("the recorder could not start")});
    }
    if (onEnd) {
      onEnd();
    }
    return id;
  }
  EventStreamPtr<NoteEvent> stream = notes->record(microphone);
  // Stored before listening, so that an end reported during listen finds its entry to remove.
  streams_.insert(id, stream);
  auto ended = [this, id, onEnd] {
    streams_.remove(id);
    if (onEnd) {
      onEnd();
    }
  };
  stream->listen(
      [onEvent](const NoteEvent& event) {
        if (!onEvent) {
          return;
        }
        if (const auto* level = std::get_if<NoteLevel>(&event)) {
          onEvent(Level{level->level});
        } else if (const auto* done = std::get_if<NoteDone>(&event)) {
          onEvent(Done{done->clip.bytes, done->clip.durationMs});
        } else if (const auto* failed = std::get_if<NoteFailed>(&event)) {
          // A reason that is not text is reported as a missing microphone.
          const auto* text = std::get_if<QString>(&failed->reason);
          onEvent(Failed{text ? *text : QStringLiteral("no microphone")});
        }
      },
      [onEvent, ended](std::exception_ptr error) {
        QString message = QStringLiteral("recorder failed");
        try {
          // Throwing again is the way to read an exception_ptr; anything but a std::exception
          // keeps the general message.
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          message = QString::fromUtf8(e.what());
        } catch (...) {
        }
        if (onEvent) {
          onEvent(Failed{message});
        }
        ended();
      },
      ended);
  return id;
}

void VoiceNotesRecorder::finish() {
  if (VoiceNotes* notes = notes_ ? notes_() : nullptr) {
    notes->finish();
  }
}

void VoiceNotesRecorder::cancel() {
  if (VoiceNotes* notes = notes_ ? notes_() : nullptr) {
    notes->cancel();
  }
}

void VoiceNotesRecorder::cancelSubscription(Subscription id) {
  // Taken out of the table before the cancel, while the local pointer keeps the stream alive; an
  // unknown or ended id does nothing.
  if (const EventStreamPtr<NoteEvent> stream = streams_.take(id)) {
    stream->cancel();
  }
}

}  // namespace tovrin::app
