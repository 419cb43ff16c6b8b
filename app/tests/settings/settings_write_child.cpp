// Fork server for the kill test: for each byte read on standard input it forks a writer that
// saves settings over and over until it is killed. Value n carries the server "https://s<n>"
// and enough entries that one save takes several system calls. Forking skips the slow start-up
// of a sanitizer build for every round.
#include <QString>

#include <cstdint>
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include "app/settings/settings_store.h"

using namespace tovrin::app;

namespace {

SettingsPtr valueNumber(long n) {
  LinkedMap<QString, double> gains;
  for (int i = 0; i < 100; ++i) {
    gains.set(QStringLiteral("microphone number %1").arg(i), double(n % 24));
  }
  return AppSettings::defaults()->copyWith({.server = QStringLiteral("https://s%1").arg(n), .micGains = gains});
}

[[noreturn]] void writeForever(const QString& dir, long first) {
  for (long n = first;; ++n) {
    auto r = writeFileAtomically(dir, QStringLiteral("settings.json"), settingsFileText(*valueNumber(n)));
    if (!r.ok()) {
      std::fprintf(stderr, "write failed: %s\n", r.error().message.c_str());
      _exit(1);
    }
    if (n == first) {
      // The first save is complete: tell the test who to kill.
      std::int32_t pid = getpid();
      if (::write(1, &pid, sizeof pid) != sizeof pid) {
        _exit(1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  char command = 0;
  for (long round = 0; ::read(0, &command, 1) == 1; ++round) {
    pid_t writer = fork();
    if (writer < 0) {
      return 1;
    }
    if (writer == 0) {
      writeForever(dir, round * 1000000 + 1);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    char killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 'k' : 'e';
    if (::write(1, &killed, 1) != 1) {
      return 1;
    }
  }
  return 0;
}
