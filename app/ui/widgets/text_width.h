#pragma once

#include <QString>

class QWidget;

namespace tovrin::app {

/// The width in logical pixels of `text` laid out on one line in the view's font and direction.
/// Callers round it up.
double textWidth(const QWidget& view, const QString& text);

}  // namespace tovrin::app
