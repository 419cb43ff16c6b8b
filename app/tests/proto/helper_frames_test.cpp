#include <functional>
#include "app/proto/helper_answers.h"
#include "app/proto/live_frames.h"
#include "app/proto/watch_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin::app {
namespace {

template <typename Family>
std::string rewritten(const std::string& in) {
  auto r = Family::fromText(in);
  EXPECT_TRUE(r.ok()) << in << " -> " << (r.ok() ? "" : r.error().message);
  if (!r.ok()) {
    return {};
  }
  auto w = r.value().toText();
  EXPECT_TRUE(w.ok()) << in << " -> " << (w.ok() ? "" : w.error().message);
  if (!w.ok()) {
    return {};
  }
  EXPECT_EQ(Family::fromText(w.value()).value(), r.value()) << in;
  // A known tag must reach its own record; only the tags no family knows fall to the unknown one.
  const bool unknown = std::visit([](const auto& rec) { return proto_detail::kIsUnknown<std::decay_t<decltype(rec)>>; },
                                  r.value().value());
  const std::string tag = Json::parse(in)["t"];
  EXPECT_EQ(unknown, tag == "launch" || tag == "hello") << in;
  return w.value();
}

static_assert(std::variant_size_v<ToLive::Value> == 9);
static_assert(std::variant_size_v<FromLive::Value> == 6);
static_assert(std::variant_size_v<ToWatch::Value> == 6);
static_assert(std::variant_size_v<FromWatch::Value> == 8);

struct Reread {
  const char* in;
  const char* out;  // nullptr: written back unchanged
};

TEST(LiveFramesTest, ToLiveReadsAndWritesBack) {
  const Reread cases[] = {
      {R"({"t":"start","d":{"url":"wss://lk","token":"tk","source":"w1","quality":{"fps":60,"max_kbps":8000,"max_height":1080},"codec":"h264","game_audio":false}})",
       nullptr},
      {R"({"t":"start","d":{"url":"u","token":"t","source":"s","quality":{"fps":30,"max_kbps":4000},"codec":"av1","game_audio":true,"encoder":"x264"}})",
       nullptr},
      {R"({"t":"quality","d":{"quality":{"fps":30,"max_kbps":4000}}})", nullptr},
      {R"({"t":"codec","d":{"codec":"av1"}})", nullptr},
      {R"({"t":"game_audio","d":{"on":false}})", nullptr},
      {R"({"t":"record"})", R"({"t":"record","d":{}})"},
      {R"({"t":"record","d":{"spec":{"folder":"/v","default_folder":true,"title":"","cap_mb":10240,"voices":false,"mic":false,"friends_open":false,"mic_open":true}}})",
       nullptr},
      {R"({"t":"record","d":{"spec":{"folder":"/v","default_folder":false,"title":"t","cap_mb":1,"voices":true,"mic":true,"friends_open":true,"mic_open":false,"mic_device":"m","seq":0}}})",
       R"({"t":"record","d":{"spec":{"folder":"/v","default_folder":false,"title":"t","cap_mb":1,"voices":true,"mic":true,"friends_open":true,"mic_open":false,"mic_device":"m"}}})"},
      {R"({"t":"record_gate","d":{"friends":false,"mic":true}})", nullptr},
      {R"({"t":"control","d":{}})", nullptr},
      {R"({"t":"control","d":{"identity":"u7"}})", nullptr},
      {R"({"t":"stop"})", nullptr},
      {R"({"t":"stop","d":5})", R"({"t":"stop"})"},
      {R"({"t":"launch","d":{"x":1}})", R"({"t":"launch"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritten<ToLive>(c.in), c.out ? c.out : c.in);
  }
}

TEST(LiveFramesTest, FromLiveReadsAndWritesBack) {
  const Reread cases[] = {
      {R"({"t":"state","d":{"state":"ended","reason":"window closed"}})", nullptr},
      {R"({"t":"stats","d":{"codec":"h264","width":1920,"height":1080,"fps":30,"kbps":6000,"target_kbps":8000,"keyframes":2,"game_audio":false}})",
       R"({"t":"stats","d":{"codec":"h264","width":1920,"height":1080,"fps":30.0,"kbps":6000,"target_kbps":8000,"keyframes":2,"game_audio":false}})"},
      {R"({"t":"stats","d":{"codec":"av1","width":1,"height":1,"fps":59.94,"kbps":1,"target_kbps":1,"keyframes":0,"game_audio":true,"encoder":"auto","target_fps":60}})",
       nullptr},
      {R"({"t":"error","d":{"message":"no capture"}})", nullptr},
      {R"({"t":"recording","d":{"on":true,"ms":1000,"bytes":2048,"part":1,"friends":false,"mic":false}})", nullptr},
      {R"({"t":"recording","d":{"on":false,"ms":0,"bytes":0,"part":0,"friends":true,"mic":true,"reason":"disk_full","seq":3}})",
       nullptr},
      {R"({"t":"control","d":{"in_front":false,"sent":0,"not_in_front":1,"refused":2,"blocked":3,"released":4}})",
       nullptr},
      {R"({"t":"control","d":{"in_front":true,"sent":1,"not_in_front":0,"refused":0,"blocked":0,"released":0,"controller":"u2"}})",
       nullptr},
      {R"({"t":"hello","d":{}})", R"({"t":"hello"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritten<FromLive>(c.in), c.out ? c.out : c.in);
  }
}

TEST(WatchFramesTest, FromWatchReadsAndWritesBack) {
  const Reread cases[] = {
      {R"({"t":"status","d":{"width":1280,"height":720,"fps":59.94,"kbps":6000,"frames":10,"freezes":0}})", nullptr},
      {R"({"t":"status","d":{"width":1280,"height":720,"fps":60,"kbps":6000,"frames":10,"freezes":0,"codec":"av1","decoder":"gpu","paused":false}})",
       R"({"t":"status","d":{"width":1280,"height":720,"fps":60.0,"kbps":6000,"frames":10,"freezes":0,"codec":"av1","decoder":"gpu","paused":false}})"},
      {R"({"t":"volume","d":{"volume":1}})", R"({"t":"volume","d":{"volume":1.0}})"},
      {R"({"t":"stats","d":{"visible":false}})", nullptr},
      {R"({"t":"window","d":{"rect":{"x":-8,"y":-8,"width":1296,"height":744}}})", nullptr},
      {R"({"t":"closed","d":{"reason":"failed"}})", nullptr},
      {R"({"t":"net","d":{"packets":100,"lost":1,"nacks":2,"plis":0,"jitter_ms":3.5,"after_gap":0,"window_lag_ms":0,"window_handle_ms":0}})",
       nullptr},
      {R"({"t":"net","d":{"packets":100,"lost":1,"nacks":2,"plis":0,"jitter_ms":3.5,"after_gap":0,"window_lag_ms":4,"window_handle_ms":5,"buffer_ms":80.0,"network":"wifi","relay":"turn","route":"udp","rtt_ms":20.25}})",
       nullptr},
      {R"({"t":"control","d":{"state":"granted"}})", nullptr},
      {R"({"t":"hello"})", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritten<FromWatch>(c.in), c.out ? c.out : c.in);
  }
  const auto status =
      FromWatch::fromText(R"({"t":"status","d":{"width":1,"height":1,"fps":1,"kbps":1,"frames":1,"freezes":0}})")
          .value();
  ASSERT_NE(status.as<FromWatchStatus>(), nullptr);
  EXPECT_FALSE(status.as<FromWatchStatus>()->paused.has_value());
  EXPECT_FALSE(status.as<FromWatchStatus>()->codec.has_value());
  const auto control = FromWatch::fromText(R"({"t":"control","d":{"state":"asked"}})").value();
  ASSERT_NE(control.as<FromWatchControl>(), nullptr);
  EXPECT_EQ(control.as<FromWatchControl>()->state, ControlState::unknown);
  EXPECT_TRUE(FromWatch::fromText(R"({"t":"hello"})").value().is<FromWatchUnknown>());
}

TEST(HelperFramesTest, BadFramesGiveTheFormatError) {
  struct Case {
    std::function<ProtoError(const std::string&)> read;
    const char* in;
    const char* message;  // exact, or the prefix when it ends with ": "
  };
  auto toLive = [](const std::string& s) { return ToLive::fromText(s).error(); };
  auto fromLive = [](const std::string& s) { return FromLive::fromText(s).error(); };
  auto fromWatch = [](const std::string& s) { return FromWatch::fromText(s).error(); };
  const Case cases[] = {
      {toLive, R"({"d":{}})", "ToLive frame without a string tag"},
      {toLive, R"({"t":5})", "ToLive frame without a string tag"},
      {toLive, R"({"t":"quality"})", "bad quality frame: "},
      {toLive,
       R"({"t":"start","d":{"url":"u","token":"t","source":"s","quality":{"fps":30.5,"max_kbps":1},"codec":"h264","game_audio":true}})",
       "bad start frame: "},
      {toLive, R"({"t":"record","d":{"spec":{"folder":"/v"}}})", "bad record frame: "},
      {fromLive, R"({"t":null})", "FromLive frame without a string tag"},
      {fromLive,
       R"({"t":"stats","d":{"codec":"h264","width":1920.5,"height":1,"fps":1,"kbps":1,"target_kbps":1,"keyframes":0,"game_audio":true}})",
       "bad stats frame: "},
      {fromLive,
       R"({"t":"stats","d":{"codec":"h264","width":1920.0,"height":1,"fps":1,"kbps":1,"target_kbps":1,"keyframes":0,"game_audio":true}})",
       "bad stats frame: "},
      {fromLive,
       R"({"t":"stats","d":{"codec":"h264","width":1,"height":1,"fps":null,"kbps":1,"target_kbps":1,"keyframes":0,"game_audio":true}})",
       "bad stats frame: "},
      {fromLive, R"({"t":"error","d":"boom"})", "bad error frame: "},
      {fromWatch, R"([])", "FromWatch frame without a string tag"},
      {fromWatch,
       R"({"t":"net","d":{"packets":12.5,"lost":1,"nacks":2,"plis":0,"jitter_ms":3.5,"after_gap":0,"window_lag_ms":0,"window_handle_ms":0}})",
       "bad net frame: "},
      {fromWatch,
       R"({"t":"net","d":{"packets":12,"lost":1,"nacks":2,"plis":0,"jitter_ms":null,"after_gap":0,"window_lag_ms":0,"window_handle_ms":0}})",
       "bad net frame: "},
      {fromWatch, R"({"t":"window","d":{"rect":{"x":0,"y":0,"width":1296.0,"height":744}}})", "bad window frame: "},
      {fromWatch, "not json", "FromWatch frame is not valid JSON"},
  };
  for (const auto& c : cases) {
    const ProtoError e = c.read(c.in);
    EXPECT_EQ(e.kind, ProtoError::Kind::format) << c.in;
    const std::string want = c.message;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(e.message.starts_with(want) && e.message.size() > want.size()) << c.in << " -> " << e.message;
    } else {
      EXPECT_EQ(e.message, want) << c.in;
    }
  }
}

TEST(HelperFramesTest, WrittenFramesAndUnknownMembers) {
  const StreamQuality q{60, 8000, std::nullopt};
  struct Case {
    ProtoResult<std::string> text;
    const char* expected;  // starts with '!': the state error message
  };
  const Case cases[] = {
      {ToWatch(ToWatchHello{QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("u7"), QString(), false, true, 1.0,
                            StreamDecoder::auto_, UiLang::uk, std::nullopt})
           .toText(),
       R"({"t":"hello","d":{"url":"u","token":"t","streamer":"u7","title":"","fullscreen":false,"show_stats":true,"volume":1.0,"decoder":"auto","lang":"uk"}})"},
      {ToWatch(ToWatchHello{QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("s"), QStringLiteral("T"), true,
                            false, 0.5, StreamDecoder::cpu, UiLang::en, WindowRect{-8, -8, 1296, 744}})
           .toText(),
       R"({"t":"hello","d":{"url":"u","token":"t","streamer":"s","title":"T","fullscreen":true,"show_stats":false,"volume":0.5,"decoder":"cpu","lang":"en","window":{"x":-8,"y":-8,"width":1296,"height":744}}})"},
      {ToWatch(ToWatchPrefs{false, 0.0, UiLang::en}).toText(),
       R"({"t":"prefs","d":{"show_stats":false,"volume":0.0,"lang":"en"}})"},
      {ToWatch(ToWatchEnded{}).toText(), R"({"t":"ended"})"},
      {ToWatch(ToWatchShow{}).toText(), R"({"t":"show"})"},
      {ToWatch(ToWatchStop{}).toText(), R"({"t":"stop"})"},
      {ToWatch(ToWatchControl{std::nullopt, std::nullopt}).toText(), R"({"t":"control","d":{}})"},
      {ToWatch(ToWatchControl{QStringLiteral("u3"), QStringLiteral("ct")}).toText(),
       R"({"t":"control","d":{"to":"u3","token":"ct"}})"},
      {ToLive(ToLiveStart{QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("s"), q, VideoCodec::unknown, true,
                          std::nullopt})
           .toText(),
       "!VideoCodec.unknown is never sent"},
      {ToLive(ToLiveStart{QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("s"), q, VideoCodec::h264, true,
                          StreamEncoder::unknown})
           .toText(),
       "!StreamEncoder.unknown is never sent"},
      {ToWatch(ToWatchPrefs{false, 1.0, UiLang::unknown}).toText(), "!UiLang.unknown is never sent"},
      {ToWatch(ToWatchHello{QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("s"), QString(), false, false, 1.0,
                            StreamDecoder::unknown, UiLang::uk, std::nullopt})
           .toText(),
       "!StreamDecoder.unknown is never sent"},
      {FromLive(FromLiveState{LiveState::unknown, std::nullopt}).toText(), "!LiveState.unknown is never sent"},
      {FromLive(FromLiveRecording{false, 0, 0, 0, false, false, RecordStop::unknown, 0}).toText(),
       "!RecordStop.unknown is never sent"},
      {FromWatch(FromWatchControl{ControlState::unknown}).toText(), "!ControlState.unknown is never sent"},
      {FromWatch(FromWatchStatus{1, 1, 1.0, 1, 1, 0, std::nullopt, RunningDecoder::unknown, std::nullopt}).toText(),
       "!RunningDecoder.unknown is never sent"},
  };
  for (const auto& c : cases) {
    const std::string want = c.expected;
    if (want.front() == '!') {
      ASSERT_FALSE(c.text.ok()) << want;
      EXPECT_EQ(c.text.error().kind, ProtoError::Kind::state);
      EXPECT_EQ(c.text.error().message, want.substr(1));
    } else {
      ASSERT_TRUE(c.text.ok()) << want << " -> " << c.text.error().message;
      EXPECT_EQ(c.text.value(), want);
    }
  }
}

TEST(HelperFramesTest, TextForms) {
  const StreamQuality q{60, 8000, std::nullopt};
  struct Case {
    QString text;
    const char* expected;
  };
  const Case cases[] = {
      {ToLive(ToLiveStart{QStringLiteral("wss://lk"), QStringLiteral("SECRET"), QStringLiteral("w1"), q,
                          VideoCodec::h264, true, std::nullopt})
           .toString(),
       "ToLiveStart(url: wss://lk, token: <redacted>, source: w1, quality: StreamQuality(fps: 60, maxKbps: 8000, "
       "maxHeight: null), codec: VideoCodec.h264, gameAudio: true, encoder: null)"},
      {ToLive(ToLiveGameAudio{false}).toString(), "ToLiveGameAudio(on_: false)"},
      {ToLive(ToLiveStop{}).toString(), "ToLiveStop()"},
      {ToLive::fromText(R"({"t":"launch"})").value().toString(), "ToLiveUnknown(launch)"},
      {FromLive::fromText(R"({"t":"launch"})").value().toString(), "FromLiveUnknown(launch)"},
      {FromWatch::fromText(R"({"t":"launch"})").value().toString(), "FromWatchUnknown(launch)"},
      {FromLive(FromLiveRecording{true, 1, 2, 3, false, true, RecordStop::diskFull, 4}).toString(),
       "FromLiveRecording(on_: true, ms: 1, bytes: 2, part_: 3, friends: false, mic: true, reason: "
       "RecordStop.diskFull, "
       "seq: 4)"},
      {FromLive(FromLiveStats{VideoCodec::av1, 1, 2, 30.0, 3, 4, 5, false, StreamEncoder::auto_, std::nullopt})
           .toString(),
       "FromLiveStats(codec: VideoCodec.av1, width: 1, height: 2, fps: 30.0, kbps: 3, targetKbps: 4, keyframes: 5, "
       "gameAudio: false, encoder: StreamEncoder.auto, targetFps: null)"},
      {ToWatch(ToWatchHello{QStringLiteral("u"), QStringLiteral("SECRET"), QStringLiteral("s"), QStringLiteral("T"),
                            false, true, 0.75, StreamDecoder::auto_, UiLang::uk, WindowRect{1, 2, 3, 4}})
           .toString(),
       "ToWatchHello(url: u, token: <redacted>, streamer: s, title: T, fullscreen: false, showStats: true, volume: "
       "0.75, decoder: StreamDecoder.auto, lang: UiLang.uk, window: WindowRect(x: 1, y: 2, width: 3, height: 4))"},
      {ToWatch(ToWatchControl{std::nullopt, std::nullopt}).toString(), "ToWatchControl(to: null, token: <redacted>)"},
      {ToWatch(ToWatchControl{QStringLiteral("u3"), QStringLiteral("SECRET")}).toString(),
       "ToWatchControl(to: u3, token: <redacted>)"},
      {ToWatch(ToWatchShow{}).toString(), "ToWatchShow()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, QString::fromUtf8(c.expected));
    EXPECT_FALSE(c.text.contains(QStringLiteral("SECRET")));
  }
  // Families do not share tags or records: a live "control" is not a watch "control".
  EXPECT_NE(ToLive::fromText(R"({"t":"launch"})").value(), ToLive(ToLiveUnknown{QStringLiteral("other")}));
}

TEST(HelperAnswersTest, ReadAndWrite) {
  struct Case {
    std::function<ProtoResult<Json>(const Json&)> reread;
    const char* in;
    const char* out;  // nullptr: same as in; "!": type error; "!msg": state error with msg
  };
  auto probe = [](const Json& j) -> ProtoResult<Json> {
    auto r = Probe::fromJson(j);
    if (!r.ok()) {
      return r.error();
    }
    return r.value().toJson();
  };
  auto sources = [](const Json& j) -> ProtoResult<Json> {
    auto r = SourceList::fromJson(j);
    if (!r.ok()) {
      return r.error();
    }
    return r.value().toJson();
  };
  auto rect = [](const Json& j) -> ProtoResult<Json> {
    auto r = WindowRect::fromJson(j);
    if (!r.ok()) {
      return r.error();
    }
    return r.value().toJson();
  };
  const Case cases[] = {
      {probe, R"({"encoders":[],"decoders":[]})", nullptr},
      {probe, R"({"encoders":["h264","av1"],"decoders":["h264"],"x264":true})", nullptr},
      {probe, R"({"encoders":["h264"],"decoders":["h264"],"hardware":true,"hardware_decoder":true})", nullptr},
      {probe, R"({"encoders":["h264"],"decoders":["h264"],"x264":null})",
       R"({"encoders":["h264"],"decoders":["h264"]})"},
      {probe, R"({"encoders":["h264","vp9"],"decoders":["h264"],"x264":true})", "!VideoCodec.unknown is never sent"},
      {probe, R"({"encoders":["h264"],"x264":false})", "!"},
      {probe, R"({"encoders":["h264",1],"decoders":[]})", "!"},
      {sources, R"({"sources":[]})", nullptr},
      {sources,
       R"({"sources":[{"id":"screen","kind":"monitor","title":"Headset screen","width":1920,"height":1080,"detected":true}]})",
       nullptr},
      {sources,
       R"({"sources":[{"id":"w","kind":"window","title":"t","width":1,"height":1,"detected":false,"exe":"game","thumbnail":"iVBO"}]})",
       nullptr},
      {sources, R"({"sources":[{"id":"c","kind":"camera","title":"t","width":1,"height":1,"detected":false}]})",
       "!SourceKind.unknown is never sent"},
      {sources, R"({"sources":[{"id":"w","kind":"window","title":"t","width":1,"height":1}]})", "!"},
      {sources, R"({"sources":[{"id":"w","kind":"window","title":"t","width":1,"height":1,"detected":true},"x"]})",
       "!"},
      {rect, R"({"x":-8,"y":-8,"width":1296,"height":744})", nullptr},
      {rect, R"({"x":-8,"y":-8,"width":1296.0,"height":744})", "!"},
  };
  for (const auto& c : cases) {
    auto r = c.reread(Json::parse(c.in));
    const std::string want = c.out ? c.out : c.in;
    if (want == "!") {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().kind, ProtoError::Kind::type) << c.in;
    } else if (want.front() == '!') {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().kind, ProtoError::Kind::state) << c.in;
      EXPECT_EQ(r.error().message, want.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << c.in << " -> " << r.error().message;
      EXPECT_EQ(r.value().dump(), want);
    }
  }
  const auto source = SourceInfo{
      QStringLiteral("w"), SourceKind::testPattern, QStringLiteral("t"), 1, 2, false, std::nullopt, std::nullopt};
  EXPECT_EQ(source.toString(), QStringLiteral("SourceInfo(id: w, kind: SourceKind.testPattern, title: t, width: 1, "
                                              "height: 2, detected: false, exe: null, thumbnail: null)"));
  EXPECT_EQ(source.toJson().value().dump(),
            R"({"id":"w","kind":"test_pattern","title":"t","width":1,"height":2,"detected":false})");
}

}  // namespace
}  // namespace tovrin::app
