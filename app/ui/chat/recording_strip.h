#pragma once

// The strip the composer shows while a voice message records: a red dot, the time, the level
// meter, Cancel and Send. Built anew on each rebuild of the pane.

#include <functional>

#include <QWidget>

namespace tovrin::app {

class AppLocalizations;

class RecordingStrip : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    qint64 elapsedMs = 0;
    double meterFill = 0;  // 0 … 1
    bool finishing = false;
    std::function<void()> cancel;
    std::function<void()> send;
  };
  RecordingStrip(const Inputs& inputs, const AppLocalizations& texts, QWidget* parent = nullptr);
};

}  // namespace tovrin::app
