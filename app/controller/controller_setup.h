#pragma once

#include <QCoro/QCoroTask>

#include <memory>

#include <QString>

#include <functional>
#include <optional>

#include "app/settings/windows_change.h"
#include "base/clock.h"

namespace tovrin::app {

class AppController;
class HealthIo;
class SetupCheck;

// Kept free of the native library's records: app/update has types of the same names.
using DeviceLookup = std::function<QCoro::Task<std::optional<QString>>()>;

/// What the platform gives the setup check and the undo of audio changes; no io: neither runs.
struct AudioHealthAccess {
  std::shared_ptr<HealthIo> io;
  DeviceLookup defaultInput;
  DeviceLookup defaultOutput;
};

/// The voice setup check the controller opens (after a ready, or from the settings page), and the
/// undo of the audio changes the application made. Event-loop thread only.
class ControllerSetup {
 public:
  ControllerSetup(AppController& controller, base::Clock& clock, base::Timers& timers);
  ~ControllerSetup();

  void setAccess(AudioHealthAccess access) { access_ = std::move(access); }
  bool available() const { return access_.io != nullptr; }
  SetupCheck* check() const { return check_.get(); }

  void open();
  void finish();
  QCoro::Task<UndoResult> undo(WindowsChange change);

 private:
  AppController& c_;
  base::Clock& clock_;
  base::Timers& timers_;
  AudioHealthAccess access_;
  std::shared_ptr<SetupCheck> check_;
};

}  // namespace tovrin::app
