#pragma once

#include <QList>
#include <QString>

#include "app/copy/format_part.h"

namespace tovrin::app {

/// A message text split into fenced code blocks and paragraphs of formatted runs. Never fails:
/// markup that does not form stays as text, markers included. An empty text gives one empty
/// paragraph.
QList<FormatPart> formatParts(const QString& text);

}  // namespace tovrin::app
