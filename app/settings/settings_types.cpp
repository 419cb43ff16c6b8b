/*
 * Converts the small value types of the settings to JSON and to display text, and reads them back
 * from JSON. When a part they need is missing or unusable, the readers answer with nothing or a
 * default instead of a half-filled value. Shortcut builds on HotKey in both directions, and its
 * label goes through keyLabel, which tries several sources of a name and ends at the raw key code.
 * Where a name is read back here, the reader compares against the writer's own spelling, so the
 * two cannot drift apart. Nothing here keeps state between calls.
 */
#include "app/settings/settings_types.h"

#include <QStringList>

#include <charconv>

#include "app/settings/json_read.h"

namespace tovrin::app {

using namespace json_read;

const char* pttModeWire(PttMode mode) {
  switch (mode) {
    case PttMode::open:
      return "open";
    case PttMode::pushToTalk:
      return "push_to_talk";
    case PttMode::voiceActivity:
      return "voice_activity";
    case PttMode::pushToMute:
      return "push_to_mute";
  }
  return "open";
}

// Searches by comparing with pttModeWire's output, case included. A new mode must be added to this
// list as well as to the switch, or its stored name reads back as open.
PttMode pttModeFromWire(const std::string& text) {
  for (auto mode : {PttMode::open, PttMode::pushToTalk, PttMode::voiceActivity, PttMode::pushToMute}) {
    if (text == pttModeWire(mode)) {
      return mode;
    }
  }
  return PttMode::open;
}

const char* noiseFilterName(NoiseFilter value) {
  switch (value) {
    case NoiseFilter::off:
      return "off";
    case NoiseFilter::standard:
      return "standard";
    // Strong leaves the switch to share the final return, so a value outside the enum is also
    // named "strong", which is the default in the voice table.
    case NoiseFilter::strong:
      break;
  }
  return "strong";
}

const char* compressorName(CompressorPreset value) {
  switch (value) {
    case CompressorPreset::off:
      return "off";
    case CompressorPreset::strong:
      return "strong";
    case CompressorPreset::light:
      break;
  }
  return "light";
}

const char* mouseButtonName(MouseButton value) {
  switch (value) {
    case MouseButton::x1:
      return "x1";
    case MouseButton::x2:
      return "x2";
    case MouseButton::middle:
      break;
  }
  return "middle";
}

const char* shortcutActionName(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::deafen:
      return "deafen";
    case ShortcutAction::leave:
      return "leave";
    case ShortcutAction::takeBackControl:
      return "takeBackControl";
    case ShortcutAction::mute:
      break;
  }
  return "mute";
}

const char* soundGroupKey(SoundGroup group) {
  switch (group) {
    case SoundGroup::myJoins:
      return "my_joins";
    case SoundGroup::friendJoins:
      return "friend_joins";
    case SoundGroup::friendLive:
      return "friend_live";
    case SoundGroup::mute:
      return "mute";
    case SoundGroup::deafen:
      return "deafen";
    case SoundGroup::pushToTalk:
      return "push_to_talk";
    case SoundGroup::messages:
      return "messages";
    case SoundGroup::connection:
      break;
  }
  return "connection";
}

// "key" is tried before "mouse", and an unusable "key" does not end the search: {"key":
// 5000000000, "mouse": "x1"} is beyond int, so it gives the x1 button. With neither usable, there
// is no hot key.
std::optional<HotKey> HotKey::fromJson(const Json& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  // Virtual-key codes are small; anything beyond int is not a key.
  if (auto code = integer(member(json, "key")); code && *code >= INT32_MIN && *code <= INT32_MAX) {
    return HotKey::key(int(*code));
  }
  if (auto name = string(member(json, "mouse"))) {
    for (auto b : {MouseButton::middle, MouseButton::x1, MouseButton::x2}) {
      if (*name == mouseButtonName(b)) {
        return HotKey::mouse(b);
      }
    }
  }
  return std::nullopt;
}

Json HotKey::toJson() const {
  Json j = Json::object();
  if (key_) {
    j["key"] = *key_;
  } else {
    // The two factories set exactly one of the members, so without a key code the button is
    // present and the fallback to middle is not reached.
    j["mouse"] = mouseButtonName(mouse_.value_or(MouseButton::middle));
  }
  return j;
}

QString HotKey::toString() const {
  if (key_) {
    return QStringLiteral("HotKey.key(%1)").arg(*key_);
  }
  return QStringLiteral("HotKey.mouse(MouseButton.%1)").arg(mouseButtonName(mouse_.value_or(MouseButton::middle)));
}

