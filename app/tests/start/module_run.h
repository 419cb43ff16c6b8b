#pragma once

// The module's start-up as the host runs it, for tests: AppBoot with the module's screens and
// session wiring, in a top-level window standing in for the host's, with the host's
// "tovrin/session" channel faked.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/controller/app_controller.h"
#include "app/start/boot.h"
#include "app/start/module_screens.h"
#include "app/start/session_wiring.h"
#include "base/qt/qt_time.h"
#include "host/api/tovrin_engine.h"
#include "tests/support/dev_server.h"

namespace tovrin::app::testing {

using tovrin::testing::spinUntil;

/// The host's end of "tovrin/session": what the module sent, and the host's calls to it.
class HostSession final : public engine::CallChannel {
 public:
  QString name() const override { return QStringLiteral("tovrin/session"); }
  QCoro::Task<engine::CallAnswer> invoke(const QString& method, const QVariant&) override {
    sent << method;
    co_return engine::CallAnswer::success();
  }
  void send(const QString& method, const QVariant&) override { sent << method; }
  void setHandler(engine::CallHandler h) override { handler = std::move(h); }
  /// A call of the host; true once the module answered it.
  std::shared_ptr<bool> call(const QString& method, const QVariant& argument) {
    auto answered = std::make_shared<bool>(false);
    if (handler)
      handler(method, argument, [answered](engine::CallAnswer) { *answered = true; });
    return answered;
  }
  QStringList sent;
  engine::CallHandler handler;
};

/// What the host program hands the module: its main window's content area and its channel.
class HostEngine final : public engine::TovrinEngine {
 public:
  HostEngine() {
    window.setWindowTitle(QStringLiteral("Tovrin"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    root = new QWidget(&window);
    layout->addWidget(root);
  }
  QWidget* rootContainer() override { return root; }
  engine::CallChannel* channel(const QString& name) override { return name == session.name() ? &session : nullptr; }
  QWidget window;
  QWidget* root = nullptr;
  HostSession session;
};

/// One run of the module's start-up. Like the module's, it lives until the process ends (the log
/// keeps pointers into it), so runs are never destroyed.
struct ModuleRun {
  ModuleRun(const QString& dataDir, QStringList args, const QString& programDir, WiringEdges edges)
      : program(programDir.isEmpty() ? QDir(dataDir).filePath(QStringLiteral("../program")) : programDir) {
    QDir().mkpath(program);
    // What reads the process's own environment (the registry, the autostart entry) stays in the
    // test's folders too.
    const QString home = QDir(dataDir).filePath(QStringLiteral("../home"));
    qputenv("TOVRIN_APP_DATA", dataDir.toUtf8());
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    const auto exit = [this](int code) { exits << code; };
    screens = std::make_unique<ModuleScreens>(host, clock, timers, QStringLiteral(TOVRIN_ASSET_DIR), exit);
    wiring = std::make_unique<SessionWiring>(clock, timers, program, dataDir, std::move(edges));
    const EnvLookup env = [dataDir](const char* name) {
      return QByteArray(name) == "TOVRIN_APP_DATA" ? dataDir : qEnvironmentVariable(name);
    };
    boot = std::make_unique<AppBoot>(BootEnv{.clock = clock,
                                             .timers = timers,
                                             .env = env,
                                             .programDir = program,
                                             .ownPid = ::getpid(),
                                             .exitProcess = exit},
                                     *screens, wiring->factories());
    // The host shows its window unless the start is hidden.
    if (!args.contains(QStringLiteral("--tray")))
      host.window.show();
    started = run(this, std::move(args));
  }
  static QCoro::Task<void> run(ModuleRun* self, QStringList args) {
    AppBoot* boot = self->boot.get();
    // The lambda stays out of the awaiting expression (a GCC 12 miscompilation).
    std::function<QCoro::Task<void>()> start = [boot, args] { return boot->run(args); };
    auto guarded = guardedBoot(start, *self->screens);
    self->code = co_await std::move(guarded);
  }
  /// Without a program folder: an empty one beside the data folder, so no native library and no
  /// stream helper.
  static ModuleRun& start(const QString& dataDir, QStringList args = {}, const QString& programDir = {},
                          WiringEdges edges = {}) {
    auto* r = new ModuleRun(dataDir, std::move(args), programDir, std::move(edges));
    static std::vector<ModuleRun*> runs;
    runs.push_back(r);
    EXPECT_TRUE(spinUntil([r] { return r->code.has_value(); })) << "start-up did not end";
    return *r;
  }
  AppController& controller() const { return *boot->controller(); }
  /// Logs in as the user does from the login screen's fields and waits for the first ready.
  bool signIn(const QUrl& server, const QString& user, const QString& password) {
    AppController& c = controller();
    auto done = std::make_shared<bool>(false);
    flagged(c.login(server.toString(), user, password, false, {}), done);
    return spinUntil([&] { return *done && c.linkState() == LinkState::ready && c.world()->me; });
  }
  static QCoro::Task<void> flagged(QCoro::Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
  }

  QString program;
  HostEngine host;
  base::QtClock clock;
  base::QtTimers timers;
  QList<int> exits;
  std::unique_ptr<ModuleScreens> screens;
  std::unique_ptr<SessionWiring> wiring;
  std::unique_ptr<AppBoot> boot;
  std::optional<int> code;
  std::optional<QCoro::Task<void>> started;
};

inline QString dataDirIn(const QTemporaryDir& dir, const QString& settings = {}) {
  const QString data = dir.filePath(QStringLiteral("data"));
  QDir().mkpath(data);
  if (!settings.isEmpty()) {
    QFile file(data + QStringLiteral("/settings.json"));
    file.open(QIODevice::WriteOnly);
    file.write(settings.toUtf8());
  }
  return data;
}

}  // namespace tovrin::app::testing
