#pragma once

// Start-up's view steps in the host's window: the window shell, the root view and the line
// shown when start-up fails before the root view.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/start/boot.h"
#include "host/api/tovrin_engine.h"

namespace tovrin::app {

class DesktopWindowShell;
class TovrinApp;

class ModuleScreens final : public BootScreens {
 public:
  /// `exitProcess` ends the run with a code: a failed start ends with 1 once its window closes.
  /// `beforeViews` runs once, before the first view with text is made (the module waits there for
  /// its fonts): a failed start's, or the root view's first screen after its blank one.
  ModuleScreens(engine::TovrinEngine& engine, base::Clock& clock, base::Timers& timers, QString assetsDir,
                std::function<void(int code)> exitProcess, std::function<void()> beforeViews = {});
  ~ModuleScreens() override;

  WindowShell* windowShell() override;
  void showRoot(AppController& controller) override;
  void showStartFailure(const UserLine& line, const QString& detail) override;
  QSize minWindowSize(double uiScale) override;

 private:
  void viewsDue();
  void followSessions(AppController& controller);

  engine::TovrinEngine& engine_;
  base::Clock& clock_;
  base::Timers& timers_;
  QString assetsDir_;
  std::function<void(int code)> exitProcess_;
  // Shared with the root view, which may outlive these screens.
  std::shared_ptr<std::function<void()>> beforeViews_;
  std::unique_ptr<DesktopWindowShell> shell_;
  QPointer<TovrinApp> root_;
  std::optional<base::TimerId> heapTrim_;
  QMetaObject::Connection sessions_;
};

}  // namespace tovrin::app
