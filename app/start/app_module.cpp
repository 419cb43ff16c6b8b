// The module's one exported entry: the host calls it once with its engine and arguments.

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QtConcurrent>

#include <unistd.h>

#include "app/bridge/native_lib.h"
#include "app/diag/logger.h"
#include "app/net/task_spawn.h"
#include "app/platform/capabilities.h"
#include "app/platform/keyring_thread.h"
#include "app/settings/app_paths.h"
#include "app/settings/session_store.h"
#include "app/start/boot.h"
#include "app/start/module_screens.h"
#include "app/start/session_wiring.h"
#include "app/start/start_switches.h"
#include "app/ui/widgets/app_fonts.h"
#include "base/qt/qt_time.h"
#include "host/api/tovrin_engine.h"

namespace tovrin::app {
namespace {

// Everything start-up builds lives until the process ends.
struct Module {
  base::QtClock clock;
  base::QtTimers timers;
  std::unique_ptr<ModuleScreens> screens;
  std::unique_ptr<SessionWiring> sessions;
  std::unique_ptr<AppBoot> boot;
};

QCoro::Task<void> runModule(Module& module, QStringList args) {
  // The lambda stays out of the awaiting expression (a GCC 12 miscompilation).
  std::function<QCoro::Task<void>()> run = [&module, args]() { return module.boot->run(args); };
  auto boot = guardedBoot(run, *module.screens);
  const int code = co_await std::move(boot);
  if (code != 0) {
    Logger("main").warning(QStringLiteral("start-up ended with %1").arg(code));
  }
}

}  // namespace
}  // namespace tovrin::app

extern "C" __attribute__((visibility("default"))) int tovrin_app_main(tovrin::engine::TovrinEngine* engine, int argc,
                                                                      char** argv) {
  using namespace tovrin::app;
  if (!engine || !engine->rootContainer()) {
    return 1;
  }
  QStringList args;
  for (int i = 0; i < argc; ++i) {
    args.append(QString::fromUtf8(argv[i]));
  }
  const QString programDir = QCoreApplication::applicationDirPath();
  const QString dataDir = appDataPath(systemEnv);
  // First of all: the keyring's answer is on its way while the fonts and the rest load.
  std::shared_ptr<SecureSecretBox> keyring = desktopKeyring(SessionStore::keyFor(dataDir));
  // And the native library, which start-up opens for its voice chains, loads beside the fonts.
  const Capabilities caps = Capabilities::current();
  if (caps.pushToTalkHook || caps.voiceNotes) {
    NativeLib::loadAhead(NativeLib::besideHostProgram(programDir));
  }
  const QString assets = programDir + QStringLiteral("/data/assets");
  // The faces load on a worker beside the first start-up steps; the first view waits for them.
  QFuture<QStringList> fonts = QtConcurrent::run([assets] { return loadAppFonts(assets); });
  // Then, on the same worker and without holding the views up, the lookups they will make; and
  // this thread's own font engines once it is idle.
  primeFontEnginesWhenIdle(fonts.then([](const QStringList&) { primeFontLookups(); }));
  auto fontsLoaded = [fonts]() mutable {
    Logger("main").info(QStringLiteral("fonts: ") + fonts.result().join(QStringLiteral(", ")));
  };

  static auto* module = new Module;
  // Also when asked before the host's loop runs: the exit waits for the loop.
  const auto exitProcess = [](int code) { QTimer::singleShot(0, [code] { QCoreApplication::exit(code); }); };
  module->screens =
      std::make_unique<ModuleScreens>(*engine, module->clock, module->timers, assets, exitProcess, fontsLoaded);
  BootEnv env{.clock = module->clock,
              .timers = module->timers,
              .env = systemEnv,
              .programDir = programDir,
              .ownPid = ::getpid(),
              .exitProcess = exitProcess};
  WiringEdges edges;
  edges.session = hostCallOver(engine->channel(QStringLiteral("tovrin/session")));
  module->sessions = std::make_unique<SessionWiring>(module->clock, module->timers, programDir, dataDir, edges);
  BootFactories factories = module->sessions->factories();
  factories.secretBox = std::move(keyring);
  module->boot = std::make_unique<AppBoot>(std::move(env), *module->screens, std::move(factories));
  spawnNamed(runModule(*module, args), Logger("main"), QStringLiteral("start-up"));
  return 0;
}
