/*
 * Answers accent lookups from one static table that pairs hex and name with a label key. A stored
 * hex is matched to an entry by accentOf, and accentColor turns that entry into a number;
 * accentLabel searches by name instead. Both lists are built on first use and not changed
 * afterwards, so the palette reference stays valid for callers.
 */
#include "app/state/accent.h"

#include "app/l10n/app_localizations.h"

namespace tovrin::app {
namespace {

struct Labelled {
  AccentEntry entry;
  TextKey label;
};

const QList<Labelled>& labelled() {
  static const QList<Labelled> list{
      {{QStringLiteral("#34D399"), QStringLiteral("mint")}, TextKey::accentMint},
      {{QStringLiteral("#5EB8F5"), QStringLiteral("sky")}, TextKey::accentSky},
      {{QStringLiteral("#A78BFA"), QStringLiteral("violet")}, TextKey::accentViolet},
      {{QStringLiteral("#F472B6"), QStringLiteral("rose")}, TextKey::accentRose},
      {{QStringLiteral("#FB923C"), QStringLiteral("orange")}, TextKey::accentOrange},
      {{QStringLiteral("#A3E635"), QStringLiteral("lime")}, TextKey::accentLime},
      {{QStringLiteral("#2DD4BF"), QStringLiteral("teal")}, TextKey::accentTeal},
      {{QStringLiteral("#E2E8F0"), QStringLiteral("pearl")}, TextKey::accentPearl},
  };
  return list;
}

}  // namespace

const QList<AccentEntry>& accentPalette() {
  static const QList<AccentEntry> palette = [] {
    QList<AccentEntry> out;
    for (const auto& l : labelled()) {
      out.append(l.entry);
    }
    return out;
  }();
  return palette;
}

std::optional<AccentEntry> accentOf(const std::optional<QString>& stored) {
  if (!stored) {
    return std::nullopt;
  }
  // Only the stored side is upper-cased: "#34d399" finds mint, but a table entry written with
  // lower-case digits would never match.
  const QString upper = stored->toUpper();
  for (const auto& entry : accentPalette()) {
    if (entry.hex == upper) {
      return entry;
    }
  }
  return std::nullopt;
}

std::optional<quint32> accentColor(const std::optional<QString>& stored) {
  const auto entry = accentOf(stored);
  if (!entry) {
    return std::nullopt;
  }
  bool ok = false;
  // Skipping the "#" leaves "34D399", read as 0x34D399; the opaque alpha byte then makes it
  // 0xFF34D399.
  const quint32 rgb = entry->hex.mid(1).toUInt(&ok, 16);
  return ok ? std::optional<quint32>(0xFF000000u | rgb) : std::nullopt;
}

QString accentLabel(const AppLocalizations& texts, const QString& name) {
  for (const auto& l : labelled()) {
    if (l.entry.name == name) {
      return texts.text(l.label);
    }
  }
  if (name.isEmpty()) {
    return name;
  }
  return name.left(1).toUpper() + name.mid(1);
}

}  // namespace tovrin::app
