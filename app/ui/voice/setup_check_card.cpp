/*
 * Shows the progress of a setup check as a card floating in the lower right corner over another
 * widget. The follower listens to the controller and to its current check; at each change it turns
 * the check into a plain model and a set of actions and passes both to the layer. The layer
 * creates, refills or drops the card, and the card rebuilds its whole body from the model, so
 * nothing in the body carries over between changes. Button clicks travel back to the check through
 * the actions.
 */
#include "app/ui/voice/setup_check_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/controller/app_controller.h"
#include "app/copy/lines.h"
#include "app/net/task_spawn.h"
#include "app/setup/setup_check.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/health_line.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

// Maps -60..0 dB onto 0..1, so -30 gives 0.5 and anything above 0 gives 1. The finite test comes
// first because `clamp` would let a NaN through; minus infinity also ends as an empty bar.
double setupLevelFill(double levelDb) {
  if (!std::isfinite(levelDb))
    return 0;
  return std::clamp((levelDb + 60) / 60, 0.0, 1.0);
}

SetupCheckCard::SetupCheckCard(UiMetrics& metrics, QWidget* parent) : QFrame(parent), metrics_(metrics) {
  setObjectName(QStringLiteral("setup-check"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("QFrame#setup-check { background: #14171C; border-radius: 12px; "
                     "border: 1px solid rgba(255,255,255,31); }"));
  setMaximumWidth(metrics_.px(kMaxWidth));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
}

// Replaces everything shown with the given state. It can be called again at any time, also from a
// click inside the card.
void SetupCheckCard::setInputs(std::shared_ptr<const AppLocalizations> texts, const SetupCardModel& m,
                               SetupCardActions actions) {
  const auto& t = *texts;
  // The call may come from a button inside the old body, so that body can't be deleted here.
  // Hiding it at once takes it out of the layout's measurements until the event loop deletes it.
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  layout()->addWidget(body_);
  auto* v = new QVBoxLayout(body_);
  const int pad = metrics_.px(16);
  v->setContentsMargins(pad, pad, pad, pad);
  v->setSpacing(0);
  // Labels made without a parent get `body_` as theirs when the layout takes them, so they go away
  // with it.
  auto* title = plainLabel(t.text(TextKey::setupTitle));
  applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).sized(16).strong().bright());
  v->addWidget(title);

  const auto small = TovrinTextStyle::of(TextRole::bodySmall);
  for (int i = 0; i < static_cast<int>(m.items.size()); ++i) {
    const auto& item = m.items[static_cast<std::size_t>(i)];
    HealthLineInputs line = healthLineInputsOf(item, texts);
    // The handler keeps its own copy of the action along with the item's index in this model, so
    // it needs neither `actions` nor `m` after this call returns.
    line.onFix = [fixItem = actions.fixItem, i] {
      if (fixItem)
        fixItem(i);
    };
    line.onDismiss = [dismissItem = actions.dismissItem, i] {
      if (dismissItem)
        dismissItem(i);
    };
    v->addSpacing(metrics_.px(8));
    v->addWidget(new HealthLine(metrics_, std::move(line), body_));
  }
  v->addSpacing(metrics_.px(12));

  if (m.step == SetupCardStep::windows || m.step == SetupCardStep::listening) {
    auto* prompt = plainLabel(t.text(TextKey::setupPrompt));
    prompt->setWordWrap(true);
    applyStyle(prompt, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).sized(13).soft());
    v->addWidget(prompt);
    v->addSpacing(metrics_.px(8));
    for (int i = 0; i < static_cast<int>(m.levels.size()); ++i) {
      const auto& level = m.levels[static_cast<std::size_t>(i)];
      if (i > 0)
        v->addSpacing(metrics_.px(6));
      auto* row = new QHBoxLayout;
      auto* name = plainLabel(level.name);
      applyStyle(name, metrics_, small.soft());
      // The text's own width is ignored, so the 2 to 3 stretch below divides the row in the same
      // way for short and long names.
      name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      // The name column is two fifths of the card: a long device name ends in an ellipsis.
      name->setText(name->fontMetrics().elidedText(level.name, Qt::ElideRight, metrics_.px(150)));
      setPlainToolTip(name, level.name);
      auto* bar = new QProgressBar;
      bar->setObjectName(QStringLiteral("setup-mic-") + QString::number(i));
      // A thousand steps keep the bar smooth: -45 dB fills 0.25 and sets 250.
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(std::lround(setupLevelFill(level.levelDb) * 1000)));
      bar->setTextVisible(false);
      bar->setFixedHeight(metrics_.px(6));
      // One millisecond of detected voice is enough to turn the bar from dim to mint, whatever the
      // current level is.
      const bool heard = level.voiceMs >= 1;
      bar->setProperty("heard", heard);
      bar->setStyleSheet(QStringLiteral("QProgressBar { background: #0E1013; border: none; border-radius: 3px; }"
                                        "QProgressBar::chunk { background: %1; border-radius: 3px; }")
                             .arg(heard ? palette::mint.name() : palette::dim.name()));
      row->addWidget(name, 2);
      row->addWidget(bar, 3);
      v->addLayout(row);
    }
  } else if (m.step == SetupCardStep::result) {
    auto* result = plainLabel(m.result.value_or(QString()));
    result->setObjectName(QStringLiteral("setup-result"));
    result->setWordWrap(true);
    applyStyle(result, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(palette::mint));
    v->addWidget(result);
  } else {
    // Of the steps `setupCardModel()` produces, only `heardNothing` arrives here.
    auto* nothing = plainLabel(setupHeardNothingLine()(t));
    nothing->setObjectName(QStringLiteral("setup-heard-nothing"));
    nothing->setWordWrap(true);
    applyStyle(nothing, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(palette::amber));
    v->addWidget(nothing);
  }
  v->addSpacing(metrics_.px(12));

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(metrics_.px(8));
  buttons->addStretch(1);
  // Captures by reference, which is fine as it is used only within this call. The click handler
  // outlives the call and so copies its action.
  const auto add = [&](const QString& kind, TextKey text, const QString& key, const std::function<void()>& action) {
    auto* b = new QPushButton(escapeMnemonic(t.text(text)));
    b->setObjectName(key);
    b->setProperty("kind", kind);
    connect(b, &QPushButton::clicked, b, [action] {
      if (action)
        action();
    });
    buttons->addWidget(b);
  };
  // A result offers only done, while the other steps can be skipped. After hearing nothing, retry
  // is offered as well, and the headset as long as there is one that hasn't been tried.
  if (m.step != SetupCardStep::result)
    add(QStringLiteral("text"), TextKey::setupSkip, QStringLiteral("setup-check-skip"), actions.skip);
  if (m.step == SetupCardStep::heardNothing && m.hasHeadset && !m.headsetTried)
    add(QStringLiteral("text"), TextKey::setupTryHeadset, QStringLiteral("setup-try-headset"), actions.tryHeadset);
  if (m.step == SetupCardStep::heardNothing)
    add(QStringLiteral("text"), TextKey::setupTryAgain, QStringLiteral("setup-retry"), actions.retry);
  if (m.step == SetupCardStep::result)
    add(QStringLiteral("filled"), TextKey::setupDone, QStringLiteral("setup-done"), actions.done);
  v->addLayout(buttons);
  // A child added to a card already on screen stays hidden until shown, and the layer would place
  // the card at the height of an empty frame.
  body_->show();
}

