/*
 * Defines the values that cross the bridge and how each is put on the wire. The structs are plain
 * data with defaults and memberwise equality, and each has a write and a read overload chosen by
 * its type. The option and list templates call those overloads for their contents, so they nest
 * freely. read_value and encode_value are the entry points for a whole value, the first filling a
 * fresh object from a Decoder, the second returning the bytes of a new Encoder. The order of
 * fields on the wire is set by the write and read pairs, not by the structs.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/src/wire_codec.h"

namespace tovrin::native {

// The defaults count only for settings built in code, because a decoded record replaces all of
// them. Equality compares the floats exactly, so a NaN in one makes a record unequal even to
// itself.
struct CaptureSettings {
  bool enabled = false;
  bool denoise = false;
  bool agc = false;
  std::uint8_t compressor = 0;
  float gain = 1.0f;
  bool test_signal = false;
  bool gate = false;
  float gate_threshold = 0.6f;
  float gate_hold_ms = 300.0f;
  bool target_level = false;
  bool click_filter = false;
  bool strong = false;
  bool operator==(const CaptureSettings&) const = default;
};

// The peaks take part in equality too, so two snapshots with the same counters still differ when a
// level has moved.
struct CaptureState {
  bool installed = false;
  bool enabled = false;
  std::uint64_t initializes = 0;
  std::uint64_t frames = 0;
  std::uint64_t passed = 0;
  std::int32_t rate = 0;
  std::int32_t channels = 0;
  std::uint64_t gated = 0;
  float in_peak_db = 0;
  float out_peak_db = 0;
  float in_peak_hold_db = 0;
  bool operator==(const CaptureState&) const = default;
};

struct CaptureHealth {
  bool installed = false;
  std::uint64_t calls = 0;
  std::uint64_t silent_frames = 0;
  bool operator==(const CaptureHealth&) const = default;
};

// Close to CaptureState but not interchangeable with it: it has boost_db and limited, and no held
// input peak.
struct RenderState {
  bool installed = false;
  bool enabled = false;
  float boost_db = 0;
  std::uint64_t initializes = 0;
  std::uint64_t frames = 0;
  std::uint64_t passed = 0;
  std::int32_t rate = 0;
  std::int32_t channels = 0;
  std::uint64_t limited = 0;
  float in_peak_db = 0;
  float out_peak_db = 0;
  bool operator==(const RenderState&) const = default;
};

// The rate travels with the samples, but no channel count does, so a reader cannot learn the
// channel layout from this record.
struct RenderRecording {
  std::int32_t sample_rate = 0;
  std::vector<float> samples;
  bool operator==(const RenderRecording&) const = default;
};

struct EndpointState {
  std::string id;
  std::string name;
  bool capture = false;
  bool muted = false;
  float volume = 1.0f;
  float peak = 0;
  bool bluetooth = false;
  bool hands_free = false;
  std::string format;
  bool operator==(const EndpointState&) const = default;
};

// These numbers are the wire values. A fourth state also needs the range check in its read
// widened, or it would arrive as Expired.
enum class AudioSessionState : std::int32_t { Active = 0, Inactive = 1, Expired = 2 };

struct AudioSessionSnapshot {
  std::uint32_t pid = 0;
  std::string process_name;
  // Starts at the same state that the reader falls back to for an unknown number.
  AudioSessionState state = AudioSessionState::Expired;
  float peak = 0;
  float volume = 1.0f;
  bool muted = false;
  bool operator==(const AudioSessionSnapshot&) const = default;
};

struct AudioEndpointSnapshot {
  std::string id;
  std::string name;
  bool is_default = false;
  bool is_default_comms = false;
  // Compared element by element in order, so the same sessions in another order make the endpoint
  // unequal.
  std::vector<AudioSessionSnapshot> sessions;
  std::string format;
  float volume = 1.0f;
  float volume_db = 0;
  float peak = 0;
  bool operator==(const AudioEndpointSnapshot&) const = default;
};

struct ProbeMic {
  std::string id;
  std::string name;
  bool bluetooth = false;
  bool operator==(const ProbeMic&) const = default;
};

struct ProbeReading {
  std::string id;
  // A reading that was never filled shows -120 here, unlike the peaks of CaptureState, which start
  // at 0.
  float peak_db = -120.0f;
  std::uint32_t voice_ms = 0;
  std::uint32_t sound_ms = 0;
  bool only_zeros = false;
  bool failed = false;
  bool operator==(const ProbeReading&) const = default;
};

// An absent value and an empty text are different states and stay so on the wire: flag 0 alone, or
// flag 1 followed by an empty text.
struct MicConsent {
  std::optional<std::string> user;
  std::optional<std::string> desktop_apps;
  std::optional<std::string> this_app;
  std::optional<std::string> machine;
  bool operator==(const MicConsent&) const = default;
};

struct ChildState {
  enum class Kind : std::int32_t { Running = 0, Ended = 1, Gone = 2 };
  // The default is Gone, although Running has the number 0, so an unfilled state does not claim a
  // running child.
  Kind kind = Kind::Gone;
  std::int32_t code = 0;  // Ended only
  bool operator==(const ChildState&) const = default;
};

// Keep vk at 0 for the kinds other than Key. Equality compares it but the wire drops it, so a
// leftover code would make a key differ from its own decoded copy.
struct PttKey {
  enum class Kind : std::int32_t { Key = 0, Middle = 1, X1 = 2, X2 = 3 };
  Kind kind = Kind::Key;
  std::uint16_t vk = 0;  // Key only: the Windows virtual-key code
  bool operator==(const PttKey&) const = default;
};

// A default shortcut is a Key of code 0 without modifiers; nothing in the type marks it as unset.
struct PttShortcut {
  PttKey key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool operator==(const PttShortcut&) const = default;
};

struct PttBinding {
  // One byte, the same width as the shortcut number in PttEvent, so ids stop at 255.
  std::uint8_t id = 0;
  PttShortcut shortcut;
  bool operator==(const PttBinding&) const = default;
};

// A tagged value: kind says which member counts. The factories set the kind and its payload
// together and leave the rest at the defaults, which keeps equality meaningful.
struct PttEvent {
  enum class Kind : std::int32_t { Ready = 0, Failed = 1, Held = 2, Shortcut = 3 };
  Kind kind = Kind::Ready;
  std::string failed;         // Failed
  bool held = false;          // Held
  std::uint8_t shortcut = 0;  // Shortcut
  // Relies on Ready being the default kind.
  static PttEvent ready() { return PttEvent{}; }
  static PttEvent failure(std::string why) {
    PttEvent e;
    e.kind = Kind::Failed;
    e.failed = std::move(why);
    return e;
  }
  // held_now(false) is still a Held event, reporting a release, and does not equal ready().
  static PttEvent held_now(bool held) {
    PttEvent e;
    e.kind = Kind::Held;
    e.held = held;
    return e;
  }
  static PttEvent shortcut_fired(std::uint8_t id) {
    PttEvent e;
    e.kind = Kind::Shortcut;
    e.shortcut = id;
    return e;
  }
  bool operator==(const PttEvent&) const = default;
};

// Tagged like PttEvent, but Done uses three members at once: ogg, durationMs and waveform.
struct VoiceNoteEvent {
  enum class Kind : std::int32_t { Level = 0, Done = 1, Failed = 2 };
  Kind kind = Kind::Level;
  float level = 0;  // Level
  Bytes ogg;        // Done
  std::uint32_t durationMs = 0;
  Bytes waveform;
  std::string failed;  // Failed
  // Leaves kind alone because Level is the default; changing that default would break this
  // factory.
  static VoiceNoteEvent level_db(float db) {
    VoiceNoteEvent e;
    e.level = db;
    return e;
  }
  // Takes the byte strings by value and moves them in, so a caller that passes temporaries pays
  // for no copy.
  static VoiceNoteEvent done(Bytes ogg, std::uint32_t duration_ms, Bytes waveform) {
    VoiceNoteEvent e;
    e.kind = Kind::Done;
    e.ogg = std::move(ogg);
    e.durationMs = duration_ms;
    e.waveform = std::move(waveform);
    return e;
  }
  static VoiceNoteEvent failure(std::string why) {
    VoiceNoteEvent e;
    e.kind = Kind::Failed;
    e.failed = std::move(why);
    return e;
  }
  bool operator==(const VoiceNoteEvent&) const = default;
};

struct DecodedVoiceNote {
  Bytes wav;
  std::uint32_t durationMs = 0;
  Bytes waveform;
  bool operator==(const DecodedVoiceNote&) const = default;
};

struct DuckEvent {
  bool ducked = false;
  std::uint32_t sessions = 0;
  bool operator==(const DuckEvent&) const = default;
};

/// The argument type of the five streaming calls: the application's reply port.
struct StreamSinkPort {
  std::int64_t port = 0;
  bool operator==(const StreamSinkPort&) const = default;
};

// One write/read pair per type, so lists and options compose generically. A std::string is a
// text and a Bytes a byte string.

inline void write(Encoder& e, bool v) {
  // A string literal passed to write lands here, because a pointer converts to bool more readily
  // than to std::string. Pass a std::string to write text.
  e.boolean(v);
}
inline void write(Encoder& e, std::uint8_t v) {
  e.u8(v);
}
inline void write(Encoder& e, std::uint16_t v) {
  e.u16(v);
}
inline void write(Encoder& e, std::int16_t v) {
  e.i16(v);
}
inline void write(Encoder& e, std::int32_t v) {
  e.i32(v);
}
inline void write(Encoder& e, std::uint32_t v) {
  e.u32(v);
}
inline void write(Encoder& e, std::uint64_t v) {
  e.u64(v);
}
inline void write(Encoder& e, float v) {
  e.f32(v);
}
inline void write(Encoder& e, const std::string& v) {
  e.text(v);
}
// As a plain function this wins over the list template wherever both would match, so Bytes takes
// the byte string form.
inline void write(Encoder& e, const Bytes& v) {
  e.bytes(v);
}
// A new record needs its write and read declared in these two lists and defined in
// bridge_records.cpp; lists, options and read_value then accept it too.
void write(Encoder& e, const CaptureSettings& v);
void write(Encoder& e, const CaptureState& v);
void write(Encoder& e, const CaptureHealth& v);
void write(Encoder& e, const RenderState& v);
void write(Encoder& e, const RenderRecording& v);
void write(Encoder& e, const EndpointState& v);
void write(Encoder& e, AudioSessionState v);
void write(Encoder& e, const AudioSessionSnapshot& v);
void write(Encoder& e, const AudioEndpointSnapshot& v);
void write(Encoder& e, const ProbeMic& v);
void write(Encoder& e, const ProbeReading& v);
void write(Encoder& e, const MicConsent& v);
void write(Encoder& e, const ChildState& v);
void write(Encoder& e, const PttKey& v);
void write(Encoder& e, const PttShortcut& v);
void write(Encoder& e, const PttBinding& v);
void write(Encoder& e, const PttEvent& v);
void write(Encoder& e, const VoiceNoteEvent& v);
void write(Encoder& e, const DecodedVoiceNote& v);
void write(Encoder& e, const DuckEvent& v);
void write(Encoder& e, const StreamSinkPort& v);

// Writes a flag of 1 and the value, or a flag of 0 alone.
template <typename T>
void write(Encoder& e, const std::optional<T>& v) {
  e.u8(v ? 1 : 0);
  if (v) {
    write(e, *v);
  }
}

// Writes the count and then the items with nothing between them. An empty list is just a count of
// 0.
template <typename T>
void write(Encoder& e, const std::vector<T>& v) {
  e.count(v.size());
  for (const auto& item : v) {
    write(e, item);
  }
}

// The readers fill a reference instead of returning a value, so the type of the target selects the
// overload.
inline void read(Decoder& d, bool& v) {
  v = d.boolean();
}
inline void read(Decoder& d, std::uint8_t& v) {
  v = d.u8();
}
inline void read(Decoder& d, std::uint16_t& v) {
  v = d.u16();
}
inline void read(Decoder& d, std::int16_t& v) {
  v = d.i16();
}
inline void read(Decoder& d, std::int32_t& v) {
  v = d.i32();
}
inline void read(Decoder& d, std::uint32_t& v) {
  v = d.u32();
}
inline void read(Decoder& d, std::uint64_t& v) {
  v = d.u64();
}
inline void read(Decoder& d, float& v) {
  v = d.f32();
}
inline void read(Decoder& d, std::string& v) {
  v = d.text();
}
inline void read(Decoder& d, Bytes& v) {
  v = d.bytes();
}
void read(Decoder& d, CaptureSettings& v);
void read(Decoder& d, CaptureState& v);
void read(Decoder& d, CaptureHealth& v);
void read(Decoder& d, RenderState& v);
void read(Decoder& d, RenderRecording& v);
void read(Decoder& d, EndpointState& v);
void read(Decoder& d, AudioSessionState& v);
void read(Decoder& d, AudioSessionSnapshot& v);
void read(Decoder& d, AudioEndpointSnapshot& v);
void read(Decoder& d, ProbeMic& v);
void read(Decoder& d, ProbeReading& v);
void read(Decoder& d, MicConsent& v);
void read(Decoder& d, ChildState& v);
void read(Decoder& d, PttKey& v);
void read(Decoder& d, PttShortcut& v);
void read(Decoder& d, PttBinding& v);
void read(Decoder& d, PttEvent& v);
void read(Decoder& d, VoiceNoteEvent& v);
void read(Decoder& d, DecodedVoiceNote& v);
void read(Decoder& d, DuckEvent& v);
void read(Decoder& d, StreamSinkPort& v);

template <typename T>
void read(Decoder& d, std::optional<T>& v) {
  if (d.option_flag()) {
    T item{};
    read(d, item);
    v = std::move(item);
  } else {
    // An absent value must also clear what a reused target held before.
    v.reset();
  }
}

template <typename T>
void read(Decoder& d, std::vector<T>& v) {
  std::size_t n = d.count();
  v.clear();
  // Never trust the announced count for a reservation: every item takes at least one byte.
  v.reserve(std::min(n, d.remaining()));
  // With a count of 1000 and 12 bytes left, room for 12 items is reserved but the loop still aims
  // for 1000. It does not look at the remaining input itself, so only an exception from a read
  // ends it early.
  for (std::size_t i = 0; i < n; ++i) {
    T item{};
    read(d, item);
    v.push_back(std::move(item));
  }
}

// Needs a default-constructible type. Bytes after the value stay unread, which lets prepare_call
// take several parameters from one Decoder in turn.
template <typename T>
T read_value(Decoder& d) {
  T v{};
  read(d, v);
  return v;
}

// Returns the bytes of the value alone, without the action byte that starts a result message.
template <typename T>
Bytes encode_value(const T& v) {
  Encoder e;
  write(e, v);
  return e.take();
}

}  // namespace tovrin::native
