#pragma once

#include <optional>
#include <variant>

#include <QList>
#include <QString>

namespace tovrin::app {

/// A piece of a paragraph with one formatting.
struct FormatRun {
  QString text;
  bool bold = false;
  bool italic = false;
  bool code = false;
  std::optional<int> spoiler;  // the number of the enclosing spoiler
  bool operator==(const FormatRun&) const = default;
};

/// A fenced code block, without its fences and language line.
struct FormatBlock {
  QString text;
  std::optional<int> spoiler;
  bool operator==(const FormatBlock&) const = default;
};

/// A stretch of ordinary text.
struct FormatParagraph {
  QList<FormatRun> runs;
  bool operator==(const FormatParagraph&) const = default;
};

/// One part of a message text as the markup reader splits it.
using FormatPart = std::variant<FormatBlock, FormatParagraph>;

}  // namespace tovrin::app
