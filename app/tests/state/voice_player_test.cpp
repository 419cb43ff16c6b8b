/*
 * Drives the voice note player with a fake download, a fake store and a fake clip, then checks the
 * key rule and the cache files. Preparing a key downloads and stores the note once; toggling and
 * seeking prepare it first if needed and then command the clip. The clip reports nothing back by
 * itself, so the tests pass in positions and the end by hand. A gate holds the download back,
 * which lets a test act while it is still under way. The cache tests write to real temporary
 * folders.
 */
#include <gtest/gtest.h>

#include <coroutine>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include "app/copy/lines.h"
#include "app/net/api_exception.h"
#include "app/state/voice_player.h"
#include "app/tests/controller/log_lines.h"
#include "tests/support/gate.h"

namespace tovrin::app {
namespace {

using tovrin::testing::Gate;

// The key and address are taken by value and live in the coroutine's frame; player and out are
// references and must outlive the task.
QCoro::Task<> prepareInto(VoicePlayer& player, QString key, QUrl uri, std::optional<VoiceNoteMeta>& out) {
  out = co_await player.prepare(key, uri);
}

// QCoro's waitFor does not come back from a task that threw: catch inside a task of our own.
QCoro::Task<> catchRefusal(QCoro::Task<VoiceNoteMeta> task, bool& refused) {
  try {
    co_await std::move(task);
  } catch (const VoicePlayerFailure&) {
    refused = true;
  }
}

// Records each command as text and finishes at once, so a test can compare the whole sequence,
// order included.
class FakeClip : public VoiceClipControl {
 public:
  QCoro::Task<> play(const QString& path, qint64 fromMs) override {
    calls << QStringLiteral("play %1 %2").arg(QFileInfo(path).fileName()).arg(fromMs);
    co_return;
  }
  QCoro::Task<> pause() override {
    calls << QStringLiteral("pause");
    co_return;
  }
  QCoro::Task<> resume() override {
    calls << QStringLiteral("resume");
    co_return;
  }
  QCoro::Task<> seek(qint64 ms) override {
    calls << QStringLiteral("seek %1").arg(ms);
    co_return;
  }
  QCoro::Task<> stop() override {
    calls << QStringLiteral("stop");
    co_return;
  }
  QCoro::Task<> setVolume(double volume) override {
    calls << QStringLiteral("volume %1").arg(volume);
    co_return;
  }
  QStringList calls;
};

class VoicePlayerTest : public ::testing::Test {
 protected:
  VoicePlayerTest()
      : player(
            [this](const QUrl& uri) -> QCoro::Task<QByteArray> {
              fetched << uri.toString();
              // The address is noted before the wait, so a held download already counts; the
              // failure flag is read after it.
              co_await gate.wait();
              if (failFetch) {
                throw std::runtime_error("voice message: HTTP 404");
              }
              co_return QByteArray("ogg");
            },
            [this](const QString& key, const QByteArray&) -> QCoro::Task<VoiceNoteMeta> {
              ++written;
              if (failDecode) {
                throw VoicePlayerFailure(Failure::voiceNote(QStringLiteral("no ogg")));
              }
              co_return VoiceNoteMeta{QStringLiteral("/cache/") + key + QStringLiteral(".wav"), 10'000, {}};
            },
            clip) {
    QObject::connect(&player, &VoicePlayer::changed, [this] { ++notified; });
  }

  // The static hash keeps the address alive after the return. Adding another key may move it, so
  // copy it to keep it.
  static const QUrl& uriOf(const QString& key) {
    static QHash<QString, QUrl> uris;
    return uris[key] = QUrl(QStringLiteral("http://server/files/") + key);
  }

  void ready(const QString& key) {
    gate.open();
    QCoro::waitFor(player.prepare(key, uriOf(key)));
  }

  FakeClip clip;
  Gate gate;
  bool failFetch = false;
  bool failDecode = false;
  QStringList fetched;
  int written = 0;
  int notified = 0;
  // Declared last: its lambdas use the members above and it is given clip, so these must exist
  // before it and go after it.
  VoicePlayer player;
};

TEST_F(VoicePlayerTest, TwoViewsPreparingAtOnceShareOneDownload) {
  std::optional<VoiceNoteMeta> first, second;
  auto a = prepareInto(player, QStringLiteral("a"), uriOf("a"), first);
  auto b = prepareInto(player, QStringLiteral("a"), uriOf("a"), second);
  // The gate is still shut, so both tasks are waiting on the one download.
  EXPECT_FALSE(first);
  gate.open();
  QCoro::waitFor(std::move(a));
  QCoro::waitFor(std::move(b));
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(fetched.size(), 1);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(player.metaOf(QStringLiteral("a"))->durationMs, 10'000);
  // A later ask is answered from the meta.
  EXPECT_EQ(QCoro::waitFor(player.prepare(QStringLiteral("a"), uriOf("a"))), first);
  EXPECT_EQ(fetched.size(), 1);
}

TEST_F(VoicePlayerTest, AFailureSticksForTheRunAndPlayDoesNothing) {
  struct Case {
    const char* what;
    bool fetchFails;
    UserLine line;
    QString logged;
  };
  const Case cases[] = {
      {"download", true, voiceNoteLoadFailedLine(), QStringLiteral("voice-player: voice message not loaded: ")},
      {"decode", false, voiceNoteCannotPlayLine(), QStringLiteral("voice-player: voice message not read: ")},
  };
  // Each case uses its own key, because a failure stays with its key and would spoil the next
  // case.
  for (const Case& c : cases) {
    const QString key = QString::fromUtf8(c.what);
    failFetch = c.fetchFails;
    failDecode = !c.fetchFails;
    testing::LogLines log;
    gate.open();
    EXPECT_FALSE(QCoro::waitFor(player.prepare(key, uriOf(key)))) << c.what;
    EXPECT_EQ(player.failureOf(key), c.line) << c.what;
    ASSERT_EQ(log.lines().size(), 1) << c.what;
    EXPECT_TRUE(log.lines()[0].startsWith(c.logged)) << log.lines()[0].toStdString();
    // The count is taken after the failed attempt; the toggle must not start another download.
    const qsizetype fetches = fetched.size();
    QCoro::waitFor(player.toggle(key, uriOf(key)));
    EXPECT_EQ(fetched.size(), fetches) << c.what;
    EXPECT_FALSE(player.current()) << c.what;
    EXPECT_TRUE(clip.calls.isEmpty()) << c.what;
  }
}

TEST_F(VoicePlayerTest, PlayingBStopsAFirst) {
  ready(QStringLiteral("a"));
  QCoro::waitFor(player.toggle(QStringLiteral("a"), uriOf("a")));
  EXPECT_EQ(player.current(), QStringLiteral("a"));
  EXPECT_TRUE(player.playing());
  player.onClipPosition(2500);
  EXPECT_EQ(player.position(), 2500);
  // Only a was prepared, so the toggle fetches b itself. The old clip stops before the new one
  // gets its volume and file.
  QCoro::waitFor(player.toggle(QStringLiteral("b"), uriOf("b")));
  EXPECT_EQ(player.current(), QStringLiteral("b"));
  EXPECT_EQ(player.position(), 0);
  EXPECT_EQ(clip.calls, (QStringList{"volume 1", "play a.wav 0", "stop", "volume 1", "play b.wav 0"}));
}

TEST_F(VoicePlayerTest, ToggleSeekAndEnd) {
  ready(QStringLiteral("a"));
  const QString a = QStringLiteral("a");
  QCoro::waitFor(player.toggle(a, uriOf("a")));
  // The second toggle pauses and keeps the note current, so the seek below can resume it.
  QCoro::waitFor(player.toggle(a, uriOf("a")));
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(player.current(), a);
  // Seeking a paused note moves it and plays on from there.
  QCoro::waitFor(player.seek(a, uriOf("a"), 0.5));
  EXPECT_EQ(player.position(), 5000);
  EXPECT_TRUE(player.playing());
  // The fraction is limited to 1: 7.0 lands on the full 10000 ms. The note is playing already, so
  // no resume follows.
  QCoro::waitFor(player.seek(a, uriOf("a"), 7.0));
  EXPECT_EQ(player.position(), 10'000);
  EXPECT_EQ(clip.calls, (QStringList{"volume 1", "play a.wav 0", "pause", "seek 5000", "resume", "seek 10000"}));
  // The clip ends by itself: the next toggle starts from zero.
  player.onClipEnd();
  EXPECT_FALSE(player.current());
  // A position that arrives after the end belongs to no current note and must not move it off 0.
  player.onClipPosition(300);
  EXPECT_EQ(player.position(), 0);
  clip.calls.clear();
  QCoro::waitFor(player.toggle(a, uriOf("a")));
  EXPECT_EQ(clip.calls, (QStringList{"volume 1", "play a.wav 0"}));
  const int before = notified;
  QCoro::waitFor(player.stop());
  EXPECT_FALSE(player.current());
  EXPECT_GT(notified, before);
}

TEST_F(VoicePlayerTest, APressWhoseKeyIsGoneBeforeTheDownloadEndsStillPlaysThatNote) {
  // The view's action record, key and address included, is gone as soon as the press returns.
  auto press = std::make_unique<std::pair<QString, QUrl>>(QStringLiteral("late"), uriOf("late"));
  // Both calls wait for the download and then act in the order they were made: play from 0, then
  // seek to 0.5 x 10000 = 5000.
  auto toggling = player.toggle(press->first, press->second);
  auto seeking = player.seek(press->first, press->second, 0.5);
  // Destroys the key and address both calls were given, so the note plays only if the player holds
  // copies of its own.
  press.reset();
  gate.open();
  QCoro::waitFor(std::move(toggling));
  QCoro::waitFor(std::move(seeking));
  EXPECT_EQ(player.current(), QStringLiteral("late"));
  EXPECT_EQ(player.position(), 5000);
  EXPECT_EQ(clip.calls, (QStringList{"volume 1", "play late.wav 0", "seek 5000"}));
}

TEST(VoiceKey, OnlyPlainFileNamesAreKeys) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "../x"}) {
    EXPECT_FALSE(isPlainVoiceKey(QString::fromUtf8(bad))) << bad;
  }
  // Built apart because a zero character would end the C strings of the list above.
  EXPECT_FALSE(isPlainVoiceKey(QString(QChar(0)) + QStringLiteral("x")));
  // Three dots are an ordinary name; only one or two dots alone stand for a folder.
  for (const char* good : {"abc123", "a.b", "...", "note-1"}) {
    EXPECT_TRUE(isPlainVoiceKey(QString::fromUtf8(good))) << good;
  }
}

TEST(VoiceCache, WritesOnlyInsideTheCacheFolder) {
  QTemporaryDir dir;
  const VoiceNoteWav note{QByteArray("RIFFwav"), 1234, QByteArray(96, '\x10')};
  const VoiceNoteMeta meta = writeVoiceCacheFile(dir.path(), QStringLiteral("abc"), note);
  EXPECT_EQ(meta.path, dir.path() + QStringLiteral("/voice-cache/abc.wav"));
  EXPECT_EQ(meta.durationMs, 1234);
  QFile file(meta.path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), note.wav);
  EXPECT_EQ(QDir(dir.path() + QStringLiteral("/voice-cache")).entryList(QDir::Files), QStringList{"abc.wav"});

