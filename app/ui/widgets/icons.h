#pragma once

// The icon font's code points the screens use, in one table.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QToolButton;

namespace tovrin::app {

class UiMetrics;

namespace icon {
inline constexpr char32_t back = 0xE048;
inline constexpr char32_t close = 0xE1B2;
inline constexpr char32_t drawer = 0xE115;
inline constexpr char32_t plus = 0xE13D;
inline constexpr char32_t hash = 0xE0EF;
inline constexpr char32_t bellOff = 0xE05A;
inline constexpr char32_t speaker = 0xE1AB;
inline constexpr char32_t menu = 0xE0B6;
// In lucide-static 1.87.0 the code points U+E410 and U+E62D draw "moon-star" and "file-user";
// its codepoints.json names the intended glyphs "message-square-heart" and "headphone-off".
inline constexpr char32_t feedback = 0xE56F;
inline constexpr char32_t deafened = 0xE629;
inline constexpr char32_t settings = 0xE154;
inline constexpr char32_t eye = 0xE0BA;
inline constexpr char32_t eyeOff = 0xE0BB;
inline constexpr char32_t micOff = 0xE119;
inline constexpr char32_t camera = 0xE1A5;
inline constexpr char32_t chevronRight = 0xE06F;
inline constexpr char32_t spinner = 0xE10A;
inline constexpr char32_t chevronUp = 0xE070;
inline constexpr char32_t bug = 0xE20C;
inline constexpr char32_t lightbulb = 0xE1C2;
inline constexpr char32_t warning = 0xE193;
inline constexpr char32_t image = 0xE0F6;
inline constexpr char32_t join = 0xE10D;
inline constexpr char32_t mic = 0xE118;
inline constexpr char32_t headphones = 0xE0F1;
inline constexpr char32_t reply = 0xE22A;
inline constexpr char32_t react = 0xE301;
inline constexpr char32_t pin = 0xE259;
inline constexpr char32_t unpin = 0xE2B6;
inline constexpr char32_t edit = 0xE1F9;
inline constexpr char32_t trash = 0xE18E;
inline constexpr char32_t copy = 0xE09E;
inline constexpr char32_t search = 0xE151;
inline constexpr char32_t smile = 0xE164;
inline constexpr char32_t arrowDown = 0xE042;
inline constexpr char32_t imageOff = 0xE1C0;
inline constexpr char32_t externalLink = 0xE0B9;
inline constexpr char32_t monitor = 0xE11D;
inline constexpr char32_t appWindow = 0xE426;
}  // namespace icon

/// The glyph as text for the icon font.
QString iconText(char32_t codePoint);
/// The glyph drawn into an icon of `size` logical pixels.
QIcon glyphIcon(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color);
/// The icon font at `size` logical pixels.
QFont iconFont(const UiMetrics& metrics, double size);
/// The icon font at `pixels` device-independent pixels, for views that lay out in fixed pixels.
QFont iconFontPx(int pixels);
/// The glyph drawn into an icon of `pixels` device-independent pixels.
QIcon glyphIconPx(char32_t codePoint, int pixels, const QColor& color);
/// Shows the glyph as the tool button's icon, in the button's own text colour.
void setGlyph(QToolButton* button, char32_t codePoint, int pixels);

}  // namespace tovrin::app