// Only the child goes into the layout and fills the layer; the card is positioned by `place()` and
// floats above it. A null child leaves the layer empty.
SetupCheckLayer::SetupCheckLayer(UiMetrics& metrics, QWidget* child, QWidget* parent)
    : QWidget(parent), metrics_(metrics), child_(child) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  if (child_)
    v->addWidget(child_);
}

void SetupCheckLayer::setCheck(std::shared_ptr<const AppLocalizations> texts,
                               const std::optional<SetupCardModel>& model, SetupCardActions actions) {
  if (!model) {
    // The card may be going from inside its own button's click.
    if (card_) {
      card_->hide();
      card_->deleteLater();
    }
    // Clearing the pointer makes `place()` do nothing, and the next model starts with a new card
    // rather than the one awaiting deletion.
    card_ = nullptr;
    return;
  }
  if (!card_)
    card_ = new SetupCheckCard(metrics_, this);
  // Filling comes before `place()`, which measures the content to find the card's height.
  card_->setInputs(std::move(texts), *model, std::move(actions));
  card_->show();
  card_->raise();
  place();
}

void SetupCheckLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void SetupCheckLayer::place() {
  if (!card_)
    return;
  const int margin = metrics_.px(16);
  // Leaves a margin on both sides when the layer is narrow: with a margin of 16, a layer 300 wide
  // allows 268 at most. The inner `max` stops the width from going negative.
  const int w = std::min(metrics_.px(SetupCheckCard::kMaxWidth), std::max(0, width() - 2 * margin));
  // The width is fixed before measuring because the height of word-wrapped text depends on it.
  card_->setFixedWidth(w);
  card_->adjustSize();
  // `heightForWidth()` is negative when nothing in the card wraps; the size hint serves then.
  const int h = card_->heightForWidth(w) > 0 ? card_->heightForWidth(w) : card_->sizeHint().height();
  // Anchored at the bottom right: a card 200 high in a layer 500 high with a margin of 16 starts
  // at 284. One too tall for the layer starts at 0, so its top stays visible and its lower end is
  // cut off.
  card_->setGeometry(width() - margin - w, std::max(0, height() - margin - h), w, h);
}

