/*
 * Holds the scale and text factor and turns logical sizes into whole pixels; changed is emitted
 * after the new value is stored, so listeners can read it at once.
 */
#include "app/ui/widgets/ui_metrics.h"

#include <algorithm>
#include <cmath>

#include "app/state/ui_scale.h"

namespace tovrin::app {

void UiMetrics::setScale(double scale) {
  const double s = snapScale(scale);
  if (s == scale_) {
    return;
  }
  scale_ = s;
  emit changed();
}

void UiMetrics::setTextFactor(double factor) {
  const double f = clampTextFactor(factor);
  if (f == textFactor_) {
    return;
  }
  textFactor_ = f;
  emit changed();
}

int UiMetrics::px(double logical) const {
  return static_cast<int>(std::lround(logical * scale_));
}

int UiMetrics::fontPx(double logical) const {
  // The floor of 1 is needed because Qt rejects a font pixel size of 0.
  return std::max(1, static_cast<int>(std::lround(logical * scale_ * textFactor_)));
}

}  // namespace tovrin::app
