/*
 * Turns the bridge's records into wire bytes and back. Plain records hand each field to the write
 * or read overload for its type, so nested records, lists and options recurse into their own pair.
 * Nothing written here names or separates the fields, so a reader finds each one only by having
 * read those before it. Records with a kind put that number first and then only the payload of
 * that kind, and their readers reset the target before filling it.
 */
#include "native/src/bridge_records.h"

namespace tovrin::native {

// Every write/read pair below lists the fields in wire order; keep the two in step.

void write(Encoder& e, const CaptureSettings& v) {
  // The comma operator fixes the order from left to right. The overload follows from the declared
  // type of each field, so changing a type in the struct changes the wire layout with no edit
  // here.
  write(e, v.enabled), write(e, v.denoise), write(e, v.agc), write(e, v.compressor), write(e, v.gain);
  write(e, v.test_signal), write(e, v.gate), write(e, v.gate_threshold), write(e, v.gate_hold_ms);
  write(e, v.target_level), write(e, v.click_filter), write(e, v.strong);
}
// Every field is overwritten, so the defaults of the struct do not survive a read. An exception
// midway leaves the record partly filled, and read_value then discards it.
void read(Decoder& d, CaptureSettings& v) {
  read(d, v.enabled), read(d, v.denoise), read(d, v.agc), read(d, v.compressor), read(d, v.gain);
  read(d, v.test_signal), read(d, v.gate), read(d, v.gate_threshold), read(d, v.gate_hold_ms);
  read(d, v.target_level), read(d, v.click_filter), read(d, v.strong);
}

void write(Encoder& e, const CaptureState& v) {
  // The counters travel as 64-bit values but rate and channels as signed 32-bit ones, so swapping
  // neighbours of different width shifts everything after them.
  write(e, v.installed), write(e, v.enabled), write(e, v.initializes), write(e, v.frames), write(e, v.passed);
  write(e, v.rate), write(e, v.channels), write(e, v.gated), write(e, v.in_peak_db), write(e, v.out_peak_db);
  write(e, v.in_peak_hold_db);
}
void read(Decoder& d, CaptureState& v) {
  read(d, v.installed), read(d, v.enabled), read(d, v.initializes), read(d, v.frames), read(d, v.passed);
  read(d, v.rate), read(d, v.channels), read(d, v.gated), read(d, v.in_peak_db), read(d, v.out_peak_db);
  read(d, v.in_peak_hold_db);
}

void write(Encoder& e, const CaptureHealth& v) {
  write(e, v.installed), write(e, v.calls), write(e, v.silent_frames);
}
void read(Decoder& d, CaptureHealth& v) {
  read(d, v.installed), read(d, v.calls), read(d, v.silent_frames);
}

// boost_db comes third, ahead of the counters. The layout therefore differs from CaptureState
// although many field names match.
void write(Encoder& e, const RenderState& v) {
  write(e, v.installed), write(e, v.enabled), write(e, v.boost_db), write(e, v.initializes), write(e, v.frames);
  write(e, v.passed), write(e, v.rate), write(e, v.channels), write(e, v.limited), write(e, v.in_peak_db);
  write(e, v.out_peak_db);
}
void read(Decoder& d, RenderState& v) {
  read(d, v.installed), read(d, v.enabled), read(d, v.boost_db), read(d, v.initializes), read(d, v.frames);
  read(d, v.passed), read(d, v.rate), read(d, v.channels), read(d, v.limited), read(d, v.in_peak_db);
  read(d, v.out_peak_db);
}

void write(Encoder& e, const RenderRecording& v) {
  // The samples go through the list template: their count, then one float each.
  write(e, v.sample_rate), write(e, v.samples);
}
void read(Decoder& d, RenderRecording& v) {
  read(d, v.sample_rate), read(d, v.samples);
}

void write(Encoder& e, const EndpointState& v) {
  // Both texts come first and have variable length, so the flags and levels have no fixed offset.
  write(e, v.id), write(e, v.name), write(e, v.capture), write(e, v.muted), write(e, v.volume), write(e, v.peak);
  write(e, v.bluetooth), write(e, v.hands_free), write(e, v.format);
}
void read(Decoder& d, EndpointState& v) {
  read(d, v.id), read(d, v.name), read(d, v.capture), read(d, v.muted), read(d, v.volume), read(d, v.peak);
  read(d, v.bluetooth), read(d, v.hands_free), read(d, v.format);
}

// A scoped enum does not convert to an integer by itself, so it needs its own pair. Expired, for
// example, goes out as the number 2.
void write(Encoder& e, AudioSessionState v) {
  e.i32(static_cast<std::int32_t>(v));
}
void read(Decoder& d, AudioSessionState& v) {
  // A state the reader does not know reads as expired, so one odd session does not lose the
  // whole mixer snapshot.
  const std::int32_t t = d.i32();
  // Both 7 and -1 become Expired. The number has been consumed by then, so the fields that follow
  // still line up.
  v = t >= 0 && t <= 2 ? static_cast<AudioSessionState>(t) : AudioSessionState::Expired;
}

void write(Encoder& e, const AudioSessionSnapshot& v) {
  write(e, v.pid), write(e, v.process_name), write(e, v.state), write(e, v.peak), write(e, v.volume);
  write(e, v.muted);
}
void read(Decoder& d, AudioSessionSnapshot& v) {
  read(d, v.pid), read(d, v.process_name), read(d, v.state), read(d, v.peak), read(d, v.volume), read(d, v.muted);
}

void write(Encoder& e, const AudioEndpointSnapshot& v) {
  // The sessions sit in the middle as a count and whole session records. The fields from format
  // onwards can only be reached by reading every session first.
  write(e, v.id), write(e, v.name), write(e, v.is_default), write(e, v.is_default_comms), write(e, v.sessions);
  write(e, v.format), write(e, v.volume), write(e, v.volume_db), write(e, v.peak);
}
void read(Decoder& d, AudioEndpointSnapshot& v) {
  read(d, v.id), read(d, v.name), read(d, v.is_default), read(d, v.is_default_comms), read(d, v.sessions);
  read(d, v.format), read(d, v.volume), read(d, v.volume_db), read(d, v.peak);
}

void write(Encoder& e, const ProbeMic& v) {
  write(e, v.id), write(e, v.name), write(e, v.bluetooth);
}
void read(Decoder& d, ProbeMic& v) {
  read(d, v.id), read(d, v.name), read(d, v.bluetooth);
}

void write(Encoder& e, const ProbeReading& v) {
  // The two durations are unsigned 32-bit values between a float and two booleans.
  write(e, v.id), write(e, v.peak_db), write(e, v.voice_ms), write(e, v.sound_ms), write(e, v.only_zeros);
  write(e, v.failed);
}
void read(Decoder& d, ProbeReading& v) {
  read(d, v.id), read(d, v.peak_db), read(d, v.voice_ms), read(d, v.sound_ms), read(d, v.only_zeros);
  read(d, v.failed);
}

void write(Encoder& e, const MicConsent& v) {
  // Each field is optional: a flag, then the text only if there is one. Four absent values are
  // written as four zero flags and nothing more.
  write(e, v.user), write(e, v.desktop_apps), write(e, v.this_app), write(e, v.machine);
}
void read(Decoder& d, MicConsent& v) {
  read(d, v.user), read(d, v.desktop_apps), read(d, v.this_app), read(d, v.machine);
}

void write(Encoder& e, const ChildState& v) {
  e.i32(static_cast<std::int32_t>(v.kind));
  // The code goes out only for Ended: an exit with code 5 is written as 1 then 5, while Running is
  // just 0. A code set on another kind is lost.
  if (v.kind == ChildState::Kind::Ended) {
    e.i32(v.code);
  }
}
void read(Decoder& d, ChildState& v) {
  // Clears what an earlier value left in v. The code is assigned only for Ended, and a stale one
  // would make equality fail.
  v = ChildState{};
  // The 3 is the number of kinds and must grow with the enum, since the cast itself checks
  // nothing.
  v.kind = static_cast<ChildState::Kind>(d.tag(3, "ChildState"));
  if (v.kind == ChildState::Kind::Ended) {
    v.code = d.i32();
  }
}

void write(Encoder& e, const PttKey& v) {
  e.i32(static_cast<std::int32_t>(v.kind));
  // Only a keyboard key carries a virtual-key code; the other kinds are complete with their
  // number.
  if (v.kind == PttKey::Kind::Key) {
    e.u16(v.vk);
  }
}
void read(Decoder& d, PttKey& v) {
  v = PttKey{};
  // The 4 matches the kinds of PttKey, 0 to 3.
  v.kind = static_cast<PttKey::Kind>(d.tag(4, "PttKey"));
  if (v.kind == PttKey::Kind::Key) {
    v.vk = d.u16();
  }
}

void write(Encoder& e, const PttShortcut& v) {
  // The key has variable length, so ctrl follows either the virtual-key code or directly the kind.
  write(e, v.key), write(e, v.ctrl), write(e, v.shift), write(e, v.alt);
}
void read(Decoder& d, PttShortcut& v) {
  read(d, v.key), read(d, v.ctrl), read(d, v.shift), read(d, v.alt);
}

void write(Encoder& e, const PttBinding& v) {
  write(e, v.id), write(e, v.shortcut);
}
void read(Decoder& d, PttBinding& v) {
  read(d, v.id), read(d, v.shortcut);
}

// One kind number and at most one payload. Shortcut 2 is written as 3 then 2, and Ready is the
// number 0 alone. A new kind needs a case in both switches and a larger count in the reader's tag
// call.
void write(Encoder& e, const PttEvent& v) {
  e.i32(static_cast<std::int32_t>(v.kind));
  switch (v.kind) {
    case PttEvent::Kind::Ready:
      break;
    case PttEvent::Kind::Failed:
      e.text(v.failed);
      break;
    case PttEvent::Kind::Held:
      e.boolean(v.held);
      break;
    case PttEvent::Kind::Shortcut:
      e.u8(v.shortcut);
      break;
  }
}
void read(Decoder& d, PttEvent& v) {
  // Only the member of the decoded kind is assigned below, so the others must be back at their
  // defaults.
  v = PttEvent{};
  v.kind = static_cast<PttEvent::Kind>(d.tag(4, "PttEvent"));
  switch (v.kind) {
    case PttEvent::Kind::Ready:
      break;
    case PttEvent::Kind::Failed:
      v.failed = d.text();
      break;
    case PttEvent::Kind::Held:
      v.held = d.boolean();
      break;
    case PttEvent::Kind::Shortcut:
      v.shortcut = d.u8();
      break;
  }
}

void write(Encoder& e, const VoiceNoteEvent& v) {
  e.i32(static_cast<std::int32_t>(v.kind));
  switch (v.kind) {
    case VoiceNoteEvent::Kind::Level:
      e.f32(v.level);
      break;
    case VoiceNoteEvent::Kind::Done:
      // Done is the only kind with several values. The duration lies between the two byte strings,
      // and the reader takes them in the same order.
      e.bytes(v.ogg), e.u32(v.durationMs), e.bytes(v.waveform);
      break;
    case VoiceNoteEvent::Kind::Failed:
      e.text(v.failed);
      break;
  }
}
void read(Decoder& d, VoiceNoteEvent& v) {
  // Without this reset, a Level read into a used event would keep the recording of an earlier
  // Done.
  v = VoiceNoteEvent{};
  v.kind = static_cast<VoiceNoteEvent::Kind>(d.tag(3, "VoiceNoteEvent"));
  switch (v.kind) {
    case VoiceNoteEvent::Kind::Level:
      v.level = d.f32();
      break;
    case VoiceNoteEvent::Kind::Done:
      v.ogg = d.bytes();
      v.durationMs = d.u32();
      v.waveform = d.bytes();
      break;
    case VoiceNoteEvent::Kind::Failed:
      v.failed = d.text();
      break;
  }
}

void write(Encoder& e, const DecodedVoiceNote& v) {
  // The same field types as the payload of a Done event, but with no kind number in front.
  write(e, v.wav), write(e, v.durationMs), write(e, v.waveform);
}
void read(Decoder& d, DecodedVoiceNote& v) {
  read(d, v.wav), read(d, v.durationMs), read(d, v.waveform);
}

void write(Encoder& e, const DuckEvent& v) {
  write(e, v.ducked), write(e, v.sessions);
}
void read(Decoder& d, DuckEvent& v) {
  read(d, v.ducked), read(d, v.sessions);
}

void write(Encoder& e, const StreamSinkPort& v) {
  // The port crosses as decimal text, not as a 64-bit integer: port 42 becomes the text "42". The
  // reader accordingly uses stream_port and not an integer read.
  e.text(std::to_string(v.port));
}
void read(Decoder& d, StreamSinkPort& v) {
  v.port = d.stream_port();
}

}  // namespace tovrin::native
