// The voice-note bridge calls: one current recording in the process, on its own thread.

#include <memory>
#include <mutex>

#include "base/named_thread.h"
#include "native/src/call_bodies.h"
#include "native/src/native_log.h"
#include "native/src/voice/mic_path.h"
#include "native/src/voice/voice_note.h"

namespace tovrin::native::calls {
namespace {

// Runs one voice recording at a time on a background thread and turns its result into events on
// the sink. A start cancels the recorder in the shared slot, takes its thread out to wait for it,
// and launches a new one; finish and cancel merely store a number in the current state for the
// recorder to read. Decoding is synchronous and does not touch the slot.
constexpr std::string_view kLogVoiceNote = "tovrin_app_native::voice_note";

struct Slot {
  std::mutex mutex;
  std::shared_ptr<voice::RecordingState> current;
  base::NamedThread thread;  // the newest recorder; older ones were joined when replaced
};

Slot& slot() {
  static Slot s;
  return s;
}

void set_state(std::uint8_t value) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // With no current recording this does nothing, so a late finish or cancel is ignored.
  if (s.current) {
    s.current->store(value, std::memory_order_release);
  }
}

void record(std::optional<std::string> microphone, std::shared_ptr<voice::RecordingState> state, Sink sink) {
  voice::LevelFn level = [&sink](float db) { return sink->add(VoiceNoteEvent::level_db(db)); };
  voice::SourceOutcome outcome;
  if (auto f = voice::tone_frequency(microphone)) {
    outcome = voice::record_tone(*f, *state, level, voice::Pace::real());
  } else {
    outcome = voice::record_microphone(microphone, *state, level);
  }
  // A cancelled source returns monostate, which matches neither branch, so no closing event is
  // posted.
  if (auto* note = std::get_if<voice::FinishedNote>(&outcome)) {
    sink->add(VoiceNoteEvent::done(std::move(note->ogg), note->duration_ms, std::move(note->waveform)));
  } else if (auto* failed = std::get_if<std::string>(&outcome)) {
    log(LogLevel::Warn, kLogVoiceNote, "voice message recording failed error=" + *failed);
    sink->add(VoiceNoteEvent::failure(*failed));
  }
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // A newer start may already have put its own state here; clearing that would cut the new
  // recording off from finish and cancel.
  if (s.current == state) {
    s.current.reset();
  }
}

}  // namespace

Result<void> voice_note_start(std::optional<std::string> microphone, Sink sink) {
  auto state = std::make_shared<voice::RecordingState>(0);
  auto& s = slot();
  base::NamedThread previous;
  {
    std::lock_guard lock(s.mutex);
    if (s.current) {
      s.current->store(2, std::memory_order_release);
    }
    // Stored before the new thread starts, so a finish or cancel arriving meanwhile already
    // reaches it.
    s.current = state;
    // The thread leaves the slot so that the wait below runs without the mutex: record() needs it
    // to end and would otherwise stall the join.
    previous = std::move(s.thread);
  }
  // A cancelled recorder sees its state within one pass (5 ms); the wait is bounded anyway.
  if (previous.running()) {
    previous.join_for(std::chrono::milliseconds(1000));
  }
  try {
    base::NamedThread t("tovrin-voice-note",
                        [microphone = std::move(microphone), state, sink = std::move(sink)]() mutable {
                          record(std::move(microphone), std::move(state), std::move(sink));
                        });
    std::lock_guard lock(s.mutex);
    s.thread = std::move(t);
  } catch (const std::system_error& e) {
    std::lock_guard lock(s.mutex);
    if (s.current == state) {
      s.current.reset();
    }
    return base::make_error("thread", std::string("could not start the recording thread: ") + e.what());
  }
  return {};
}

void voice_note_finish() {
  set_state(1);
}

void voice_note_cancel() {
  set_state(2);
}

Result<DecodedVoiceNote> voice_note_decode(Bytes file) {
  auto decoded = voice::decode_voice_note(file);
  if (!decoded) {
    return decoded.error();
  }
  auto& d = decoded.value();
  return DecodedVoiceNote{std::move(d.wav), d.duration_ms, std::move(d.waveform)};
}

}  // namespace tovrin::native::calls
