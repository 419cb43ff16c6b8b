#pragma once

#include <optional>

#include <QRectF>
#include <QString>

#include "app/state/text_value.h"

namespace tovrin::app {

/// The value with the selection replaced by the emoji (appended without a selection) and the
/// caret after it.
TextValue insertAtCursor(const TextValue& value, const QString& emoji);

/// Where the floating emoji panel goes in an area of `width` × `height`, next to the anchor's
/// rectangle, or at the bottom right without one.
QRectF placeEmojiPanel(double width, double height, const std::optional<QRectF>& anchor);

}  // namespace tovrin::app
