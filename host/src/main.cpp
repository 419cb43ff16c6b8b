#include <QApplication>

#include <QDBusConnection>
#include <QScopeGuard>

#include <malloc.h>

#include <optional>
#include <thread>

#include "host/src/audio_role_hook.h"
#include "host/src/first_paint_probe.h"
#include "host/src/font_warmup.h"
#include "host/src/host_window.h"
#include "host/src/single_instance.h"
#include "host/src/start_options.h"

using namespace tovrin::host;

int main(int argc, char** argv) {
  // Two heaps for the process's threads instead of one per core: a client's dozens of threads
  // (workers, sound, network) each kept a heap of their own with its free pages, and none
  // allocates in a hot path where the shared lock would be felt.
  mallopt(M_ARENA_MAX, 2);
  // Taken before Qt removes its own options from argv: the module gets every argument.
  const QStringList arguments = ArgumentList(argc, argv);
  const StartOptions options = ParseStartOptions(arguments);
  // Beside Qt's start: the lock file waits for the disk. The module is not loaded beside it: its
  // libraries' mapping slows Qt's start by more than the load it saves. It loads beside the
  // screen-reader bridge's making instead, which waits for the session bus.
  SingleInstanceGuard guard;
  guard.TakeLockAhead(options.guard_off);
  // Fontconfig's reading goes beside Qt's start: the first screen's fonts wait for it.
  FontConfigWarmup fonts;

  QApplication app(argc, argv);
  fonts.ApplicationMade();
  const auto join_fonts = qScopeGuard([&fonts] { fonts.Join(); });
  // The session bus's connection is made once for the process, and start-up's first user of it
  // would wait for it: made here, on a thread, while the module loads and starts. Only with a
  // bus to connect to: without one, the bus library may try to launch one on the display, which
  // can take long, and the loop would not start until it gave up.
  std::optional<std::jthread> bus;
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) {
    bus.emplace([] { (void)QDBusConnection::sessionBus(); });
  }
  InstallFirstPaintProbe(app, FirstPaintProbeTarget());
  // The main window's close decides the end, not the last visible window (it may hide in the tray).
  QApplication::setQuitOnLastWindowClosed(false);

  if (!guard.Acquire(options.guard_off)) {
    return 0;
  }
  AudioRoleHook audio_role;
  audio_role.Install();

  bool start_failed = false;
  {
    HostWindow window(arguments, audio_role);
    window.SetStartHidden(options.start_hidden);
    if (!window.Create(QStringLiteral("Tovrin"), QPoint(10, 10), QSize(1120, 720))) {
      guard.Release();
      return 1;
    }
    window.SetQuitOnClose(true);
    guard.SetMainWindow(&window);
    window.SetQuittingCallback([&guard] { guard.DropWindow(); });
    window.SetReleaseCallback([&guard] { guard.Release(); });
    if (bus) {
      bus->join();
    }

    QApplication::exec();  // its code is not used: a normal end is 0
    guard.DropWindow();
    start_failed = window.StartFailed();
  }
  guard.Release();
  return start_failed ? 1 : 0;
}
