#pragma once

// What every gallery picture is checked for: no character without a glyph in the fonts its
// widget draws with.

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRawFont>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

#include "app/ui/widgets/elided_label.h"

namespace tovrin::app::gallery {

// Every character of the text is drawn by the widget's font or one of its fallbacks.
inline QStringList missingGlyphs(const QWidget* w, const QString& text) {
  QStringList missing;
  QList<QRawFont> fonts;
  QStringList families = w->font().families();
  if (families.isEmpty()) {
    families = {w->font().family()};
  }
  for (const auto& family : families) {
    QFont f(w->font());
    f.setFamilies({family});
    const QRawFont raw = QRawFont::fromFont(f);
    if (raw.isValid() && raw.familyName().compare(family, Qt::CaseInsensitive) == 0) {
      fonts.append(raw);
    }
  }
  for (char32_t cp : text.toUcs4()) {
    if (cp <= 0x20 || cp == 0xA0 || cp == 0x2026 || cp == 0x2009) {
      continue;
    }
    // Variation selectors and the zero-width joiner pick or join glyphs; they have none of their own.
    if ((cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x200D) {
      continue;
    }
    const bool found =
        std::any_of(fonts.begin(), fonts.end(), [cp](const QRawFont& raw) { return raw.supportsCharacter(cp); });
    if (!found) {
      missing.append(QStringLiteral("U+%1 in \"%2\" (%3)")
                         .arg(static_cast<uint>(cp), 4, 16, QLatin1Char('0'))
                         .arg(text, families.join(QLatin1Char(','))));
    }
  }
  return missing;
}

// The texts a widget draws: a label's plain text, a button's, a field's text or hint, a menu's items.
inline QStringList textsOf(const QWidget* w) {
  if (auto* l = qobject_cast<const QLabel*>(w); l && l->textFormat() != Qt::RichText) {
    return {l->text()};
  }
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
    return {b->text().replace(QStringLiteral("&&"), QStringLiteral("&"))};
  }
  if (auto* e = qobject_cast<const QLineEdit*>(w)) {
    return {e->text().isEmpty() ? e->placeholderText() : e->text()};
  }
  if (auto* m = qobject_cast<const QComboBox*>(w)) {
    QStringList items;
    for (int i = 0; i < m->count(); ++i) {
      items << m->itemText(i);
    }
    return items;
  }
  return {};
}

// The missing glyphs of every widget shown under `root`.
inline QStringList glyphProblems(const QWidget* root) {
  QStringList problems;
  for (const auto* w : root->findChildren<QWidget*>()) {
    if (w->isVisibleTo(root)) {
      for (const auto& text : textsOf(w)) {
        problems += missingGlyphs(w, text);
      }
    }
  }
  return problems;
}

inline bool insideScroll(const QWidget* w, const QWidget* root) {
  for (auto* p = w->parentWidget(); p && p != root; p = p->parentWidget()) {
    if (qobject_cast<const QScrollArea*>(p)) {
      return true;
    }
  }
  return false;
}

// The problems of a picture about to be saved: a character without a glyph in any widget shown,
// or a keyed widget laid out outside the picture (those inside a scroll area may scroll there).
inline QStringList pictureProblems(const QWidget* root) {
  QStringList problems;
  for (auto* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) {
      continue;
    }
    for (const auto& text : textsOf(w)) {
      problems += missingGlyphs(w, text);
    }
    if (!w->objectName().isEmpty() && !insideScroll(w, root)) {
      const QRect r(w->mapTo(root, QPoint(0, 0)), w->size());
      if (!QRect(QPoint(0, 0), root->size()).contains(r)) {
        problems.append(QStringLiteral("%1 outside the picture").arg(w->objectName()));
      }
    }
  }
  return problems;
}

// Labels and buttons shown under `root` that are narrower than their one line of text: the text
// is cut. Wrapping labels and those that elide on purpose are left out.
inline QStringList cutTexts(const QWidget* root) {
  QStringList problems;
  for (const auto* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) {
      continue;
    }
    const auto* label = qobject_cast<const QLabel*>(w);
    const bool oneLine =
        label && !label->wordWrap() && !label->text().isEmpty() && !dynamic_cast<const ElidedLabel*>(w);
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    // A button that wraps its text asks for its height at the width it gets instead.
    const bool oneLineButton = button && !button->text().isEmpty() && !button->hasHeightForWidth();
    if ((oneLine || oneLineButton) && w->width() < w->sizeHint().width()) {
      problems.append(QStringLiteral("\"%1\" (%2) is %3 px of %4")
                          .arg(textsOf(w).value(0), w->objectName())
                          .arg(w->width())
                          .arg(w->sizeHint().width()));
    }
  }
  return problems;
}

}  // namespace tovrin::app::gallery
