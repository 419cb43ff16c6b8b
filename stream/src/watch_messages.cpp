/*
 * Turns a parsed JSON line into a ToWatch value and a FromWatch value into JSON text. Reading goes
 * from the envelope, which yields a tag number and a payload, to either a check for an empty
 * payload or a field-by-field read into the matching struct. It is all or nothing: one missing or
 * ill-typed field makes the result nullopt, so callers get no half-filled message. Writing has no
 * failure path: the variant's index picks the tag name and its type picks the payload overload.
 */
#include "stream/src/watch_messages.h"

#include <array>
#include <cmath>
#include <limits>

#include "stream/src/envelope.h"

namespace tovrin::stream {

namespace {

// A name's position here is the tag number the switches below use: "control" is the fifth name,
// hence case 4. Inserting or moving a name means renumbering those cases.
constexpr std::array<std::string_view, 6> kToWatchTags = {"hello", "prefs", "ended", "show", "control", "stop"};
// This must keep the order of the alternatives in FromWatch, because write_from_watch subscripts
// it with the variant's index: FromWatchNet is alternative 5 and so goes out as "net".
constexpr std::array<std::string_view, 7> kFromWatchTags = {"status", "volume", "stats",  "window",
                                                            "closed", "net",    "control"};

std::optional<WindowRect> read_rect(const Json& value, const RepeatedKeys& repeated) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  Fields f(value, repeated);
  WindowRect rect;
  if (!(f.req_i32("x", rect.x) && f.req_i32("y", rect.y) && f.req_u32("width", rect.width) &&
        f.req_u32("height", rect.height))) {
    return std::nullopt;
  }
  return rect;
}

// Handles only the tags that carry fields; read_to_watch answers 2, 3 and 5 itself, so they would
// fall to the default here.
std::optional<ToWatch> read_payload(std::size_t tag, const Json& d, const RepeatedKeys& repeated) {
  if (!d.is_object()) {
    return std::nullopt;
  }
  Fields f(d, repeated);
  switch (tag) {
    case 0: {
      ToWatchHello hello;
      const Json* window = nullptr;
      if (!(f.req_string("url", hello.url) && f.req_string("token", hello.token) &&
            f.req_string("streamer", hello.streamer) && f.req_string("title", hello.title) &&
            f.opt_value("window", window) && f.req_bool("fullscreen", hello.fullscreen) &&
            f.req_bool("show_stats", hello.show_stats) && f.req_f32("volume", hello.volume) &&
            opt_enum(f, "decoder", hello.decoder) && opt_enum(f, "lang", hello.lang))) {
        return std::nullopt;
      }
      // The pointer stays null when the hello gives no window, which is accepted. A window that is
      // given but malformed rejects the whole hello instead of just losing the place.
      if (window) {
        hello.window = read_rect(*window, f.repeats_in("window"));
        if (!hello.window) {
          return std::nullopt;
        }
      }
      return hello;
    }
    case 1: {
      ToWatchPrefs prefs;
      if (!(f.req_bool("show_stats", prefs.show_stats) && f.req_f32("volume", prefs.volume) &&
            opt_enum(f, "lang", prefs.lang))) {
        return std::nullopt;
      }
      return prefs;
    }
    case 4: {
      ToWatchControl control;
      // One key without the other still reads successfully; grant() is then false, so the message
      // counts as an end of control.
      if (!(f.opt_string("to", control.to) && f.opt_string("token", control.token))) {
        return std::nullopt;
      }
      return control;
    }
    default:
      return std::nullopt;
  }
}

// NaN has to be caught first: it compares false with both limits and would reach the cast, which
// is undefined for it. The clamps come before the cast for the same reason. For example -2.5 gives
// -3, and 3e9 gives 2147483647.
std::int32_t round_i32(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double r = std::round(value);  // halves away from zero
  if (r <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (r >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(r);
}

std::uint32_t round_u32(double value) {
  if (std::isnan(value) || value <= 0) {
    return 0;
  }
  const double r = std::round(value);
  if (r >= std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(r);
}

void rect(JsonWriter& w, const WindowRect& r) {
  w.begin_object().key("x").i64(r.x).key("y").i64(r.y).key("width").u64(r.width).key("height").u64(r.height);
  w.end_object();
}

void payload(JsonWriter& w, const FromWatchStatus& m) {
  w.key("width").u64(m.width).key("height").u64(m.height).key("fps").f32(m.fps).key("kbps").u64(m.kbps);
  // This key is written even without a codec, as null, whereas the decoder and paused keys are
  // left out when empty.
  w.key("codec");
  if (m.codec) {
    w.string(to_wire(*m.codec));
  } else {
    w.null();
  }
  w.key("frames").u64(m.frames).key("freezes").u64(m.freezes);
  if (m.decoder) {
    w.key("decoder").string(to_wire(*m.decoder));
  }
  if (m.paused) {
    w.key("paused").boolean(*m.paused);
  }
}
void payload(JsonWriter& w, const FromWatchVolume& m) {
  w.key("volume").f32(m.volume);
}
void payload(JsonWriter& w, const FromWatchStats& m) {
  w.key("visible").boolean(m.visible);
}
void payload(JsonWriter& w, const FromWatchWindow& m) {
  w.key("rect");
  rect(w, m.rect);
}
void payload(JsonWriter& w, const FromWatchClosed& m) {
  w.key("reason").string(m.reason);
}
void payload(JsonWriter& w, const FromWatchNet& m) {
  w.key("packets").u64(m.packets).key("lost").u64(m.lost).key("nacks").u64(m.nacks).key("plis").u64(m.plis);
  w.key("jitter_ms").f32(m.jitter_ms);
  if (m.buffer_ms) {
    w.key("buffer_ms").f32(*m.buffer_ms);
  }
  if (m.rtt_ms) {
    w.key("rtt_ms").f32(*m.rtt_ms);
  }
  if (m.route) {
    w.key("route").string(*m.route);
  }
  if (m.relay) {
    w.key("relay").string(*m.relay);
  }
  if (m.network) {
    w.key("network").string(*m.network);
  }
  w.key("after_gap").u64(m.after_gap).key("window_lag_ms").u64(m.window_lag_ms);
  w.key("window_handle_ms").u64(m.window_handle_ms);
}
void payload(JsonWriter& w, const FromWatchControl& m) {
  w.key("state").string(to_wire(m.state));
}

}  // namespace

// Position and size are rounded separately, so the right edge can differ from the rounded product:
// x 1 and width 1 at scale 1.5 give 2 and 2, an edge at 4, though 2 * 1.5 is 3.
WindowRect window_rect_from_logical(double x, double y, double width, double height, double scale) {
  return WindowRect{round_i32(x * scale), round_i32(y * scale), round_u32(width * scale), round_u32(height * scale)};
}

std::optional<ToWatch> read_to_watch(const ParsedJson& line) {
  auto envelope = read_envelope(line, kToWatchTags);
  if (!envelope) {
    return std::nullopt;
  }
  switch (envelope->tag) {
    case 2:
    case 3:
    case 5:
      if (!empty_payload(*envelope)) {
        return std::nullopt;
      }
      if (envelope->tag == 2) {
        return ToWatchEnded{};
      }
      if (envelope->tag == 3) {
        return ToWatchShow{};
      }
      return ToWatchStop{};
    default:
      // A message with fields needs a payload, so this test also guards the dereference below. The
      // repeated-key record is narrowed to "d" to describe the same object as the payload.
      if (!envelope->payload) {
        return std::nullopt;
      }
      return read_payload(envelope->tag, *envelope->payload, line.repeated.member("d"));
  }
}

std::string write_from_watch(const FromWatch& message) {
  JsonWriter w;
  w.begin_object().key("t").string(kFromWatchTags[message.index()]).key("d").begin_object();
  // The envelope's two objects are already open, so an overload adds only its own keys: a volume
  // message becomes {"t":"volume","d":{"volume":...}}. An alternative without a payload overload
  // does not compile.
  std::visit([&](const auto& m) { payload(w, m); }, message);
  w.end_object().end_object();
  return w.take();
}

}  // namespace tovrin::stream
