// The Voice section's microphone check: a button that starts and stops the page's meter, and
// while it runs a level bar with the line that says what it shows.

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QResizeEvent>

#include <cmath>

#include "app/sound/mic_meter.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

// Compared by a strict greater-than with the clamped fraction: 0.92 itself stays mint, 0.93 turns
// amber.
constexpr double kWarnAbove = 0.92;

// A dark track with a fill over the meter's fraction of its width.
class LevelBar : public QFrame {
 public:
  LevelBar(const SettingsRows& rows, const QString& accessibleName) {
    setObjectName(QStringLiteral("mic-check-level"));
    setAccessibleName(accessibleName);
    setFixedHeight(rows.px(8));
    setMaximumWidth(rows.px(320));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("QFrame#mic-check-level { background: #232830; border-radius: %1px; }").arg(rows.px(4)));
    // The fill is a child outside any layout, so place() alone gives it a size; a new fraction and
    // a resize both have to go through it.
    fill_ = new QFrame(this);
    fill_->setObjectName(QStringLiteral("mic-check-fill"));
    fill_->setAttribute(Qt::WA_StyledBackground);
    radius_ = rows.px(4);
  }

  // A reading that is not finite, infinity included, counts as 0: clamp would let NaN through, and
  // lround has no defined result for it. The style sheet is set again only when the colour
  // changes. `colour_` starts as an invalid QColor, which equals neither colour, so the first call
  // styles the fill.
  void setFill(double fraction) {
    fraction_ = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const QColor colour = fraction_ > kWarnAbove ? palette::amber : palette::mint;
    if (colour != colour_) {
      colour_ = colour;
      fill_->setStyleSheet(QStringLiteral("QFrame#mic-check-fill { background: %1; border-radius: %2px; }")
                               .arg(colour.name())
                               .arg(radius_));
    }
    place();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QFrame::resizeEvent(event);
    place();
  }

 private:
  // Rounds to the nearest pixel: a bar 310 wide at 0.25 gives 77.5, so the fill is 78 wide.
  void place() { fill_->setGeometry(0, 0, static_cast<int>(std::lround(width() * fraction_)), height()); }

  QFrame* fill_;
  double fraction_ = 0;
  QColor colour_;
  int radius_ = 4;
};

// Follows the page's meter: the bar and the lines change in place at every reading; the button's
// text and style change with the run, which the page rebuilds for.
class MicCheck : public QObject {
 public:
  MicCheck(SettingsContext& ctx, SettingsCard& card, SettingsVoice& voice) : ctx_(ctx), meter_(ctx.meter) {
    const auto& t = ctx.t();
    const bool running = meter_ && meter_->running();
    auto* button = ctx.rows.button(QStringLiteral("outlined"),
                                   running ? t.text(TextKey::voiceMicCheckStop) : t.text(TextKey::voiceMicCheck),
                                   QStringLiteral("mic-check"));
    // The button owns this object, so it and its connections end when the button is deleted. `ctx`
    // is held by reference and by pointer and must outlive both.
    setParent(button);
    button->setIcon(glyphIcon(ctx.rows.metrics(), icon::mic, 16, palette::mint));
    if (running)
      ctx.rows.capturingStyle(button);
    else
      ctx.rows.touchStyle(button);
    QPointer<MicMeter> meter(meter_);
    SettingsContext* state = &ctx;
    // Start or stop is decided by the meter's state at the click, not by the `running` the button
    // was drawn for. The QPointer turns null when the meter is deleted, and the click then does
    // nothing.
    connect(button, &QPushButton::clicked, this, [meter, state] {
      if (!meter)
        return;
      if (meter->running())
        meter->stop();
      else if (state->startMeter)
        state->startMeter();
    });
    auto* row = new QHBoxLayout;
    row->addWidget(button);
    row->addStretch(1);
    card.addRow(row, 8);

    bar_ = new LevelBar(ctx.rows, t.text(TextKey::voiceMicLevelName));
    card.add(bar_, 8);
    // Picked once while the rows are built; follow() shows or hides the line but does not change
    // its text. In a call, muted or deafened comes before the capture chain: muted with a chain
    // still gives the muted line.
    TextKey line = TextKey::voiceMeterIdleLine;
    if (voice.inCall()) {
      if (voice.muted() || voice.deafened())
        line = TextKey::voiceMeterMutedLine;
      else
        line = voice.hasCaptureChain() ? TextKey::voiceMeterChainLine : TextKey::voiceMeterSpeakingLine;
    }
    hint_ = card.line(t.text(line), palette::dim, QStringLiteral("mic-check-hint"));
    clipping_ = card.line(t.text(TextKey::micClippingLine), palette::amber, QStringLiteral("mic-clipping"));
    error_ = card.line(QString(), palette::amber, QStringLiteral("mic-check-error"));
    // Set before follow() runs, so that its first call sees no change and does not ask for a
    // rebuild from inside the constructor.
    shownRunning_ = running;
    if (meter_)
      connect(meter_, &MicMeter::changed, this, [this] { follow(); });
    follow();
  }

 private:
  // `running` is true only with a live meter, so the calls it guards need no null check of their
  // own.
  void follow() {
    const bool running = meter_ && meter_->running();
    if (running != shownRunning_) {
      shownRunning_ = running;
      if (ctx_.rebuild)
        ctx_.rebuild();
    }
    bar_->setVisible(running);
    hint_->setVisible(running);
    clipping_->setVisible(running && meter_->clipping());
    if (running)
      bar_->setFill(meter_->fill());
    // Read apart from `running`: an error also shows while the meter is stopped.
    std::optional<MicCheckReason> error;
    if (meter_)
      error = meter_->error();
    error_->setVisible(error.has_value());
    if (error) {
      // The error holds either a text or a MicFailure; the cast to int picks the other
      // micCheckLine overload.
      const UserLine line = std::holds_alternative<QString>(*error)
                                ? micCheckLine(std::get<QString>(*error))
                                : micCheckLine(static_cast<int>(std::get<MicFailure>(*error)));
      error_->setText(line(ctx_.t()));
    }
  }

  SettingsContext& ctx_;
  QPointer<MicMeter> meter_;
  LevelBar* bar_;
  QLabel* hint_;
  QLabel* clipping_;
  QLabel* error_;
  bool shownRunning_ = false;
};

}  // namespace

// Nothing here keeps the pointer: the constructor makes the object a child of its button.
void micCheckRows(SettingsContext& ctx, SettingsCard& card, SettingsVoice& voice) {
  new MicCheck(ctx, card, voice);
}

}  // namespace tovrin::app
