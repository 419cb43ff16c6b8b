#include "app/ui/widgets/app_fonts.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {
namespace {

// Latin and Cyrillic, the two scripts of the interface's texts.
const QString kWords = QStringLiteral("Tovrin \u0422\u043e\u0432\u0440\u0456\u043d");

void measure(std::initializer_list<std::pair<QFont, QString>> lookups) {
  for (const auto& [font, sample] : lookups) {
    (void)QFontMetricsF(font).horizontalAdvance(sample);
  }
}

}  // namespace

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
  // The lookups the screens make, each the way they make it: the text face for Latin and
  // Cyrillic apart, and for a text of spaces alone (a button's margin is measured so); the
  // wordmark's word; the icon face for the spaces its buttons are measured with, which it lacks
  // and sends to the fallbacks. Nothing more: this holds the font database, and the first screen
  // may be waiting for it.
  const QString space = QStringLiteral(" ");
  measure({{textFamilyFont(14), kWords},
           {textFamilyFont(14), space},
           {brandFont(28), QStringLiteral("Tovrin")},
           {iconFontPx(18), space}});
}

void primeFontEnginesWhenIdle(QFuture<void> lookedUp) {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) {
    return;
  }
  QFont strong = textFamilyFont(14);
  strong.setWeight(QFont::DemiBold);
  // Taken from the back: the text face first.
  using Lookups = std::vector<std::pair<QFont, QString>>;
  auto pending = std::make_shared<Lookups>(Lookups{
      {iconFontPx(18), iconText(icon::eye)},
      {brandFont(28), QStringLiteral("Tovrin")},
      {strong, kWords},
      {textFamilyFont(14), kWords},
  });
  auto waiting = std::make_shared<QMetaObject::Connection>();
  *waiting = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [=] {
    // Not while the worker still holds the font database: this thread would wait for it.
    if (!lookedUp.isFinished()) {
      return;
    }
    // One face per idle moment: an answer start-up waits for is not held up behind all four.
    const auto [font, sample] = pending->back();
    pending->pop_back();
    measure({{font, sample}});
    if (pending->empty()) {
      QObject::disconnect(*waiting);
    } else {
      dispatcher->wakeUp();
    }
  });
}

}  // namespace tovrin::app
