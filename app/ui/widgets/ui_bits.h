#pragma once

// Small pieces the shell's lists share: icon labels, pills, dots and notices.

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPointer>

#include <cstdint>

#include "base/clock.h"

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

/// One bottom notice at a time that goes away by itself after `ms`; a newer one replaces it.
class TimedNotice {
 public:
  explicit TimedNotice(base::Timers& timers) : timers_(timers) {}
  ~TimedNotice();
  TimedNotice(const TimedNotice&) = delete;
  TimedNotice& operator=(const TimedNotice&) = delete;

  void show(QWidget* over, const QString& text, const QString& key, std::int64_t ms);

 private:
  void drop();

  base::Timers& timers_;
  QPointer<QLabel> label_;
  base::TimerId timer_ = 0;
};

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

}  // namespace tovrin::app
