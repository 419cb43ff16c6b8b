/*
 * Tests four separate helpers: server address normalising, emptying of the voice cache, WAV
 * reading and scrubbing of report text. Addresses and WAV files go through tables in which a null
 * url or a zero rate marks input that must be refused. The cache test uses real temporary folders,
 * and its steps build on what the previous one left.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/controller/report_text.h"
#include "app/controller/server_address.h"
#include "app/controller/voice_cache.h"
#include "app/sound/media/wav_clip_player.h"

namespace tovrin::app {
namespace {

TEST(NormalizeServer, Table) {
  // A missing scheme becomes https, trailing slashes go and a path stays. "localhost:9000" has to
  // be read as host and port, though its shape also fits a scheme followed by a path.
  const struct {
    const char* typed;
    const char* url;  // null: refused
  } cases[] = {
      {"  chat.example.org  ", "https://chat.example.org"},
      {"chat.example.org///", "https://chat.example.org"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"HTTPS://Chat.Example.org/tovrin/", "https://chat.example.org/tovrin"},
      {"localhost:9000", "https://localhost:9000"},
      {"", nullptr},
      {"   ", nullptr},
      {"ftp://chat.example.org", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"exa mple.org", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = normalizeServer(QString::fromUtf8(c.typed));
    if (!c.url) {
      // The message is built only when the check fails, so url is not dereferenced while empty.
      EXPECT_FALSE(url) << c.typed << " -> " << url->toString().toStdString();
      continue;
    }
    ASSERT_TRUE(url) << c.typed;
    EXPECT_EQ(url->toString(), QString::fromUtf8(c.url)) << c.typed;
  }
}

void writeFile(const QString& path) {
  QFile f(path);
  // ASSERT_TRUE leaves only this helper; the calling test goes on after a failed open.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
}

TEST(VoiceCache, EmptiedWithoutFollowingLinks) {
  QTemporaryDir data, outside;
  ASSERT_TRUE(data.isValid() && outside.isValid());
  writeFile(outside.filePath("keep.wav"));

  // A real cache folder holding a note and a link to another folder.
  const QString cache = data.filePath("voice-cache");
  ASSERT_TRUE(QDir().mkpath(cache));
  writeFile(cache + "/note.wav");
  ASSERT_TRUE(QFile::link(outside.path(), cache + "/elsewhere"));
  clearVoiceCache(data.path());
  EXPECT_FALSE(QFileInfo::exists(cache));
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.wav")));

  // The cache folder itself a link: only the link goes.
  ASSERT_TRUE(QFile::link(outside.path(), cache));
  // The link could be made because the first call removed the folder of that name.
  clearVoiceCache(data.path());
  EXPECT_FALSE(QFileInfo(cache).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.wav")));

  clearVoiceCache(data.path());  // nothing there: nothing happens
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.wav")));
}

// A WAVE file as the native decoder writes it: one fmt chunk, then the data.
QByteArray wav(quint16 tag, quint16 channels, quint32 rate, quint16 bits, const QByteArray& samples,
               qint64 dataLength = -1) {
  QByteArray out;
  const auto u32 = [&out](quint32 v) {
    for (int i = 0; i < 4; ++i)
      out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&out](quint16 v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // RIFF counts what follows its first 8 bytes: 4 for WAVE, 24 for fmt and 8 for the data header
  // make 36, plus the samples.
  u32(36 + samples.size());
  out += "WAVEfmt ";
  u32(16);
  u16(tag);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  out += "data";
  u32(dataLength < 0 ? samples.size() : dataLength);
  return out + samples;
}

TEST(ReadWav, TakesSixteenBitPcmOnly) {
  const QByteArray pcm("\x01\x02\x03\x04\x05\x06", 6);
  // Six sample bytes hold one whole stereo frame of 4 bytes, so the last 2 are dropped. A declared
  // length of 1,000,000 is limited to the 6 bytes present. Cutting at 30 leaves 10 of the 16 fmt
  // bytes.
  const struct {
    const char* what;
    QByteArray file;
    int rate;  // 0: refused
    int channels;
    QByteArray samples;
  } cases[] = {
      {"mono 48 kHz", wav(1, 1, 48000, 16, pcm), 48000, 1, pcm},
      {"stereo keeps whole frames", wav(1, 2, 44100, 16, pcm), 44100, 2, pcm.left(4)},
      {"data longer than the file", wav(1, 1, 48000, 16, pcm, 1'000'000), 48000, 1, pcm},
      {"8-bit", wav(1, 1, 8000, 8, pcm), 0, 0, {}},
      {"float", wav(3, 1, 48000, 32, pcm), 0, 0, {}},
      {"no channels", wav(1, 0, 48000, 16, pcm), 0, 0, {}},
      {"an Ogg file", QByteArray("OggS") + pcm, 0, 0, {}},
      {"cut inside fmt", wav(1, 1, 48000, 16, pcm).left(30), 0, 0, {}},
      {"empty", QByteArray(), 0, 0, {}},
  };
  for (const auto& c : cases) {
    const std::optional<WavPcm> read = readWav(c.file);
    if (c.rate == 0) {
      EXPECT_FALSE(read) << c.what;
      continue;
    }
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(read->format.sampleRate(), c.rate) << c.what;
    EXPECT_EQ(read->format.channelCount(), c.channels) << c.what;
    EXPECT_EQ(read->format.sampleFormat(), QAudioFormat::Int16) << c.what;
    EXPECT_EQ(read->samples, c.samples) << c.what;
  }
}

TEST(ReportText, HidesTheSessionTokenWhateverItsShape) {
  // This token is found by its exact value. The second call below passes none and relies on the
  // look of the text.
  const QString token = "tok_3f9a77c1d2";
  EXPECT_EQ(scrubReportText("auth tok_3f9a77c1d2 failed", token), "auth \u2026 failed");
  EXPECT_EQ(scrubReportText("jwt eyJabcdefghijkl.mn", QString()), "jwt \u2026");
  EXPECT_EQ(scrubReportLines({"a tok_3f9a77c1d2", "plain"}, token), (QStringList{"a \u2026", "plain"}));
}

}  // namespace
}  // namespace tovrin::app
