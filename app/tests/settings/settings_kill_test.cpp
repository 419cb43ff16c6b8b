#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/settings/settings_store.h"

extern char** environ;

namespace tovrin::app {
namespace {

/// The exact text the writer saves for value n.
QByteArray expectedText(long n) {
  LinkedMap<QString, double> gains;
  for (int i = 0; i < 100; ++i) {
    gains.set(QStringLiteral("microphone number %1").arg(i), double(n % 24));
  }
  return settingsFileText(
      *AppSettings::defaults()->copyWith({.server = QStringLiteral("https://s%1").arg(n), .micGains = gains}));
}

/// The value number in the file, or -1 when the file is not one complete save of the writer.
long completeValueIn(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return -1;
  }
  const QByteArray text = f.readAll();
  Json j = Json::parse(text.toStdString(), nullptr, false);
  if (!j.is_object() || !j.contains("server") || !j["server"].is_string()) {
    return -1;
  }
  const std::string server = j["server"].get<std::string>();
  if (server.rfind("https://s", 0) != 0) {
    return -1;
  }
  long n = std::atol(server.c_str() + 9);
  return text == expectedText(n) ? n : -1;
}

bool readAll(int fd, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

// A writer killed at random moments (fixed seed, bounded count) never leaves a torn or empty
// settings file: after each kill the file is one complete save, of this round or the one before.
TEST(SettingsKill, KilledWriterLeavesTheOldOrTheNewFile) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QByteArray dir = QFile::encodeName(tmp.path());
  const QString file = tmp.path() + QStringLiteral("/settings.json");

  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  char* argv[] = {const_cast<char*>(SETTINGS_WRITE_CHILD), const_cast<char*>(dir.constData()), nullptr};
  pid_t server = 0;
  ASSERT_EQ(posix_spawn(&server, SETTINGS_WRITE_CHILD, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);

  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> share(0.0, 2.0);
  int midRound = 0;
  long previous = 0;
  for (long round = 0; round < 8; ++round) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    std::int32_t writer = 0;
    ASSERT_TRUE(readAll(fromChild[0], &writer, sizeof writer)) << "the writer did not start";
    // A real process killed mid-write: the moment is the point of the test, not a logic timer.
    // It is scaled by how long the first save took, so slow machines still land kills mid-save.
    const auto firstSave = std::chrono::steady_clock::now() - started;
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(firstSave * share(rng)));
    ::kill(writer, SIGKILL);
    char how = 0;
    ASSERT_TRUE(readAll(fromChild[0], &how, 1));
    ASSERT_EQ(how, 'k') << "the writer ended on its own";

    long n = completeValueIn(file);
    ASSERT_GE(n, round * 1000000 + 1) << "round " << round << ": torn, empty or stale settings file";
    ASSERT_GE(n, previous);
    midRound += n > round * 1000000 + 1 ? 1 : 0;
    previous = n;
  }
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ::close(fromChild[0]);
  EXPECT_GT(midRound, 0) << "no kill landed after a writer's first save";
}

}  // namespace
}  // namespace tovrin::app
