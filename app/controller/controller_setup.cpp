/*
 * Opens the voice setup check, ties its callbacks to the controller, and takes back recorded audio
 * changes. open() builds the check and starts it as a background task. Each change it makes is
 * appended to the settings, which is the list undo() later removes entries from. finish() detaches
 * the check and marks it as done in the settings. Listeners learn of each step through the
 * controller's changed signal.
 */
#include "app/controller/controller_setup.h"

#include <QPointer>
#include <QTimer>

#include "app/controller/app_controller.h"
#include "app/net/task_spawn.h"
#include "app/platform/audio_health_io.h"
#include "app/setup/setup_check.h"

namespace tovrin::app {

ControllerSetup::ControllerSetup(AppController& controller, base::Clock& clock, base::Timers& timers)
    : c_(controller), clock_(clock), timers_(timers) {}

ControllerSetup::~ControllerSetup() {
  if (check_)
    check_->dispose();
}

void ControllerSetup::open() {
  if (!access_.io || check_)
    return;
  // Nothing retries after a call ends, so open() has to be called again.
  if (const SessionVoice* voice = c_.voiceSession(); voice && voice->inCall())
    return;
  AppController* c = &c_;
  SetupCheckDeps deps;
  deps.io = access_.io;
  deps.onFinish = [c] { c->finishSetupCheck(); };
  // A fix that lands late is recorded after the check is gone, possibly at quit.
  deps.onChange = [alive = QPointer<AppController>(c)](const WindowsChange& change) {
    if (!alive)
      return;
    // The list is copied, extended and stored as part of new settings: two recorded changes become
    // three.
    std::vector<WindowsChange> changes = alive->settings()->windowsChanges;
    changes.push_back(change);
    alive->updateSettings(alive->settings()->copyWith({.windowsChanges = std::move(changes)}));
  };
  deps.onReport = [c](const QString& name, const QString& message, const QStringList& lines) {
    c->sendSetupReport(name, message, lines);
  };
  deps.onPick = [c](const std::optional<QString>& id) {
    if (SessionVoice* voice = c->voiceSession(); voice && id) {
      voice->setInputDevice(*id);
      return;
    }
    c->updateSettings(c->settings()->copyWith({.inputDevice = id}));
  };
  deps.inputLookup = access_.defaultInput;
  deps.outputLookup = access_.defaultOutput;
  deps.clock = &clock_;
  deps.timers = &timers_;
  // Set before the signal, so that listeners already find the check through check().
  check_ = std::make_shared<SetupCheck>(std::move(deps));
  emit c_.changed();
  spawnNamed(check_->start(), Logger("setup"), QStringLiteral("setup check failed"));
}

void ControllerSetup::finish() {
  // Detached first, so that check() is empty for listeners and a new open() can go ahead.
  std::shared_ptr<SetupCheck> old = std::move(check_);
  check_.reset();
  const SettingsPtr s = c_.settings();
  if (s->setupCheck != 1)
    c_.updateSettings(s->copyWith({.setupCheck = std::int64_t{1}}));
  emit c_.changed();
  // The check may be finishing from inside one of its own steps: let that step end first.
  if (old)
    QTimer::singleShot(0, [old] { old->dispose(); });
}

QCoro::Task<UndoResult> ControllerSetup::undo(WindowsChange change) {
  if (!access_.io)
    co_return UndoResult::failed;
  QPointer<AppController> alive(&c_);
  std::shared_ptr<HealthIo> io = access_.io;
  UndoResult result = UndoResult::failed;
  try {
    HealthChangeIo windows(*io);
    auto undoing = undoChange(change, windows);
    result = co_await std::move(undoing);
  } catch (...) {
    result = UndoResult::failed;
  }
  // A failed undo keeps its record, so it can be tried again.
  if (!alive || result == UndoResult::failed)
    co_return result;
  // Read after the await, since changes may have been recorded meanwhile.
  const std::vector<WindowsChange>& before = c_.settings()->windowsChanges;
  std::vector<WindowsChange> after = withoutChange(before, change);
  if (after.size() < before.size()) {
    c_.updateSettings(c_.settings()->copyWith({.windowsChanges = std::move(after)}));
    emit c_.changed();
  }
  co_return result;
}

}  // namespace tovrin::app
