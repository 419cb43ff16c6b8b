#pragma once

// The one metrics object of the UI scale: every font, icon, padding and minimum is sized through
// it, and width rules compare against the window width divided by the scale.

#include <QObject>

namespace tovrin::app {

class UiMetrics : public QObject {
  Q_OBJECT

 public:
  explicit UiMetrics(QObject* parent = nullptr) : QObject(parent) {}

  double scale() const { return scale_; }
  /// The system's text-size factor after its 1.6 limit.
  double textFactor() const { return textFactor_; }
  /// Takes the snapped scale; announces only a real change.
  void setScale(double scale);
  void setTextFactor(double factor);

  /// A layout length in device-independent pixels.
  int px(double logical) const;
  double pxF(double logical) const { return logical * scale_; }
  /// A font size in pixels: layout scale times the text factor.
  int fontPx(double logical) const;
  /// A width in the logical pixels the layout rules compare against.
  double logical(int devicePixels) const { return devicePixels / scale_; }

 signals:
  void changed();

 private:
  double scale_ = 1.0;
  double textFactor_ = 1.0;
};

}  // namespace tovrin::app
