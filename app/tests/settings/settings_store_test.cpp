/*
 * Tests the settings store against real files in a temporary folder: queued saves, replacing the
 * file, the import from an older config, and loading damaged or outdated files. Where timing
 * matters, ManualRunner takes the place of the store's own runner, so a write stays pending until
 * the test finishes it or makes it fail. The other tests use the default runner and wait through
 * test::run. Results are judged both by what the store reports and by what is then on disk.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <deque>
#include <thread>

#include "app/settings/settings_store.h"
#include "app/tests/settings/qt_test_support.h"

namespace tovrin::app {
namespace {

// A file that cannot be opened reads as empty, the same as an empty one. Where the difference
// matters, the tests ask QFile::exists as well.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// The bytes are flushed when f is closed at the end of the function, so a store created afterwards
// sees the full content.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}
SettingsPtr withServer(const char* server) {
  return AppSettings::defaults()->copyWith({.server = QString::fromLatin1(server)});
}
// Parsing throws on incomplete text, so this also requires the file to be whole JSON with a string
// under "server".
QString serverIn(const QString& path) {
  return QString::fromStdString(Json::parse(readAll(path).toStdString())["server"].get<std::string>());
}

/// Holds each write until the test lets it run, so saves can arrive while one is in flight.
struct ManualRunner {
  // The work and its completion are kept apart, so a failure can be reported through done without
  // the write ever running.
  struct Job {
    std::function<base::Result<void>()> job;
    std::function<void(base::Result<void>)> done;
  };
  std::deque<Job> queue;
  // Counts writes handed to the runner, finished or not. The queue length cannot show this, as
  // finished jobs leave it.
  int started = 0;

  // The returned function holds a pointer to this object, so the runner must outlive the store.
  // The tests declare it before the store for that reason.
  SettingsStore::Runner runner() {
    return [this](auto job, auto done) {
      ++started;
      queue.push_back({std::move(job), std::move(done)});
    };
  }
  /// Runs the oldest write; with `fail` it does not run and fails as a full disk would.
  void finishNext(bool fail = false) {
    ASSERT_FALSE(queue.empty());
    // The job leaves the queue before done is called, because done can start the next write at
    // once and add it to the same queue.
    Job j = std::move(queue.front());
    queue.pop_front();
    j.done(fail ? base::Result<void>(base::make_error("file", "disk full")) : j.job());
  }
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureApp();
    ASSERT_TRUE(tmp_.isValid());
    // The data folder is only named here, not created, so a first save also has to make it.
    dir_ = tmp_.path() + QStringLiteral("/data");
  }
  QString file() const { return dir_ + QStringLiteral("/settings.json"); }
  QString oldConfig() const { return tmp_.path() + QStringLiteral("/old/config.json"); }
  void writeOld(const QByteArray& text) {
    QDir().mkpath(tmp_.path() + QStringLiteral("/old"));
    writeAll(oldConfig(), text);
  }
  // Builds a new store each time, like a fresh program start, so the result can come only from
  // what is on disk.
  SettingsLoad load() {
    SettingsStore store(dir_, oldConfig());
    auto r = test::run(store.load());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : SettingsLoad{};
  }

  QTemporaryDir tmp_;
  QString dir_;
};

// Three saves lead to two writes: a starts at once, while b and c wait. When a finishes, one write
// carries the newest value and completes both waiting futures.
TEST_F(SettingsStoreTest, SavesDuringAWriteAreMergedIntoOneWriteOfTheNewest) {
  ManualRunner m;
  SettingsStore store(dir_, QString(), m.runner());
  SaveFuture a = store.save(withServer("https://a"));
  EXPECT_EQ(m.started, 1);  // an idle store writes at once
  SaveFuture b = store.save(withServer("https://b"));
  SaveFuture c = store.save(withServer("https://c"));
  EXPECT_EQ(m.started, 1);
  EXPECT_FALSE(a.isDone());

  m.finishNext();
  EXPECT_TRUE(a.isDone());
  EXPECT_TRUE(a.result().ok());
  EXPECT_EQ(serverIn(file()), QStringLiteral("https://a"));
  EXPECT_FALSE(b.isDone());
  // Finishing the first write has already started the second from within its completion; no
  // further save was needed.
  EXPECT_EQ(m.started, 2);

  m.finishNext();
  EXPECT_TRUE(b.isDone() && c.isDone());
  EXPECT_EQ(serverIn(file()), QStringLiteral("https://c"));
  EXPECT_EQ(m.started, 2);  // B was never written

  SaveFuture d = store.save(withServer("https://d"));
  EXPECT_EQ(m.started, 3);  // idle again: the next save starts at once
  m.finishNext();
  EXPECT_TRUE(d.result().ok());
}

TEST_F(SettingsStoreTest, FailedWriteFailsItsWholeBatchAndTheQueueGoesOn) {
  ManualRunner m;
  SettingsStore store(dir_, QString(), m.runner());
  SaveFuture running = store.save(withServer("https://a"));
  SaveFuture b = store.save(withServer("https://b"));
  SaveFuture c = store.save(withServer("https://c"));
  std::vector<std::string> order;
  b.onDone([&](const base::Result<void>& r) { order.push_back("b:" + (r.ok() ? "ok" : r.error().message)); });
  c.onDone([&](const base::Result<void>& r) { order.push_back("c:" + (r.ok() ? "ok" : r.error().message)); });
  m.finishNext();
  m.finishNext(/*fail=*/true);
  // Both waiting saves share one write, so both get its error, in the order they were made. The
  // file still holds a, as the failed write never ran.
  EXPECT_EQ(order, (std::vector<std::string>{"b:disk full", "c:disk full"}));
  EXPECT_EQ(serverIn(file()), QStringLiteral("https://a"));
  SaveFuture after = store.save(withServer("https://after"));
  m.finishNext();
  EXPECT_TRUE(after.result().ok());
  EXPECT_EQ(serverIn(file()), QStringLiteral("https://after"));
}

