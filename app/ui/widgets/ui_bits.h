#pragma once

// Small pieces the shell's lists share: icon labels, pills, dots and a clickable row.

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>

#include <functional>

namespace tovrin::app {

class UiMetrics;

/// An icon glyph of `size` logical pixels in `color`.
QLabel* iconLabel(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color,
                  QWidget* parent = nullptr);

/// A rounded count mark.
QLabel* pillLabel(const UiMetrics& metrics, const QString& text, const QColor& ground, const QColor& ink,
                  QWidget* parent = nullptr);

/// A line of plain text floating at the bottom of `over`, centred and above its other children:
/// for short-lived notices about something the user did.
QLabel* bottomNotice(QWidget* over, const QString& text, const QString& key);

/// A filled circle as an icon (for buttons and menu entries).
QIcon dotIcon(const QColor& color, int edge);

/// A filled circle.
class Dot : public QWidget {
 public:
  Dot(int edge, QColor color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

/// A row that reacts to a click, a right click (with the global point) and the pointer entering
/// and leaving it.
class ClickRow : public QFrame {
  Q_OBJECT

 public:
  explicit ClickRow(QWidget* parent = nullptr);

  std::function<void()> onClick;
  std::function<void(QPoint global)> onSecondary;
  std::function<void(bool)> onHover;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

}  // namespace tovrin::app
