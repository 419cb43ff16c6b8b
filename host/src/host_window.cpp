#include "host/src/host_window.h"

#include <QAccessible>
#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>
#include <QVBoxLayout>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <future>

#include "host/src/audio_role_hook.h"
#include "host/src/channel_end.h"
#include "host/src/host_engine.h"
#include "host/src/session_events.h"

namespace tovrin::host {

using engine::CallAnswer;

namespace {

const QString kSessionChannel = QStringLiteral("tovrin/session");

bool ProcessExists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

HostWindow::HostWindow(QStringList arguments, AudioRoleHook& audio_role)
    : arguments_(std::move(arguments)), audio_role_(audio_role) {
  module_path_ = QCoreApplication::applicationDirPath() + QStringLiteral("/data/libapp.so");
  base_icon_ = windowIcon();
}

HostWindow::~HostWindow() {
  if (channel_ != nullptr) {
    channel_->setHandler({});
  }
  // The module's views go first: they may still hold the engine's channels.
  delete root_;
  root_ = nullptr;
  engine_.reset();
}

bool HostWindow::Create(const QString& title, QPoint origin, QSize size) {
  setWindowTitle(title);
  move(origin);
  resize(size);
  root_ = new QWidget(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(root_);

  engine_ = std::make_unique<HostEngine>(root_);
  channel_ = engine_->hostEnd(kSessionChannel);
  channel_->setHandler([this](const QString& method, const QVariant& argument, engine::CallReply reply) {
    HandleSessionCall(method, argument, std::move(reply));
  });

  // The window shows once the module has put its first view in: never empty, never before the
  // module has placed and sized it.
  if (!start_hidden_) {
    root_->installEventFilter(this);
  }
  // The module's libraries map and bind on a thread meanwhile: the screen-reader bridge, which
  // the first show would make after the load, is made now instead, and it waits mostly for the
  // session bus. The native window is still made by the show: the module places the window
  // before that, and only a window not yet made is placed by its frame's corner.
  std::future<bool> mapping = StartModuleLoad();
  (void)QAccessible::isActive();
  in_entry_ = true;
  const bool loaded = LoadModule(std::move(mapping));
  in_entry_ = false;
  if (!loaded) {
    return false;
  }
  // A view put in during the entry is laid out by its end: the window shows now, before the loop,
  // so the display maps it while start-up goes on.
  if (view_in_) {
    show();
    QTimer::singleShot(0, this, [this] { WatchSession(); });
  }

  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { NotifyEndSession(false); });

  if (start_hidden_) {
    QTimer::singleShot(0, this, [this] { WatchSession(); });
  }
  return true;
}

bool HostWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == root_ && event->type() == QEvent::ChildAdded &&
      static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
    root_->removeEventFilter(this);
    if (in_entry_) {
      view_in_ = true;
      return QWidget::eventFilter(watched, event);
    }
    // On the next turn, once the module has laid out that view.
    QTimer::singleShot(0, this, [this] {
      show();
      // Watching the session waits for the buses' answers: asked once the window is on its way.
      WatchSession();
    });
  }
  return QWidget::eventFilter(watched, event);
}

void HostWindow::WatchSession() {
  session_events_ = new SessionEvents(this);
  connect(session_events_, &SessionEvents::lockChanged, this, &HostWindow::NotifyScreenLock);
  connect(session_events_, &SessionEvents::sessionEnding, this, [this] { NotifyEndSession(false); });
}

std::future<bool> HostWindow::StartModuleLoad() {
  if (!QFileInfo(module_path_).isFile()) {
    return {};
  }
  module_.setFileName(module_path_);
  return std::async(std::launch::async, [this] { return module_.load(); });
}