TEST_F(SettingsStoreTest, WriteIntoAFolderThatCannotBeMadeFailsAndLeavesTheOldFile) {
  // A plain file where the data folder should be: the folder cannot be created.
  writeAll(tmp_.path() + QStringLiteral("/blocker"), "x");
  const QString blocked = tmp_.path() + QStringLiteral("/blocker/data");
  ManualRunner m;
  SettingsStore store(blocked, QString(), m.runner());
  SaveFuture first = store.save(withServer("https://a"));
  SaveFuture meanwhile = store.save(withServer("https://b"));
  // The job really runs here and fails by itself, because a folder cannot be created below a plain
  // file.
  m.finishNext();
  ASSERT_TRUE(first.isDone());
  EXPECT_FALSE(first.result().ok());
  EXPECT_FALSE(meanwhile.isDone());
  // With the blocker gone, the next attempt can create the folder, which shows that the store does
  // not give up after one failure.
  QFile::remove(tmp_.path() + QStringLiteral("/blocker"));
  m.finishNext();  // the value saved meanwhile is still written
  EXPECT_TRUE(meanwhile.result().ok());
  EXPECT_EQ(serverIn(blocked + QStringLiteral("/settings.json")), QStringLiteral("https://b"));

  // A rename that fails (the target is a folder) reports the failure and leaves no .tmp behind.
  const QString other = tmp_.path() + QStringLiteral("/other");
  // Renaming a file onto an existing folder fails, so the temporary file is written but cannot
  // take its final place.
  QDir().mkpath(other + QStringLiteral("/settings.json/inner"));
  auto r = writeFileAtomically(other, QStringLiteral("settings.json"), "{}");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(QFile::exists(other + QStringLiteral("/settings.json.tmp")));
}

