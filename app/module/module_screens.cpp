/*
 * Puts the app's widgets into the engine's root container and creates the desktop window shell.
 * The shell is made on first request and kept, while the root widget and the start failure label
 * are added to the container's layout, which is created if there is none yet. Either way the
 * container becomes the parent that deletes the widget.
 */
#include "app/module/module_screens.h"

#include <QFile>
#include <QLabel>
#include <QVBoxLayout>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/state/ui_scale.h"
#include "app/ui/shell/desktop_window_shell.h"
#include "app/ui/shell/tovrin_app.h"

namespace tovrin::app {

ModuleScreens::ModuleScreens(engine::TovrinEngine& engine, base::Clock& clock, base::Timers& timers, QString assetsDir)
    : engine_(engine), clock_(clock), timers_(timers), assetsDir_(std::move(assetsDir)) {}

ModuleScreens::~ModuleScreens() = default;

WindowShell* ModuleScreens::windowShell() {
  if (!shell_) {
    const QString trayPath = assetsDir_ + QStringLiteral("/tray.png");
    // The icon path is copied into the callback and the file is read when the callback runs, so an
    // unreadable tray.png gives no icon data instead of stopping the shell from being made.
    shell_ = std::make_unique<DesktopWindowShell>(engine_.rootContainer()->window(),
                                                  engine_.channel(QStringLiteral("tovrin/session")),
                                                  [trayPath]() -> std::optional<QByteArray> {
                                                    QFile file(trayPath);
                                                    if (!file.open(QIODevice::ReadOnly)) {
                                                      return std::nullopt;
                                                    }
                                                    return file.readAll();
                                                  });
  }
  return shell_.get();
}

void ModuleScreens::showRoot(AppController& controller) {
  QWidget* container = engine_.rootContainer();
  auto* layout = container->layout();
  if (!layout) {
    layout = new QVBoxLayout(container);
    // Without this the style's default margins would leave a border around the app.
    layout->setContentsMargins(0, 0, 0, 0);
  }
  root_ = new TovrinApp(controller, clock_, timers_, nullptr, container);
  layout->addWidget(root_);
}

QSize ModuleScreens::minWindowSize(double uiScale) {
  // The app:: prefix picks the free function; the bare name would find this method again and
  // recurse without end.
  return app::minWindowSize(uiScale);
}

void ModuleScreens::showStartFailure(const UserLine& line, const QString& detail) {
  QWidget* container = engine_.rootContainer();
  auto* layout = container->layout();
  if (!layout) {
    layout = new QVBoxLayout(container);
  }
  auto* label = new QLabel(line(*strings(defaultLanguage)), container);
  // Keeps Qt from guessing at rich text, so characters such as < in the line show as they are.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(QStringLiteral("start-failure"));
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  // The technical detail goes to the log only; the window shows just the line in the default
  // language.
  Logger("main").warning(QStringLiteral("start failed: ") + detail);
}

}  // namespace tovrin::app
