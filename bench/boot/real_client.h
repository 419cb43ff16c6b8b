#pragma once

// The real client as a user runs it, for the boot benches: the host program `tovrin` with its
// data/libapp.so, on the display (xcb, no screen reader), its own data folder naming the server,
// signed in through its login screen with X input (xdotool), as a person types it. Beside it the
// bare Qt Widgets window the figures are held against. Both are read from the outside: /proc.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/dev_server.h"

namespace tovrin::bench {

inline const QString kBenchPassword = QStringLiteral("bench-pass-5120");

// The session's start (its first screens, the history shown, the microphone check) is over, and
// the heap it freed given back, this long after sign-in.
constexpr int kSettleMs = 35'000;

/// Lets the bench's own loop run while the clients work.
inline void pause(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ::usleep(20'000);
  }
}

/// The figures of a process's /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
inline std::map<std::string, double> statusKib(qint64 pid) {
  std::map<std::string, double> out;
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      for (const char* key : {"VmRSS", "VmHWM"}) {
        const auto n = static_cast<qsizetype>(qstrlen(key));
        if (line.startsWith(key) && line.size() > n && line[n] == ':') {
          out[key] = line.mid(n + 1).trimmed().split(' ').first().toDouble();
        }
      }
    }
  }
  return out;
}

/// What the threads of a process have used so far: time on a processor (ns) and the times they
/// were switched out (woken again later), summed over every thread alive now.
struct ThreadUse {
  double cpuNs = 0;
  double switches = 0;
};
inline ThreadUse threadUse(qint64 pid) {
  ThreadUse use;
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile sched(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
    if (sched.open(QIODevice::ReadOnly)) {
      use.cpuNs += sched.readAll().split(' ').value(0).toDouble();
    }
    QFile status(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
    if (status.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.contains("voluntary_ctxt_switches:")) {
          use.switches += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
        }
      }
    }
  }
  return use;
}

/// Runs xdotool with `args`; its standard output, trimmed (empty when it failed).
inline QString xdotool(const QStringList& args, int limitMs = 30'000) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  if (!p.waitForFinished(limitMs) || p.exitCode() != 0) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

/// The last (newest) visible window of a process, waited for; empty when none came.
inline QString windowOf(qint64 pid) {
  return xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--pid"), QString::number(pid)})
      .split(QLatin1Char('\n'))
      .last();
}

/// One program run as a user runs it: its own home and data folder, on the display.
class DesktopProgram {
 public:
  DesktopProgram() = default;
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;
  ~DesktopProgram() { stop(); }

  bool start(const QString& program, const QStringList& args = {}) {
    if (!dir_.isValid()) {
      return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY", "TOVRIN_DEV_FIRST_PAINT"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("TOVRIN_APP_DATA"), data());
    env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("home/.config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir_.filePath(QStringLiteral("home/.cache")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QDir().mkpath(dir_.filePath(QStringLiteral("home")));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(program, args);
    return process_.waitForStarted(30'000);
  }

  void stop() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(10'000)) {
        process_.kill();
        process_.waitForFinished();
      }
    }
  }

  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() == QProcess::Running; }
  QString data() const { return dir_.filePath(QStringLiteral("data")); }

 private:
  QTemporaryDir dir_;
  QProcess process_;
};

/// The real client, signed in on `server` as a demo user through its login screen.
class RealClient {
 public:
  /// Starts it with a data folder naming the server, types the login and waits until the log
  /// says the session is online; false (with why()) when it does not get there.
  bool signIn(const QString& host, const QUrl& server, const QString& user, const QString& password) {
    QDir().mkpath(program_.data());
    QFile settings(program_.data() + QStringLiteral("/settings.json"));
    if (!settings.open(QIODevice::WriteOnly) ||
        settings.write(QStringLiteral("{\"server\": \"%1\"}").arg(server.toString()).toUtf8()) < 0) {
      why_ = QStringLiteral("cannot write the client's settings");
      return false;
    }
    settings.close();
    if (!program_.start(host)) {
      why_ = QStringLiteral("the client did not start");
      return false;
    }
    const QString window = windowOf(program_.pid());
    if (window.isEmpty()) {
      why_ = QStringLiteral("the client's window did not show");
      return false;
    }
    // The username field has the focus when the login screen comes; Return goes on to the
    // password and then logs in. Keys typed before the screen is there are lost: typed again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
      for (const QString& text : {user, password}) {
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("1"), text});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
      }
      if (testing::spinUntil([&] { return online() || !program_.running(); }, 5'000) && online()) {
        window_ = window;
        return true;
      }
      if (!program_.running()) {
        break;
      }
    }
    why_ = QStringLiteral("the client did not sign in");
    return false;
  }

  qint64 pid() const { return program_.pid(); }
  const QString& window() const { return window_; }
  const QString& why() const { return why_; }

 private:
  // The application log's line of a session that is up.
  bool online() const {
    const QDir logs(program_.data() + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("tovrin-app-*.log")}, QDir::Files)) {
      QFile log(logs.filePath(name));
      if (log.open(QIODevice::ReadOnly) && log.readAll().contains(" app: status: online")) {
        return true;
      }
    }
    return false;
  }

  DesktopProgram program_;
  QString window_;
  QString why_;
};

}  // namespace tovrin::bench