TEST_F(SettingsStoreTest, FileIsTwoSpaceIndentedAndReplacesAStaleTmp) {
  QDir().mkpath(dir_);
  writeAll(file() + QStringLiteral(".tmp"), "half a fi");
  SettingsStore store(dir_, QString());
  // The lambda captures by reference and its closure lives until the end of this statement, so the
  // coroutine has to finish inside test::run.
  auto saved = test::run([&]() -> QCoro::Task<base::Result<void>> {
    SaveFuture f = store.save(AppSettings::defaults());
    co_return co_await f;
  }());
  ASSERT_TRUE(saved.ok());
  const QByteArray text = readAll(file());
  EXPECT_TRUE(text.startsWith("{\n  \"server\": \"http://localhost:8080\",\n  \"ui_scale\": 1.0,\n"));
  EXPECT_TRUE(text.contains("\n  \"friend_volume\": {},\n"));
  EXPECT_TRUE(text.contains("\n  \"cue_switches\": {\n    \"my_joins\": true,\n"));
  EXPECT_TRUE(text.endsWith("\n}"));
  EXPECT_FALSE(QFile::exists(file() + QStringLiteral(".tmp")));
}

TEST_F(SettingsStoreTest, FirstStartImportsThePreviousClientOnce) {
  writeOld(R"({"server": "https://old.example", "ui_scale": 1.12, "share_activity": false, "push_enabled": true})");
  // The scale of 1.12 is snapped to 1.1 on import, and "push_enabled" stays off although the old
  // file sets it to true.
  SettingsLoad first = load();
  EXPECT_EQ(first.settings->server, QStringLiteral("https://old.example"));
  EXPECT_EQ(first.settings->uiScale, 1.1);
  EXPECT_FALSE(first.settings->shareActivity);
  EXPECT_TRUE(first.settings->showActivity);
  EXPECT_FALSE(first.settings->pushEnabled);  // only the named settings come over
  EXPECT_EQ(first.settings->activityDefaults, 1);
  EXPECT_EQ(first.settings->soundDefaults, 1);
  EXPECT_FALSE(first.notSaved);
  EXPECT_EQ(serverIn(file()), QStringLiteral("https://old.example"));

  // The user's later choice is not overridden by the old file again.
  writeAll(file(), QByteArray::fromStdString(first.settings->copyWith({.shareActivity = true})->toJson().dump()));
  // The old file still says false for "share_activity", so importing it a second time would undo
  // the choice just saved.
  EXPECT_TRUE(load().settings->shareActivity);
}

TEST_F(SettingsStoreTest, LoadCases) {
  struct Case {
    const char* name;
    // Without a value the file is not created, which is different from an empty file.
    std::optional<QByteArray> oldConfig;
    std::optional<QByteArray> file;
    // The file could not be used: its exact bytes must now be in the .bad copy, and settings.json
    // must be gone.
    bool expectBad;
    // Loading changed something worth storing, so the file must match the returned settings
    // exactly.
    bool expectWrite;
    std::function<void(const AppSettings&)> check;
  };
  // Both one-time markers are already 1, so no step is due and loading must leave the file
  // untouched.
  const QByteArray settled = R"({"server":"https://mine","activity_defaults":1,"sound_defaults":1})";
  const Case cases[] = {
      {"old config not JSON", QByteArray("{nope"), std::nullopt, false, true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.server, QString::fromLatin1(kDefaultServer));
         EXPECT_EQ(s.activityDefaults, 1);
         EXPECT_EQ(s.soundDefaults, 1);
       }},
      {"JSON list", std::nullopt, QByteArray("[1, 2]"), true, false,
       [](const AppSettings& s) { EXPECT_EQ(s.soundDefaults, 1); }},
      {"JSON string", std::nullopt, QByteArray("\"settings\""), true, false, nullptr},
      {"not JSON", std::nullopt, QByteArray("{\"server\": "), true, false, nullptr},
      {"not UTF-8 text", std::nullopt, QByteArray("{\"server\": \"\xff\xfe\"}"), true, false, nullptr},
      {"empty object", std::nullopt, QByteArray("{}"), false, true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.activityDefaults, 1);
         EXPECT_EQ(s.soundDefaults, 1);
       }},
      {"old sound switch", std::nullopt, QByteArray(R"({"voice_notify_sound": true, "activity_defaults": 1})"), false,
       true, [](const AppSettings& s) { EXPECT_FALSE(s.voiceNotifySound); }},
      {"bad keys only", std::nullopt, QByteArray(R"({"server": 5, "activity_defaults": 1, "sound_defaults": 1})"),
       false, false, [](const AppSettings& s) { EXPECT_EQ(s.server, QString::fromLatin1(kDefaultServer)); }},
      {"settled file", std::nullopt, settled, false, false,
       [](const AppSettings& s) { EXPECT_EQ(s.server, QStringLiteral("https://mine")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, since a remaining settings file or .bad copy would
    // change the outcome of the next one.
    QDir(dir_).removeRecursively();
    QFile::remove(oldConfig());
    QDir().mkpath(dir_);
    if (c.oldConfig) {
      writeOld(*c.oldConfig);
    }
    if (c.file) {
      // An earlier .bad copy shows both outcomes: a bad file must replace it, and a readable one
      // must leave it alone.
      writeAll(file() + QStringLiteral(".bad"), "older bad file");
      writeAll(file(), *c.file);
    }
    SettingsLoad got = load();
    // Stops here if there are no settings, because the pointer is dereferenced next.
    ASSERT_TRUE(got.settings);
    if (c.check) {
      c.check(*got.settings);
    }
    if (c.expectBad) {
      EXPECT_EQ(readAll(file() + QStringLiteral(".bad")), *c.file);
      EXPECT_FALSE(QFile::exists(file()));
    } else if (c.file) {
      EXPECT_EQ(readAll(file() + QStringLiteral(".bad")), "older bad file");
    }
    const QByteArray now = readAll(file());
    if (c.expectWrite) {
      EXPECT_EQ(now, settingsFileText(*got.settings));
    } else if (!c.expectBad) {
      EXPECT_EQ(now, *c.file);  // read without a write
    }
  }
}

TEST_F(SettingsStoreTest, LoadReportsASaveItCouldNotMake) {
  ManualRunner m;
  SettingsStore store(dir_, QString(), m.runner());
  QDir().mkpath(dir_);
  writeAll(file(), "{}");
  auto loading = store.load();
  // The load has already asked for its write by now, as finishNext needs a waiting job. The sound
  // and activity steps are due for "{}", which is why there is something to save.
  m.finishNext(/*fail=*/true);
  auto r = test::run(std::move(loading));
  ASSERT_TRUE(r.ok());
  // A failed save does not make the load fail. The error travels in notSaved next to usable
  // settings.
  ASSERT_TRUE(r.value().notSaved);
  EXPECT_EQ(r.value().notSaved->code, "file");
  EXPECT_EQ(r.value().settings->soundDefaults, 1);  // still in use, only not stored
  EXPECT_EQ(readAll(file()), "{}");
}

TEST_F(SettingsStoreTest, DestroyingTheStoreDoesNotWaitForAStuckWrite) {
  // A FIFO in place of the temporary file: the writer's open blocks until someone reads.
  ASSERT_TRUE(QDir().mkpath(dir_));
  const QByteArray fifo = QFile::encodeName(file() + QStringLiteral(".tmp"));
  ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
  auto store = std::make_unique<SettingsStore>(dir_, oldConfig());
  // Limits how long the destructor may wait for a running write. The five seconds allowed below
  // leave a wide margin over these 100 ms on a slow machine.
  store->setStopWait(std::chrono::milliseconds(100));
  SaveFuture saving = store->save(withServer("https://stuck.example"));
  const auto before = std::chrono::steady_clock::now();
  store.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  // Let the write end (it fails on the FIFO) and wait until it is gone before the test ends.
  const int fd = ::open(fifo.constData(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[4096];
  // Reads until the writer closes its end and read returns 0, so the writer is not blocked by a
  // full pipe.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  // Polls for up to 500 × 10 ms, about five seconds, until the writer has removed the temporary
  // file. The test must not end earlier, since the write outlives the store and still uses the
  // folder.
  for (int i = 0; i < 500 && QFile::exists(QString::fromUtf8(fifo)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(QFile::exists(QString::fromUtf8(fifo)));
  EXPECT_FALSE(QFile::exists(file()));
}

}  // namespace
}  // namespace tovrin::app
