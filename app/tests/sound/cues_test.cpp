/*
 * Checks the short sounds the app plays, from the rendered bytes to the voices that play them. The
 * first tests read the WAV header and samples that renderCueWav returns. The CuePlayer tests swap
 * in RecordingBackend to see which cues get through the volume and deafen rules and when a cue's
 * file on disk is written again. The last test gives PooledCueBackend voices that log their calls,
 * which shows the order in which voices are made, stopped and reused.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/sound/cue_player.h"
#include "app/sound/cues.h"
#include "app/tests/bridge/run_task.h"

namespace tovrin::app {
namespace {

// Samples follow a 44-byte header, two bytes each, so sample 1 sits at byte 46. The index is not
// checked and must be below the sample count.
std::int16_t sampleAt(const QByteArray& wav, int i) {
  return qFromLittleEndian<std::int16_t>(wav.constData() + 44 + 2 * i);
}

TEST(Cues, EveryCueIsAWavFileOfItsGoldenSize) {
  struct Case {
    Cue cue;
    int ms;  // the end of its last note
    SoundGroup group;
  };
  const Case cases[] = {
      {Cue::joined, 300, SoundGroup::myJoins},
      {Cue::left, 300, SoundGroup::myJoins},
      {Cue::friendJoined, 220, SoundGroup::friendJoins},
      {Cue::friendLeft, 220, SoundGroup::friendJoins},
      {Cue::friendLive, 200, SoundGroup::friendLive},
      {Cue::muted, 90, SoundGroup::mute},
      {Cue::unmuted, 90, SoundGroup::mute},
      {Cue::deafened, 170, SoundGroup::deafen},
      {Cue::undeafened, 170, SoundGroup::deafen},
      {Cue::pttOn, 30, SoundGroup::pushToTalk},
      {Cue::pttOff, 30, SoundGroup::pushToTalk},
      {Cue::message, 160, SoundGroup::messages},
      {Cue::voiceActivity, 180, SoundGroup::friendJoins},
      {Cue::disconnected, 300, SoundGroup::connection},
      {Cue::reconnected, 300, SoundGroup::connection},
  };
  // Adding a cue without a row here fails at this line, so no cue goes untested.
  ASSERT_EQ(std::size(cases), std::size(kCues));
  for (const auto& c : cases) {
    SCOPED_TRACE(cueName(c.cue));
    const QByteArray wav = renderCueWav(c.cue);
    // At 48 kHz a millisecond is 48 samples: pttOn with 30 ms has 1440 samples, 2880 bytes, and
    // 2924 with the header.
    const int samples = c.ms * 48;
    ASSERT_EQ(wav.size(), 44 + 2 * samples);
    EXPECT_EQ(wav.left(4), QByteArray("RIFF"));
    // The RIFF size leaves out the first 8 bytes of the file: 44 + 2n - 8 = 2n + 36.
    EXPECT_EQ(qFromLittleEndian<std::uint32_t>(wav.constData() + 4), static_cast<std::uint32_t>(2 * samples + 36));
    EXPECT_EQ(wav.mid(8, 8), QByteArray("WAVEfmt "));
    EXPECT_EQ(qFromLittleEndian<std::uint32_t>(wav.constData() + 24), 48000u);
    // Bytes per second: 48000 samples of two bytes in a single channel.
    EXPECT_EQ(qFromLittleEndian<std::uint32_t>(wav.constData() + 28), 96000u);
    EXPECT_EQ(qFromLittleEndian<std::uint16_t>(wav.constData() + 34), 16u);
    EXPECT_EQ(wav.mid(36, 4), QByteArray("data"));
    EXPECT_EQ(qFromLittleEndian<std::uint32_t>(wav.constData() + 40), static_cast<std::uint32_t>(2 * samples));
    EXPECT_EQ(sampleAt(wav, 0), 0);  // every attack starts from silence
    EXPECT_EQ(soundGroupOf(c.cue), c.group);
  }
  EXPECT_EQ(renderCueWav(Cue::pttOn).size(), 2924);
  // 820 * 48 = 39360, with no 44 bytes added for a header.
  EXPECT_EQ(renderTestTonePcm().size(), 820u * 48u);
}

TEST(Cues, ASingleNoteStaysWithinItsGain) {
  struct Case {
    Cue cue;
    double gain;
  };
  for (const Case c : {Case{Cue::muted, 1.0}, Case{Cue::unmuted, 1.0}, Case{Cue::pttOn, 0.5}, Case{Cue::pttOff, 0.5}}) {
    const QByteArray wav = renderCueWav(c.cue);
    const int n = (wav.size() - 44) / 2;
    int peak = 0;
    for (int i = 0; i < n; ++i) {
      peak = std::max(peak, std::abs(static_cast<int>(sampleAt(wav, i))));
    }
    // For gain 1.0 the limit is 0.125 * 32767 + 0.5, cut to 4096; for gain 0.5 it is 2048. The
    // lower bound of half that level catches a cue that came out silent or far too quiet.
    EXPECT_LE(peak, static_cast<int>(0.125 * c.gain * 32767 + 0.5)) << cueName(c.cue);
    EXPECT_GT(peak, static_cast<int>(0.125 * c.gain * 32767 * 0.5)) << cueName(c.cue);
  }
}

// Keeps the file name without its folder, because the folder is a new temporary one in each test.
// The tasks run at once, so a test can look at the list right after play.
class RecordingBackend : public CueBackend {
 public:
  QCoro::Task<void> play(QString path, double volume) override {
    plays.push_back({QFileInfo(path).fileName(), volume});
    co_return;
  }
  QCoro::Task<void> dispose() override {
    ++disposals;
    co_return;
  }
  std::vector<std::pair<QString, double>> plays;
  int disposals = 0;
};

TEST(CuePlayer, VolumeAndDeafenDecideWhatPlays) {
  QTemporaryDir dir;
  auto backend = std::make_shared<RecordingBackend>();
  bool deafened = false;
  CuePlayer player(
      dir.filePath(QStringLiteral("sounds")), [&] { return deafened; }, backend);

  // At volume 0 the backend is not called at all, rather than called with silence.
  player.setVolume(0);
  player.play(Cue::joined);
  EXPECT_TRUE(backend->plays.empty());

  // Above the range: the expected plays below show it limited to 1.0.
  player.setVolume(1.5);
  player.play(Cue::joined);
  // The player asks the function at each play, so changing the variable takes effect on the next
  // cue. Of the four cues that follow, joined and muted are dropped while disconnected and
  // undeafened still sound.
  deafened = true;
  player.play(Cue::joined);
  player.play(Cue::muted);
  player.play(Cue::disconnected);
  player.play(Cue::undeafened);
  const std::vector<std::pair<QString, double>> expected{{QStringLiteral("joined.wav"), 1.0},
                                                         {QStringLiteral("disconnected.wav"), 1.0},
                                                         {QStringLiteral("undeafened.wav"), 1.0}};
  EXPECT_EQ(backend->plays, expected);
  testing::run(player.dispose());
  EXPECT_EQ(backend->disposals, 1);
}

TEST(CuePlayer, AFileIsComparedOncePerRunAndRewrittenOnlyWhenItDiffers) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("sounds"));
  const QString path = QDir(folder).filePath(QStringLiteral("pttOn.wav"));
  auto backend = std::make_shared<RecordingBackend>();
  {
    // The deafened function may be empty; the cue then plays as usual.
    CuePlayer run1(folder, {}, backend);
    run1.play(Cue::pttOn);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), renderCueWav(Cue::pttOn));
  }
  // Unchanged: the next run leaves the file alone.
  QFile stamp(path);
  ASSERT_TRUE(stamp.open(QIODevice::ReadWrite));
  // A date far in the past, so a rewrite by the next player would show in the modification time.
  const QDateTime old = QDateTime::fromSecsSinceEpoch(1'000'000'000);
  ASSERT_TRUE(stamp.setFileTime(old, QFileDevice::FileModificationTime));
  stamp.close();
  {
    CuePlayer run2(folder, {}, backend);
    run2.play(Cue::pttOn);
    EXPECT_EQ(QFileInfo(path).lastModified(), old);

    // Changed while this run has it prepared: not compared again until the next run.
    QFile spoil(path);
    // Opening for writing alone empties the file first, so nothing of the cue remains.
    ASSERT_TRUE(spoil.open(QIODevice::WriteOnly));
    spoil.write("not a cue");
    spoil.close();
    run2.play(Cue::pttOn);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("not a cue"));
  }
  // A new player has nothing prepared yet, so it compares the file again and puts the right bytes
  // back.
  CuePlayer run3(folder, {}, backend);
  run3.play(Cue::pttOn);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), renderCueWav(Cue::pttOn));
  // One play from the first player, two from the second and one from the third; the spoiled file
  // was handed to the backend as well.
  EXPECT_EQ(backend->plays.size(), 4u);
}

TEST(CuePlayer, AFolderThatCannotBeMadeSilencesTheCue) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath(QStringLiteral("sounds")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  auto backend = std::make_shared<RecordingBackend>();
  CuePlayer player(dir.filePath(QStringLiteral("sounds")), {}, backend);
  player.play(Cue::message);
  // The failure stays inside the player: play returns normally and the backend gets no path to a
  // file that does not exist.
  EXPECT_TRUE(backend->plays.empty());
}

TEST(PooledCueBackend, AFifthCueCutsOffTheOldest) {
  struct Voice : CueVoice {
    explicit Voice(std::vector<std::string>& log, int id) : log(log), id(id) {}
    void play(const QString& path, double) override { log.push_back(std::to_string(id) + " " + path.toStdString()); }
    void stop() override { log.push_back(std::to_string(id) + " stop"); }
    // A reference, so the log must outlive the voices; it is declared before the backend for that
    // reason.
    std::vector<std::string>& log;
    int id;
  };
  std::vector<std::string> log;
  int made = 0;
  // Voices are made on demand and numbered from 1, so the number in the log tells which one was
  // used.
  PooledCueBackend backend([&] { return std::make_unique<Voice>(log, ++made); });
  for (const char* cue : {"a", "b", "c", "d", "e", "f"}) {
    testing::run(backend.play(QString::fromUtf8(cue), 1.0));
  }
  EXPECT_EQ(made, 4);
  // With four voices in use, "e" takes the one that started longest ago, number 1, which is
  // stopped before it plays again. "f" then takes number 2.
  EXPECT_EQ(log, (std::vector<std::string>{"1 a", "2 b", "3 c", "4 d", "1 stop", "1 e", "2 stop", "2 f"}));
  testing::run(backend.dispose());
  testing::run(backend.play(QStringLiteral("g"), 1.0));
  // Disposing let go of the four voices, so the next play has to make a fifth.
  EXPECT_EQ(made, 5);
}

}  // namespace
}  // namespace tovrin::app
