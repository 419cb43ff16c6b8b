/*
 * Checks three helpers of the start: normalising a typed server address, emptying the voice cache
 * folder and scrubbing report text. The cache test uses two temporary folders, one as the data
 * folder and one outside it whose file must survive.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/boot/report_text.h"
#include "app/boot/server_address.h"
#include "app/boot/voice_cache.h"

namespace tovrin::app {
namespace {

TEST(NormalizeServer, Table) {
  // Outer spaces and trailing slashes go, scheme and host become lower case, a path stays, and
  // https is assumed when no scheme is typed. A space inside, another scheme or a missing host
  // refuses the address.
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
      EXPECT_FALSE(url) << c.typed << " -> " << url->toString().toStdString();
      continue;
    }
    ASSERT_TRUE(url) << c.typed;
    EXPECT_EQ(url->toString(), QString::fromUtf8(c.url)) << c.typed;
  }
}

// Returns void because ASSERT_TRUE needs that; a failure here ends the helper but not the test
// that called it.
void writeFile(const QString& path) {
  QFile f(path);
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
  clearVoiceCache(data.path());
  EXPECT_FALSE(QFileInfo(cache).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.wav")));

  clearVoiceCache(data.path());  // nothing there: nothing happens
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.wav")));
}

TEST(ReportText, HidesTheSessionTokenWhateverItsShape) {
  const QString token = "tok_3f9a77c1d2";
  EXPECT_EQ(scrubReportText("auth tok_3f9a77c1d2 failed", token), "auth \u2026 failed");
  // No token is given here, so this one has to be recognised by its shape alone.
  EXPECT_EQ(scrubReportText("jwt eyJabcdefghijkl.mn", QString()), "jwt \u2026");
  EXPECT_EQ(scrubReportLines({"a tok_3f9a77c1d2", "plain"}, token), (QStringList{"a \u2026", "plain"}));
}

}  // namespace
}  // namespace tovrin::app