// Takes a snapshot, so the card never reads the check itself and has to be given a new model after
// every change.
SetupCardModel setupCardModel(const SetupCheck& check, const AppLocalizations& texts) {
  SetupCardModel m;
  switch (check.step()) {
    case SetupStep::windows:
      m.step = SetupCardStep::windows;
      break;
    case SetupStep::listening:
      m.step = SetupCardStep::listening;
      break;
    case SetupStep::heardNothing:
      m.step = SetupCardStep::heardNothing;
      break;
    case SetupStep::result:
      m.step = SetupCardStep::result;
      break;
  }
  for (const ProbeLevel& level : check.levels())
    m.levels.push_back({level.name, level.level, level.voiceMs});
  m.items = check.items();
  // The check keeps its result as a function of the texts, so the wording follows the language in
  // use when the model is built.
  if (check.resultLine())
    m.result = (*check.resultLine())(texts);
  m.hasHeadset = check.hasHeadset();
  m.headsetTried = check.headsetTried();
  return m;
}

SetupCardActions setupCardActions(SetupCheck& check) {
  // The check can go away while the card is still on screen; the guarded pointer then turns every
  // action into a no-op.
  QPointer<SetupCheck> held(&check);
  const Logger log("setup");
  // The card is rebuilt at every change, so an index names the item that was on screen.
  const auto itemAt = [held](int index) -> std::optional<HealthLineModel> {
    // A vanished check or an index past the current list yields nothing, so a late click is
    // dropped. Otherwise the item is returned as a copy, independent of later changes to the list.
    if (!held || index < 0 || index >= static_cast<int>(held->items().size()))
      return std::nullopt;
    return held->items()[static_cast<std::size_t>(index)];
  };
  SetupCardActions a;
  a.skip = [held] {
    if (held)
      held->skip();
  };
  a.done = [held] {
    if (held)
      held->done();
  };
  a.retry = [held, log] {
    if (held)
      spawnNamed(held->retry(), log, QStringLiteral("setup check retry failed"));
  };
  a.tryHeadset = [held, log] {
    if (held)
      spawnNamed(held->tryHeadset(), log, QStringLiteral("setup check headset failed"));
  };
  a.fixItem = [held, itemAt, log](int index) {
    if (const auto item = itemAt(index))
      spawnNamed(held->fixItem(*item), log, QStringLiteral("setup check fix failed"));
  };
  a.dismissItem = [held, itemAt](int index) {
    if (const auto item = itemAt(index))
      held->dismissItem(*item);
  };
  return a;
}

// The layer is the parent, so the follower goes with it; the controller is held by reference and
// has to outlive both. The first `sync()` picks up a check that already exists, for which no
// signal may follow.
SetupCheckFollower::SetupCheckFollower(SetupCheckLayer& layer, AppController& controller)
    : QObject(&layer), layer_(layer), controller_(controller) {
  connect(&controller, &AppController::changed, this, [this] { sync(); });
  sync();
}

void SetupCheckFollower::sync() {
  SetupCheck* now = controller_.setupCheck();
  // Reconnects only when the check is a different one. Connecting at every controller change would
  // pile up connections and redraw the card several times per change.
  if (now != check_.data()) {
    // Harmless the first time, when there is no connection yet.
    disconnect(checkChanged_);
    check_ = now;
    if (now)
      checkChanged_ = connect(now, &SetupCheck::changed, this, [this] { show(); });
  }
  // Runs even when the check is the same, because the controller's change may concern something
  // else the card uses, such as the texts.
  show();
}

void SetupCheckFollower::show() {
  // A closed check counts as no check, so the card goes even while the controller still holds it.
  if (!check_ || check_->closed()) {
    layer_.setCheck(controller_.localizations(), std::nullopt, {});
    return;
  }
  const auto texts = controller_.localizations();
  layer_.setCheck(texts, setupCardModel(*check_, *texts), setupCardActions(*check_));
}

}  // namespace tovrin::app
