#include "app/state/ui_scale.h"

#include <algorithm>
#include <cmath>

#include <Qt>

#include "app/l10n/formatting.h"

namespace tovrin::app {
namespace {

constexpr int kMinSteps = 16;
constexpr int kMaxSteps = 30;

int toSteps(double x) {
  // std::round rounds halves away from zero; the clamp comes first so huge values stay in range.
  const double steps = std::round(std::clamp(x * 20.0, -1e6, 1e6));
  return std::clamp(static_cast<int>(steps), kMinSteps, kMaxSteps);
}

double fromSteps(int n) {
  return std::clamp(n, kMinSteps, kMaxSteps) / 20.0;
}

}  // namespace

double stepScale(int direction, double x) {
  if (direction == 0) {
    return 1.0;
  }
  if (!std::isfinite(x)) {
    x = 1.0;
  }
  return fromSteps(toSteps(x) + (direction < 0 ? -1 : 1));
}

QString scaleLabel(const AppLocalizations& texts, double x) {
  return percent(texts, snapScale(x));
}

QSize minWindowSize(double scale) {
  const double s = snapScale(scale);
  return QSize(static_cast<int>(std::round(720 * s)), static_cast<int>(std::round(480 * s)));
}

std::optional<int> scaleShortcut(const ScaleKey& k) {
  if (k.key == Qt::Key_Equal || k.key == Qt::Key_Plus) {
    return 1;
  }
  if (k.key == Qt::Key_Minus) {
    return -1;
  }
  if (k.key == Qt::Key_0 || k.scanCode == kScanDigit0) {
    return 0;
  }
  return std::nullopt;
}

double clampTextFactor(double factor) {
  return std::isfinite(factor) ? std::min(factor, 1.6) : 1.0;
}

}  // namespace tovrin::app
