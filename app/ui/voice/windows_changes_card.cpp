/*
 * Builds a card with one row per changed setting, an undo button in each, and a note below for the
 * last undo result. The widgets are laid out once, in the constructor; a later state is shown by a
 * new card. What must survive that replacement, the results and the running undos, sits in a
 * memory object shared between the cards. An undo stores its result there and then calls the
 * owner's callback, so the next card finds the note.
 */
#include "app/ui/voice/windows_changes_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/net/task_spawn.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {
const Logger kLog{"settings"};
}

QString changeDate(const QDateTime& local) {
  return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Milliseconds since the Unix epoch, shown in the machine's time zone: 0 reads 1970-01-01 00:00
// where local time is UTC.
QString changeDate(std::int64_t atMs) {
  return changeDate(QDateTime::fromMSecsSinceEpoch(atMs).toLocalTime());
}

// The pointer goes into the vector, so it must not be kept across a store, which may reallocate
// it.
const UndoResult* WindowsChangesMemory::resultOf(const QString& identity) const {
  for (const auto& [id, result] : results) {
    if (id == identity)
      return &result;
  }
  return nullptr;
}

// Replacing in place keeps one entry per identity and leaves its position unchanged, so notes
// don't jump when an undo is repeated.
void WindowsChangesMemory::store(const QString& identity, UndoResult result) {
  for (auto& [id, r] : results) {
    if (id == identity) {
      r = result;
      return;
    }
  }
  results.emplace_back(identity, result);
}

WindowsChangesCard::WindowsChangesCard(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts,
                                       std::vector<WindowsChange> changes, Undo onUndo,
                                       std::shared_ptr<WindowsChangesMemory> memory, std::function<void()> rebuilt,
                                       QWidget* parent)
    : QFrame(parent),
      metrics_(metrics),
      texts_(std::move(texts)),
      changes_(std::move(changes)),
      onUndo_(std::move(onUndo)),
      memory_(memory ? std::move(memory) : std::make_shared<WindowsChangesMemory>()),
      rebuilt_(std::move(rebuilt)) {
  build();
}

bool WindowsChangesCard::empty() const {
  return changes_.empty() && memory_->results.empty();
}

// Runs once per card: it installs the layout and adds to it without clearing anything. An empty
// card hides itself and gets no layout.
void WindowsChangesCard::build() {
  if (empty()) {
    hide();
    return;
  }
  setObjectName(QStringLiteral("windows-changes"));
  const auto& t = *texts_;
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(metrics_.px(4));
  auto* title = plainLabel(t.text(TextKey::windowsChangesTitle));
  applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).strong());
  v->addWidget(title);
  v->addSpacing(metrics_.px(2));
  const auto small = TovrinTextStyle::of(TextRole::bodySmall);
  const auto note = [&](UndoResult r, const QString& key) {
    auto* l = plainLabel(undoResultText(t, r));
    l->setObjectName(key);
    l->setWordWrap(true);
    applyStyle(l, metrics_, small.dim());
    return l;
  };
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    const auto& c = changes_[i];
    const QString index = QString::number(i);
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("windows-change-") + index);
    auto* bv = new QVBoxLayout(block);
    bv->setContentsMargins(0, 0, 0, 0);
    bv->setSpacing(0);
    auto* row = new QHBoxLayout;
    auto* text = plainLabel(c.displayLabel(t) + QStringLiteral(": ") + WindowsChange::showValue(t, c.kind, c.before) +
                            QStringLiteral(" → ") + WindowsChange::showValue(t, c.kind, c.after) +
                            QStringLiteral(", ") + changeDate(c.at));
    text->setObjectName(QStringLiteral("windows-change-text-") + index);
    text->setWordWrap(true);
    applyStyle(text, metrics_, small.soft());
    row->addWidget(text, 1);
    auto* undo = new QPushButton(escapeMnemonic(t.text(TextKey::windowsChangeUndo)));
    undo->setObjectName(QStringLiteral("windows-change-undo-") + index);
    undo->setProperty("kind", QStringLiteral("text"));
    // The handler owns a copy, as the loop's reference is gone by the time the button is pressed.
    const WindowsChange change = c;
    connect(undo, &QPushButton::clicked, this,
            [this, change] { spawnNamed(this->undo(change), kLog, QStringLiteral("undo failed")); });
    row->addWidget(undo);
    bv->addLayout(row);
    if (const auto* r = memory_->resultOf(c.identity()))
      bv->addWidget(note(*r, QStringLiteral("windows-change-note-") + index));
    v->addWidget(block);
  }
  // Results whose change has left the list still get their note, after the rows. They are numbered
  // on their own: with results for A, B and C and only A still listed, B becomes gone-0 and C
  // gone-1.
  int gone = 0;
  for (const auto& [id, result] : memory_->results) {
    const bool present =
        std::any_of(changes_.begin(), changes_.end(), [&](const WindowsChange& c) { return c.identity() == id; });
    if (present)
      continue;
    v->addWidget(note(result, QStringLiteral("windows-change-note-gone-") + QString::number(gone++)));
  }
}

// The change is taken by value because the coroutine outlives the call that started it.
QCoro::Task<void> WindowsChangesCard::undo(WindowsChange change) {
  const QString id = change.identity();
  auto memory = memory_;
  // A second press while the undo runs is ignored; the button stays pressable.
  if (!memory->busy.insert(id).second)
    co_return;
  // The card may be destroyed while the undo is awaited. The callbacks and the memory are
  // therefore held as locals, and members are out of bounds after the await.
  QPointer<WindowsChangesCard> self(this);
  auto onUndo = onUndo_;
  auto rebuilt = rebuilt_;
  try {
    const UndoResult result = co_await onUndo(change);
    if (self) {
      // Stored before the callback, since the card built by it reads the note from the memory. The
      // callback may also delete this card, so nothing after it touches a member.
      memory->store(id, result);
      if (rebuilt)
        rebuilt();
    }
  } catch (...) {
    // The identity is released on failure too; otherwise each later press for this change would be
    // ignored as still running.
    memory->busy.erase(id);
    throw;
  }
  memory->busy.erase(id);
}

}  // namespace tovrin::app
