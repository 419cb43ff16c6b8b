/*
 * Pins the JSON messages of the live and watch sides in both directions: incoming text is parsed
 * strictly and then read into a typed message, and outgoing messages are compared with their exact
 * text. An incoming line has its kind in "t" and its data in "d", in either order. Unknown keys
 * inside the data are passed over, while a repeated known key, a wrong type or a number out of
 * range refuses the whole message. The parser tests also look at the failure record, which carries
 * a category, a line and a column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stream/src/live_messages.h"
#include "stream/src/probe.h"
#include "stream/src/watch_messages.h"

namespace tovrin::stream {
namespace {

// Chains the parser and the reader, so a refusal by either one comes out as nullopt. The null
// pointer means the details of a parse failure are not wanted.
std::optional<ToLive> live(std::string_view text) {
  auto value = parse_strict(text, nullptr);
  return value ? read_to_live(*value) : std::nullopt;
}

std::optional<ToWatch> watch(std::string_view text) {
  auto value = parse_strict(text, nullptr);
  return value ? read_to_watch(*value) : std::nullopt;
}

// The shortest start line: "max_height" and "encoder" are left out and must read as nullopt.
constexpr const char* kStart =
    R"({"t":"start","d":{"url":"wss://m","token":"tk","source":"m:1","quality":{"fps":30,"max_kbps":6000},)"
    R"("codec":"h264","game_audio":true}})";

TEST(ToLiveRead, AcceptsEveryMessageAndItsOptionalForms) {
  // The expected structs are filled by position, which differs from the key order in the text:
  // quality is max_height, fps, max_kbps, and the record gate is friends before mic. An optional
  // key reads the same whether it is null or absent, and "stop" may have "d" absent or null.
  struct Case {
    const char* line;
    ToLive expected;
  } cases[] = {
      {kStart, ToLiveStart{"wss://m", "tk", "m:1", {std::nullopt, 30, 6000}, VideoCodec::H264, true, std::nullopt}},
      // "d" first, keys out of order, encoder given, max_height given
      {R"({"d":{"encoder":"x264","game_audio":false,"codec":"av1","quality":{"max_kbps":1,"max_height":720,"fps":60},)"
       R"("source":"w:-5","token":"t","url":"u"},"t":"start"})",
       ToLiveStart{"u", "t", "w:-5", {720, 60, 1}, VideoCodec::Av1, false, StreamEncoder::Cpu}},
      {R"({"t":"start","d":{"url":"u","token":"t","source":"s","quality":{"fps":1,"max_kbps":2,"max_height":null},)"
       R"("codec":"h264","game_audio":true,"encoder":null}})",
       ToLiveStart{"u", "t", "s", {std::nullopt, 1, 2}, VideoCodec::H264, true, std::nullopt}},
      {R"({"t":"quality","d":{"quality":{"fps":30,"max_kbps":6000}}})", ToLiveQuality{{std::nullopt, 30, 6000}}},
      {R"({"t":"codec","d":{"codec":"av1"}})", ToLiveCodec{VideoCodec::Av1}},
      {R"({"t":"game_audio","d":{"on":true,"extra":[1,2]}})", ToLiveGameAudio{true}},
      {R"({"t":"record","d":{}})", ToLiveRecord{}},
      {R"({"t":"record","d":{"spec":null}})", ToLiveRecord{}},
      {R"({"t":"record_gate","d":{"mic":true,"friends":false}})", ToLiveRecordGate{false, true}},
      {R"({"t":"control","d":{}})", ToLiveControl{}},
      {R"({"t":"control","d":{"identity":null}})", ToLiveControl{}},
      {R"({"t":"control","d":{"identity":"viewer-1"}})", ToLiveControl{"viewer-1"}},
      {R"({"t":"stop"})", ToLiveStop{}},
      {R"({"t":"stop","d":null})", ToLiveStop{}},
  };
  for (const auto& c : cases) {
    auto message = live(c.line);
    // A fatal check, because the next line dereferences the message.
    ASSERT_TRUE(message.has_value()) << c.line;
    EXPECT_EQ(*message, c.expected) << c.line;
  }
}

TEST(ToLiveRead, RefusesWhatIsNotAMessage) {
  // "stop" refuses even an empty object as data, and "record" needs its "d" although the spec
  // inside is optional. Whole numbers may not be written as 30.0, and 4294967296 is one more than
  // 32 unsigned bits hold. Names must match exactly, so "H264" and " av1" fail, and the software
  // encoder is called "x264" here, not "cpu".
  const char* lines[] = {
      R"({"t":"stop","d":{}})",
      R"({"t":"record"})",
      R"({"t":"nope","d":{}})",
      R"({"t":"game_audio","d":{"on":true,"on":false}})",
      R"({"t":"game_audio","d":{"on":1}})",
      R"({"t":"game_audio","d":[]})",
      R"({"t":"quality","d":{"quality":{"fps":30}}})",
      R"({"t":"quality","d":{"quality":{"fps":30.0,"max_kbps":1}}})",
      R"({"t":"quality","d":{"quality":{"fps":-1,"max_kbps":1}}})",
      R"({"t":"quality","d":{"quality":{"fps":4294967296,"max_kbps":1}}})",
      R"({"t":"codec","d":{"codec":"H264"}})",
      R"({"t":"codec","d":{"codec":" av1"}})",
      R"({"t":"start","d":{"url":"u","token":"t","source":"s","quality":{"fps":1,"max_kbps":2},"codec":"h264","game_audio":true,"encoder":"nvenc"}})",
      R"({"t":"start","d":{"url":"u","token":"t","source":"s","quality":{"fps":1,"max_kbps":2},"codec":"h264","game_audio":true,"encoder":"cpu"}})",
      R"({"t":"start","d":{"url":"u","token":"t","source":"s","quality":{"fps":1,"max_kbps":2},"codec":"h264"}})",
      R"({"t":"control","d":{"identity":5}})",
      R"({"t":"stop","t":"stop"})",
      R"(["stop"])",
  };
  for (const char* line : lines) {
    EXPECT_FALSE(live(line).has_value()) << line;
  }
}

TEST(ToLiveRead, RecordSpecRequiredKeysAndDefaults) {
  // Holds the required keys only; "mic_device" and "seq" are left for the cases below to add.
  const std::string base =
      R"("folder":"/r","default_folder":true,"title":"Game","cap_mb":20480,"voices":true,"mic":false,)"
      R"("friends_open":true,"mic_open":false)";
  // Puts the given keys inside the spec object, so whatever is appended to the base lands beside
  // its keys.
  auto record = [&](const std::string& spec) { return live(R"({"t":"record","d":{"spec":{)" + spec + "}}}"); };

  auto plain = record(base);
  ASSERT_TRUE(plain);
  const auto& spec = *std::get<ToLiveRecord>(*plain).spec;
  // The missing microphone device reads as nullopt and the missing sequence number as 0.
  EXPECT_EQ(spec, (RecordSpec{"/r", true, "Game", 20480, true, false, std::nullopt, true, false, 0}));

  // The unknown key "newer" has a nested value and must still be passed over.
  auto full = record(base + R"(,"mic_device":"dev-1","seq":7,"newer":{"x":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<ToLiveRecord>(*full).spec->mic_device, "dev-1");
  EXPECT_EQ(std::get<ToLiveRecord>(*full).spec->seq, 7u);
  EXPECT_TRUE(record(base + R"(,"mic_device":null)"));

  // "default_folder" is left out here; unlike the sequence number it has no default, so the spec
  // is refused.
  EXPECT_FALSE(record(
      R"("folder":"/r","title":"Game","cap_mb":1,"voices":true,"mic":false,"friends_open":true,"mic_open":false)"));
  // One past the unsigned 32-bit range, a negative number, and a second "folder" next to the one
  // in the base.
  for (const char* bad : {R"(,"seq":4294967296)", R"(,"seq":-1)", R"(,"folder":"/x")"}) {
    EXPECT_FALSE(record(base + bad)) << bad;
  }
  std::string negative = base;
  // Swaps the value of "cap_mb" for -1, which an unsigned field cannot take.
  negative.replace(negative.find("20480"), 5, "-1");
  EXPECT_FALSE(record(negative));
}

TEST(FromLiveWrite, KeysInOrderNullsAndOmissions) {
  EXPECT_EQ(write_from_live(FromLiveState{LiveState::Starting, std::nullopt}),
            R"({"t":"state","d":{"state":"starting","reason":null}})");
  EXPECT_EQ(write_from_live(FromLiveState{LiveState::Ended, "app gone"}),
            R"({"t":"state","d":{"state":"ended","reason":"app gone"}})");
  // The last two fields, encoder and target fps, are empty and their keys are left out, whereas an
  // empty reason in a state message is written as null.
  FromLiveStats stats{VideoCodec::H264, 1920, 1080, 29.9f, 5800, 6000, 3, true, std::nullopt, std::nullopt};
  EXPECT_EQ(write_from_live(stats),
            R"({"t":"stats","d":{"codec":"h264","width":1920,"height":1080,"fps":29.9,"kbps":5800,)"
            R"("target_kbps":6000,"keyframes":3,"game_audio":true}})");
  // JSON has no NaN, so the frame rate is written as null and its key stays. The two optional
  // fields set next now appear at the end.
  stats.fps = std::numeric_limits<float>::quiet_NaN();
  stats.encoder = StreamEncoder::Cpu;
  stats.target_fps = 60;
  stats.codec = VideoCodec::Av1;
  EXPECT_EQ(write_from_live(stats),
            R"({"t":"stats","d":{"codec":"av1","width":1920,"height":1080,"fps":null,"kbps":5800,)"
            R"("target_kbps":6000,"keyframes":3,"game_audio":true,"encoder":"x264","target_fps":60}})");
  EXPECT_EQ(write_from_live(FromLiveError{"Game audio did not start: \"x\""}),
            R"({"t":"error","d":{"message":"Game audio did not start: \"x\""}})");
  EXPECT_EQ(write_from_live(FromLiveRecording{true, 1500, 4096, 1, true, false, std::nullopt, 9}),
            R"({"t":"recording","d":{"on":true,"ms":1500,"bytes":4096,"part":1,"friends":true,"mic":false,)"
            R"("reason":null,"seq":9}})");
  EXPECT_EQ(write_from_live(FromLiveRecording{false, 0, 0, 0, false, false, RecordStop::DiskFull, 0}),
            R"({"t":"recording","d":{"on":false,"ms":0,"bytes":0,"part":0,"friends":false,"mic":false,)"
            R"("reason":"disk_full","seq":0}})");
  // With no controller the key is still written, as null; the five counters carry different values
  // so that a swapped pair would show.
  EXPECT_EQ(write_from_live(FromLiveControl{std::nullopt, true, 1, 2, 3, 4, 5}),
            R"({"t":"control","d":{"controller":null,"in_front":true,"sent":1,"not_in_front":2,"refused":3,)"
            R"("blocked":4,"released":5}})");
}

TEST(FloatText, ShortestFormThatReadsBackWithAFraction) {
  struct Case {
    // The text is the shortest that reads back as the same float, so 29.9f gives "29.9" and not
    // the digits of its exact value. A whole number gets ".0", an exponent form such as "1e+20"
    // gets no fraction, and infinity becomes null.
    float value;
    const char* text;
  } cases[] = {{30.0f, "30.0"}, {29.9f, "29.9"},  {0.1f, "0.1"},
               {-2.5f, "-2.5"}, {1e20f, "1e+20"}, {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text);
  }
}

TEST(ToWatchRead, HelloPrefsControlAndEmptyFrames) {
  // The volume is written as a whole number on purpose: a float field must take 1 and read it as
  // 1.0.
  const std::string hello_keys = R"("url":"u","token":"t","streamer":"Ann","title":"Run","fullscreen":false,)"
                                 R"("show_stats":true,"volume":1)";
  // "speed" is an unknown key and must not disturb the rest.
  auto hello = watch(R"({"t":"hello","d":{)" + hello_keys + R"(,"speed":2}})");
  ASSERT_TRUE(hello);
  ToWatchHello expected{"u", "t", "Ann", "Run", std::nullopt, false, true, 1.0f, std::nullopt, std::nullopt};
  EXPECT_EQ(std::get<ToWatchHello>(*hello), expected);

  // Explicit nulls must give the same message as absent keys, and "d" may come before "t".
  auto nulls = watch(R"({"d":{)" + hello_keys + R"(,"window":null,"decoder":null,"lang":null},"t":"hello"})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(std::get<ToWatchHello>(*nulls), expected);

  // The window keys are in reverse order, so values matched by position instead of name would end
  // up in the wrong fields. A negative position is allowed.
  auto placed = watch(R"({"t":"hello","d":{)" + hello_keys +
                      R"(,"window":{"height":600,"width":800,"y":-8,"x":-12},"decoder":"cpu","lang":"uk"}})");
  ASSERT_TRUE(placed);
  const auto& h = std::get<ToWatchHello>(*placed);
  EXPECT_EQ(h.window, (WindowRect{-12, -8, 800, 600}));
  EXPECT_EQ(h.decoder, StreamDecoder::Cpu);
  EXPECT_EQ(h.lang, UiLang::Uk);

  auto prefs = watch(R"({"t":"prefs","d":{"show_stats":false,"volume":0.5}})");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(std::get<ToWatchPrefs>(*prefs), (ToWatchPrefs{false, 0.5f, std::nullopt}));

  auto grant = watch(R"({"t":"control","d":{"to":"streamer","token":"ct"}})");
  ASSERT_TRUE(grant);
  EXPECT_TRUE(std::get<ToWatchControl>(*grant).grant());
  // Without a token the message is still valid, but it no longer counts as a grant.
  auto half = watch(R"({"t":"control","d":{"to":"streamer"}})");
  ASSERT_TRUE(half);
  EXPECT_FALSE(std::get<ToWatchControl>(*half).grant());

  EXPECT_TRUE(std::holds_alternative<ToWatchEnded>(*watch(R"({"t":"ended"})")));
  EXPECT_TRUE(std::holds_alternative<ToWatchShow>(*watch(R"({"t":"show","d":null})")));
  EXPECT_TRUE(std::holds_alternative<ToWatchStop>(*watch(R"({"t":"stop"})")));

  // Besides missing keys these cover a decoder name that only encoders use, "UK" in capitals, a
  // second "fullscreen", a null in a required key, and an x of 2147483648, one past the signed
  // 32-bit range.
  const std::string refused[] = {
      R"({"t":"stop","d":{}})",
      R"({"t":"hello"})",
      R"({"t":"hello","d":{"url":"u","token":"t","streamer":"Ann","title":"Run","fullscreen":false,"show_stats":true}})",
      R"({"t":"hello","d":{)" + hello_keys + R"(,"decoder":"x264"}})",
      R"({"t":"hello","d":{)" + hello_keys + R"(,"lang":"UK"}})",
      R"({"t":"hello","d":{)" + hello_keys + R"(,"fullscreen":"no"}})",
      R"({"t":"hello","d":{"url":null,"token":"t","streamer":"Ann","title":"Run","fullscreen":false,"show_stats":true,"volume":1}})",
      R"({"t":"hello","d":{)" + hello_keys + R"(,"window":{"x":2147483648,"y":0,"width":1,"height":1}}})",
      R"({"t":"hello","d":{)" + hello_keys + R"(,"window":{"x":0,"y":0,"width":1}}})",
      R"({"t":"prefs","d":{"show_stats":false}})",
  };
  for (const auto& line : refused) {
    EXPECT_FALSE(watch(line).has_value()) << line;
  }
}

TEST(FromWatchWrite, KeysInOrderNullsAndOmissions) {
  // A status with nothing set writes its codec as null but leaves the decoder key out; a zero
  // frame rate still has its fraction.
  EXPECT_EQ(write_from_watch(FromWatchStatus{}),
            R"({"t":"status","d":{"width":0,"height":0,"fps":0.0,"kbps":0,"codec":null,"frames":0,"freezes":0}})");
  EXPECT_EQ(write_from_watch(
                FromWatchStatus{1280, 720, 59.9f, 4000, VideoCodec::Av1, 10, 1, RunningDecoder::Cpu, std::nullopt}),
            R"({"t":"status","d":{"width":1280,"height":720,"fps":59.9,"kbps":4000,"codec":"av1","frames":10,)"
            R"("freezes":1,"decoder":"cpu"}})");
  EXPECT_EQ(write_from_watch(FromWatchVolume{1.0f}), R"({"t":"volume","d":{"volume":1.0}})");
  // Logical units are multiplied by the scale: -8 x 1.5 = -12, 800 x 1.5 = 1200 and 600 x 1.5 =
  // 900.
  EXPECT_EQ(write_from_watch(FromWatchWindow{window_rect_from_logical(-8, -8, 800, 600, 1.5)}),
            R"({"t":"window","d":{"rect":{"x":-12,"y":-12,"width":1200,"height":900}}})");
  EXPECT_EQ(write_from_watch(FromWatchClosed{"eof"}), R"({"t":"closed","d":{"reason":"eof"}})");
  EXPECT_EQ(write_from_watch(FromWatchControl{ControlState::Controlling}),
            R"({"t":"control","d":{"state":"controlling"}})");
  // The braces zero the counters, and the unset optional fields stay out of the text. An infinite
  // jitter is written as null, because that key is always expected.
  FromWatchNet net{};
  net.packets = 100;
  net.jitter_ms = std::numeric_limits<float>::infinity();
  net.after_gap = 2;
  EXPECT_EQ(write_from_watch(net), R"({"t":"net","d":{"packets":100,"lost":0,"nacks":0,"plis":0,"jitter_ms":null,)"
                                   R"("after_gap":2,"window_lag_ms":0,"window_handle_ms":0}})");
  // Once set, the five optional fields appear between the jitter and "after_gap", not at the end.
  net.buffer_ms = 12.5f;
  net.rtt_ms = 30.0f;
  net.route = "relay";
  net.relay = "tls";
  net.network = "ethernet";
  EXPECT_EQ(write_from_watch(net),
            R"({"t":"net","d":{"packets":100,"lost":0,"nacks":0,"plis":0,"jitter_ms":null,)"
            R"("buffer_ms":12.5,"rtt_ms":30.0,"route":"relay","relay":"tls","network":"ethernet",)"
            R"("after_gap":2,"window_lag_ms":0,"window_handle_ms":0}})");
}

TEST(WindowRectFromLogical, RoundsHalvesAwayAndSaturates) {
  // Halves go away from zero: 0.5 becomes 1, -0.5 becomes -1 and 10.5 becomes 11.
  EXPECT_EQ(window_rect_from_logical(0.5, -0.5, 10.5, 1, 1), (WindowRect{1, -1, 11, 1}));
  // NaN becomes 0, and too large a value stops at the limit of its field: signed 32 bits for a
  // position, unsigned 32 bits for a size. A negative width becomes 0.
  EXPECT_EQ(window_rect_from_logical(std::nan(""), 1e12, -5, 1e12, 1), (WindowRect{0, 2147483647, 0, 4294967295u}));
  // The lowest 32-bit value is spelled as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied.
  EXPECT_EQ(window_rect_from_logical(-1e12, 0, 0, 0, 1).x, -2147483647 - 1);
}

TEST(ProbeWrite, LeavesX264AndHardwareOutUnlessTrue) {
  // The third field is x264; the hardware flags are not given and stay false, so none of the three
  // keys is written.
  Probe probe{{VideoCodec::H264}, {VideoCodec::H264}, false};
  EXPECT_EQ(write_probe(probe), R"({"encoders":["h264"],"decoders":["h264"]})");
  probe.encoders.push_back(VideoCodec::Av1);
  probe.x264 = true;
  probe.hardware = true;
  EXPECT_EQ(write_probe(probe), R"({"encoders":["h264","av1"],"decoders":["h264"],"x264":true,"hardware":true})");
  probe.hardware_decoder = true;
  EXPECT_EQ(write_probe(probe),
            R"({"encoders":["h264","av1"],"decoders":["h264"],"x264":true,"hardware":true,"hardware_decoder":true})");
}

TEST(ProbeWrite, ThisMachineHasNoHardwareEncoderOrDecoder) {
  // No graphics card here: the probe must not make the app offer one.
  const Probe probe = probe_encoders();
  EXPECT_FALSE(probe.hardware);
  EXPECT_FALSE(probe.hardware_decoder);
}

TEST(StrictJson, ReportsCategoryAndPosition) {
  JsonFailure failure;
  // The first object is 12 characters long, so a column above 12 shows that the parser took it
  // whole and stopped at what follows.
  EXPECT_FALSE(parse_strict(R"({"t":"stop"} {"t":"stop"})", &failure));
  EXPECT_EQ(failure.category, "syntax");
  EXPECT_EQ(failure.line, 1u);
  EXPECT_GT(failure.column, 12u);
  // The text ends inside a string, which is told apart from bad syntax by its own category.
  EXPECT_FALSE(parse_strict(R"({"t":"st)", &failure));
  EXPECT_EQ(failure.category, "eof");
  EXPECT_FALSE(parse_strict("{\"t\":\"\xff\"}", &failure));  // not UTF-8
  EXPECT_EQ(failure.category, "syntax");
  // The brackets balance, so nothing but the nesting depth can refuse this text; such limits are
  // reported as "data".
  EXPECT_FALSE(parse_strict(std::string(100, '[') + std::string(100, ']'), &failure));
  EXPECT_EQ(failure.category, "data");
  // A repeated key inside a value nobody reads is no reason to refuse the line.
  EXPECT_TRUE(live(R"({"t":"game_audio","d":{"on":true,"x":{"a":1,"a":2}}})"));
}

TEST(StrictJson, NothingMayFollowTheValueNotEvenAfterANul) {
  using namespace std::string_literals;
  // The s suffix builds strings with their full length; plain literals passed as C strings would
  // end at the first NUL and hide the case.
  for (const std::string& text : {"{\"t\":\"stop\"}\0junk"s, "{\"t\":\"stop\"}\0"s, "{\"t\":\"st\0op\"}"s}) {
    JsonFailure failure;
    EXPECT_FALSE(parse_strict(text, &failure)) << text.size();
    EXPECT_EQ(failure.category, "syntax");
    // Columns count from 1: the NUL at offset 12 of the first text is reported as column 13, and
    // the one at offset 8 of the last as column 9.
    EXPECT_EQ(failure.column, text.find('\0') + 1);
  }
}

TEST(StrictJson, RepeatsAreKeptApartFromKeyTexts) {
  // A real key that looks like a note of a repeat must not make "on" count as repeated.
  EXPECT_EQ(live(R"({"t":"game_audio","d":{"on":true,"\u0001repeated:on":1}})"), ToLive(ToLiveGameAudio{true}));
  // The same look-alike key, now placed before the real one.
  EXPECT_EQ(live(R"({"t":"game_audio","d":{"\u0001repeated:on":1,"on":false}})"), ToLive(ToLiveGameAudio{false}));
  // "stop" refuses most data, so this also shows that the look-alike key is not taken for "d"
  // itself.
  EXPECT_EQ(live(R"({"\u0001repeated:d":0,"t":"stop"})"), ToLive(ToLiveStop{}));
  // A repeat in a nested object of a known key is still refused, also past the small-object search.
  std::string many;
  // Forty different unknown keys make the object large; without a repeat it must still be
  // accepted.
  for (int i = 0; i < 40; ++i) {
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  EXPECT_TRUE(live(R"({"t":"quality","d":{"quality":{)" + many + R"("fps":30,"max_kbps":1}}})"));
  EXPECT_FALSE(live(R"({"t":"quality","d":{"quality":{)" + many + R"("fps":30,"max_kbps":1,"fps":30}}})"));
  EXPECT_FALSE(live(R"({"t":"game_audio","d":{)" + many + R"("on":true,"on":true}})"));
  // The second "on" has an object as its value: the repeat counts whatever the type of the later
  // value.
  EXPECT_FALSE(live(R"({"t":"game_audio","d":{"on":true,)" + many + R"("on":{"x":[1]}}})"));
}

TEST(StrictJson, ARepeatInANestedObjectIsRefusedWhereverTheObjectSits) {
  // The nested object comes first and its parent goes on growing after it, so the parent's
  // storage moves: the repeat must stay with the nested object all the same.
  const std::string tail = R"("url":"u","token":"t","source":"s","codec":"h264","game_audio":true,"a":1,"b":2,"c":3)";
  // The flag says whether the line must be accepted. The unknown keys a, b and c in the tail are
  // there to make the parent object grow.
  struct Case {
    std::string line;
    bool read;
  };
  const Case cases[] = {
      {R"({"t":"start","d":{"quality":{"fps":30,"max_kbps":1},)" + tail + "}}", true},
      {R"({"t":"start","d":{"quality":{"fps":30,"max_kbps":1,"fps":60},)" + tail + "}}", false},
      {R"({"t":"start","d":{)" + tail + R"(,"quality":{"max_kbps":1,"fps":30,"max_kbps":2}}})", false},
      // Repeats in an object nobody reads belong to that object only, whatever its keys.
      {R"({"t":"start","d":{"x":{"fps":1,"fps":2},"quality":{"fps":30,"max_kbps":1},)" + tail + "}}", true},
      {R"({"t":"start","d":{"x":[{"fps":1,"fps":2}],"quality":{"fps":30,"max_kbps":1},)" + tail + "}}", true},
      {R"({"t":"record","d":{"spec":{"folder":"/v","default_folder":false,"title":"t","cap_mb":1,"voices":true,)"
       R"("mic":true,"friends_open":true,"mic_open":false,"title":"u"},"z":[1,2,3]}})",
       false},
      {R"({"t":"record","d":{"spec":{"folder":"/v","default_folder":false,"title":"t","cap_mb":1,"voices":true,)"
       R"("mic":true,"friends_open":true,"mic_open":false},"z":[1,2,3]}})",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live(c.line).has_value(), c.read) << c.line;
  }
  // The %s only marks where the helper below inserts text into the window object; no format
  // function reads this string.
  const std::string hello =
      R"({"t":"hello","d":{"window":{"x":1,"y":2,"width":3,"height":4%s},"url":"u","token":"t","streamer":"s",)"
      R"("title":"t","fullscreen":false,"show_stats":false,"volume":1.0}})";
  auto with = [&](const std::string& extra) {
    std::string line = hello;
    line.replace(line.find("%s"), 2, extra);
    return line;
  };
  // The line with nothing inserted must pass, so that the refusal after it can only come from the
  // second "x".
  EXPECT_TRUE(watch(with("")));
  EXPECT_FALSE(watch(with(R"(,"x":5)")));
}

TEST(StrictJson, KeysPerObjectAreCapped) {
  // Builds an object with the keys "0", "1" and so on under "x", which the reader does not know.
  // The comma is left off before the first key.
  auto line_with = [](int keys) {
    std::string text = R"({"t":"game_audio","d":{"on":true,"x":{)";
    for (int i = 0; i < keys; ++i) {
      text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    }
    return text + "}}}";
  };
  // 1024 keys in one object are the most allowed, and the cap holds even for a value no one reads.
  EXPECT_TRUE(live(line_with(1024)));
  JsonFailure failure;
  // Calls the parser directly, since the helper would not tell which step refused the line or why.
  EXPECT_FALSE(parse_strict(line_with(1025), &failure));
  EXPECT_EQ(failure.category, "data");
}

TEST(StrictJson, DeepValueOfAnUnknownKeyIsSkippedButAKnownKeyKeepsTheCap) {
  // Wraps the inner text in nested arrays: three levels around 1 give [[[1]]]. An inner "}" makes
  // the text invalid at its deepest point.
  const auto deep = [](int levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  // Depth counts from the root: the envelope and "d" take two levels.
  EXPECT_EQ(live(R"({"t":"game_audio","d":{"on":true,"x":)" + deep(200, "{\"a\":1,\"a\":2}") + "}}"),
            ToLive(ToLiveGameAudio{true}));
  // The deep value sits between two known keys, so reading must pick up again in the right place
  // to find "max_kbps".
  EXPECT_EQ(live(R"({"t":"quality","d":{"quality":{"fps":30,"future":)" + deep(100, "") + R"(,"max_kbps":9}}})"),
            ToLive(ToLiveQuality{{std::nullopt, 30, 9}}));
  // 62 arrays plus the envelope and "d" make 64 levels, and the "on" after them must still be
  // read.
  EXPECT_EQ(live(R"({"t":"game_audio","d":{"x":)" + deep(62, "") + R"(,"on":true}})"), ToLive(ToLiveGameAudio{true}));
  // Past the cap the text must still be JSON.
  EXPECT_FALSE(live(R"({"t":"game_audio","d":{"on":true,"x":)" + deep(100, "}") + "}}"));
}

}  // namespace
}  // namespace tovrin::stream
