/*
 * Gathers the keyboard shortcuts as key and description pairs, shows them in a dialog, and opens
 * that dialog on Ctrl+/. A press reaches onKey through the handler registered with GlobalKeys,
 * passes the key test, the suppression hook and the check for an open dialog, and only then are
 * the texts and entries fetched, so the list reflects the bindings at that moment. Entries come
 * from the owner's hook or, without one, from shortcutEntriesOf with no voice session. The dialog
 * deletes itself on closing, which clears the guarded pointer and lets the next press open a new
 * one.
 */
#include "app/ui/settings/shortcuts_help.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/settings/settings_labels.h"
#include "app/state/ui_scale.h"
#include "app/ui/settings/settings_voice.h"
#include "app/ui/shell/global_keys.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

std::vector<HelpEntry> shortcutEntries(const AppLocalizations& t, const std::map<ShortcutAction, QString>& bound,
                                       const std::optional<QString>& pttKey, PttMode mode) {
  std::vector<HelpEntry> out = {
      {QStringLiteral("Enter"), t.text(TextKey::helpSend)},
      {QStringLiteral("Shift+Enter"), t.text(TextKey::helpNewLine)},
      {QStringLiteral("\u2191"), t.text(TextKey::helpEditLast)},
      {QStringLiteral("@"), t.text(TextKey::helpMention)},
      {QStringLiteral("Esc"), t.text(TextKey::helpCancel)},
      {QStringLiteral("Ctrl+V"), t.text(TextKey::helpPasteImage)},
      {QStringLiteral("Ctrl +, Ctrl \u2212, Ctrl 0"), t.text(TextKey::helpSize)},
      {QStringLiteral("Ctrl+K"), t.text(TextKey::helpGoToChannel)},
      {QStringLiteral("Ctrl+F"), t.text(TextKey::helpSearch)},
      {QStringLiteral("Ctrl+/"), t.text(TextKey::helpThisList)},
  };
  // In open mode neither test passes, so a key that is still set gets no row.
  if (pttKey && mode == PttMode::pushToTalk)
    out.push_back({*pttKey, t.text(TextKey::helpTalkHeld)});
  if (pttKey && mode == PttMode::pushToMute)
    out.push_back({*pttKey, t.text(TextKey::helpMuteHeld)});
  // Walking the action table rather than the map gives the rows the table's order; an action with
  // no binding is left out.
  for (auto action : kShortcutActions) {
    if (const auto it = bound.find(action); it != bound.end())
      out.push_back({it->second, label(t, action)});
  }
  return out;
}

std::vector<HelpEntry> shortcutEntriesOf(const AppLocalizations& t, const SettingsVoice* voice) {
  // An empty map, no key and open mode make every conditional row of shortcutEntries drop out.
  if (!voice)
    return shortcutEntries(t, {}, std::nullopt, PttMode::open);
  std::map<ShortcutAction, QString> bound;
  for (auto action : kShortcutActions) {
    // Only actions that have a label enter the map, since shortcutEntries takes presence in it as
    // being bound.
    if (auto text = voice->shortcutLabel(t, action))
      bound.emplace(action, *text);
  }
  return shortcutEntries(t, bound, voice->pttKeyLabel(t), voice->sendMode());
}

