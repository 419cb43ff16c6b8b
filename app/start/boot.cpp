#include "app/start/boot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "app/controller/app_controller.h"
#include "app/controller/controller_window.h"
#include "app/diag/app_log.h"
#include "app/diag/detailed_log_file.h"
#include "app/diag/logger.h"
#include "app/diag/secret_scrubber.h"
#include "app/l10n/formatting.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/platform/app_window.h"
#include "app/platform/autostart.h"
#include "app/platform/first_frame.h"
#include "app/platform/idle_sources.h"
#include "app/platform/keyring_thread.h"
#include "app/platform/notifier.h"
#include "app/settings/secure_secret_box.h"
#include "app/settings/session_store.h"
#include "app/settings/settings_store.h"
#include "app/start/controller_wiring.h"
#include "app/start/start_switches.h"
#include "app/update/manifest.h"
#include "app/update/start_check.h"
#include "app/update/update_controller.h"
#include "app/update/updater.h"
#include "os/registry/registry.h"

namespace tovrin::app {

namespace {

const Logger kMain("main");
// A start that paints nothing soon still gets its tray icon this long after.
constexpr std::int64_t kTrayLatestMs = 2000;

// The window's hand-over runs the updater's watch once the session is shut down.
QCoro::Task<void> handOverVia(QPointer<AppWindow> window, std::function<WatchResult()> watch) {
  if (window)
    window->handOver([watch]() -> QCoro::Task<void> {
      watch();
      co_return;
    });
  co_return;
}

// The manifest check waits for the start-up clean-up, then asks the session's server.
QCoro::Task<std::optional<AppManifest>> manifestAfter(QFuture<void> cleaned, QPointer<AppController> controller,
                                                      QNetworkAccessManager* http, base::Timers* timers) {
  co_await cleaned;
  const std::shared_ptr<const Session> session = controller ? controller->session() : nullptr;
  if (!session)
    co_return std::nullopt;
  auto fetching = fetchManifest(*http, *timers, session->server);
  co_return co_await std::move(fetching);
}

QCoro::Task<void> quitVia(QPointer<AppWindow> window) {
  if (window)
    window->quit();
  co_return;
}

}  // namespace

AppBoot::AppBoot(BootEnv env, BootScreens& screens, BootFactories factories)
    : env_(std::move(env)), screens_(screens), factories_(std::move(factories)) {}

AppBoot::~AppBoot() = default;

QCoro::Task<void> AppBoot::run(QStringList args) {
  // 1-3: the tray flag, the capabilities, the data folder and the log.
  tray_ = tovrin::app::trayStart(args);
  caps_ = Capabilities::current();
  dataDir_ = appDataPath(env_.env);
  if (!QDir().mkpath(dataDir_))
    throw FileFailure("the data folder cannot be created");
  // The keyring answers over D-Bus: the stored login is read on its own thread while the rest of
  // start-up loads, and the controller's start waits for it before it decides the first view.
  secretBox_ = factories_.secretBox ? factories_.secretBox : desktopKeyring(SessionStore::keyFor(dataDir_));
  initLogging(dataDir_, env_.clock);
  scrubber_ = std::make_unique<SecretScrubber>();
  setLogScrubber(scrubber_.get());
  kMain.info(QStringLiteral("Tovrin starting"));

  // 5: the update start check; its own failures give a normal start.
  StartOutcome outcome;
  if (caps_.desktopUpdate) {
    StartContext context;
    context.installDir = env_.programDir;
    context.programName = QStringLiteral("tovrin");
    context.ownPid = env_.ownPid;
    try {
      outcome = startCheck(context);
    } catch (...) {
      kMain.warning(QStringLiteral("start check failed: ") + errorDetailCore(std::current_exception()));
      outcome = StartOutcome{};
    }
    if (outcome.kind == StartKind::exitNow) {
      flushLogging();
      if (env_.exitProcess)
        env_.exitProcess(0);
      co_return;
    }
  }

  // 7-11: the push-to-talk hook, the stream helper, the native chains. The native library answers
  // from its own threads: its chains open while the rest of start-up builds the first screen,
  // which needs none of them, and are awaited before the controller starts.
  const bool captureWanted = captureChainWanted(caps_, env_.env);
  const bool renderWanted = renderChainWanted(caps_, env_.env);
  std::optional<QCoro::Task<NativeVoiceStart>> voiceOpening;
  if (factories_.voiceStart)
    voiceOpening.emplace(factories_.voiceStart(captureWanted, renderWanted));
  const std::optional<QString> helper = streamHelperPath(caps_, env_.programDir);
  kMain.info(helper ? QStringLiteral("stream helper found") : QStringLiteral("stream helper missing: no streaming"));

  // 12-16 and 19: detailed-log store, settings, session, HTTP client, OS text, the controller.
  ControllerEdges edges{
      .capabilities = caps_,
      .clock = env_.clock,
      .timers = env_.timers,
      .dataDir = dataDir_,
      .oldConfig = oldClientConfig(env_.env),
      .secretBox = *secretBox_,
      .osVersion = QSysInfo::prettyProductName(),
      .settingsWrites = {},
      .dialler = {},
      .auth = {},
      .detailedSink = {},
      .todayLog = {},
      .scrubber = scrubber_.get(),
  };
  stores_ = std::make_unique<ControllerStores>(edges);
  controller_ = wireController(
      *stores_, edges,
      SessionFactories{.voiceSessions = factories_.voiceSessions, .streamSessions = factories_.streamSessions});

  // 21: desktop notices.
  if (caps_.desktopNotices && !caps_.touch) {
    try {
      notifier_ = std::make_unique<DesktopNotifier>();
      controller_->setNotifier(notifier_.get());
    } catch (const std::exception& e) {
      kMain.warning(QStringLiteral("notifications not set up: ") + typeName(typeid(e)) + QLatin1Char(' ') +
                    QString::fromUtf8(e.what()));
    }
  }

  // 22: the window.
  co_await buildWindow();

  // 23: idle and activity, autostart, self-update.
  if (caps_.nativeIdle && factories_.inputIdleMillis) {
    idle_ = std::make_unique<NativeIdleSource>(NativeIdleSource::AskInputIdleMillis(factories_.inputIdleMillis));
    controller_->setIdleSource(idle_.get(), nullptr);
  } else {
    auto own = std::make_unique<AppInputIdle>(env_.clock);
    AppInputIdle* input = own.get();
    idle_ = std::move(own);
    controller_->setIdleSource(idle_.get(), input);
  }
  if (caps_.autostart) {
    registry_ = std::make_unique<os::registry::Registry>(os::registry::Registry::default_folder());
    nativeRegistry_ = std::make_unique<OsNativeRegistry>(*registry_);
    autostart_ = std::make_unique<Autostart>(*nativeRegistry_, QCoreApplication::applicationFilePath());
    controller_->setAutostart(autostart_.get());
  }
  buildUpdater(outcome);

  // 24: the date formats of both languages, the root view, then the controller's start. The login
  // screen shows no date and ICU's pattern data is slow to build, so the formats are built on a
  // worker while the first screen is made; a date wanted sooner builds its own pattern.
  (void)QtConcurrent::run([] { loadDateData({AppLanguage::uk, AppLanguage::en}); });
  screens_.showRoot(*controller_);
  // A watched start confirms from the first screen on, the login screen included.
  if (update_)
    update_->screenShown();

  // 7-11, their end (the voice start logs what it opened): the chains' health access, then 20:
  // voice notes, the emptied cache and the voice player.
  if (voiceOpening)
    (void)co_await std::move(*voiceOpening);
  if (caps_.nativeHealth && factories_.audioHealth)
    controller_->setAudioHealthAccess(factories_.audioHealth());
  auto voiceNotes = buildVoiceNotes();
  co_await std::move(voiceNotes);
  if (factories_.beforeStart)
    factories_.beforeStart(*controller_);
  // 22, its end: the tray of a shown start, once the first screen is on the screen (asking for it
  // waits for the desktop's answers), or at the latest time if nothing paints.
  if (window_) {
    AppWindow* window = window_.get();
    AppController* controller = controller_.get();
    trayDue_ = std::make_unique<AfterFirstFrame>(
        env_.timers, kTrayLatestMs, [window] { window->putTrayUp(); },
        [controller] { return controller->route() != AppRoute::starting; });
  }
  co_await controller_->start();
  if (window_)
    window_->showIfLogin();
}

QCoro::Task<void> AppBoot::buildVoiceNotes() {
  if (!factories_.voiceNotes)
    co_return;
  auto opening = factories_.voiceNotes();
  const VoiceNotesOpened opened = co_await std::move(opening);
  if (opened.recorder && caps_.voiceNotes)
    controller_->setVoiceNotes(opened.recorder);
  // Without the library nothing plays here, and the cache of an earlier run stays as it is.
  if (!opened.decoder || !factories_.newClipControl)
    co_return;
  playback_ = makeVoicePlayback(dataDir_, *stores_->http, env_.timers, opened.decoder, factories_.newClipControl);
  controller_->setVoicePlayer(playback_.player.get());
}

QCoro::Task<void> AppBoot::buildWindow() {
  WindowShell* shell = caps_.desktopWindow ? screens_.windowShell() : nullptr;
  if (!shell)
    co_return;
  windowController_ = std::make_unique<ControllerWindow>(*controller_);
  BootScreens* screens = &screens_;
  auto exit = env_.exitProcess;
  // The detailed log holds up to a second of records in memory: both ways out write them first.
  FileDetailedLogStore* detailed = stores_->detailedLogs.get();
  window_ = std::make_unique<AppWindow>(
      *shell, *windowController_, tray_, [screens](double scale) { return screens->minWindowSize(scale); },
      [detailed] {
        flushLogging();
        detailed->flush();
      },
      [detailed] {
        closeLogging();
        detailed->flush();
      },
      [exit] {
        if (exit)
          exit(0);
      });
  AppWindow* window = window_.get();
  controller_->setWindowHidden([window] { return window->hidden(); });
  if (tray_)
    kMain.info(QStringLiteral("hidden start (--tray)"));
  // The tray of a shown start waits until the window is on its way (after the first view).
  window_->open(AppWindow::TrayAt::later);
  co_return;
}

void AppBoot::buildUpdater(const StartOutcome& outcome) {
  if (!caps_.desktopUpdate || !window_)
    return;
  updateHttp_ = std::make_unique<QNetworkAccessManager>();
  updateHttp_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  const QPointer<AppWindow> window(window_.get());
  Updater::Options options;
  options.handOver = [window](std::function<WatchResult()> watch) { return handOverVia(window, std::move(watch)); };
  options.quit = [window] { return quitVia(window); };
  updater_ = std::make_unique<Updater>(*updateHttp_, env_.timers, env_.programDir, QStringLiteral("tovrin"), options);
  Updater* updater = updater_.get();
  controller_->setRestartAction([updater] { return updater->restart(); });
  // The clean-up touches the install folder's files: off the event loop, so the first screen
  // does not wait for it. A swap it finishes that replaced the program restarts into it.
  QFuture<void> cleaned = QtFuture::makeReadyFuture();
  if (outcome.kind != StartKind::rolledBack) {
    const QPointer<QObject> loop(QCoreApplication::instance());
    const QString folder = env_.programDir;
    cleaned = QtConcurrent::run([folder, loop, updater] {
      cleanup(folder, QStringLiteral("tovrin"), [loop, updater] {
        QMetaObject::invokeMethod(
            loop.data(),
            [updater] { spawnNamed(updater->restart(), kMain, QStringLiteral("restart after the clean-up")); },
            Qt::QueuedConnection);
      });
    });
  }

  AppController* controller = controller_.get();
  QNetworkAccessManager* http = updateHttp_.get();
  base::Timers* timers = &env_.timers;
  UpdateController::Options o;
  o.startOutcome = outcome;
  o.rolledBack = outcome.rolledBack;
  const QString dir = env_.programDir;
  const std::int64_t pid = env_.ownPid;
  o.confirm = [dir, pid](std::int64_t afterMs, bool atQuit) { confirm(dir, afterMs, atQuit, pid); };
  o.onConfirmed = [dir] { cleanup(dir, QStringLiteral("tovrin")); };
  o.onRolledBack = [dir] { cleanup(dir, QStringLiteral("tovrin")); };
  o.readLog = [] { return todayLogText().text; };
  update_ = std::make_unique<UpdateController>(
      [updater](AppManifest manifest, std::function<void(double)> progress) {
        return updater->install(std::move(manifest), std::move(progress));
      },
      [controller, http, timers, cleaned]() { return manifestAfter(cleaned, controller, http, timers); }, env_.clock,
      env_.timers, std::move(o));
  controller_->setUpdateController(update_.get());
}

}  // namespace tovrin::app
