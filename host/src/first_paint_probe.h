#pragma once

#include <QByteArray>

class QCoreApplication;

namespace tovrin::host {

/// Start-up measuring hook: when TOVRIN_DEV_FIRST_PAINT names a widget (its objectName), the
/// process prints "first-paint <CLOCK_MONOTONIC ns>" on standard output once that widget's first
/// frame has been painted, and ends at once. Without the variable it does nothing.
void InstallFirstPaintProbe(QCoreApplication& app, const QByteArray& widget_name);

/// The variable's value, empty when unset.
QByteArray FirstPaintProbeTarget();

}  // namespace tovrin::host
