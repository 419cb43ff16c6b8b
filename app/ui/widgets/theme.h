#pragma once

// The one theme of the application: dark, mint accent. Colours, the type scale and the
// application-wide style sheet, which is rebuilt whenever the UI scale changes.

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace tovrin::app {

class UiMetrics;

namespace palette {
inline const QColor mint{0x34, 0xD3, 0x99};
inline const QColor page{0x0E, 0x10, 0x13};
inline const QColor surface{0x14, 0x17, 0x1C};
inline const QColor raised{0x23, 0x28, 0x30};
inline const QColor error{0xF8, 0x71, 0x71};
inline const QColor amber{0xF5, 0xB9, 0x42};
inline const QColor soft{0xC3, 0xC9, 0xD3};
inline const QColor dim{0x8B, 0x93, 0xA1};
inline const QColor bright{0xFF, 0xFF, 0xFF};
inline const QColor divider{255, 255, 255, 31};            // 12 %
inline const QColor focusHighlight{0x34, 0xD3, 0x99, 46};  // 18 %
inline const QColor selectedRow{255, 255, 255, 26};        // 10 %
/// Mint at 12 % over the surface: the ground of the top banners.
QColor updateBannerGround();
/// Mint at 45 %: the banners' bottom rule.
QColor bannerRule();
}  // namespace palette

/// Text roles of the type scale.
enum class TextRole {
  headline,
  titleLarge,
  titleMedium,
  titleSmall,
  bodyLarge,
  bodyMedium,
  bodySmall,
  labelLarge,
  labelMedium,
  labelSmall
};

/// A text style: size, weight, spacing and colour; the four modifiers return changed copies.
struct TovrinTextStyle {
  double size = 16;
  int weight = 400;
  double letterSpacing = 0;
  double lineHeight = 22;
  QColor color = palette::bright;

  /// The base style of list rows and bars: title large at weight 400.
  static TovrinTextStyle regular();
  static TovrinTextStyle of(TextRole role);
  TovrinTextStyle strong() const;
  TovrinTextStyle soft() const;
  TovrinTextStyle dim() const;
  TovrinTextStyle bright() const;
  TovrinTextStyle sized(double px) const;
  TovrinTextStyle colored(const QColor& c) const;
};

// The family names the shipped files declare (the IBM Plex Sans and Space Grotesk faces).
inline constexpr const char* kTextFamily = "IBM Plex Sans";
inline constexpr const char* kBrandFamily = "Space Grotesk";
inline constexpr const char* kIconFamily = "lucide";

/// The font of a style at the current scale.
QFont styleFont(const UiMetrics& metrics, const TovrinTextStyle& style);
/// The text family with its emoji fallbacks, at a pixel size.
QFont textFamilyFont(int pixelSize);
/// The wordmark's family, bold, at a pixel size.
QFont brandFont(int pixelSize);
/// Sets font and colour of a label from a style.
void applyStyle(QLabel* label, const UiMetrics& metrics, const TovrinTextStyle& style);

/// The style sheet of the whole window at the current scale: grounds, fields, buttons with the
/// focus ring, menus, tooltips, scroll bars.
QString tovrinStyleSheet(const UiMetrics& metrics);
/// Palette, font families and style sheet for the application.
void applyTovrinTheme(QApplication& app, const UiMetrics& metrics);

/// A label for server text: plain text only (a name never becomes markup).
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
/// "&" doubled, for texts on buttons and in menus.
QString escapeMnemonic(QString text);
/// `font` at `factor` of its size, in the unit it is sized in (the theme sizes most fonts in pixels).
QFont scaledFont(QFont font, double factor);

}  // namespace tovrin::app
