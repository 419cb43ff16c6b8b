#pragma once

// One line of plain text cut with an ellipsis to the width it is given, and the one way to give
// a widget a tooltip made of plain text.

#include <QLabel>
#include <QString>

class QFontMetrics;
class QFontMetricsF;

namespace tovrin::app {

/// The text on one line: every line break becomes a space.
QString singleLine(QString text);
/// The text on one line, cut with an ellipsis to `width`.
QString elidedLine(const QFontMetrics& metrics, const QString& text, int width);
QString elidedLine(const QFontMetricsF& metrics, const QString& text, qreal width);

/// Sets a tooltip that shows `text` as it is: never read as markup, never escaped twice.
void setPlainToolTip(QWidget* widget, const QString& text);
/// The tooltip form of plain text (what setPlainToolTip sets).
QString plainToolTip(const QString& text);

/// A plain-text label drawn on one line that ends in an ellipsis when it does not fit;
/// `text()` stays the whole text.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tovrin::app
