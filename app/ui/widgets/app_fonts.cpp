#include "app/ui/widgets/app_fonts.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

QStringList loadAppFonts(const QString& assetsDir) {
  QStringList families;
  const QDir fonts(assetsDir + QStringLiteral("/fonts"));
  const QStringList names = fonts.entryList(
      {QStringLiteral("*.ttf"), QStringLiteral("*.woff2"), QStringLiteral("*.otf")}, QDir::Files, QDir::Name);
  for (const auto& name : names) {
    // A face decoded to TrueType at build time is read instead of its compressed original.
    if (name.endsWith(QStringLiteral(".woff2")) &&
        names.contains(QFileInfo(name).completeBaseName() + QStringLiteral(".ttf"))) {
      continue;
    }
    const int id = QFontDatabase::addApplicationFont(fonts.filePath(name));
    if (id >= 0) {
      for (const auto& f : QFontDatabase::applicationFontFamilies(id)) {
        if (!families.contains(f)) {
          families.append(f);
        }
      }
    }
  }
  // The colour emoji face is a system font here: fontconfig opens it the first time a glyph
  // needs it, instead of every start reading its 11 MB.
  return families;
}

void primeFontLookups() {
  // Latin and Cyrillic are looked up apart, and a text of spaces alone apart again (a button's
  // margin is measured so); an icon face has no space, which sends its lookup to the fallbacks.
  const QString samples[] = {QStringLiteral("Tovrin \u0422\u043e\u0432\u0440\u0456\u043d"), QStringLiteral(" ")};
  for (const QFont& font : {textFamilyFont(14), brandFont(28), iconFontPx(18)}) {
    const QFontMetricsF metrics(font);
    for (const QString& sample : samples) {
      (void)metrics.horizontalAdvance(sample);
    }
  }
}

}  // namespace tovrin::app
