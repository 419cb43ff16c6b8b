/*
 * Defines the messages exchanged with the stream helper as structs and gathers them into one
 * family per direction. A frame macro ties a struct to its tag, such as "hello", and fields()
 * lists the data that goes with it. ToWatchTraits marks its family as not readable and names no
 * unknown frame, while FromWatchTraits allows reading and names FromWatchUnknown. The tag
 * "control" occurs in both directions with different fields, so a frame can be understood only
 * when its direction is known.
 */
#pragma once

// Frames of a watch session with the stream helper: `ToWatch` to the helper (only written),
// `FromWatch` back, one JSON object per line.

#include "app/proto/frame_family.h"
#include "app/proto/helper_answers.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>

namespace tovrin::app {

struct ToWatchHello {
  QString url;
  QString token;
  QString streamer;
  QString title;
  bool fullscreen = false;
  bool showStats = false;
  // A req entry, so it is part of the frame whatever it holds: a sender that does not set it asks
  // for volume 0.
  double volume = 0;
  // Only auto_ and cpu have a wire string; StreamDecoder::unknown must not be put here, as it
  // cannot be written.
  StreamDecoder decoder = StreamDecoder::auto_;
  UiLang lang = UiLang::uk;
  // Empty when there is no rectangle to pass on, which a default WindowRect could not express.
  std::optional<WindowRect> window;
  TOVRIN_PROTO_SENT_FRAME(ToWatchHello, "hello")
  static constexpr auto fields() {
    return std::tuple{req("url", "url", &ToWatchHello::url),
                      req("token", "token", &ToWatchHello::token, Show::redacted),
                      req("streamer", "streamer", &ToWatchHello::streamer),
                      req("title", "title", &ToWatchHello::title),
                      req("fullscreen", "fullscreen", &ToWatchHello::fullscreen),
                      req("show_stats", "showStats", &ToWatchHello::showStats),
                      req("volume", "volume", &ToWatchHello::volume),
                      req("decoder", "decoder", &ToWatchHello::decoder),
                      req("lang", "lang", &ToWatchHello::lang),
                      opt("window", "window", &ToWatchHello::window)};
  }
};

// Repeats three settings of ToWatchHello under the same keys. They are all req, so the sender has
// to fill in the current value of those that did not change too; otherwise the defaults here, such
// as volume 0, would go out.
struct ToWatchPrefs {
  bool showStats = false;
  double volume = 0;
  UiLang lang = UiLang::uk;
  TOVRIN_PROTO_SENT_FRAME(ToWatchPrefs, "prefs")
  static constexpr auto fields() {
    return std::tuple{req("show_stats", "showStats", &ToWatchPrefs::showStats),
                      req("volume", "volume", &ToWatchPrefs::volume), req("lang", "lang", &ToWatchPrefs::lang)};
  }
};

// Carries nothing but its tag, hence the empty tuple.
struct ToWatchEnded {
  TOVRIN_PROTO_SENT_FRAME(ToWatchEnded, "ended")
  static constexpr auto fields() { return std::tuple<>{}; }
};

struct ToWatchShow {
  TOVRIN_PROTO_SENT_FRAME(ToWatchShow, "show")
  static constexpr auto fields() { return std::tuple<>{}; }
};

// Both entries are opt, so a frame with neither key can be expressed and differs from one with
// empty strings.
struct ToWatchControl {
  std::optional<QString> to;
  std::optional<QString> token;
  TOVRIN_PROTO_SENT_FRAME(ToWatchControl, "control")
  static constexpr auto fields() {
    // Redaction concerns the text form; the token is still part of the frame sent to the helper.
    return std::tuple{opt("to", "to", &ToWatchControl::to),
                      opt("token", "token", &ToWatchControl::token, Show::redacted)};
  }
};

struct ToWatchStop {
  TOVRIN_PROTO_SENT_FRAME(ToWatchStop, "stop")
  static constexpr auto fields() { return std::tuple<>{}; }
};

struct FromWatchStatus {
  qint64 width = 0;
  qint64 height = 0;
  double fps = 0;
  qint64 kbps = 0;
  qint64 frames = 0;
  qint64 freezes = 0;
  std::optional<VideoCodec> codec;
  // Reports gpu or cpu, whereas the StreamDecoder in the hello may also be auto_; the two types
  // are not interchangeable.
  std::optional<RunningDecoder> decoder;
  // Has three states: absent, false and true. Check has_value() first, since testing the optional
  // itself is true even when it holds false.
  std::optional<bool> paused;
  TOVRIN_PROTO_FRAME(FromWatchStatus, "status")
  static constexpr auto fields() {
    return std::tuple{
        req("width", "width", &FromWatchStatus::width),    req("height", "height", &FromWatchStatus::height),
        req("fps", "fps", &FromWatchStatus::fps),          req("kbps", "kbps", &FromWatchStatus::kbps),
        req("frames", "frames", &FromWatchStatus::frames), req("freezes", "freezes", &FromWatchStatus::freezes),
        opt("codec", "codec", &FromWatchStatus::codec),    opt("decoder", "decoder", &FromWatchStatus::decoder),
        opt("paused", "paused", &FromWatchStatus::paused)};
  }
};

struct FromWatchVolume {
  double volume = 0;
  TOVRIN_PROTO_FRAME(FromWatchVolume, "volume")
  static constexpr auto fields() { return std::tuple{req("volume", "volume", &FromWatchVolume::volume)}; }
};

// Uses the key visible, not the show_stats of the frames that go to the helper.
struct FromWatchStats {
  bool visible = false;
  TOVRIN_PROTO_FRAME(FromWatchStats, "stats")
  static constexpr auto fields() { return std::tuple{req("visible", "visible", &FromWatchStats::visible)}; }
};

// The rectangle is req here, while the same type is opt as window in ToWatchHello.
struct FromWatchWindow {
  WindowRect rect;
  TOVRIN_PROTO_FRAME(FromWatchWindow, "window")
  static constexpr auto fields() { return std::tuple{req("rect", "rect", &FromWatchWindow::rect)}; }
};

// reason is a plain string, not a wire enumeration, so an unfamiliar value is kept as it came and
// not folded into unknown.
struct FromWatchClosed {
  QString reason;
  TOVRIN_PROTO_FRAME(FromWatchClosed, "closed")
  static constexpr auto fields() { return std::tuple{req("reason", "reason", &FromWatchClosed::reason)}; }
};

struct FromWatchNet {
  qint64 packets = 0;
  qint64 lost = 0;
  qint64 nacks = 0;
  qint64 plis = 0;
  double jitterMs = 0;
  qint64 afterGap = 0;
  qint64 windowLagMs = 0;
  qint64 windowHandleMs = 0;
  // This and rttMs are optional so that a missing measurement differs from 0 ms; jitterMs is req
  // and has no such state.
  std::optional<double> bufferMs;
  std::optional<QString> network;
  std::optional<QString> relay;
  std::optional<QString> route;
  std::optional<double> rttMs;
  TOVRIN_PROTO_FRAME(FromWatchNet, "net")
  static constexpr auto fields() {
    return std::tuple{req("packets", "packets", &FromWatchNet::packets),
                      req("lost", "lost", &FromWatchNet::lost),
                      req("nacks", "nacks", &FromWatchNet::nacks),
                      req("plis", "plis", &FromWatchNet::plis),
                      req("jitter_ms", "jitterMs", &FromWatchNet::jitterMs),
                      req("after_gap", "afterGap", &FromWatchNet::afterGap),
                      req("window_lag_ms", "windowLagMs", &FromWatchNet::windowLagMs),
                      req("window_handle_ms", "windowHandleMs", &FromWatchNet::windowHandleMs),
                      opt("buffer_ms", "bufferMs", &FromWatchNet::bufferMs),
                      opt("network", "network", &FromWatchNet::network),
                      opt("relay", "relay", &FromWatchNet::relay),
                      opt("route", "route", &FromWatchNet::route),
                      opt("rtt_ms", "rttMs", &FromWatchNet::rttMs)};
  }
};

struct FromWatchControl {
  ControlState state = ControlState::off;
  TOVRIN_PROTO_FRAME(FromWatchControl, "control")
  static constexpr auto fields() { return std::tuple{req("state", "state", &FromWatchControl::state)}; }
};

// Takes the place of a frame whose tag matches no other type of the family. It has to be named
// both as Unknown in FromWatchTraits and in the FromWatch list.
TOVRIN_PROTO_TAG_UNKNOWN(FromWatchUnknown)

struct ToWatchTraits {
  static constexpr std::string_view kName = "ToWatch";
  // Goes with the SENT macro of the frames above: they are not read back, so Unknown is void.
  static constexpr bool kReadable = false;
  using Unknown = void;
};
struct FromWatchTraits {
  static constexpr std::string_view kName = "FromWatch";
  static constexpr bool kReadable = true;
  using Unknown = FromWatchUnknown;
};

/// One frame to a `watch` helper.
using ToWatch =
    FrameFamily<ToWatchTraits, ToWatchHello, ToWatchPrefs, ToWatchEnded, ToWatchShow, ToWatchControl, ToWatchStop>;
/// One frame from a `watch` helper.
using FromWatch = FrameFamily<FromWatchTraits, FromWatchStatus, FromWatchVolume, FromWatchStats, FromWatchWindow,
                              FromWatchClosed, FromWatchNet, FromWatchControl, FromWatchUnknown>;

}  // namespace tovrin::app
