// The reference for the boot benches: a bare Qt Widgets window of the main window's size with
// one label, built with the same compiler and flags as the host. With --caret it also has a
// focused line edit, whose caret blinks as the composer's does.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "host/src/first_paint_probe.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tovrin::host::InstallFirstPaintProbe(app, tovrin::host::FirstPaintProbeTarget());
  QWidget window;
  window.setObjectName(QStringLiteral("minimal-window"));
  window.setWindowTitle(QStringLiteral("Tovrin"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Tovrin"), &window));
  if (QApplication::arguments().contains(QStringLiteral("--caret"))) {
    auto* edit = new QLineEdit(&window);
    layout->addWidget(edit);
    edit->setFocus();
  }
  window.move(10, 10);
  window.resize(1120, 720);
  window.show();
  return QApplication::exec();
}
