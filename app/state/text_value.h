#pragma once

#include <algorithm>

#include <QString>

namespace tovrin::app {

/// The composer's text with its selection (offsets in UTF-16 code units; -1 for none).
struct TextValue {
  QString text;
  qsizetype selectionBase = -1;
  qsizetype selectionExtent = -1;

  static TextValue collapsed(QString text, qsizetype caret) { return TextValue{std::move(text), caret, caret}; }
  qsizetype start() const { return std::min(selectionBase, selectionExtent); }
  qsizetype end() const { return std::max(selectionBase, selectionExtent); }
  bool isCollapsed() const { return selectionBase == selectionExtent; }
  bool operator==(const TextValue&) const = default;
};

}  // namespace tovrin::app
