// A voice message recorded through the native library on one client, from its tone source, and
// played by the other client's voice player on the private sound server.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QToolButton>

#include "app/controller/voice_cache.h"
#include "app/platform/native_openers.h"
#include "app/sound/sound_module.h"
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

// The call's side as the controller sees it, with the library's tone source as its chosen
// microphone: the composer records from the microphone the voice session chose.
class ToneMicVoice final : public SessionVoice {
 public:
  void onServer(const ServerMsg&) override {}
  void onReadyAgain() override {}
  QCoro::Task<void> close() override { co_return; }
  std::optional<std::int64_t> rejoinOffer() const override { return std::nullopt; }
  void rejoin() override {}
  void noteRestart(const std::optional<QString>&) override {}
  void playCue(SessionCue) override {}
  bool inCall() const override { return false; }
  bool muted() const override { return false; }
  bool deafened() const override { return false; }
  void setMuted(bool) override {}
  void setInputDevice(const QString&) override {}
  std::optional<QString> inputDeviceLabel() const override { return QStringLiteral("tone:440"); }
  void setHealthReportSender(std::function<void(const HealthOutcome&)>) override {}
  void setRestartAndRejoin(std::function<QCoro::Task<void>(std::optional<QString>)>) override {}
  void setTakeBackControl(std::function<void()>) override {}
};

TEST(ChatVoiceNet, AVoiceMessageRecordedOnOneClientPlaysOnTheOther) {
  DevServer server{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kDemoPassword}};
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  NativeOpeners openers(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  const std::shared_ptr<VoiceNotes> notes = openNotes(openers);
  ASSERT_TRUE(notes) << "the native library has no voice notes";

  ChatClient ann(server.url(),
                 [](VoiceSessionDeps) -> std::unique_ptr<SessionVoice> { return std::make_unique<ToneMicVoice>(); });
  ChatClient bob(server.url());
  ann.c->setVoiceNotes(notes);
  // What start-up builds for a client with the native library, a stale cache file included.
  ASSERT_TRUE(QDir(bob.dir.path()).mkpath(QStringLiteral("voice-cache")));
  QFile stale(bob.dir.filePath(QStringLiteral("voice-cache/old.wav")));
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  // The clip player of the sound module that ships beside the application module.
  auto sounds = std::make_shared<SoundModule>(QString::fromUtf8(TOVRIN_SOUND_MODULE));
  VoicePlayback playback =
      makeVoicePlayback(bob.dir.path(), bob.http, bob.timers, notes, [sounds](auto onPosition, auto onEnd) {
        return deferredClipControl(sounds, std::move(onPosition), std::move(onEnd));
      });
  EXPECT_FALSE(stale.exists()) << "start-up empties voice-cache";
  bob.c->setVoicePlayer(playback.player.get());
  ASSERT_TRUE(ann.login(QStringLiteral("ann")));
  ASSERT_TRUE(bob.login(QStringLiteral("bob")));
  ASSERT_EQ(ann.c->voiceInputLabel(), QStringLiteral("tone:440"));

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
  ASSERT_TRUE(sent) << "composer notice: " << [&] {
    auto* notice = ann.pane()->findChild<QLabel*>(QStringLiteral("composer-notice"));
    return notice ? notice->text().toStdString() : std::string("none");
  }();
  const Attachment a = sent->attachments.first();

  // The play button downloads the note once, decodes it into voice-cache and plays it.
  ASSERT_TRUE(spinUntil([&] { return bob.shows(QStringLiteral("voice-play-") + a.id); }));
  ASSERT_TRUE(bob.press(QStringLiteral("voice-play-") + a.id));
  VoicePlayer& player = *playback.player;
  ASSERT_TRUE(spinUntil([&] { return player.current() == a.id || player.failureOf(a.id).has_value(); }));
  ASSERT_FALSE(player.failureOf(a.id).has_value());
  const auto meta = player.metaOf(a.id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->path, bob.dir.filePath(QStringLiteral("voice-cache/") + a.id + QStringLiteral(".wav")));
  // About as long as the button was held.
  EXPECT_GE(meta->durationMs, 500);
  EXPECT_LE(meta->durationMs, 5000);
  ASSERT_EQ(meta->waveform.size(), 96);
  const int loudest = static_cast<unsigned char>(*std::max_element(meta->waveform.begin(), meta->waveform.end()));
  EXPECT_GT(loudest, 32) << "the tone shows in the waveform";
  // It plays to its end, and the view returns to its start.
  EXPECT_TRUE(spinUntil([&] { return player.position() > 0; }));
  EXPECT_TRUE(spinUntil([&] { return !player.current().has_value(); }));
}

}  // namespace
}  // namespace tovrin::app
