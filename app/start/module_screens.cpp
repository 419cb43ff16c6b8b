#include "app/start/module_screens.h"

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QVBoxLayout>

#include <malloc.h>

#include "app/controller/app_controller.h"
#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/desktop_text_size.h"
#include "app/state/ui_scale.h"
#include "app/ui/shell/desktop_window_shell.h"
#include "app/ui/shell/tovrin_app.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

// The window of a failed start: closing it ends the run with a failure code, in place of the
// host's normal end.
class FailedStartClose final : public QObject {
 public:
  FailedStartClose(QWidget* window, std::function<void(int)> exitProcess)
      : QObject(window), exitProcess_(std::move(exitProcess)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close || watched != parent()) {
      return QObject::eventFilter(watched, event);
    }
    event->ignore();
    static_cast<QWidget*>(parent())->hide();
    if (exitProcess_) {
      exitProcess_(1);
    }
    return true;
  }

 private:
  std::function<void(int)> exitProcess_;
};

}  // namespace

ModuleScreens::ModuleScreens(engine::TovrinEngine& engine, base::Clock& clock, base::Timers& timers, QString assetsDir,
                             std::function<void(int code)> exitProcess, std::function<void()> beforeViews)
    : engine_(engine),
      clock_(clock),
      timers_(timers),
      assetsDir_(std::move(assetsDir)),
      exitProcess_(std::move(exitProcess)),
      beforeViews_(std::make_shared<std::function<void()>>(std::move(beforeViews))) {}

ModuleScreens::~ModuleScreens() {
  QObject::disconnect(sessions_);
  if (heapTrim_) {
    timers_.cancel(*heapTrim_);
  }
}

namespace {

// After a sign-in: its first screens, the history of the channel shown and the microphone check
// are done by then.
constexpr std::int64_t kHeapTrimMs = 30'000;

void runOnce(std::function<void()>& due) {
  if (auto run = std::exchange(due, {})) {
    run();
  }
}

}  // namespace

void ModuleScreens::viewsDue() {
  runOnce(*beforeViews_);
}

WindowShell* ModuleScreens::windowShell() {
  if (!shell_) {
    const QString trayPath = assetsDir_ + QStringLiteral("/tray.png");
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
    layout->setContentsMargins(0, 0, 0, 0);
  }
  // The blank screen of the start goes in at once; the fonts are waited for by the first screen
  // with text.
  root_ = new TovrinApp(
      controller, clock_, timers_, controller.updateController(), container, [due = beforeViews_] { runOnce(*due); },
      assetsDir_);
  layout->addWidget(root_);
  // The desktop's text size reaches every text of the window, up to its limit.
  auto* textSize = new DesktopTextSize(QDBusConnection::sessionBus(), root_);
  UiMetrics* metrics = &root_->metrics();
  QObject::connect(textSize, &DesktopTextSize::changed, metrics, [metrics](double f) { metrics->setTextFactor(f); });
  textSize->start();
  followSessions(controller);
}

void ModuleScreens::followSessions(AppController& controller) {
  // A session's start frees most of what it built (the login screen, the first copies of the
  // world, the history's replies, the microphone check's buffers) and the allocator keeps those
  // pages for later: once that start is over they go back to the system. Once per sign-in, so an
  // idle client never wakes for it.
  sessions_ = QObject::connect(&controller, &AppController::changed, root_, [this, &controller] {
    const bool signedIn = controller.route() == AppRoute::home;
    if (signedIn && !heapTrim_) {
      heapTrim_ = timers_.start(kHeapTrimMs, [] { ::malloc_trim(0); });
    } else if (!signedIn && heapTrim_) {
      timers_.cancel(*heapTrim_);
      heapTrim_.reset();
    }
  });
}

QSize ModuleScreens::minWindowSize(double uiScale) {
  return app::minWindowSize(uiScale);
}

void ModuleScreens::showStartFailure(const UserLine& line, const QString& detail) {
  viewsDue();
  QWidget* container = engine_.rootContainer();
  auto* layout = container->layout();
  if (!layout) {
    layout = new QVBoxLayout(container);
  }
  auto* label = new QLabel(line(*strings(defaultLanguage)), container);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(QStringLiteral("start-failure"));
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  Logger("main").warning(QStringLiteral("start failed: ") + detail);
  if (engine::CallChannel* session = engine_.channel(QStringLiteral("tovrin/session"))) {
    session->send(QStringLiteral("startFailed"));  // the host's run then ends with 1
  }
  // Also after a hidden start: a failure nobody can see would look like a program that never came.
  if (QWidget* window = container->window()) {
    new FailedStartClose(window, exitProcess_);
    window->show();
    window->raise();
    window->activateWindow();
  }
}

}  // namespace tovrin::app
