// The real program under the harness's X display: the login typed with synthetic keys (XTest,
// through xdotool) reaches the signed-in window with "general" selected.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>

#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

// Polls until the condition holds or the time is up. The timeout is not a hard limit, since a slow
// condition is not interrupted.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs) {
    if (condition()) {
      return true;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(100);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// Blocks for up to 20 seconds and returns standard output alone. The exit status is not looked at:
// a program that fails to start yields an empty string, which the polling callers take as not
// ready yet.
QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(20000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The selected channel row's ground (10 % white over the sidebar) inside the sidebar column.
bool sidebarHasSelectedRow(const QString& window, const QString& shot) {
  // The position is asked for on every call, so a window that moves between polls is still found.
  // The output has one NAME=value pair on each line, and X and Y are picked out of it.
  const QString geometry =
      run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
  int x = 0, y = 0;
  for (const auto& line : geometry.split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1String("X=")))
      x = line.mid(2).toInt();
    if (line.startsWith(QLatin1String("Y=")))
      y = line.mid(2).toInt();
  }
  // Without this, a failed grab would leave the previous picture to be judged again, and ffmpeg
  // does not silently overwrite a file that exists.
  QFile::remove(shot);
  // Grabs one 240x400 frame of the screen from the window's top left corner. With DISPLAY :99 and
  // a window at 10,20 the input is :99+10,20.
  run(QStringLiteral("ffmpeg"),
      {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("x11grab"),
       QStringLiteral("-video_size"), QStringLiteral("240x400"), QStringLiteral("-i"),
       QStringLiteral("%1+%2,%3").arg(qEnvironmentVariable("DISPLAY")).arg(x).arg(y), QStringLiteral("-frames:v"),
       QStringLiteral("1"), shot});
  const QImage image(shot);
  if (image.isNull()) {
    return false;
  }
  int matches = 0;
  for (int py = 0; py < image.height(); ++py) {
    for (int px = 0; px < image.width(); ++px) {
      const QColor c = image.pixelColor(px, py);
      // Each channel may be off by 2, so red passes from 41 to 45. The bool adds 1 for a matching
      // pixel.
      matches += std::abs(c.red() - 0x2B) <= 2 && std::abs(c.green() - 0x2E) <= 2 && std::abs(c.blue() - 0x33) <= 2;
    }
  }
  // At 240 pixels wide, 1000 matches are a little over four full lines out of 400.
  return matches > 1000;  // a whole row, not a stray pixel
}

TEST(LoginX11Test, TypedLoginReachesGeneral) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the harness sets DISPLAY";
  // The password set here is the one typed into the login below, so the two must stay the same.
  testing::DevServer server({QStringLiteral("--demo")}, {QStringLiteral("TOVRIN_DEMO_PASSWORD=demo-pass-1")});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  QTemporaryDir dir;
  QDir root(dir.path());
  ASSERT_TRUE(root.mkpath(QStringLiteral("data")));
  ASSERT_TRUE(root.mkpath(QStringLiteral("run")));
  // A runtime directory is expected to be open to its owner alone.
  QFile::setPermissions(root.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  {
    // The inner scope closes the file, and so flushes it, before the client starts and reads it.
    QFile settings(root.filePath(QStringLiteral("data/settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral("{\"server\": \"%1\", \"language\": \"en\"}").arg(server.url().toString()).toUtf8());
  }
  QProcess client;
  auto env = QProcessEnvironment::systemEnvironment();
  // Forces the X11 platform, as xdotool cannot reach a window of another one.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("TOVRIN_APP_DATA"), root.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
  // No desktop bus: no keyring prompt can hold the login; the session is then kept for this run only.
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
             QStringLiteral("unix:path=") + root.filePath(QStringLiteral("run/no-bus")));
  client.setProcessEnvironment(env);
  client.setProcessChannelMode(QProcess::ForwardedChannels);
  client.start(QStringLiteral(TOVRIN_BINARY), {});
  ASSERT_TRUE(client.waitForStarted(10000));

  QString window;
  ASSERT_TRUE(waitFor(
      [&] {
        // The search prints one window id per line and the first is kept; window still holds it
        // after the wait. The anchored pattern leaves out titles that merely contain the name.
        window = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("^Tovrin$")})
                     .section(QLatin1Char('\n'), 0, 0);
        return !window.isEmpty();
      },
      60000));
  // The typing below names no window and goes to whichever has the focus, so --sync waits until
  // this one is active.
  run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
  QThread::msleep(1500);  // the login view settles and takes the focus
  // The username field has the focus on an empty name; Tab goes on to the password.
  run(QStringLiteral("xdotool"),
      {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), QStringLiteral("ann")});
  run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Tab")});
  run(QStringLiteral("xdotool"),
      {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), QStringLiteral("demo-pass-1")});
  run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});

  const QString shot = root.filePath(QStringLiteral("sidebar.png"));
  const bool shown = waitFor([&] { return sidebarHasSelectedRow(window, shot); }, 60000);
  if (!shown) {
    dir.setAutoRemove(false);  // the last picture stays for a look
  }
  // EXPECT, not ASSERT, so that a failure still reaches the client's shutdown below.
  EXPECT_TRUE(shown) << "no selected channel row in the sidebar; picture at " << shot.toStdString();
  client.terminate();
  // Asks politely first, then kills, and waits again so the process is gone before its directory
  // and server are torn down.
  if (!client.waitForFinished(10000)) {
    client.kill();
    client.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace tovrin::app