QDialog* showShortcuts(QWidget* context, UiMetrics& metrics, const AppLocalizations& t,
                       const std::vector<HelpEntry>& entries) {
  // The parent is the top-level window, not the context widget: the settings page passes its own
  // button, and the dialog must not go with that button when only the page's widgets are replaced.
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("shortcuts-dialog"));
  // After closing, the returned pointer is dead; a caller that keeps it needs a QPointer, as
  // ShortcutsHelpKey does.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(t.text(TextKey::shortcutsListTitle));
  auto* v = new QVBoxLayout(dialog);
  const int m = metrics.px(20);
  v->setContentsMargins(m, m, m, m);
  v->setSpacing(metrics.px(12));
  auto* title = plainLabel(t.text(TextKey::shortcutsListTitle));
  applyStyle(title, metrics, TovrinTextStyle::of(TextRole::titleMedium).bright());
  v->addWidget(title);
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setFixedWidth(metrics.px(460));
  auto* list = new QWidget;
  auto* grid = new QGridLayout(list);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(metrics.px(12));
  grid->setVerticalSpacing(metrics.px(8));
  grid->setColumnMinimumWidth(0, metrics.px(170));
  int row = 0;
  for (const auto& e : entries) {
    auto* keys = plainLabel(e.keys);
    // The width equals the column's minimum, so a long key text wraps instead of pushing the
    // descriptions out of line.
    keys->setFixedWidth(metrics.px(170));
    keys->setWordWrap(true);
    applyStyle(keys, metrics, TovrinTextStyle::of(TextRole::bodyMedium).colored(palette::mint).strong());
    auto* what = plainLabel(e.what);
    what->setWordWrap(true);
    applyStyle(what, metrics, TovrinTextStyle::of(TextRole::bodyMedium).colored(palette::dim));
    grid->addWidget(keys, row, 0, Qt::AlignTop);
    grid->addWidget(what, row, 1, Qt::AlignTop);
    ++row;
  }
  area->setWidget(list);
  // The size hint counts only rows already in the grid, so this has to follow the loop. At a scale
  // of 1, a list 300 high asks for 300, while one 600 high asks for 420 and scrolls.
  area->setMinimumHeight(std::min(list->sizeHint().height(), metrics.px(420)));
  v->addWidget(area, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* close = new QPushButton(escapeMnemonic(t.text(TextKey::shortcutsClose)));
  close->setObjectName(QStringLiteral("shortcuts-close"));
  close->setProperty("kind", QStringLiteral("text"));
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(close);
  v->addLayout(buttons);
  // Unlike exec(), open() returns at once, so the key handler can finish while the dialog is
  // showing.
  dialog->open();
  return dialog;
}

bool isShortcutsHelpKey(const QKeyEvent& event) {
  if (event.type() != QEvent::KeyPress)
    return false;
  const auto mods = event.modifiers();
  // Shift is missing from the refused modifiers because some layouts need it to type a slash, such
  // as Shift+7 on a German keyboard.
  if (!(mods & Qt::ControlModifier) || (mods & (Qt::AltModifier | Qt::MetaModifier | Qt::GroupSwitchModifier)))
    return false;
  // The size keys are ruled out before the position test: where the slash position types a minus,
  // as on a German layout, Ctrl and that key must still change the size.
  const ScaleKey scale{event.key(), event.nativeScanCode()};
  if (scaleShortcut(scale))
    return false;
  return event.key() == Qt::Key_Slash || event.nativeScanCode() == kScanSlash;
}

ShortcutsHelpKey::ShortcutsHelpKey(GlobalKeys& keys, QWidget& context, UiMetrics& metrics, Inputs inputs,
                                   QObject* parent)
    : QObject(parent), keys_(&keys), context_(context), metrics_(metrics), in_(std::move(inputs)) {
  // The handler captures this, so its id is kept for the destructor to unregister it.
  handler_ = keys.add([this](QKeyEvent* event) { return onKey(event); });
}

ShortcutsHelpKey::~ShortcutsHelpKey() {
  // GlobalKeys may be destroyed first; the QPointer is then null and there is nothing to
  // unregister from.
  if (keys_)
    keys_->remove(handler_);
}

bool ShortcutsHelpKey::onKey(QKeyEvent* event) {
  if (!isShortcutsHelpKey(*event))
    return false;
  // Suppression reports the key as not consumed, whereas an open dialog below consumes it without
  // opening a second one.
  if (in_.suppressed && in_.suppressed())
    return false;
  if (dialog_)
    return true;
  const auto texts = in_.texts ? in_.texts() : strings(defaultLanguage);
  dialog_ =
      showShortcuts(&context_, metrics_, *texts, in_.entries ? in_.entries() : shortcutEntriesOf(*texts, nullptr));
  return true;
}

}  // namespace tovrin::app
