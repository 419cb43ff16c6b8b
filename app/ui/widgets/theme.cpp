/*
 * Turns the fixed colours and type scale into the fonts, palette and style sheet the application
 * wears. A style is a plain value: it is picked by role, changed through copies, and becomes a
 * font only when styleFont applies the metrics. Label colours travel by palette rather than by
 * sheet, so applyStyle stores the ink on the label and a shared event filter puts it back after
 * each palette change that loses it. Sizes are worked out when a function runs, so a new scale
 * shows only once the theme and styles are applied again.
 */
#include "app/ui/widgets/theme.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPalette>
#include <QTextDocument>

#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace palette {

QColor updateBannerGround() {
  // Mixed once, on the first call, into an opaque colour: red, for example, comes to 52 × 0.12 +
  // 20 × 0.88 = 23.84 of 255. The style sheet can then use it as a plain name without alpha.
  static const QColor ground = [] {
    const double a = 0.12;
    return QColor::fromRgbF(static_cast<float>(mint.redF() * a + surface.redF() * (1 - a)),
                            static_cast<float>(mint.greenF() * a + surface.greenF() * (1 - a)),
                            static_cast<float>(mint.blueF() * a + surface.blueF() * (1 - a)));
  }();
  return ground;
}

QColor bannerRule() {
  // The banner rule in the style sheet spells out the same four numbers, so a change here has to
  // be made there too.
  return QColor(0x34, 0xD3, 0x99, 115);
}

}  // namespace palette

TovrinTextStyle TovrinTextStyle::regular() {
  return {16, 400, 0, 22, palette::bright};
}

// Each role starts out bright; softer text comes from the modifiers. These chain because each
// returns a copy: of(bodyMedium).strong().dim() is 14 px at weight 600 in the dim colour, and the
// style it started from is unchanged.
TovrinTextStyle TovrinTextStyle::of(TextRole role) {
  switch (role) {
    case TextRole::headline:
      return {20, 600, 0, 28, palette::bright};
    case TextRole::titleLarge:
      return {16, 600, 0, 22, palette::bright};
    case TextRole::titleMedium:
    case TextRole::bodyLarge:
      return {16, 400, 0, 24, palette::bright};
    case TextRole::titleSmall:
    case TextRole::labelLarge:
      return {14, 600, 0.16, 20, palette::bright};
    case TextRole::bodyMedium:
      return {14, 400, 0.16, 20, palette::bright};
    case TextRole::bodySmall:
      return {12, 400, 0.32, 16, palette::bright};
    case TextRole::labelMedium:
      return {12, 600, 0.32, 16, palette::bright};
    case TextRole::labelSmall:
      return {11, 600, 0.32, 16, palette::bright};
  }
  // Reached only by a value outside the enum. Without a default case in the switch, compilers can
  // warn when a new role is left out.
  return regular();
}

TovrinTextStyle TovrinTextStyle::strong() const {
  auto s = *this;
  s.weight = 600;
  return s;
}
TovrinTextStyle TovrinTextStyle::soft() const {
  return colored(palette::soft);
}
TovrinTextStyle TovrinTextStyle::dim() const {
  return colored(palette::dim);
}
TovrinTextStyle TovrinTextStyle::bright() const {
  return colored(palette::bright);
}
TovrinTextStyle TovrinTextStyle::sized(double px) const {
  auto s = *this;
  s.size = px;
  return s;
}
TovrinTextStyle TovrinTextStyle::colored(const QColor& c) const {
  auto s = *this;
  s.color = c;
  return s;
}

