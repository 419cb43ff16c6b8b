/*
 * Checks the path of log text from writing to upload: records are split out of stored text, cut to
 * a size-limited slice, and packed as gzip. It also checks which records report an upload's
 * outcome, and that secrets are found, replaced or kept out of the log. Two line forms occur
 * throughout: the detailed one carries a full UTC date and time, the daily one a time alone, so
 * its date must be supplied by the caller.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <QFile>
#include <QTemporaryDir>

#include "app/diag/app_log.h"
#include "app/diag/gzip_worker.h"
#include "app/diag/log_records.h"
#include "app/diag/secret_scrubber.h"
#include "base/fake_time.h"

#include <zlib.h>

namespace tovrin::app {
namespace {

// The strings passed in end in Z, so they are read as UTC and the expected values do not depend on
// the machine's time zone.
std::int64_t utc(const char* iso) {
  return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

TEST(LogRecords, DetailedTextSplitsAtTimedLines) {
  // Mixes the edge cases: an untimed head with no record to belong to, which is dropped; CRLF and
  // lone CR line ends, which become LF; an empty line kept inside a record; and month 13, which
  // fails as a date and so continues the record before it.
  const QString text = QStringLiteral(
      "  at the end of a cut record\n"
      "2025-03-07T20:04:09.123Z INFO main: start\n"
      "2025-03-07T20:04:10Z SEVERE net: failed\r\n"
      "  SocketException: refused\r"
      "#0 trace\n"
      "\n"
      "2025-13-40T20:04:11.5Z not a date, so part of the record before\n"
      "2025-03-07T20:04:12.123456Z FINE a: b");
  const auto records = recordsOf(text);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (LoggedRecord{utc("2025-03-07T20:04:09.123Z"),
                                      QStringLiteral("2025-03-07T20:04:09.123Z INFO main: start")}));
  EXPECT_EQ(records[1].atMs, utc("2025-03-07T20:04:10.000Z"));
  EXPECT_EQ(records[1].text,
            QStringLiteral("2025-03-07T20:04:10Z SEVERE net: failed\n  SocketException: refused\n#0 "
                           "trace\n\n2025-13-40T20:04:11.5Z not a date, so part of the record before"));
  // Digits past the milliseconds are cut: .123456 reads as .123.
  EXPECT_EQ(records[2].atMs, utc("2025-03-07T20:04:12.123Z"));
  EXPECT_TRUE(recordsOf(QString()).empty());
  EXPECT_TRUE(recordsOf(QStringLiteral("no time at all\n")).empty());
}

TEST(LogRecords, DailyTextRollsOverMidnight) {
  const QString text = QStringLiteral(
      "23:59:58.000 INFO a: before\n"
      "00:00:01.000 INFO a: after\n"
      "  more\n"
      "00:00:00.500 INFO a: clock stepped back\n"
      "12:00:00.000 INFO a: noon");
  // A daily line has no date, so a time earlier than the one before it moves the day on: 23:59:58
  // is on the 7th, 00:00:01 on the 8th.
  const auto records = recordsOf(text, QDate(2025, 3, 7));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].atMs, utc("2025-03-07T23:59:58.000Z"));
  EXPECT_EQ(records[1].atMs, utc("2025-03-08T00:00:01.000Z"));
  EXPECT_EQ(records[1].text, QStringLiteral("00:00:01.000 INFO a: after\n  more"));
  // Any step back counts as midnight, even half a second, so 00:00:00.500 after 00:00:01.000 lands
  // on the 9th and the records stay in ascending order.
  EXPECT_EQ(records[2].atMs, utc("2025-03-09T00:00:00.500Z"));
  EXPECT_EQ(records[3].atMs, utc("2025-03-09T12:00:00.000Z"));
  // The detailed form is not a daily line and the other way round.
  EXPECT_TRUE(recordsOf(QStringLiteral("2025-03-07T20:04:09.123Z INFO a: b"), QDate(2025, 3, 7)).empty());
}

TEST(LogRecords, SliceTakesTheNewestRecordsUpToEightMebibytes) {
  const std::vector<LoggedRecord> records{
      {1000, QStringLiteral("a")}, {2000, QStringLiteral("bb")}, {3000, QStringLiteral("ccc")}};
  // The start time is inclusive: the record at exactly 2000 is taken. Each record's text gains a
  // newline.
  auto s = sliceSince(records, 2000);
  EXPECT_EQ(s.text, QStringLiteral("bb\nccc\n"));
  EXPECT_EQ(s.firstMs, 2000);
  EXPECT_EQ(s.lastMs, 3000);
  s = sliceSince(records, 3001);
  EXPECT_EQ(s.text, QString());
  EXPECT_EQ(s.firstMs, std::nullopt);

  // Sized to fill the slice exactly: limit - 5 characters plus a newline, then "new" plus a
  // newline, make limit - 5 + 1 + 4 = limit.
  const QString big(kSliceLimitBytes - 5, QLatin1Char('x'));
  s = sliceSince({{1000, QStringLiteral("old")}, {2000, big}, {3000, QStringLiteral("new")}}, 0);
  EXPECT_EQ(s.text, big + QStringLiteral("\nnew\n"));  // "old" would pass the limit
  EXPECT_EQ(s.firstMs, 2000);
  // The five extra digits bring the text to the limit itself, and its newline takes it one byte
  // over.
  s = sliceSince({{1000, QStringLiteral("old")}, {2000, big + QStringLiteral("12345")}}, 0);
  EXPECT_EQ(s.text, QString());  // the newest alone is too big
}

TEST(LogRecords, UploadOutcomeRecords) {
  // The first two pass, one in each line form. The rejected ones have a second line, trailing
  // words, another logger than diag, or the level FINE.
  struct Case {
    const char* text;
    bool upload;
  } cases[] = {
      {"2025-03-07T20:04:09.123Z INFO diag: log auto 17 sent, 48213 bytes", true},
      {"20:04:09.123 WARNING diag: log report not sent: network (Logged out.)", true},
      {"2025-03-07T20:04:09.123Z WARNING diag: log auto not sent: server\n  ApiException: 500", false},
      {"2025-03-07T20:04:09.123Z INFO diag: log auto 17 sent, 48213 bytes and more", false},
      {"2025-03-07T20:04:09.123Z INFO net: log auto 17 sent, 48213 bytes", false},
      {"2025-03-07T20:04:09.123Z FINE diag: log auto 17 sent, 48213 bytes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUploadOutcomeRecord(LoggedRecord{0, QString::fromUtf8(c.text)}), c.upload) << c.text;
  }
}

TEST(SecretScrubber, TokenShapesAndHeldSecrets) {
  SecretScrubber s;
  const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln");
  const QString session = QStringLiteral("dev-session-7f3a9c");  // no token shape
  const QString turn = QStringLiteral("turn:secret/Zq==");
  // A token is recognised by its shape without being held; the session string has no such shape
  // and is found only after hold().
  EXPECT_TRUE(s.carriesSecret(QStringLiteral("bearer ") + jwt));
  EXPECT_FALSE(s.carriesSecret(QStringLiteral("token ") + session));
  EXPECT_FALSE(s.carriesSecret(QStringLiteral("eyJshort")));
  s.hold(session);
  s.hold(turn);
  s.hold(QStringLiteral("abc"));  // too short to hold
  EXPECT_TRUE(s.carriesSecret(QStringLiteral("token ") + session));
  EXPECT_FALSE(s.carriesSecret(QStringLiteral("abc abc")));
  EXPECT_EQ(s.scrub(QStringLiteral("a ") + session + QStringLiteral(" b ") + jwt + QStringLiteral(" c ") + turn),
            QStringLiteral("a \u2026 b \u2026 c \u2026"));
  // Releasing one secret must leave the others held.
  s.release(session);
  EXPECT_FALSE(s.carriesSecret(session));
  EXPECT_TRUE(s.carriesSecret(turn));
}

TEST(SecretScrubber, TheLogKeepsNoRecordWithAHeldSecret) {
  QTemporaryDir tmp;
  // This instant is 2025-03-07T20:04:09.123Z, which gives the date in the file name and the times
  // in the lines expected below.
  base::FakeTime time(1'741'377'849'123);
  SecretScrubber scrubber;
  scrubber.hold(QStringLiteral("turn-secret-1234"));
  std::vector<QString> detailed;
  {
    AppLog log(time);
    log.setScrubber(&scrubber);
    log.setDetailedSink([&](const QString& line) { detailed.push_back(line); });
    log.init(tmp.path());
    const Logger logger("voice");
    logger.info(QStringLiteral("joined with turn-secret-1234"));
    // Here the secret sits in the error text, not in the message; the whole record must still be
    // dropped, from the file and the detailed sink alike.
    logger.warning(QStringLiteral("room failed"), QStringLiteral("credential turn-secret-1234 refused"));
    logger.info(QStringLiteral("joined"));
    log.close();
  }
  // LogRoot is shared by the whole process while the fake clock is a local of this test, so no
  // clock may stay set for the tests that follow.
  LogRoot::instance().setClock(nullptr);
  QFile f(tmp.path() + QStringLiteral("/logs/tovrin-app-2025-03-07.log"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("20:04:09.123 INFO voice: joined\n"));
  ASSERT_EQ(detailed.size(), 1u);
  EXPECT_EQ(detailed[0], QStringLiteral("2025-03-07T20:04:09.123Z INFO voice: joined"));
}

std::string gunzip(const std::string& packed) {
  z_stream z{};
  // 15 is zlib's largest window; adding 16 makes it accept a gzip wrapper only, so a bare zlib
  // stream would fail here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // Inflating in a single Z_FINISH call needs room for all of the output. 1 MiB is ample for the
  // roughly 95 KB packed below; a longer text would not reach Z_STREAM_END.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = uInt(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Gzip, RoundTripsAsAGzipMember) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "2025-03-07T20:04:09.123Z FINE voice: frame " + std::to_string(i) + "\n";
  }
  const auto packed = gzipBytes(text);
  ASSERT_TRUE(packed);
  ASSERT_GE(packed->size(), 10u);
  EXPECT_EQ(std::uint8_t((*packed)[0]), 0x1f);  // the gzip magic
  EXPECT_EQ(std::uint8_t((*packed)[1]), 0x8b);
  EXPECT_LT(packed->size(), text.size() / 4);
  EXPECT_EQ(gunzip(*packed), text);
  // Empty input must still give a complete gzip member that unpacks to nothing.
  EXPECT_EQ(gunzip(*gzipBytes(std::string())), std::string());
}

}  // namespace
}  // namespace tovrin::app
