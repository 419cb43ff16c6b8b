#pragma once

// Pieces the pages of the centre pane share: a title row with its close button, keyed buttons
// and labels in the theme's text styles.

#include <QColor>
#include <QPushButton>
#include <QString>
#include <QToolButton>

#include <functional>

#include "app/ui/widgets/theme.h"
#include "base/clock.h"

class QLabel;

namespace tovrin::app {

class UiMetrics;

/// A button of the theme's kind ("filled", "outlined", "text", "quiet"); its text is server-safe.
QPushButton* keyedButton(const QString& text, const char* kind, const QString& key, QWidget* parent);
/// An icon-font button with an escaped tooltip.
QToolButton* keyedIconButton(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color,
                             const QString& tip, const QString& key, QWidget* parent);
/// A plain-text label in a style; wraps when asked.
QLabel* keyedLabel(const UiMetrics& metrics, const QString& text, const TovrinTextStyle& style, const QString& key,
                   QWidget* parent, bool wrap = true);
/// The title row of a page: the title and a close button.
QWidget* pageHeader(const UiMetrics& metrics, const QString& title, const QString& closeTip, const QString& closeKey,
                    std::function<void()> onClose, QWidget* parent);

/// A short line at the bottom of `window` that goes by itself after a few seconds.
void showBriefNotice(QWidget* window, const UiMetrics& metrics, base::Timers& timers, const QString& text,
                     const QString& key);

}  // namespace tovrin::app
