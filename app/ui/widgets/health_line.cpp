/*
 * Turns a health finding into plain inputs and builds a row of widgets from them.
 * healthLineInputsOf() resolves the texts, the embedder adds the callbacks, and the constructor
 * then takes the inputs over and decides once which buttons exist. Clicks go back through the
 * callbacks held in in_, and an unset callback makes its button do nothing. A changed finding or
 * language needs a new widget.
 */
#include "app/ui/widgets/health_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/widgets/flow_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/voice/health_finding.h"

namespace tovrin::app {

// The labels are functions of the language and are called here, so the result holds finished
// strings. texts must not be null; touch and the callbacks keep their defaults.
HealthLineInputs healthLineInputsOf(const HealthLineModel& line, std::shared_ptr<const AppLocalizations> texts) {
  const AppLocalizations& t = *texts;
  HealthLineInputs in;
  in.text = line.text(t);
  if (line.fixLabel) {
    in.fixLabel = (*line.fixLabel)(t);
  }
  if (line.altLabel) {
    in.altLabel = (*line.altLabel)(t);
  }
  in.canUndo = line.undo;
  in.fixed = line.done;
  in.texts = std::move(texts);
  return in;
}

HealthLine::HealthLine(UiMetrics& metrics, HealthLineInputs inputs, QWidget* parent)
    : QWidget(parent), metrics_(metrics), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("health-line"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(metrics_.px(2));
  auto* top = new QHBoxLayout();
  top->setSpacing(metrics_.px(6));
  auto* text =
      keyedLabel(metrics_, in_.text,
                 TovrinTextStyle::of(TextRole::bodySmall).sized(12).colored(in_.fixed ? palette::mint : palette::amber),
                 QStringLiteral("health-text"), this);
  top->addWidget(text, 1, Qt::AlignTop);
  const auto& t = *in_.texts;
  auto* dismiss = keyedIconButton(metrics_, icon::close, 14, palette::dim, t.text(TextKey::voiceDismiss),
                                  QStringLiteral("health-dismiss"), this);
  connect(dismiss, &QToolButton::clicked, this, [this] {
    if (in_.onDismiss) {
      in_.onDismiss();
    }
  });
  top->addWidget(dismiss, 0, Qt::AlignTop);
  column->addLayout(top);
  // The buttons wrap: the panel is as narrow as the sidebar, and Ukrainian labels run long.
  auto* buttonRow = new QWidget(this);
  auto* buttons = new FlowRow(buttonRow, metrics_.px(4));
  // The action is a pointer to a member, so one helper serves three buttons and the callback is
  // looked up in in_ at click time. The click handler captures this and action by value because it
  // outlives the constructor's locals.
  const auto add = [&](const QString& label, const char* key, std::function<void()> HealthLineInputs::*action) {
    auto* b = keyedButton(label, "text", QString::fromLatin1(key), buttonRow);
    b->setStyleSheet(QStringLiteral("QPushButton { padding: %1px %2px; font-size: %3px; }")
                         .arg(metrics_.px(in_.touch ? 8 : 2))
                         .arg(metrics_.px(8))
                         .arg(metrics_.fontPx(12)));
    connect(b, &QPushButton::clicked, this, [this, action] {
      if (in_.*action) {
        (in_.*action)();
      }
    });
    buttons->addWidget(b);
  };
  if (in_.fixLabel && !in_.fixed) {
    add(*in_.fixLabel, "health-fix", &HealthLineInputs::onFix);
  }
  if (in_.altLabel && !in_.fixed) {
    add(*in_.altLabel, "health-alt", &HealthLineInputs::onAlt);
  }
  // Undo does not depend on fixed: a line with fixed and canUndo both set shows Undo alone.
  if (in_.canUndo) {
    add(t.text(TextKey::healthUndoButton), "health-undo", &HealthLineInputs::onUndo);
  }
  if (buttons->count() > 0) {
    column->addWidget(buttonRow);
  } else {
    // The row was never added to the column and would remain as a stray child; deleting it takes
    // its FlowRow along, so buttons must not be used afterwards.
    delete buttonRow;
  }
}

}  // namespace tovrin::app