bool HostWindow::LoadModule(std::future<bool> mapping) {
  auto fail = [this](const QString& why) {
    std::fprintf(stderr, "tovrin: the application module %s could not be started: %s\n", qPrintable(module_path_),
                 qPrintable(why));
    return false;
  };
  if (!mapping.valid()) {
    return fail(QStringLiteral("file not found"));
  }
  if (!mapping.get()) {
    return fail(module_.errorString());
  }
  auto entry = reinterpret_cast<TovrinAppMainFn>(module_.resolve(kTovrinAppMainSymbol));
  if (entry == nullptr) {
    return fail(QStringLiteral("no entry ") + QLatin1String(kTovrinAppMainSymbol));
  }
  // Kept for the whole run: the module may hold on to argv.
  for (const QString& argument : arguments_) {
    argument_bytes_.push_back(argument.toUtf8());
  }
  for (QByteArray& bytes : argument_bytes_) {
    argv_.push_back(bytes.data());
  }
  argv_.push_back(nullptr);
  int result = 1;
  try {
    result = entry(engine_.get(), static_cast<int>(argument_bytes_.size()), argv_.data());
  } catch (...) {
    return fail(QStringLiteral("its entry threw"));
  }
  if (result != 0) {
    return fail(QStringLiteral("its entry returned %1").arg(result));
  }
  return true;
}

void HostWindow::closeEvent(QCloseEvent* event) {
  // The module may refuse the close (to hide in the tray); only an accepted close ends the run.
  if (quit_on_close_ && event->isAccepted()) {
    QCoreApplication::exit(0);
  }
}

void HostWindow::HandleSessionCall(const QString& method, const QVariant& argument, engine::CallReply reply) {
  if (method == QLatin1String("quitting")) {
    if (quitting_) {
      quitting_();
    }
    reply(CallAnswer::success());
  } else if (method == QLatin1String("releaseInstance")) {
    if (release_) {
      release_();
    }
    reply(CallAnswer::success());
  } else if (method == QLatin1String("startFailed")) {
    start_failed_ = true;
    reply(CallAnswer::success());
  } else if (method == QLatin1String("flash")) {
    QApplication::alert(this, 0);
    reply(CallAnswer::success());
  } else if (method == QLatin1String("overlay")) {
    SetOverlay(argument);
    reply(CallAnswer::success());
  } else if (method == QLatin1String("audioRole")) {
    const AudioRoleReport report = audio_role_.Report();
    reply(CallAnswer::success(QVariantMap{
        {QStringLiteral("installed"), report.installed},
        {QStringLiteral("skipped"), report.skipped},
        {QStringLiteral("why"), report.why},
        {QStringLiteral("render"), report.render},
        {QStringLiteral("capture"), report.capture},
        {QStringLiteral("caller"), report.caller},
    }));
  } else if (method == QLatin1String("allowForeground")) {
    // X11 has no foreground right to hand out: answer whether the process exists, as the
    // permission call would.
    const bool allowed =
        argument.typeId() == QMetaType::Int && argument.toInt() >= 1 && ProcessExists(argument.toInt());
    reply(CallAnswer::success(allowed));
  } else {
    reply(CallAnswer::notImplemented());
  }
}

void HostWindow::SetOverlay(const QVariant& arguments) {
  overlay_ = ParseOverlay(arguments);
  ApplyOverlay();
}

void HostWindow::ApplyOverlay() {
  // The taskbar button shows the window's icon: the badge goes over it there, and the label is
  // what a screen reader hears of the window.
  setWindowIcon(IconWithBadge(base_icon_, overlay_.image));
  setAccessibleDescription(overlay_.image.isNull() ? QString() : overlay_.label);
  launcher_.Update(!overlay_.image.isNull(), overlay_.count);
}

void HostWindow::NotifyScreenLock(bool locked) {
  if (channel_ != nullptr) {
    channel_->send(QStringLiteral("screenLock"), locked);
  }
}

EndSessionWait HostWindow::NotifyEndSession(bool close_app) {
  if (channel_ == nullptr) {
    return EndSessionWait::NoChannel;
  }
  // Shared with the answer, which may come after the wait has given up.
  struct Wait {
    bool done = false;
    QPointer<QEventLoop> loop;
  };
  auto wait = std::make_shared<Wait>();
  channel_->call(QStringLiteral("endSession"), QVariantMap{{QStringLiteral("closeApp"), close_app}},
                 [wait](CallAnswer) {
                   wait->done = true;
                   if (wait->loop) {
                     wait->loop->quit();
                   }
                 });
  QEventLoop loop;
  wait->loop = &loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  deadline.start(end_session_wait_ms_);
  // Returns at once when the program was already told to quit.
  loop.exec();
  if (wait->done) {
    return EndSessionWait::Answered;
  }
  return deadline.isActive() ? EndSessionWait::Quit : EndSessionWait::GaveUp;
}

}  // namespace tovrin::host
