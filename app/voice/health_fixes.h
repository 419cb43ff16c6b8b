#pragma once

// The health watch's "Fixed." confirmation with its Undo, and the guarded writes behind its fixes.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/platform/audio_health_io.h"
#include "app/settings/windows_change.h"
#include "app/voice/health_finding.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// What the fixes are given of the watch; every function is read anew at each use.
struct HealthFixesInputs {
  base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
  HealthIo* io = nullptr;
  /// Adds a note to the next report's trail.
  std::function<void(const QString&)> note;
  /// The shown line changed.
  std::function<void()> changed;
  std::function<bool()> running;
  /// Looks at every finding afresh (a change was undone).
  std::function<void()> restartRules;
  /// Appends to and removes from "windows_changes".
  std::function<void(const WindowsChange&)> recordChange;
  std::function<void(const WindowsChange&)> forgetChange;
};

/// Event-loop thread only.
class HealthFixes {
 public:
  explicit HealthFixes(HealthFixesInputs inputs);
  ~HealthFixes();
  HealthFixes(const HealthFixes&) = delete;
  HealthFixes& operator=(const HealthFixes&) = delete;

  /// Shows "Fixed." for a while.
  void showFixed(HealthFinding finding);
  /// Ends the confirmation and forgets what it offered to undo.
  void clear();
  bool showing() const { return fixedFinding_.has_value(); }
  /// The confirmation's line while it shows.
  std::optional<HealthLineModel> line() const;

  /// Writes a change through `call`; the change as recorded once it landed (also after a stop:
  /// a change made in the sound server stays undoable), else none.
  QCoro::Task<std::optional<WindowsChange>> write(WindowsChange change, std::function<QCoro::Task<void>()> call);
  /// The change the confirmation offers to undo.
  void offerUndo(WindowsChange change) { lastChange_ = std::move(change); }
  /// Undoes the last change while the confirmation offers it.
  QCoro::Task<void> undo();

 private:
  void hold();
  QCoro::Task<bool> writeInner(WindowsChange change, std::function<QCoro::Task<void>()> call);

  HealthFixesInputs in_;
  HealthChangeIo changeIo_;
  std::optional<HealthFinding> fixedFinding_;
  std::optional<UserLine> fixedText_;
  std::optional<WindowsChange> lastChange_;
  base::Timer holdTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
