#pragma once

// The UI scale arithmetic and its keys. A scale is counted in twentieths (5 % steps) between
// 0.80 and 1.50; every scale that reaches the screen, the settings or the window is snapped.

#include <QSize>
#include <QString>

#include <optional>

#include "app/settings/settings_types.h"  // snapScale

namespace tovrin::app {

class AppLocalizations;

/// One step down (direction < 0), up (> 0), or back to 1.0 (0).
double stepScale(int direction, double x);
/// "105 %" (English) or "105 %" with a no-break space (Ukrainian).
QString scaleLabel(const AppLocalizations& texts, double x);
/// 720 x 480 grown by the snapped scale, halves away from zero.
QSize minWindowSize(double scale);

/// A key as the global key filter sees it.
struct ScaleKey {
  int key = 0;           // Qt::Key; the keypad's keys give the same values
  quint32 scanCode = 0;  // X11 keycode (evdev code + 8), 0 when unknown
};

/// X11 keycodes of the keys found by position (USB HID usages 0x27, 0x0E and 0x38).
inline constexpr quint32 kScanDigit0 = 19;
inline constexpr quint32 kScanK = 45;
inline constexpr quint32 kScanSlash = 61;

/// +1 for "=", "+" and numpad plus; -1 for "-" and numpad minus; 0 for "0", numpad 0 or the
/// key in the digit-0 position; none for any other key.
std::optional<int> scaleShortcut(const ScaleKey& key);

/// The system's text-size factor as the screens use it: at most 1.6, no lower limit.
double clampTextFactor(double factor);

}  // namespace tovrin::app
