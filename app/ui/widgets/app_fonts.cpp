#include "app/ui/widgets/app_fonts.h"

#include <QDir>
#include <QFontDatabase>

namespace tovrin::app {

QStringList loadAppFonts(const QString& assetsDir) {
  QStringList families;
  QStringList files;
  const QDir fonts(assetsDir + QStringLiteral("/fonts"));
  for (const auto& name : fonts.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.woff2"), QStringLiteral("*.otf")},
                                          QDir::Files, QDir::Name)) {
    files.append(fonts.filePath(name));
  }
  files.append(QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"));
  for (const auto& file : files) {
    if (!QFile::exists(file)) {
      continue;
    }
    const int id = QFontDatabase::addApplicationFont(file);
    if (id >= 0) {
      for (const auto& f : QFontDatabase::applicationFontFamilies(id)) {
        if (!families.contains(f)) {
          families.append(f);
        }
      }
    }
  }
  return families;
}

}  // namespace tovrin::app
