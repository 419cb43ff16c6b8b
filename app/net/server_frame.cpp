/*
 * Turns one JSON text from the server into a ServerFrame, or a FrameParseError when its form is
 * wrong. A frame is an object with a string tag "t" and optional data "d". The tag decides how
 * strictly the data is checked: unknown tags pass through marked as such, known ones need an
 * object or nothing, and a few must also hold certain fields. Errors found after the tag was read
 * carry it, so the caller can tell which kind of frame failed.
 */
#include "app/net/server_frame.h"

#include <array>
#include <string_view>

namespace tovrin::app {

namespace {
using Json = nlohmann::ordered_json;

// The tags taken as known. The array size must grow with the list: too small a number does not
// compile, while too large a one leaves empty entries that would make an empty tag count as known.
constexpr std::array<std::string_view, 43> kServerTags = {"ready",
                                                          "channel_muted",
                                                          "password_resets",
                                                          "session_ended",
                                                          "admins",
                                                          "muted_by",
                                                          "removed_by",
                                                          "msg_new",
                                                          "profile_updated",
                                                          "msg_edited",
                                                          "msg_deleted",
                                                          "reacted",
                                                          "typing",
                                                          "pinned",
                                                          "status",
                                                          "presence",
                                                          "voice_roster",
                                                          "voice_state",
                                                          "voice_token",
                                                          "stream_token",
                                                          "rtc_offer",
                                                          "rtc_answer",
                                                          "rtc_ice",
                                                          "error",
                                                          "channel_created",
                                                          "channel_renamed",
                                                          "activity",
                                                          "stream_state",
                                                          "stream_recording",
                                                          "voice_recordable",
                                                          "restarting",
                                                          "debug_audio_request",
                                                          "echo_blamed",
                                                          "pong",
                                                          "stream_viewers",
                                                          "stream_rate",
                                                          "stream_control",
                                                          "stream_control_token",
                                                          "stream_watch",
                                                          "stream_leave",
                                                          "stream_offer",
                                                          "stream_answer",
                                                          "stream_ice"};

bool isInteger(const Json& o, const char* key) {
  // The key is looked up first because operator[] on a const object requires it to exist. A number
  // written as 1.0 is a float to the parser and does not pass.
  return o.contains(key) && o[key].is_number_integer();
}
}  // namespace

std::variant<ServerFrame, FrameParseError> parseServerFrame(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // Outside input: no exceptions, and depth is bounded by nlohmann's iterative parser.
  const Json frame = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
  // With exceptions off, broken JSON yields a discarded value, which is no object either, so this
  // one test refuses both malformed text and other JSON types.
  if (!frame.is_object())
    return FrameParseError{};
  const auto t = frame.find("t");
  if (t == frame.end() || !t->is_string())
    return FrameParseError{};
  ServerFrame out;
  const std::string tag = t->get<std::string>();
  out.tag = QString::fromStdString(tag);
  const auto d = frame.find("d");
  const bool known = std::find(kServerTags.begin(), kServerTags.end(), tag) != kServerTags.end();
  if (!known) {
    // A tag outside the list is no error: its data is passed on as it came, of any type, or as
    // null when missing.
    out.known = false;
    out.d = d == frame.end() ? Json() : *d;
    return out;
  }
  // Returns before "d" is looked at, so no form of data can make this frame fail.
  if (tag == "restarting")
    return out;
  // Missing and null data both count as none, but "d": 5 or an array is refused.
  if (d != frame.end() && !d->is_null() && !d->is_object())
    return FrameParseError{out.tag};
  // From here out.d is an object even when the frame had no data, so the field checks below can
  // look up keys directly.
  out.d = (d == frame.end() || d->is_null()) ? Json::object() : *d;
  if (tag == "ready") {
    // Presence is tested for all three keys before their types are read, since operator[] does not
    // report a missing key.
    for (const char* key : {"me", "channels", "online"}) {
      if (!out.d.contains(key))
        return FrameParseError{out.tag};
    }
    if (!isInteger(out.d, "proto_version") || !out.d["me"].is_object() || !out.d["channels"].is_array() ||
        !out.d["online"].is_array()) {
      return FrameParseError{out.tag};
    }
    // An optional field: missing or null is accepted, but any other value that is not an integer,
    // such as a string, refuses the whole frame.
    const auto started = out.d.find("server_started");
    if (started != out.d.end() && !started->is_null()) {
      if (!started->is_number_integer())
        return FrameParseError{out.tag};
      out.serverStarted = started->get<std::int64_t>();
    }
  } else if (tag == "session_ended") {
    if (!out.d.contains("reason") || !out.d["reason"].is_string())
      return FrameParseError{out.tag};
    out.reason = QString::fromStdString(out.d["reason"].get<std::string>());
  } else if (tag == "pong") {
    // The id is only checked here; readers take it from out.d.
    if (!isInteger(out.d, "id"))
      return FrameParseError{out.tag};
  } else if (tag == "error") {
    if (!out.d.contains("code") || !out.d["code"].is_string())
      return FrameParseError{out.tag};
  }
  // Known tags without a branch above arrive here with their fields unchecked, so whoever reads
  // out.d must test what it uses.
  return out;
}

}  // namespace tovrin::app