QFont textFamilyFont(int pixelSize) {
  QFont f(QString::fromLatin1(kTextFamily));
  // The text family comes first, so the emoji families serve only the characters it lacks.
  f.setFamilies(
      {QString::fromLatin1(kTextFamily), QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji")});
  f.setPixelSize(pixelSize);
  return f;
}

QFont brandFont(int pixelSize) {
  QFont f(QString::fromLatin1(kBrandFamily));
  // The packaged 700 face names its family "Space Grotesk Light".
  f.setFamilies({QString::fromLatin1(kBrandFamily), QStringLiteral("Space Grotesk Light")});
  f.setWeight(QFont::Bold);
  f.setPixelSize(pixelSize);
  return f;
}

QFont styleFont(const UiMetrics& metrics, const TovrinTextStyle& style) {
  QFont f = textFamilyFont(metrics.fontPx(style.size));
  f.setWeight(style.weight >= 600 ? QFont::DemiBold : QFont::Normal);
  f.setLetterSpacing(QFont::AbsoluteSpacing, style.letterSpacing * metrics.scale());
  return f;
}

namespace {

// Names the dynamic property in which applyStyle leaves a label's colour for InkKeeper to read.
constexpr const char* kInk = "tovrinInk";

void setInk(QLabel* label, const QColor& ink) {
  QPalette p = label->palette();
  // Every role a label's text can take: over a button's ground it is the button's text role.
  constexpr QPalette::ColorRole roles[] = {QPalette::WindowText, QPalette::ButtonText, QPalette::Text};
  // setPalette sends another PaletteChange, which comes back here through InkKeeper; this test
  // ends that round. The colour alone is not enough: it may merely be inherited, so each role must
  // also be set on the label's own palette.
  if (std::all_of(std::begin(roles), std::end(roles), [&](QPalette::ColorRole role) {
        return p.isBrushSet(QPalette::Active, role) && p.color(role) == ink;
      })) {
    return;
  }
  // Without a colour group, setColor covers active, inactive and disabled alike, so a disabled
  // label keeps its ink.
  for (const QPalette::ColorRole role : roles) {
    p.setColor(role, ink);
  }
  label->setPalette(p);
}

// A style sheet's polish puts back the palette a widget had before it was first polished (and
// the application's sheet polishes every widget anew when the scale changes): a label's ink is
// set again whenever its palette is changed away from it.
class InkKeeper : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::PaletteChange) {
      // A sheet the label was given after its style decides its colour.
      if (auto* label = qobject_cast<QLabel*>(watched); label && label->styleSheet().isEmpty()) {
        const QVariant ink = label->property(kInk);
        if (ink.isValid()) {
          setInk(label, ink.value<QColor>());
        }
      }
    }
    // The filter only reacts to the event; the label still has to receive it.
    return false;
  }
};

InkKeeper& inkKeeper() {
  static auto* keeper = new InkKeeper;  // for the life of the program, as the labels it serves
  return *keeper;
}

}  // namespace

void applyStyle(QLabel* label, const UiMetrics& metrics, const TovrinTextStyle& style) {
  if (!label->styleSheet().isEmpty()) {
    label->setStyleSheet(QString());  // the style replaces a colour given by a sheet before it
  }
  label->setFont(styleFont(metrics, style));
  // The property has to hold the new colour before setInk runs. On a label styled earlier the
  // filter is already in place, and the palette change would make it restore the previous ink.
  label->setProperty(kInk, style.color);
  // Styling a label repeatedly is fine: Qt keeps a single entry for a filter that is installed
  // again.
  label->installEventFilter(&inkKeeper());
  setInk(label, style.color);
}

