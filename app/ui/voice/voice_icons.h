#pragma once

// The icon font's code points of the voice panel, the video pane and the camera tiles.

#include "app/ui/widgets/icons.h"

namespace tovrin::app::voiceicon {
inline constexpr char32_t dismiss = 57778;
inline constexpr char32_t rejoin = 57771;
inline constexpr char32_t camera = 57765;
inline constexpr char32_t cameraOff = 57766;
inline constexpr char32_t micOff = 57625;
inline constexpr char32_t mic = 57624;
// The shipped font draws another glyph at the headphones-off code point (58925); the widgets'
// icon table names the one it carries.
inline constexpr char32_t headphonesOff = 0xE629;
inline constexpr char32_t headphones = 57585;
inline constexpr char32_t leave = 57656;
inline constexpr char32_t goLive = 57629;
inline constexpr char32_t eye = 57530;
inline constexpr char32_t eyeOff = 57531;
inline constexpr char32_t switchCamera = 57724;
inline constexpr char32_t back = 57416;
}  // namespace tovrin::app::voiceicon