// The hot key is an object nested under "key", as in {"key": {"key": 112}, "ctrl": true}. Without
// a valid one the whole shortcut is dropped, since modifiers alone cannot make a Shortcut.
std::optional<Shortcut> Shortcut::fromJson(const Json& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  const Json* key = member(json, "key");
  auto hot = key ? HotKey::fromJson(*key) : std::nullopt;
  if (!hot) {
    return std::nullopt;
  }
  return Shortcut{*hot, exactlyTrue(member(json, "ctrl")), exactlyTrue(member(json, "shift")),
                  exactlyTrue(member(json, "alt"))};
}

Json Shortcut::toJson() const {
  Json j = Json::object();
  j["key"] = key.toJson();
  j["ctrl"] = ctrl;
  j["shift"] = shift;
  j["alt"] = alt;
  return j;
}

namespace {

// Windows virtual-key codes: the hook's key vocabulary on every platform.
std::optional<TextKey> namedKey(int code) {
  switch (code) {
    case 0x20:
      return TextKey::keySpace;
    case 0x25:
      return TextKey::keyLeft;
    case 0x26:
      return TextKey::keyUp;
    case 0x27:
      return TextKey::keyRight;
    case 0x28:
      return TextKey::keyDown;
    case 0x5B:
      return TextKey::keyLeftWin;
    case 0x5C:
      return TextKey::keyRightWin;
    case 0x5D:
      return TextKey::keyMenu;
    case 0xA0:
      return TextKey::keyLeftShift;
    case 0xA1:
      return TextKey::keyRightShift;
    case 0xA2:
      return TextKey::keyLeftCtrl;
    case 0xA3:
      return TextKey::keyRightCtrl;
    case 0xA4:
      return TextKey::keyLeftAlt;
    case 0xA5:
      return TextKey::keyRightAlt;
    case 0xAD:
      return TextKey::keyMute;
    case 0xAE:
      return TextKey::keyVolumeDown;
    case 0xAF:
      return TextKey::keyVolumeUp;
    case 0xB0:
      return TextKey::keyNextTrack;
    case 0xB1:
      return TextKey::keyPreviousTrack;
    case 0xB3:
      return TextKey::keyPlayPause;
    default:
      return std::nullopt;
  }
}

// Keys whose system name is what the user sees on the key: digits, letters, F1 to F24, the
// editing and lock keys, the number pad's operators and the punctuation keys.
bool systemNamed(int code) {
  // These are the Shift, Ctrl and Alt codes that name no side (0x10 to 0x12), while the left and
  // right ones are in namedKey. The number pad's digits are in neither, because keyLabel handles
  // them first.
  switch (code) {
    case 0x08:
    case 0x09:
    case 0x0C:
    case 0x0D:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x1B:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x90:
    case 0x91:
    case 0xE2:
      return true;
    default:
      break;
  }
  return (code >= 0x30 && code <= 0x39) || (code >= 0x41 && code <= 0x5A) || (code >= 0x6A && code <= 0x6F) ||
         (code >= 0x70 && code <= 0x87) || (code >= 0xBA && code <= 0xC0) || (code >= 0xDB && code <= 0xDF);
}

}  // namespace

// Tries the sources in order: mouse button, number pad digit, translated text, system name, code.
// For 0x65 the result is "Num 5". For 0x7E it is the system's name if there is one, otherwise the
// code text.
QString keyLabel(const AppLocalizations& texts, const HotKey& key, const QString& systemName) {
  if (const auto button = key.mouseButton()) {
    switch (*button) {
      case MouseButton::middle:
        return texts.text(TextKey::keyMiddleMouse);
      case MouseButton::x1:
        return texts.text(TextKey::keyMouse4);
      case MouseButton::x2:
        return texts.text(TextKey::keyMouse5);
    }
  }
  // A key that is not a mouse button has a code, so the 0 only stands in for a button value
  // outside the enum.
  const int code = key.keyCode().value_or(0);
  if (code >= 0x60 && code <= 0x69) {
    return QStringLiteral("Num ") + QString::number(code - 0x60);
  }
  if (const auto named = namedKey(code)) {
    return texts.text(*named);
  }
  // A name the system left empty falls back to the code as well.
  if (systemNamed(code) && !systemName.trimmed().isEmpty()) {
    return systemName;
  }
  // Pads to at least two digits, so 7 becomes "0x07". The cast to unsigned matters for negative
  // codes, which HotKey::fromJson lets through: -1 shows as "0xFFFFFFFF" and not with a minus
  // sign.
  return texts.text(TextKey::keyCodeText,
                    QStringLiteral("0x") +
                        QString::number(static_cast<unsigned>(code), 16).toUpper().rightJustified(2, QLatin1Char('0')));
}

