/*
 * Translates between JSON lines and the typed live messages. Reading goes from read_to_live()
 * through the envelope to read_payload(), and a field that fails to read makes the whole message
 * nullopt, never a partly filled one. Writing puts the kind under "t" and the content under "d",
 * with the payload() overload picked by the variant's current alternative. Both directions work
 * with a kind's position, so the tag arrays and the variants must keep the same order.
 */
#include "stream/src/live_messages.h"

#include <array>

#include "stream/src/envelope.h"

namespace tovrin::stream {

namespace {

// A position here is three things at once: the ToLive variant index, the tag taken from the
// envelope and the case number in read_payload(). A new kind has to be placed alike in all of
// them.
constexpr std::array<std::string_view, 8> kToLiveTags = {"start",  "quality",     "codec",   "game_audio",
                                                         "record", "record_gate", "control", "stop"};

std::optional<StreamQuality> read_quality(const Json* value, const RepeatedKeys& repeated) {
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  Fields f(*value, repeated);
  StreamQuality quality;
  if (!(f.opt_u32("max_height", quality.max_height) && f.req_u32("fps", quality.fps) &&
        f.req_u32("max_kbps", quality.max_kbps))) {
    return std::nullopt;
  }
  return quality;
}

std::optional<ToLive> read_payload(std::size_t tag, const Json& d, const RepeatedKeys& repeated) {
  if (!d.is_object()) {
    return std::nullopt;
  }
  Fields f(d, repeated);
  switch (tag) {
    case 0: {
      ToLiveStart start;
      // quality is an object of its own, so it is read with its own repeated keys, not those of
      // the surrounding payload.
      auto quality = read_quality(f.req_value("quality"), f.repeats_in("quality"));
      if (!quality || !(f.req_string("url", start.url) && f.req_string("token", start.token) &&
                        f.req_string("source", start.source) && req_enum(f, "codec", start.codec) &&
                        f.req_bool("game_audio", start.game_audio) && opt_enum(f, "encoder", start.encoder))) {
        return std::nullopt;
      }
      start.quality = *quality;
      return start;
    }
    case 1: {
      auto quality = read_quality(f.req_value("quality"), f.repeats_in("quality"));
      if (!quality) {
        return std::nullopt;
      }
      return ToLiveQuality{*quality};
    }
    case 2: {
      ToLiveCodec codec;
      if (!req_enum(f, "codec", codec.codec)) {
        return std::nullopt;
      }
      return codec;
    }
    case 3: {
      ToLiveGameAudio audio;
      if (!f.req_bool("on", audio.on)) {
        return std::nullopt;
      }
      return audio;
    }
    case 4: {
      const Json* spec = nullptr;
      if (!f.opt_value("spec", spec)) {
        return std::nullopt;
      }
      ToLiveRecord record;
      // Without a spec the record message is valid with record.spec empty; a spec that is there
      // but unreadable refuses the message, so it cannot pass for an absent one.
      if (spec) {
        record.spec = read_record_spec(*spec, f.repeats_in("spec"));
        if (!record.spec) {
          return std::nullopt;
        }
      }
      return record;
    }
    case 5: {
      ToLiveRecordGate gate;
      if (!(f.req_bool("friends", gate.friends) && f.req_bool("mic", gate.mic))) {
        return std::nullopt;
      }
      return gate;
    }
    case 6: {
      ToLiveControl control;
      if (!f.opt_string("identity", control.identity)) {
        return std::nullopt;
      }
      return control;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view to_live_kind(const ToLive& message) {
  return kToLiveTags[message.index()];
}

std::optional<ToLive> read_to_live(const ParsedJson& line) {
  auto envelope = read_envelope(line, kToLiveTags);
  if (!envelope) {
    return std::nullopt;
  }
  // Tag 7, stop, carries no content and is settled here, so read_payload() has no case for it; the
  // other kinds need a payload.
  if (envelope->tag == 7) {
    if (!empty_payload(*envelope)) {
      return std::nullopt;
    }
    return ToLiveStop{};
  }
  if (!envelope->payload) {
    return std::nullopt;
  }
  return read_payload(envelope->tag, *envelope->payload, line.repeated.member("d"));
}

namespace {

void payload(JsonWriter& w, const FromLiveState& m) {
  w.key("state").string(to_wire(m.state)).key("reason").optional_string(m.reason);
}
void payload(JsonWriter& w, const FromLiveStats& m) {
  w.key("codec").string(to_wire(m.codec));
  w.key("width").u64(m.width).key("height").u64(m.height);
  w.key("fps").f32(m.fps).key("kbps").u64(m.kbps).key("target_kbps").u64(m.target_kbps);
  w.key("keyframes").u64(m.keyframes).key("game_audio").boolean(m.game_audio);
  // Absent encoder and target_fps leave their keys out, unlike the recording's reason, which is
  // written as null.
  if (m.encoder) {
    w.key("encoder").string(to_wire(*m.encoder));
  }
  if (m.target_fps) {
    w.key("target_fps").u64(*m.target_fps);
  }
}
void payload(JsonWriter& w, const FromLiveError& m) {
  w.key("message").string(m.message);
}
void payload(JsonWriter& w, const FromLiveRecording& m) {
  w.key("on").boolean(m.on).key("ms").u64(m.ms).key("bytes").u64(m.bytes).key("part").u64(m.part);
  w.key("friends").boolean(m.friends).key("mic").boolean(m.mic);
  w.key("reason");
  if (m.reason) {
    w.string(to_wire(*m.reason));
  } else {
    w.null();
  }
  w.key("seq").u64(m.seq);
}
void payload(JsonWriter& w, const FromLiveControl& m) {
  w.key("controller").optional_string(m.controller).key("in_front").boolean(m.in_front);
  w.key("sent").u64(m.sent).key("not_in_front").u64(m.not_in_front).key("refused").u64(m.refused);
  w.key("blocked").u64(m.blocked).key("released").u64(m.released);
}

// Indexed by the FromLive alternative, so its order is that of the variant: index 2 yields
// "error".
constexpr std::array<std::string_view, 5> kFromLiveTags = {"state", "stats", "error", "recording", "control"};

}  // namespace

std::string write_from_live(const FromLive& message) {
  JsonWriter w;
  w.begin_object().key("t").string(kFromLiveTags[message.index()]).key("d").begin_object();
  // Visited inside the open "d" object: each overload adds only keys, and the two end_object()
  // calls close "d" and then the envelope.
  std::visit([&](const auto& m) { payload(w, m); }, message);
  w.end_object().end_object();
  return w.take();
}

}  // namespace tovrin::stream
