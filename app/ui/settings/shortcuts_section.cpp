// The Shortcuts section: one global shortcut per in-call action, with its capture, its clear
// button and the note about a refused or moved capture; and the button of the shortcuts list.

#include <QGridLayout>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/controller/app_controller.h"
#include "app/settings/settings_labels.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/settings/shortcuts_help.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/text_width.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

/// The action names line up: the widest label in this language, at least 140.
int shortcutNameWidth(const QWidget& view, const AppLocalizations& t) {
  double widest = 140;
  for (auto action : kShortcutActions)
    widest = std::max(widest, std::ceil(textWidth(view, label(t, action))));
  return static_cast<int>(widest);
}

// One row of the grid: the names share a column, so the buttons line up in a narrow pane too.
void shortcutRow(SettingsContext& ctx, QGridLayout* grid, int at, SettingsVoice& voice, ShortcutAction action,
                 int nameWidth) {
  const auto& t = ctx.t();
  const QString name = QString::fromLatin1(shortcutActionName(action));
  const bool capturing = voice.capturing();
  const bool mine = capturing && voice.capturingFor() == action;
  auto* title = ctx.rows.text(label(t, action), 13, palette::soft);
  // As wide as the widest name where there is room; wrapped in a narrow pane rather than
  // pushing the card sideways.
  title->setWordWrap(true);
  title->setMinimumWidth(std::min(nameWidth, ctx.rows.px(110)));
  title->setMaximumWidth(nameWidth);
  grid->addWidget(title, at, 0);
  const auto bound = voice.shortcutLabel(t, action);
  auto* button =
      ctx.rows.button(QStringLiteral("outlined"),
                      mine ? t.text(TextKey::shortcutPressKeys) : bound.value_or(t.text(TextKey::shortcutNotSet)),
                      QStringLiteral("shortcut-") + name);
  if (mine)
    ctx.rows.capturingStyle(button);
  ctx.rows.touchStyle(button);
  QPointer<SettingsVoice> session(&voice);
  auto keepKeys = ctx.keepKeysOffButtons;
  QObject::connect(button, &QPushButton::clicked, button, [session, action, keepKeys] {
    if (!session || session->capturing())
      return;
    keepKeys();
    session->captureShortcut(action);
  });
  grid->addWidget(button, at, 1, Qt::AlignLeft | Qt::AlignVCenter);
  if (mine) {
    auto* esc = ctx.rows.text(t.text(TextKey::escCancelsHint), 12, palette::dim);
    esc->setWordWrap(false);
    grid->addWidget(esc, at, 2, Qt::AlignLeft | Qt::AlignVCenter);
  } else if (bound) {
    auto* clear = new QToolButton;
    clear->setObjectName(QStringLiteral("shortcut-") + name + QStringLiteral("-clear"));
    setPlainToolTip(clear, t.text(TextKey::shortcutClearTip));
    clear->setAccessibleName(t.text(TextKey::shortcutClearTip));
    clear->setFont(iconFont(ctx.rows.metrics(), 14));
    clear->setText(iconText(icon::close));
    clear->setEnabled(!capturing);
    QObject::connect(clear, &QToolButton::clicked, clear, [session, action] {
      if (session && !session->capturing())
        session->clearShortcut(action);
    });
    grid->addWidget(clear, at, 2, Qt::AlignLeft | Qt::AlignVCenter);
  }
}

}  // namespace

void shortcutsSection(SettingsContext& ctx, QVBoxLayout* column) {
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const auto& caps = c.capabilities();
  auto* voice = ctx.voice();
  if (voice && caps.pushToTalkHook) {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::shortcutsCallTitle));
    card.hint(t.text(TextKey::shortcutsCallHint));
    const int width = shortcutNameWidth(*card.frame(), t);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(ctx.rows.px(12));
    grid->setVerticalSpacing(ctx.rows.px(8));
    int at = 0;
    for (auto action : kShortcutActions)
      shortcutRow(ctx, grid, at++, *voice, action, width);
    // The names take the room first, up to the widest; what is left stays at the right.
    grid->setColumnStretch(0, 1);
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 3);
    card.column()->addSpacing(ctx.rows.px(8));
    card.column()->addLayout(grid);
    if (const auto note = voice->shortcutNote(t))
      card.line(*note, palette::amber, QStringLiteral("shortcut-note"), 13);
    column->addWidget(card.frame());
  }
  if (caps.desktopWindow || caps.platform == QLatin1String("web")) {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::shortcutsListTitle));
    auto* show = ctx.rows.button(QStringLiteral("outlined"), t.text(TextKey::shortcutsShowList),
                                 QStringLiteral("show-shortcuts"));
    ctx.rows.touchStyle(show);
    QPointer<SettingsVoice> session(voice);
    auto texts = ctx.texts;
    UiMetrics* metrics = &ctx.rows.metrics();
    QObject::connect(show, &QPushButton::clicked, show, [show, session, texts, metrics] {
      showShortcuts(show, *metrics, *texts, shortcutEntriesOf(*texts, session.data()));
    });
    auto* row = new QHBoxLayout;
    row->addWidget(show);
    row->addStretch(1);
    card.addRow(row, 8);
    card.hint(t.text(TextKey::shortcutsListHint));
    column->addWidget(card.frame());
  }
}

}  // namespace tovrin::app
