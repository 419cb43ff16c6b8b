/*
 * Exercises the settings record in memory, without a settings file. Most tests send JSON text
 * through fromJson and then compare the dump of toJson, so reading, correcting and writing are
 * checked together and the exact saved form is pinned. Tables of cases cover single keys and the
 * nested streaming and voice records. The remaining tests work on the values themselves: copyWith,
 * the with… methods that return a changed copy, the one-time migration steps, the counts of
 * changed advanced settings, and the text labels of keys and shortcuts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/app_settings.h"

namespace tovrin::app {
namespace {

// Malformed text makes Json::parse throw, so a typing slip in a case fails the test instead of
// being read as defaults.
Json parse(const char* text) {
  return Json::parse(text);
}
SettingsPtr read(const char* text) {
  return AppSettings::fromJson(parse(text));
}
// Returns the keys in the order the object iterates them. The order checks rely on Json keeping
// insertion order; a sorting object type would put "cue_switches" before "server".
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  return keys;
}

// The vector comparison covers both the set of keys and their order. A key that is added and
// written even at its default must be entered here at its exact place, while an optional key that
// is left out by default, such as "input_device", must not appear.
TEST(SettingsJson, DefaultsWriteExactlyTheAlwaysKeysInOrder) {
  Json j = AppSettings::defaults()->toJson();
  std::vector<std::string> expected = {
      "server",        "ui_scale",          "ptt_mode",           "friend_volume",  "flash_taskbar",
      "mute_on_lock",  "voice_notify",      "voice_notify_sound", "mention_notify", "push_enabled",
      "push_messages", "push_voice",        "push_quiet",         "status_dnd",     "ptt_release_ms",
      "sounds_volume", "run_at_startup",    "start_in_tray",      "level_voices",   "shortcuts",
      "cue_switches",  "streaming",         "voice_processing",   "voice_defaults", "share_activity",
      "show_activity", "activity_defaults", "sound_defaults",     "friend_levels"};
  EXPECT_EQ(keysOf(j), expected);
  // These three maps are written as {} when empty. That differs from "nicknames" and
  // "muted_channels", which disappear from the file when nothing is left in them.
  EXPECT_EQ(j["friend_volume"].dump(), "{}");
  EXPECT_EQ(j["friend_levels"].dump(), "{}");
  EXPECT_EQ(j["shortcuts"].dump(), "{}");
  // Comparing dumped text instead of parsed values also fixes the key order inside the nested
  // object.
  EXPECT_EQ(j["cue_switches"].dump(),
            R"({"my_joins":true,"friend_joins":true,"friend_live":true,"mute":true,"deafen":true,)"
            R"("push_to_talk":true,"messages":true,"connection":true})");
  EXPECT_EQ(j["ui_scale"].dump(), "1.0");  // a real keeps its fraction part
  // A whole-number setting is written without a fraction, unlike "vad_hold_ms" below, which is a
  // real and is written as 300.0.
  EXPECT_EQ(j["ptt_release_ms"].dump(), "150");
  EXPECT_EQ(j["streaming"].dump(), R"({"fps":60,"max_kbps":16000,"game_audio":true,"encoder":"auto","decoder":"auto",)"
                                   R"("watch_fullscreen":false,"show_stats":false,"watch_volume":1.0,"record":false,)"
                                   R"("record_voices":true,"record_mic":true,"record_cap_gb":50})");
  EXPECT_EQ(j["voice_processing"].dump(),
            R"({"noise_filter":"strong","denoise":true,"click_filter":true,"agc":true,"compressor":"light",)"
            R"("echo_cancel":true,"mic_level":1.0,"vad_sensitivity":0.6,"vad_hold_ms":300.0})");
}

// An array as the root is accepted just like an empty object. Rejecting such a file is left to the
// store, whose load tests expect a JSON list to be moved aside as bad.
TEST(SettingsJson, EmptyObjectReadsAsDefaults) {
  EXPECT_EQ(read("{}")->toJson(), AppSettings::defaults()->toJson());
  EXPECT_EQ(AppSettings::fromJson(Json::array())->toJson(), AppSettings::defaults()->toJson());
}

// One key at a time: what the file holds, and what the written file then holds for that key
// ("absent" when the key is left out).
struct KeyCase {
  // JSON text of one object: the whole settings record in the first table, just the streaming or
  // voice part in the nested ones.
  const char* file;
  // Key looked up in the written object. It may differ from the key in the input, for example when
  // "denoise" is read and "noise_filter" is checked.
  const char* key;
  // Compared with the dump, so a string value carries its own quotes. The bare word absent
  // therefore cannot be mistaken for a saved string "absent".
  const char* written;
};

// A value of the wrong type falls back to its default or is left out, and an entry that fails
// inside a map or list is dropped without losing its neighbours. In "friend_volume", 3 is limited
// to 2.0, "x" is no number, "8" holds text, and "-2" stays. In "last_call" one wrong or missing
// member drops the whole record.
TEST(SettingsJson, ReadsEachKeyTolerantly) {
  // Numbers are corrected, not refused: a release delay of 612.4 becomes 500, 149.5 rounds to 150
  // and -3 becomes 0, while a scale of 1.23 snaps to 1.25. Some keys insist on a JSON integer:
  // 1.7e12 and 4.0 are reals and do not count. 18446744073709551615 does not fit a signed 64-bit
  // integer and is left out. Lists that are sets come back sorted, so 12, 3, 7 is written as 3, 7,
  // 12.
  const KeyCase cases[] = {
      {R"({"ptt_release_ms": 612.4})", "ptt_release_ms", "500"},
      {R"({"ptt_release_ms": -3})", "ptt_release_ms", "0"},
      {R"({"ptt_release_ms": 149.5})", "ptt_release_ms", "150"},
      {R"({"ptt_release_ms": -0.5})", "ptt_release_ms", "0"},
      {R"({"ptt_release_ms": "200"})", "ptt_release_ms", "150"},
      {R"({"sounds_volume": 1.7})", "sounds_volume", "1.0"},
      {R"({"sounds_volume": 0})", "sounds_volume", "0.0"},
      {R"({"ui_scale": 1.23})", "ui_scale", "1.25"},
      {R"({"ui_scale": 9})", "ui_scale", "1.5"},
      {R"({"ui_scale": 0.1})", "ui_scale", "0.8"},
      {R"({"ui_scale": "big"})", "ui_scale", "1.0"},
      {R"({"setup_check": 7})", "setup_check", "1"},
      {R"({"setup_check": -2})", "setup_check", "0"},
      {R"({"setup_check": 0.0})", "setup_check", "absent"},
      {R"({"voice_defaults": -4})", "voice_defaults", "0"},
      {R"({"voice_defaults": 1.0})", "voice_defaults", "0"},
      {R"({"activity_defaults": 1.0})", "activity_defaults", "0"},
      {R"({"sound_defaults": 3})", "sound_defaults", "1"},
      {R"({"detailed_logs_until": 1.7e12})", "detailed_logs_until", "absent"},
      {R"({"detailed_logs_until": 1700000000000})", "detailed_logs_until", "1700000000000"},
      {R"({"detailed_logs_ack": 18446744073709551615})", "detailed_logs_ack", "absent"},
      {R"({"push_messages": "ALL"})", "push_messages", R"("all")"},
      {R"({"push_messages": 2})", "push_messages", R"("all")"},
      {R"({"push_messages": "mentions"})", "push_messages", R"("mentions")"},
      {R"({"ptt_mode": "push_to_mute"})", "ptt_mode", R"("push_to_mute")"},
      {R"({"ptt_mode": "pushToTalk"})", "ptt_mode", R"("open")"},
      {R"({"language": "de"})", "language", "absent"},
      {R"({"language": "en"})", "language", R"("en")"},
      {R"({"flash_taskbar": "no"})", "flash_taskbar", "true"},
      {R"({"start_in_tray": false})", "start_in_tray", "false"},
      {R"({"feedback_seen": 1})", "feedback_seen", "absent"},
      {R"({"auto_rejoin": "true", "auto_rejoin_game": "x"})", "auto_rejoin", "absent"},
      {R"({"auto_rejoin": true, "auto_rejoin_game": "Game"})", "auto_rejoin_game", R"("Game")"},
      {R"({"input_device": 5})", "input_device", "absent"},
      {R"({"friend_volume": {"7": 3, "x": 1, "8": "1", "-2": 0.5}})", "friend_volume", R"({"7":2.0,"-2":0.5})"},
      {R"({"mic_gains": {"Mic": 20, "Bad": null}})", "mic_gains", R"({"Mic":20.0})"},
      {R"({"cue_switches": {"mute": false, "deafen": "off"}})", "cue_switches",
       R"({"my_joins":true,"friend_joins":true,"friend_live":true,"mute":false,"deafen":true,)"
       R"("push_to_talk":true,"messages":true,"connection":true})"},
      {R"({"advanced_sections": ["streaming", "voice", "video", 3]})", "advanced_sections", R"(["streaming","voice"])"},
      {R"({"health_dismissed": ["b", "a", 1]})", "health_dismissed", R"(["a","b"])"},
      {R"({"health_reported": {"k": "2026-01-02", "n": 3}})", "health_reported", R"({"k":"2026-01-02"})"},
      {R"({"muted_channels": {"s": [3, -1, "4", 3], "t": ["x"]}})", "muted_channels", R"({"s":[3]})"},
      {R"({"muted_channels": {"s": [12, 3, 7]}})", "muted_channels", R"({"s":[3,7,12]})"},
      {R"({"muted_uploaded": ["z", "a"]})", "muted_uploaded", R"(["a","z"])"},
      {R"({"muted_pending": {"s": {"4": true, "-1": true, "5": 1}, "t": {}}})", "muted_pending", R"({"s":{"4":true}})"},
      {R"({"nicknames": {"s": {"1": "   "}}})", "nicknames", "absent"},
      {R"({"nicknames": {"s": {"1": "  Ann  ", "x": "B", "2": 5}}})", "nicknames", R"({"s":{"1":"Ann"}})"},
      {R"({"friend_levels": {"s": {}}})", "friend_levels", R"({"s":{}})"},
      {R"({"friend_levels": {"s": {"1": {"gain_db": 30}, "2": {"gain_db": 2, "peak_dbfs": 3},)"
       R"( "3": {"peak_dbfs": -6}, "4": {"gain_db": -1.5, "peak_dbfs": -6}}}})",
       "friend_levels", R"({"s":{"1":{"gain_db":12.0},"2":{"gain_db":2.0},"4":{"gain_db":-1.5,"peak_dbfs":-6.0}}})"},
      {R"({"last_call": {"server": "s", "channel": 4, "at": 9, "user": 3}})", "last_call",
       R"({"server":"s","channel":4,"at":9,"user":3})"},
      {R"({"last_call": {"server": "s", "channel": 4, "at": 9}})", "last_call", "absent"},
      {R"({"last_call": {"server": "s", "channel": 4, "at": 9, "user": "3"}})", "last_call", "absent"},
      {R"({"last_call": {"server": "s", "channel": 4.0, "at": 9, "user": 3}})", "last_call", "absent"},
      {R"({"last_call": {"server": "s", "channel": -1, "at": 9, "user": 3}})", "last_call", "absent"},
      {R"({"ptt_key": {"key": 120, "mouse": "x1"}})", "ptt_key", R"({"key":120})"},
      {R"({"ptt_key": {"mouse": "x2"}})", "ptt_key", R"({"mouse":"x2"})"},
      {R"({"ptt_key": {"mouse": "x3"}})", "ptt_key", "absent"},
      {R"({"ptt_key": {"key": 1.0}})", "ptt_key", "absent"},
      {R"({"shortcuts": {"deafen": {"key": {"key": 68}, "ctrl": "yes", "shift": true}, "mute": {"key": {}},)"
       R"( "bogus": {"key": {"key": 1}}}})",
       "shortcuts", R"({"deafen":{"key":{"key":68},"ctrl":false,"shift":true,"alt":false}})"},
  };
  for (const auto& c : cases) {
    Json written = read(c.file)->toJson();
    // The contains test has to come first: indexing a non-const Json with a missing key inserts a
    // null, and the result would read "null" instead of "absent".
    std::string got = written.contains(c.key) ? written[c.key].dump() : "absent";
    EXPECT_EQ(got, c.written) << c.file;
  }
}

// Calls the fromJson of the nested records directly, so the inputs need no surrounding settings
// object.
TEST(SettingsJson, NestedRecordsReadTheirRanges) {
  // Two kinds of rule meet here. Choices must match exactly: a height of 900, a frame rate of 45
  // or "X264" in capitals gives the default, and 1080.0 fails for being a real. Ranges are limited
  // after rounding: 1000 kbps becomes 2000, 31000.6 becomes 30000 and 8000.5 becomes 8001. A
  // viewer window is kept or dropped as a whole; a negative x is fine, a zero width or a
  // fractional x is not.
  const KeyCase stream[] = {
      {R"({"max_height": 900})", "max_height", "absent"},
      {R"({"max_height": 1080.0})", "max_height", "absent"},
      {R"({"max_height": 720})", "max_height", "720"},
      {R"({"fps": 45})", "fps", "60"},
      {R"({"fps": 30})", "fps", "30"},
      {R"({"max_kbps": 1000})", "max_kbps", "2000"},
      {R"({"max_kbps": 31000.6})", "max_kbps", "30000"},
      {R"({"max_kbps": 8000.5})", "max_kbps", "8001"},
      {R"({"encoder": "X264"})", "encoder", R"("auto")"},
      {R"({"encoder": "x264"})", "encoder", R"("x264")"},
      {R"({"decoder": "gpu"})", "decoder", R"("auto")"},
      {R"({"decoder": "cpu"})", "decoder", R"("cpu")"},
      {R"({"record_folder": ""})", "record_folder", "absent"},
      {R"({"record_cap_gb": 30})", "record_cap_gb", "50"},
      {R"({"record_cap_gb": 0})", "record_cap_gb", "0"},
      {R"({"watch_volume": 5})", "watch_volume", "2.0"},
      {R"({"watch_fullscreen": 1})", "watch_fullscreen", "false"},
      {R"({"viewer_window": {"x": 1, "y": 2, "width": 0, "height": 5}})", "viewer_window", "absent"},
      {R"({"viewer_window": {"x": 10.5, "y": 2, "width": 3, "height": 5}})", "viewer_window", "absent"},
      {R"({"viewer_window": {"x": -10, "y": 2, "width": 3, "height": 5}})", "viewer_window",
       R"({"x":-10,"y":2,"width":3,"height":5})"},
  };
  for (const auto& c : stream) {
    Json written = StreamSettings::fromJson(parse(c.file)).toJson();
    std::string got = written.contains(c.key) ? written[c.key].dump() : "absent";
    EXPECT_EQ(got, c.written) << c.file;
  }
  // The helper is asked for the values as read: a height outside the choices means no cap.
  EXPECT_EQ(StreamSettings::fromJson(parse(R"({"fps": 30, "max_kbps": 8000.5, "max_height": 900})")).quality(),
            (StreamQuality{30, 8001, std::nullopt}));
  // "noise_filter" decides when it holds a known name; otherwise "denoise" does, with false giving
  // "off" and true or nothing giving "strong". On writing, "denoise" follows from the filter, so
  // "standard" together with a false "denoise" is saved with "denoise" true.
  const KeyCase voice[] = {
      {R"({"denoise": false})", "noise_filter", R"("off")"},
      {R"({"denoise": true})", "noise_filter", R"("strong")"},
      {R"({})", "noise_filter", R"("strong")"},
      {R"({"noise_filter": "loud", "denoise": false})", "noise_filter", R"("off")"},
      {R"({"noise_filter": "standard", "denoise": false})", "denoise", "true"},
      {R"({"noise_filter": "off"})", "denoise", "false"},
      {R"({"vad_sensitivity": 0.02})", "vad_sensitivity", "0.1"},
      {R"({"vad_hold_ms": 2500})", "vad_hold_ms", "1000.0"},
      {R"({"mic_level": -1})", "mic_level", "0.0"},
      {R"({"compressor": "heavy"})", "compressor", R"("light")"},
  };
  for (const auto& c : voice) {
    Json written = VoiceProcessing::fromJson(parse(c.file)).toJson();
    // No absent case is needed here, since the keys in this table are expected in the output each
    // time. A missing one would show up as null and fail.
    EXPECT_EQ(written[c.key].dump(), c.written) << c.file;
  }
  // A root that is not an object gives the plain defaults for both nested records.
  EXPECT_EQ(StreamSettings::fromJson(parse("[1]")).toJson(), StreamSettings().toJson());
  EXPECT_EQ(VoiceProcessing::fromJson(parse("\"x\"")), VoiceProcessing());
}

// Sets many optional fields at once so that their keys appear in the file, then checks that
// nothing is lost in reading and that the keys keep their places.
TEST(SettingsJson, FullRecordRoundTrips) {
  // Designated initialisers must follow the declaration order of the fields, so a new field has to
  // be inserted at its declared position or this will not compile.
  SettingsPtr s = AppSettings::defaults()->copyWith({
      .server = QStringLiteral("https://chat.example"),
      .uiScale = 1.25,
      .language = AppLanguage::en,
      .inputDevice = QStringLiteral("mic"),
      .pttMode = PttMode::pushToTalk,
      .pttKey = HotKey::mouse(MouseButton::x1),
      .soundsOff = std::set<SoundGroup>{SoundGroup::messages},
      .skippedUpdate = QStringLiteral("0.206.0"),
      .lastCall = LastCall{QStringLiteral("https://chat.example"), 5, 1700000000000},
      .detailedLogsUntil = 1700000000001,
      .feedbackSeen = true,
      .setupCheck = 0,
      .autoRejoin = true,
      .autoRejoinGame = QStringLiteral("Game"),
      .voiceDefaults = 1,
      .mutedUploaded = std::set<QString>{QStringLiteral("srv")},
  });
  // Filled by position: 0.12 ends up as "before" and 0.75 as "after" in the text checked below.
  // Swapping the two would still compile.
  WindowsChange change{
      WindowsChangeKind::speakerVolume, QStringLiteral("{id}"), QStringLiteral("Speakers"), 0.12, 0.75, 1700000000000};
  // Settings values are not changed in place. Each step returns a new one, so the result has to be
  // assigned back to s or the change is lost.
  s = s->copyWith({.windowsChanges = std::vector<WindowsChange>{change}});
  s = s->withMicGain(QStringLiteral("mic"), 3.5)->withNickname(QStringLiteral("srv"), 4, QStringLiteral("Bo"));
  s = s->withMuted(QStringLiteral("srv"), {9, 2})->withPending(QStringLiteral("srv"), [] {
    // The map is filled in a lambda that is called at once, so withPending gets a finished value
    // within the one expression.
    LinkedMap<std::int64_t, bool> m;
    m.set(9, true);
    return m;
  }());
  Json first = s->toJson();
  // Compares what is written after a second pass with what was written first, which shows that the
  // reader accepts all that the writer produced. The checks that follow look at the written form
  // itself.
  EXPECT_EQ(AppSettings::fromJson(first)->toJson(), first);
  // The written file keeps the fixed key order even for optional keys.
  std::vector<std::string> keys = keysOf(first);
  // Gives the index of a key, or keys.size() when it is missing. A missing key on the left of
  // EXPECT_LT therefore fails, because no index can be greater than that.
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("ptt_key"), pos("friend_volume"));
  EXPECT_LT(pos("feedback_seen"), pos("windows_changes"));
  EXPECT_LT(pos("auto_rejoin_game"), pos("voice_defaults"));
  EXPECT_LT(pos("friend_levels"), pos("nicknames"));
  EXPECT_LT(pos("muted_channels"), pos("muted_pending"));
  EXPECT_EQ(keys.back(), "muted_uploaded");
  EXPECT_EQ(first["windows_changes"].dump(),
            R"([{"kind":"speakerVolume","device":"{id}","label":"Speakers","before":0.12,"after":0.75,)"
            R"("at":1700000000000}])");
}

TEST(SettingsJson, UnknownEnumValuesSaveAsTheirDefaults) {
  // The shared wire enumerations carry `unknown`; a save must still write a value the reader accepts.
  StreamSettings streaming;
  // Set on the struct directly, because the reader turns names it does not know into defaults and
  // would not produce this state from a file.
  streaming.encoder = StreamEncoder::unknown;
  streaming.decoder = StreamDecoder::unknown;
  SettingsPtr s = AppSettings::defaults()->copyWith({.pushMessages = PushMessages::unknown, .streaming = streaming});
  Json j = s->toJson();
  EXPECT_EQ(j["push_messages"], "all");
  EXPECT_EQ(j["streaming"]["encoder"], "auto");
  EXPECT_EQ(j["streaming"]["decoder"], "auto");
  // Reading back closes the circle: the saved text is one the reader knows, so the values return
  // as real choices and not as unknown again.
  SettingsPtr back = AppSettings::fromJson(j);
  EXPECT_EQ(back->pushMessages, PushMessages::all);
  EXPECT_EQ(back->streaming.encoder, StreamEncoder::auto_);
  EXPECT_EQ(back->streaming.decoder, StreamDecoder::auto_);
}

// The game name depends on the switch: with autoRejoin left at its default, neither key is
// written, even though the record holds a name.
TEST(SettingsJson, AutoRejoinGameOnlyWithAutoRejoin) {
  SettingsPtr s = AppSettings::defaults()->copyWith({.autoRejoinGame = QStringLiteral("Game")});
  Json j = s->toJson();
  EXPECT_FALSE(j.contains("auto_rejoin"));
  EXPECT_FALSE(j.contains("auto_rejoin_game"));
}

// For a nullable field, copyWith tells three cases apart: not named keeps the old value, a value
// replaces it, and std::nullopt clears it.
TEST(SettingsCopy, NoneClearsNullableFieldsAndKeepsTheOthers) {
  SettingsPtr s = AppSettings::defaults()->copyWith({.language = AppLanguage::en,
                                                     .inputDevice = QStringLiteral("mic"),
                                                     .pttKey = HotKey::key(120),
                                                     .lastCall = LastCall{QStringLiteral("s"), 1, 2},
                                                     .detailedLogsUntil = 5});
  // SettingsPtr compares by identity, so the next check asks for a separate object while the JSON
  // comparison asks for equal content.
  SettingsPtr same = s->copyWith({});
  EXPECT_NE(same, s);  // a new value, every field unchanged
  EXPECT_EQ(same->toJson(), s->toJson());

  // Four fields are named with nullopt and detailedLogsUntil is not named at all, so the checks
  // below can tell clearing from keeping.
  SettingsPtr cleared = s->copyWith(
      {.language = std::nullopt, .inputDevice = std::nullopt, .pttKey = std::nullopt, .lastCall = std::nullopt});
  EXPECT_EQ(cleared->language, AppLanguage::en);  // language can be set, never cleared
  EXPECT_FALSE(cleared->inputDevice);
  EXPECT_FALSE(cleared->pttKey);
  EXPECT_FALSE(cleared->lastCall);
  EXPECT_EQ(cleared->detailedLogsUntil, 5);  // not given: kept

  // One call can clear a field and set another.
  SettingsPtr ended = s->copyWith({.detailedLogsUntil = std::nullopt, .detailedLogsAck = 9});
  EXPECT_FALSE(ended->detailedLogsUntil);
  EXPECT_EQ(ended->detailedLogsAck, 9);

  // copyWith applies limits just as reading does: 3.0 becomes 2.0, a sensitivity of 0.0 rises to
  // 0.1 and a hold time of -5.0 becomes 0.0.
  VoiceProcessing v = VoiceProcessing().copyWith({.micLevel = 3.0, .vadSensitivity = 0.0, .vadHoldMs = -5.0});
  EXPECT_EQ(v.micLevel, 2.0);
  EXPECT_EQ(v.vadSensitivity, 0.1);
  EXPECT_EQ(v.vadHoldMs, 0.0);
  StreamSettings st = StreamSettings().copyWith({.maxHeight = 1080, .recordFolder = QStringLiteral("/r")});
  // The same nullopt has two effects. maxHeight is nullable and is cleared, whereas fps must have
  // a value and so keeps its 60.
  StreamSettings st2 = st.copyWith({.maxHeight = std::nullopt, .fps = std::nullopt});
  EXPECT_FALSE(st2.maxHeight);
  EXPECT_EQ(st2.fps, 60);
  EXPECT_EQ(st2.recordFolder, QStringLiteral("/r"));
}

TEST(SettingsPerServer, UpdatesKeepOtherServersAndMoveTheChangedOneLast) {
  const QString a = QStringLiteral("a"), b = QStringLiteral("b");
  SettingsPtr s = AppSettings::defaults()->withNickname(a, 1, QStringLiteral("One"));
  s = s->withNickname(b, 2, QStringLiteral("Two"))->withNickname(a, 3, QStringLiteral("Three"));
  // Server a was added first but changed last, so it now stands after b. Inside a, the older name
  // 1 stays ahead of the new name 3.
  EXPECT_EQ(s->toJson()["nicknames"].dump(), R"({"b":{"2":"Two"},"a":{"1":"One","3":"Three"}})");
  // A name that is blank after trimming removes the entry. It was the last one for b, so the
  // server goes too and does not stay behind as an empty object.
  s = s->withNickname(b, 2, QStringLiteral("  "));
  EXPECT_EQ(s->toJson()["nicknames"].dump(), R"({"a":{"1":"One","3":"Three"}})");
  EXPECT_TRUE(s->nicknamesIn(b).empty());
  // 40 code points (some outside the BMP) keep their first 32.
  QString longName = QString::fromUcs4(std::u32string(20, U'😀').c_str()) + QString(20, QLatin1Char('x'));
  // The text has 20 emoji and 20 letters, which is 40 code points but 60 UTF-16 units. The cut
  // keeps the 20 emoji and 12 letters; counting units instead would keep fewer characters and
  // could split a surrogate pair.
  auto cut = normalizeNickname(longName);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->toUcs4().size(), 32);
  // Cutting comes before the last trim: 31 letters, a space and "yz" make 34 code points, the
  // first 32 end in the space, and trimming it leaves 31.
  EXPECT_EQ(normalizeNickname(QString(31, QLatin1Char('x')) + QStringLiteral(" yz")), QString(31, QLatin1Char('x')));

  LinkedMap<std::int64_t, bool> pending;
  pending.set(4, true);
  SettingsPtr p = AppSettings::defaults()->withPending(a, pending);
  EXPECT_TRUE(p->toJson().contains("muted_pending"));
  // An empty map removes the server's entry, and with no server left the key itself is not
  // written.
  p = p->withPending(a, {});
  EXPECT_FALSE(p->toJson().contains("muted_pending"));
  EXPECT_TRUE(p->mutedPendingIn(a).empty());

  LinkedMap<std::int64_t, LevelMemory> levels;
  levels.set(1, LevelMemory{2.0, std::nullopt});
  SettingsPtr l = AppSettings::defaults()->withLevels(a, levels)->withLevels(b, levels)->withLevels(a, {});
  // Levels behave differently from nicknames: an empty map is stored as {} and the updated server
  // keeps its place, so a still comes before b.
  EXPECT_EQ(l->toJson()["friend_levels"].dump(), R"({"a":{},"b":{"1":{"gain_db":2.0}}})");
  EXPECT_EQ(l->levelsFor(b).size(), 1u);

  SettingsPtr m = AppSettings::defaults()->withMuted(a, {7, 3, 12});
  EXPECT_EQ(m->mutedIn(a), (std::set<std::int64_t>{3, 7, 12}));
  EXPECT_FALSE(m->withMuted(a, {})->toJson().contains("muted_channels"));
  // The gain exists only in the returned copy. The next check asks m itself and finds none, which
  // also shows that an unknown microphone gives an empty optional and not 0.
  EXPECT_EQ(m->withMicGain(QStringLiteral("Mic"), -3.0)->micGainFor(QStringLiteral("Mic")), -3.0);
  EXPECT_FALSE(m->micGainFor(QStringLiteral("Mic")));
}

// Each step records that it ran in a field of the settings, such as soundDefaults, so a later run
// leaves the user's own choice alone. With nothing to do, it returns the same object, which
// callers can detect by comparing pointers.
TEST(SettingsMigrations, OneTimeStepsRunOnceAndOtherwiseHandBackTheSameValue) {
  // Has no "sound_defaults" key, so the step is still due and will switch the sound off.
  SettingsPtr old = read(R"({"voice_notify_sound": true})");
  SettingsPtr migrated = old->withSoundDefaults();
  EXPECT_FALSE(migrated->voiceNotifySound);
  EXPECT_EQ(migrated->soundDefaults, 1);
  EXPECT_EQ(migrated->withSoundDefaults(), migrated);
  // The user turns the sound on again after the step. The marker is already 1, so another run must
  // not turn it off.
  SettingsPtr chosen = migrated->copyWith({.voiceNotifySound = true});
  EXPECT_TRUE(chosen->withSoundDefaults()->voiceNotifySound);

  // A chosen push-to-talk mode survives migrated(true). Only the default open mode is changed
  // there, to voice activity, and migrated(false) leaves even that as it is.
  SettingsPtr ptt = read(R"({"ptt_mode": "push_to_talk"})")->migrated(true);
  EXPECT_EQ(ptt->pttMode, PttMode::pushToTalk);
  EXPECT_EQ(ptt->voiceDefaults, 1);
  SettingsPtr open = AppSettings::defaults()->migrated(true);
  EXPECT_EQ(open->pttMode, PttMode::voiceActivity);
  EXPECT_EQ(open->migrated(true), open);
  EXPECT_EQ(AppSettings::defaults()->migrated(false)->pttMode, PttMode::open);

  // The decision depends on the settings it is made from: plain defaults give 0, while the already
  // migrated value gives 1. Once decided, the same object comes back.
  EXPECT_EQ(AppSettings::defaults()->withSetupCheckDecided()->setupCheck, 0);
  EXPECT_EQ(open->withSetupCheckDecided()->setupCheck, 1);
  SettingsPtr decided = open->withSetupCheckDecided();
  EXPECT_EQ(decided->withSetupCheckDecided(), decided);
}

TEST(SettingsAdvanced, CountsOnlyChangedAdvancedSettings) {
  EXPECT_EQ(streamingAdvancedChanged(StreamSettings()), 0);
  EXPECT_EQ(streamingAdvancedChanged(StreamSettings().copyWith({.maxKbps = 20000, .showStats = true})), 2);
  SettingsPtr s = AppSettings::defaults()->copyWith({.levelVoices = false});
  EXPECT_EQ(voiceAdvancedChanged(false, PttMode::open, true, true, *s), 1);
  // This record is counted three times below, and only the mode and the flags differ. The results
  // 3, 2 and 1 therefore come from which settings count in each situation, not from different
  // values.
  SettingsPtr v = AppSettings::defaults()->copyWith({
      .muteOnLock = true,
      .pttReleaseMs = 200,
      .voice = VoiceProcessing().copyWith(
          {.noiseFilter = NoiseFilter::off, .clickFilter = false, .agc = false, .vadSensitivity = 0.7}),
  });
  // Click filter off does not count while no noise filter runs; release delay only for push to talk.
  EXPECT_EQ(voiceAdvancedChanged(true, PttMode::voiceActivity, true, true, *v), 3);
  EXPECT_EQ(voiceAdvancedChanged(true, PttMode::pushToTalk, true, false, *v), 2);
  EXPECT_EQ(voiceAdvancedChanged(true, PttMode::pushToTalk, false, true, *v), 1);
}

TEST(SettingsRecords, TextForms) {
  EXPECT_EQ(HotKey::key(120).toString(), QStringLiteral("HotKey.key(120)"));
  // The flags after the key are ctrl, shift and alt in that order, and only those set appear in
  // the text.
  EXPECT_EQ((Shortcut{HotKey::key(77), true, false, true}.toString()),
            QStringLiteral("Shortcut(HotKey.key(77) ctrl alt)"));
  EXPECT_NE(std::hash<HotKey>()(HotKey::key(1)), std::hash<HotKey>()(HotKey::mouse(MouseButton::x1)));
}

TEST(SettingsRecords, KeyAndShortcutLabelsInBothLanguages) {
  // One row checks a key in both languages, given the name the system would supply for it.
  struct Case {
    HotKey key;
    const char* system;  // the hook's name of the key
    const char* en;
    const char* uk;
  };
  // A known key uses its own translated label even when the system offers a name: "Ctrl" for 0xA2
  // becomes "Left Ctrl". Otherwise a usable system name such as "M" or ";" is shown as it is.
  // Failing both, the code is shown in hexadecimal with at least two digits, so 7 gives 0x07 and
  // 0x15F keeps three.
  const Case cases[] = {
      {HotKey::mouse(MouseButton::middle), "", "Middle mouse", "Середня кнопка миші"},
      {HotKey::mouse(MouseButton::x2), "", "Mouse 5", "Миша 5"},
      {HotKey::key(0x63), "Num 3", "Num 3", "Num 3"},
      {HotKey::key(0x20), "Space", "Space", "Пробіл"},
      {HotKey::key(0x26), "Up", "Up", "Стрілка вгору"},
      {HotKey::key(0xA2), "Ctrl", "Left Ctrl", "Лівий Ctrl"},
      {HotKey::key(0xB3), "Play", "Play/Pause", "Відтворення/пауза"},
      {HotKey::key(0x4D), "M", "M", "M"},
      {HotKey::key(0x75), "F6", "F6", "F6"},
      {HotKey::key(0xBA), ";", ";", ";"},
      {HotKey::key(0x4D), "", "Key 0x4D", "Клавіша 0x4D"},      // no name from the system
      {HotKey::key(0x07), "Bell", "Key 0x07", "Клавіша 0x07"},  // a name not shown as it is
      {HotKey::key(0x15F), "?", "Key 0x15F", "Клавіша 0x15F"},
  };
  const auto en = strings(AppLanguage::en);
  const auto uk = strings(AppLanguage::uk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.toString().toStdString());
    // Both the system name and the expected label are decoded as UTF-8, which the Cyrillic texts
    // need.
    EXPECT_EQ(keyLabel(*en, c.key, QString::fromUtf8(c.system)), QString::fromUtf8(c.en));
    EXPECT_EQ(keyLabel(*uk, c.key, QString::fromUtf8(c.system)), QString::fromUtf8(c.uk));
  }
  // Knows a name for 0x4D alone. The arrow key 0x25 below gets an empty name, so its label has to
  // come from the translated texts.
  const KeyNameFunction names = [](int code) { return code == 0x4D ? QStringLiteral("M") : QString(); };
  EXPECT_EQ((Shortcut{HotKey::key(0x4D), true, true, false}.label(*en, names)), QStringLiteral("Ctrl+Shift+M"));
  // Modifier names stay the same in Ukrainian; only the label of the key or button is translated.
  EXPECT_EQ((Shortcut{HotKey::mouse(MouseButton::x1), false, false, true}.label(*uk, names)),
            QStringLiteral("Alt+Миша 4"));
  EXPECT_EQ((Shortcut{HotKey::key(0x25), true, false, true}.label(*uk, names)),
            QStringLiteral("Ctrl+Alt+Стрілка вліво"));
}

}  // namespace
}  // namespace tovrin::app