  EXPECT_THROW(writeVoiceCacheFile(dir.path(), QStringLiteral("../escape"), note), VoicePlayerFailure);
  EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/escape.wav")));

  // A link in the folder's place is never written through.
  QTemporaryDir other;
  QTemporaryDir linked;
  // link() takes the target first, so voice-cache inside linked points to other.
  ASSERT_TRUE(QFile::link(other.path(), linked.path() + QStringLiteral("/voice-cache")));
  EXPECT_THROW(writeVoiceCacheFile(linked.path(), QStringLiteral("abc"), note), VoicePlayerFailure);
  EXPECT_TRUE(QDir(other.path()).isEmpty());
}

TEST(VoiceCache, WriterRefusesABadKeyBeforeDecoding) {
  QTemporaryDir dir;
  int decoded = 0;
  auto writer = voiceCacheWriter(dir.path(), [&](const QByteArray&) -> QCoro::Task<VoiceNoteWav> {
    ++decoded;
    co_return VoiceNoteWav{QByteArray("wav"), 1, {}};
  });
  bool refused = false;
  // The key is checked before the decoder runs, so decoded stays 0 for a bad key.
  QCoro::waitFor(catchRefusal(writer(QStringLiteral(".."), QByteArray("ogg")), refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(decoded, 0);
  const VoiceNoteMeta meta = QCoro::waitFor(writer(QStringLiteral("n1"), QByteArray("ogg")));
  EXPECT_TRUE(QFile::exists(meta.path));
  EXPECT_EQ(decoded, 1);
}

}  // namespace
}  // namespace tovrin::app