QString Shortcut::label(const AppLocalizations& texts, const KeyNameFunction& keyName) const {
  QStringList parts;
  if (ctrl) {
    parts << QStringLiteral("Ctrl");
  }
  if (shift) {
    parts << QStringLiteral("Shift");
  }
  if (alt) {
    parts << QStringLiteral("Alt");
  }
  const auto code = key.keyCode();
  // Calling an empty std::function throws, so keyName is asked only when it is set and the key has
  // a code. Otherwise keyLabel gets an empty name and falls back to the code for keys it would
  // have named by the system.
  parts << keyLabel(texts, key, code && keyName ? keyName(*code) : QString());
  return parts.join(QLatin1Char('+'));
}

// Fixed, untranslated form: F1 (code 112) with Ctrl gives "Shortcut(HotKey.key(112) ctrl)".
QString Shortcut::toString() const {
  QString s = QStringLiteral("Shortcut(") + key.toString();
  if (ctrl) {
    s += QStringLiteral(" ctrl");
  }
  if (shift) {
    s += QStringLiteral(" shift");
  }
  if (alt) {
    s += QStringLiteral(" alt");
  }
  return s + QStringLiteral(")");
}

// The gain is required and is clamped, but a peak above 0 is discarded, not clamped, and the
// record survives without it. A gain of 20.5 with a peak of 3.5 is read as 12 dB and no peak.
std::optional<LevelMemory> LevelMemory::fromJson(const Json& json) {
  auto gain = finite(member(json, "gain_db"));
  if (!gain) {
    return std::nullopt;
  }
  LevelMemory m;
  m.gainDb = clamp(*gain, -12.0, 12.0);
  if (auto peak = finite(member(json, "peak_dbfs")); peak && *peak <= 0.0) {
    m.peakDbfs = *peak;
  }
  return m;
}

Json LevelMemory::toJson() const {
  Json j = Json::object();
  j["gain_db"] = gainDb;
  // An unknown peak is left out instead of written as null or 0, as 0 would read back as a real
  // peak.
  if (peakDbfs) {
    j["peak_dbfs"] = *peakDbfs;
  }
  return j;
}

QString LevelMemory::toString() const {
  return QStringLiteral("LevelMemory(%1 dB, peak %2)")
      .arg(gainDb)
      .arg(peakDbfs ? QString::number(*peakDbfs) : QStringLiteral("null"));
}

// All four members are required. The channel and user must not be negative, while the time is
// taken as it stands.
std::optional<LastCall> LastCall::fromJson(const Json& json) {
  auto server = text(member(json, "server"));
  auto channel = integer(member(json, "channel"));
  auto at = integer(member(json, "at"));
  auto user = integer(member(json, "user"));
  // A record that names no user (an older file) could belong to anyone: it is no record.
  if (!server || !channel || *channel < 0 || !at || !user || *user < 0) {
    return std::nullopt;
  }
  return LastCall{*server, *channel, *at, *user};
}

Json LastCall::toJson() const {
  Json j = Json::object();
  j["server"] = str(server);
  j["channel"] = channel;
  j["at"] = at;
  j["user"] = user;
  return j;
}

// Only the size has to be positive. Negative x and y are kept, since a monitor to the left of or
// above the primary one has such coordinates.
std::optional<WindowRect> windowRectFromJson(const Json& json) {
  auto x = integer(member(json, "x"));
  auto y = integer(member(json, "y"));
  auto w = integer(member(json, "width"));
  auto h = integer(member(json, "height"));
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) {
    return std::nullopt;
  }
  return WindowRect{*x, *y, *w, *h};
}

Json windowRectJson(const WindowRect& rect) {
  Json j = Json::object();
  j["x"] = rect.x;
  j["y"] = rect.y;
  j["width"] = rect.width;
  j["height"] = rect.height;
  return j;
}

// Counts in twentieths, so 16 to 30 stand for 0.80 to 1.50: 1.13 becomes 22.6, rounds to 23 and
// gives 1.15, while 2.0 is held at 30 and gives 1.5. Infinity is caught first and gives 1.0, not
// the upper end.
double snapScale(double scale) {
  if (!std::isfinite(scale)) {
    return 1.0;
  }
  return double(roundClamped(scale * 20.0, 16, 30)) / 20.0;
}

namespace json_read {

// Accepts a whole decimal integer with an optional sign: "+5" gives 5 and "-5" gives -5. Blanks,
// trailing characters and values beyond 64 bits give none. Leading zeros are allowed, so "07" and
// "7" are different keys with the same number.
std::optional<std::int64_t> parseIntKey(const std::string& key) {
  std::string_view v = key;
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // std::from_chars reads a minus but no plus, so the plus is removed by hand. Without this
    // check "+-5" would then pass as -5.
    if (!v.empty() && v.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Parsing stops quietly at the first character that is not a digit, so the end pointer has to be
  // compared too: "5x" reports no error but leaves the "x" unread.
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace json_read
}  // namespace tovrin::app
