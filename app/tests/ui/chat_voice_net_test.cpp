// A voice message recorded through the native library on one client, from a tone played into the
// private sound server's microphone, and played by the other client's voice player.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QToolButton>

#include <cmath>

#include "app/boot/voice_cache.h"
#include "app/platform/native_openers.h"
#include "app/tests/ui/chat_net_fixture.h"

namespace tovrin::app {
namespace {

using testing::ChatClient;
using testing::kDemoPassword;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

std::shared_ptr<VoiceNotes> openNotes(NativeOpeners& openers) {
  auto done = std::make_shared<bool>(false);
  auto out = std::make_shared<std::shared_ptr<VoiceNotes>>();
  [](NativeOpeners& o, std::shared_ptr<std::shared_ptr<VoiceNotes>> into,
     std::shared_ptr<bool> flag) -> QCoro::Task<void> {
    auto opening = o.openVoiceNotes();
    *into = co_await std::move(opening);
    *flag = true;
  }(openers, out, done);
  EXPECT_TRUE(spinUntil([&] { return *done; }));
  return *out;
}

// A 440 Hz tone into the sink whose monitor is the default microphone, for `seconds`.
std::unique_ptr<QProcess> playTone(int seconds) {
  auto pacat = std::make_unique<QProcess>();
  pacat->start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("mic_src"),
                                         QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                         QStringLiteral("--channels=1")});
  if (!pacat->waitForStarted(5000))
    return nullptr;
  QByteArray pcm(48000 * seconds * 2, Qt::Uninitialized);
  auto* samples = reinterpret_cast<qint16*>(pcm.data());
  for (int i = 0; i < 48000 * seconds; ++i)
    samples[i] = static_cast<qint16>(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
  pacat->write(pcm);
  pacat->closeWriteChannel();
  return pacat;
}

TEST(ChatVoiceNet, AVoiceMessageRecordedOnOneClientPlaysOnTheOther) {
  DevServer server{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kDemoPassword}};
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  NativeOpeners openers(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  const std::shared_ptr<VoiceNotes> notes = openNotes(openers);
  ASSERT_TRUE(notes) << "the native library has no voice notes";

  ChatClient ann(server.url());
  ChatClient bob(server.url());
  ann.c->setVoiceNotes(notes);
  // What start-up builds for a client with the native library, a stale cache file included.
  ASSERT_TRUE(QDir(bob.dir.path()).mkpath(QStringLiteral("voice-cache")));
  QFile stale(bob.dir.filePath(QStringLiteral("voice-cache/old.wav")));
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  VoicePlayback playback = makeVoicePlayback(bob.dir.path(), bob.http, bob.timers, notes);
  EXPECT_FALSE(stale.exists()) << "start-up empties voice-cache";
  bob.c->setVoicePlayer(playback.player.get());
  ASSERT_TRUE(ann.login(QStringLiteral("ann")));
  ASSERT_TRUE(bob.login(QStringLiteral("bob")));

  auto tone = playTone(6);
  ASSERT_TRUE(tone) << "pacat did not start";
  QToolButton* record = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (record = ann.pane()->findChild<QToolButton*>("record-voice")) != nullptr; }));
  record->click();
  ASSERT_TRUE(spinUntil([&] { return ann.pane()->findChild<QWidget*>("recording-strip") != nullptr; }));
  QElapsedTimer held;
  held.start();
  spinUntil([&] { return held.elapsed() >= 1500; }, 5000);
  auto* send = ann.pane()->findChild<QAbstractButton*>("record-send");
  ASSERT_NE(send, nullptr);
  send->click();

  const auto sent = bob.waitFor([](const Message& m) {
    return m.attachments.size() == 1 && m.attachments.first().mime == QStringLiteral("audio/ogg");
  });
  ASSERT_TRUE(sent);
  const Attachment a = sent->attachments.first();
  ASSERT_TRUE(a.durationMs);
  EXPECT_GE(*a.durationMs, 1000);
  EXPECT_LE(*a.durationMs, 4000);

  // The play button downloads the note once, decodes it into voice-cache and plays it.
  ASSERT_TRUE(spinUntil([&] { return bob.shows(QStringLiteral("voice-play-") + a.id); }));
  ASSERT_TRUE(bob.press(QStringLiteral("voice-play-") + a.id));
  VoicePlayer& player = *playback.player;
  ASSERT_TRUE(spinUntil([&] { return player.current() == a.id || player.failureOf(a.id).has_value(); }));
  ASSERT_FALSE(player.failureOf(a.id).has_value());
  const auto meta = player.metaOf(a.id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->path, bob.dir.filePath(QStringLiteral("voice-cache/") + a.id + QStringLiteral(".wav")));
  EXPECT_NEAR(static_cast<double>(meta->durationMs), static_cast<double>(*a.durationMs), 60.0);
  ASSERT_EQ(meta->waveform.size(), 96);
  const int loudest = static_cast<unsigned char>(*std::max_element(meta->waveform.begin(), meta->waveform.end()));
  EXPECT_GT(loudest, 32) << "the tone shows in the waveform";
  // It plays to its end, and the view returns to its start.
  EXPECT_TRUE(spinUntil([&] { return player.position() > 0; }));
  EXPECT_TRUE(spinUntil([&] { return !player.current().has_value(); }));
  tone->waitForFinished(10000);
}

}  // namespace
}  // namespace tovrin::app
