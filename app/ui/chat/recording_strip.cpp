/*
 * Builds a one-row strip from a snapshot of the recording's state. The time, the meter and the
 * buttons' state are set once in the constructor, so new values need a new strip. Clicks go
 * straight to the callbacks in Inputs; while finishing is set, both buttons are disabled and the
 * send button shows the sending label.
 */
#include "app/ui/chat/recording_strip.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "app/l10n/app_localizations.h"
#include "app/state/voice_clock.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

namespace {

class Meter : public QWidget {
 public:
  // Clamped so that the bar is never wider than the widget or of negative width: 1.7 becomes 1 and
  // fills all 120 px, 0.25 fills 30.
  Meter(double fill, QWidget* parent) : QWidget(parent), fill_(std::clamp(fill, 0.0, 1.0)) {
    setObjectName(QStringLiteral("record-meter"));
    setFixedSize(120, 6);
  }
  double fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 26));
    painter.drawRoundedRect(QRectF(rect()), 3, 3);
    painter.setBrush(palette::mint);
    painter.drawRoundedRect(QRectF(0, 0, width() * fill_, height()), 3, 3);
  }

 private:
  double fill_;
};

}  // namespace

RecordingStrip::RecordingStrip(const Inputs& inputs, const AppLocalizations& texts, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("recording-strip"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 0, 4, 6);
  auto* dot = new QWidget(this);
  dot->setFixedSize(10, 10);
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(palette::error.name()));
  row->addWidget(dot);
  auto* time = new QLabel(clock(inputs.elapsedMs), this);
  time->setObjectName(QStringLiteral("record-time"));
  time->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
  row->addWidget(time);
  auto* meter = new Meter(inputs.meterFill, this);
  // Meter is local to this file and has no Q_OBJECT, so a dynamic property makes the level
  // readable from outside; it holds the value as given, before clamping.
  meter->setProperty("fill", inputs.meterFill);
  row->addWidget(meter);
  row->addStretch(1);
  auto* cancel = new QPushButton(texts.text(TextKey::recordCancelLabel), this);
  cancel->setObjectName(QStringLiteral("record-cancel"));
  cancel->setFlat(true);
  cancel->setAutoDefault(false);
  cancel->setFocusPolicy(Qt::NoFocus);
  cancel->setEnabled(!inputs.finishing);
  // The callback is copied into the lambda, because inputs is a reference that need not outlive
  // the constructor. An empty one is skipped, as calling it would throw.
  connect(cancel, &QPushButton::clicked, this, [run = inputs.cancel] {
    if (run) {
      run();
    }
  });
  row->addWidget(cancel);
  auto* send =
      new QPushButton(texts.text(inputs.finishing ? TextKey::recordSendingLabel : TextKey::recordSendLabel), this);
  send->setObjectName(QStringLiteral("record-send"));
  send->setAutoDefault(false);
  send->setFocusPolicy(Qt::NoFocus);
  send->setEnabled(!inputs.finishing);
  connect(send, &QPushButton::clicked, this, [run = inputs.send] {
    if (run) {
      run();
    }
  });
  row->addWidget(send);
}

}  // namespace tovrin::app
