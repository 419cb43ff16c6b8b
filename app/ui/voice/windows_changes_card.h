#pragma once

// The list of system audio settings the application changed, each with an undo, and the note of
// each undo's outcome.

#include <QDateTime>
#include <QFrame>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/settings/windows_change.h"

namespace tovrin::app {

class UiMetrics;

/// "2026-03-05 09:07" in local time.
QString changeDate(const QDateTime& local);
QString changeDate(std::int64_t atMs);

/// What the card remembers while it stays on the page: the last undo result per change identity,
/// in the order each identity got its first one, and the undos running.
struct WindowsChangesMemory {
  std::vector<std::pair<QString, UndoResult>> results;
  std::set<QString> busy;
  const UndoResult* resultOf(const QString& identity) const;
  void store(const QString& identity, UndoResult result);
};

class WindowsChangesCard : public QFrame {
  Q_OBJECT

 public:
  using Undo = std::function<QCoro::Task<UndoResult>(WindowsChange)>;

  /// `memory` outlives rebuilds of the card; `rebuilt` asks the owner to build it again.
  WindowsChangesCard(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts,
                     std::vector<WindowsChange> changes, Undo onUndo, std::shared_ptr<WindowsChangesMemory> memory,
                     std::function<void()> rebuilt, QWidget* parent = nullptr);

  /// Nothing to show: no changes and no notes.
  bool empty() const;
  QCoro::Task<void> undo(WindowsChange change);

 private:
  void build();

  UiMetrics& metrics_;
  std::shared_ptr<const AppLocalizations> texts_;
  std::vector<WindowsChange> changes_;
  Undo onUndo_;
  std::shared_ptr<WindowsChangesMemory> memory_;
  std::function<void()> rebuilt_;
};

}  // namespace tovrin::app
