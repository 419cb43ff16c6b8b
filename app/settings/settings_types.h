#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

// The language, the wire enumerations and the window rectangle are the ones the protocol and the
// texts use, so that one value passes between them unconverted.
#include "app/l10n/app_localizations.h"
#include "app/proto/helper_answers.h"
#include "app/proto/wire_enums.h"

namespace tovrin::app {

enum class PttMode { open, pushToTalk, voiceActivity, pushToMute };
enum class NoiseFilter { off, standard, strong };
enum class CompressorPreset { off, light, strong };
enum class MouseButton { middle, x1, x2 };
enum class ShortcutAction { mute, deafen, leave, takeBackControl };
enum class SoundGroup { myJoins, friendJoins, friendLive, mute, deafen, pushToTalk, messages, connection };

inline constexpr ShortcutAction kShortcutActions[] = {ShortcutAction::mute, ShortcutAction::deafen,
                                                      ShortcutAction::leave, ShortcutAction::takeBackControl};
inline constexpr SoundGroup kSoundGroups[] = {SoundGroup::myJoins,  SoundGroup::friendJoins, SoundGroup::friendLive,
                                              SoundGroup::mute,     SoundGroup::deafen,      SoundGroup::pushToTalk,
                                              SoundGroup::messages, SoundGroup::connection};

/// The send mode's wire name, and its reader: anything unknown is `open`.
const char* pttModeWire(PttMode mode);
PttMode pttModeFromWire(const std::string& text);

const char* noiseFilterName(NoiseFilter value);
const char* compressorName(CompressorPreset value);
const char* mouseButtonName(MouseButton value);
const char* shortcutActionName(ShortcutAction action);
const char* soundGroupKey(SoundGroup group);

/// A push-to-talk key: a Windows virtual-key code or a mouse button, exactly one of the two.
class HotKey {
 public:
  static HotKey key(int code) { return HotKey(code, std::nullopt); }
  static HotKey mouse(MouseButton button) { return HotKey(std::nullopt, button); }

  std::optional<int> keyCode() const { return key_; }
  std::optional<MouseButton> mouseButton() const { return mouse_; }

  static std::optional<HotKey> fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
  bool operator==(const HotKey&) const = default;

 private:
  HotKey(std::optional<int> key, std::optional<MouseButton> mouse) : key_(key), mouse_(mouse) {}
  std::optional<int> key_;
  std::optional<MouseButton> mouse_;
};

/// The push-to-talk hook's own name of a key code.
using KeyNameFunction = std::function<QString(int code)>;

/// The display name of a push-to-talk key: mouse buttons and the keys whose names differ by
/// language from the texts, the keys the system names well by `systemName`, any other key by its
/// code ("Key 0x7E").
QString keyLabel(const AppLocalizations& texts, const HotKey& key, const QString& systemName);

struct Shortcut {
  HotKey key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;

  /// "Ctrl", "Shift" and "Alt" as held, then the key's label, joined with "+".
  QString label(const AppLocalizations& texts, const KeyNameFunction& keyName) const;

  static std::optional<Shortcut> fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
  bool operator==(const Shortcut&) const = default;
};

/// The remembered loudness of one friend's voice.
struct LevelMemory {
  double gainDb = 0.0;
  std::optional<double> peakDbfs;

  static std::optional<LevelMemory> fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
  bool operator==(const LevelMemory&) const = default;
};

/// The remembered call, for rejoining after a restart. It names the signed-in user, so that
/// another account on the same server is never offered (or auto-joined into) the channel.
struct LastCall {
  QString server;
  std::int64_t channel = 0;
  std::int64_t at = 0;
  std::int64_t user = 0;

  static std::optional<LastCall> fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const LastCall&) const = default;
};

/// The viewer window's last place, in pixels, read as settings are: none unless all four are
/// integers and the size is positive.
std::optional<WindowRect> windowRectFromJson(const Json& json);
Json windowRectJson(const WindowRect& rect);

/// Interface scale: steps of 0.05 within 0.80..1.50; a non-finite value gives 1.0.
double snapScale(double scale);

}  // namespace tovrin::app

template <>
struct std::hash<tovrin::app::HotKey> {
  std::size_t operator()(const tovrin::app::HotKey& k) const noexcept {
    return std::hash<int>()(k.keyCode().value_or(-1)) * 31 +
           std::hash<int>()(k.mouseButton() ? int(*k.mouseButton()) : -1);
  }
};