QString tovrinStyleSheet(const UiMetrics& m) {
  // Lengths go through px and the tooltip's font size through fpx, so only the latter grows with
  // the system's text size. Borders are written as bare pixels and stay the same at every scale.
  const auto px = [&](double v) { return QString::number(m.px(v)); };
  const auto fpx = [&](double v) { return QString::number(m.fontPx(v)); };
  // The markers are filled by position from the single arg call at the end, so a new length means
  // a new marker and a matching argument. Outlined buttons trade margin for border on focus: 1 + 1
  // at rest and 2 + 0 focused, both 2 px a side. At scale 1 a push button is thus at least 32 + 2
  // × 8 + 2 × 2 = 52 px high.
  return QStringLiteral(
             "QWidget#page { background: #0E1013; }\n"
             "QWidget[ground=\"surface\"] { background: #14171C; }\n"
             "QWidget[ground=\"banner\"] { background: %2; border-bottom: 1px solid rgba(52,211,153,115); }\n"
             "QLineEdit { background: #14171C; border: 1px solid rgba(255,255,255,46); border-radius: %1px; "
             "padding: %3px %4px; color: #FFFFFF; selection-background-color: rgba(52,211,153,90); }\n"
             "QLineEdit:focus { border: 2px solid #34D399; }\n"
             "QLineEdit:disabled, QLineEdit:read-only { color: #8B93A1; }\n"
             "QWidget#composer-box { background: #232830; border-radius: %1px; }\n"
             "QPlainTextEdit#composer-input { background: transparent; border: none; color: #FFFFFF; "
             "selection-background-color: rgba(52,211,153,90); }\n"
             // A transparent ring at rest, so the focus ring never changes the size (and cuts no text).
             "QPushButton { border: 2px solid transparent; border-radius: %1px; padding: %3px %5px; min-height: %6px; "
             "}\n"
             "QPushButton:focus { border: 2px solid #34D399; }\n"
             "QPushButton[kind=\"filled\"] { background: #34D399; color: #0E1013; font-weight: 600; }\n"
             "QPushButton[kind=\"filled\"]:disabled { background: rgba(255,255,255,31); color: #8B93A1; }\n"
             "QPushButton[kind=\"outlined\"] { border: 1px solid #8B93A1; margin: 1px; color: #34D399; }\n"
             "QPushButton[kind=\"outlined\"]:focus { border: 2px solid #34D399; margin: 0; }\n"
             "QPushButton[kind=\"outlined\"]:disabled { border: 1px solid rgba(255,255,255,31); color: #8B93A1; }\n"
             "QPushButton[kind=\"text\"] { color: #34D399; background: transparent; }\n"
             "QPushButton[kind=\"quiet\"] { color: #C3C9D3; background: transparent; }\n"
             "QPushButton[kind=\"text\"]:hover, QPushButton[kind=\"quiet\"]:hover { background: rgba(255,255,255,20); "
             "}\n"
             "QPushButton[kind=\"text\"]:disabled, QPushButton[kind=\"quiet\"]:disabled { color: #8B93A1; }\n"
             "QToolButton { border: none; border-radius: %1px; padding: %7px; color: #8B93A1; }\n"
             "QToolButton:hover { background: rgba(255,255,255,20); }\n"
             "QToolButton:focus { border: 2px solid #34D399; }\n"
             "QMenu { background: #14171C; border: 1px solid rgba(255,255,255,31); border-radius: %1px; padding: %7px "
             "0; }\n"
             "QMenu::item { padding: 0 %5px; min-height: %8px; color: #C3C9D3; }\n"
             "QMenu::item:selected { background: rgba(255,255,255,26); }\n"
             "QMenu::item:disabled { color: #5A616C; }\n"
             "QToolTip { background: #E8EBF0; color: #0E1013; border: none; padding: %7px; font-size: %9px; }\n"
             "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }\n"
             "QScrollBar:vertical { background: transparent; width: %7px; }\n"
             "QScrollBar::handle:vertical { background: rgba(255,255,255,40); border-radius: 2px; min-height: 24px; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }\n"
             "QDialog { background: #14171C; }\n")
      .arg(px(8), palette::updateBannerGround().name(), px(8), px(12), px(16), px(32), px(4), px(48), fpx(12));
}

// The font and sheet hold pixel values computed from the metrics now, so this has to run again
// after the scale or text factor changes.
void applyTovrinTheme(QApplication& app, const UiMetrics& metrics) {
  QPalette p;
  p.setColor(QPalette::Window, palette::page);
  p.setColor(QPalette::Base, palette::surface);
  p.setColor(QPalette::AlternateBase, palette::raised);
  p.setColor(QPalette::Button, palette::surface);
  p.setColor(QPalette::WindowText, palette::bright);
  p.setColor(QPalette::Text, palette::bright);
  p.setColor(QPalette::ButtonText, palette::bright);
  p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 128));  // the text's white at half
  p.setColor(QPalette::Highlight, palette::mint);
  p.setColor(QPalette::HighlightedText, palette::page);
  p.setColor(QPalette::ToolTipBase, QColor(0xE8, 0xEB, 0xF0));
  p.setColor(QPalette::ToolTipText, palette::page);
  p.setColor(QPalette::Link, palette::mint);
  // Text is white in every state unless the sheet says otherwise, and the sheet names no colour
  // for widgets at large: a label's own palette then holds, with no sheet of its own to polish.
  app.setPalette(p);
  // Fonts go through setFont, never the style sheet: a sheet's font would override every
  // widget's own (the icon glyphs included).
  app.setFont(styleFont(metrics, TovrinTextStyle::of(TextRole::bodyMedium)));
  // Setting the sheet polishes the existing widgets anew, which is when InkKeeper has to give
  // styled labels their ink back.
  app.setStyleSheet(tovrinStyleSheet(metrics));
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // QLabel's default format guesses, so a text such as "<b>Ann</b>" would be shown as bold markup
  // instead of as typed.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Buttons and menus read a single "&" as the mark of a shortcut letter: "R&D" would lose its sign,
// while "R&&D" is shown as "R&D".
QString escapeMnemonic(QString text) {
  return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QFont scaledFont(QFont font, double factor) {
  // A font sized in points reports a pixel size of -1, so the test tells which unit to scale. In
  // pixels, 14 at a factor of 1.25 is 17.5 and rounds to 18; the floor of 1 keeps a small factor
  // from reaching 0, which Qt does not accept.
  if (font.pixelSize() > 0) {
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * factor))));
  } else if (font.pointSizeF() > 0) {
    font.setPointSizeF(font.pointSizeF() * factor);
  }
  return font;
}

}  // namespace tovrin::app
