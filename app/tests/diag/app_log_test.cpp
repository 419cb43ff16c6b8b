#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>

#include "app/diag/app_log.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// 2026-12-15 14:03:07.042 UTC
constexpr std::int64_t kAfternoon = 1797343387042;
// 2026-12-15 23:59:59.900 UTC
constexpr std::int64_t kBeforeMidnight = 1797379199900;

const char* kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
  void TearDown() override { LogRoot::instance().setClock(nullptr); }
  QString logs() const { return tmp_.path() + QStringLiteral("/logs"); }
  QString fileText(const QString& name) const {
    QFile f(logs() + QLatin1Char('/') + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
  }

  QTemporaryDir tmp_;
};

TEST(LogTokenShape, MatchesJsonWebTokensOnly) {
  struct Case {
    QString text;
    bool token;
  };
  const Case cases[] = {
      {QString::fromLatin1(kJwt), true},
      {QStringLiteral("login ok, token=") + QString::fromLatin1(kJwt) + QStringLiteral(" done"), true},
      {QStringLiteral("eyJa.b.c"), true},
      {QStringLiteral("eyJ.b.c"), false},         // the first run needs a character after eyJ
      {QStringLiteral("eyJabc.def"), false},      // two parts only
      {QStringLiteral("eyJabc..def"), false},     // an empty middle part
      {QStringLiteral("eyjabc.def.ghi"), false},  // case-sensitive
      {QStringLiteral("xeyJeyJa.b.c"), true},     // found after a false start
      {QStringLiteral("eyJa b.c.d"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasTokenShape(c.text), c.token) << c.text.toStdString();
  }
}

TEST(LogTokenShape, ATokenStartIsEyJAndTenUrlSafeCharacters) {
  struct Case {
    QString text;
    bool start;
  };
  const Case cases[] = {
      {QStringLiteral("eyJ0123456789"), true},
      {QStringLiteral("eyJ012345678"), false},               // nine only
      {QStringLiteral("eyJ01234_678-"), true},               // '_' and '-' are Base64 URL characters
      {QStringLiteral("eyJ01234.67890"), false},             // a dot ends the run
      {QStringLiteral("bearer eyJ eyJabcdefghij x"), true},  // found after a false start
      {QStringLiteral("EYJabcdefghij"), false},
      {QStringLiteral("eyJ"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasTokenStart(c.text), c.start) << c.text.toStdString();
  }
  // Each token goes whole, its ".part"s with it; a lone dot or a short start stays.
  const QString dots = QStringLiteral("\u2026");
  EXPECT_EQ(replaceTokens(QStringLiteral("a eyJ0123456789.x.y. b eyJ0123456789c.d eyJshort"), dots),
            QStringLiteral("a \u2026. b \u2026 eyJshort"));
  EXPECT_EQ(replaceTokens(QStringLiteral("eyJ01 eyJ0123456789"), dots), QStringLiteral("eyJ01 \u2026"));
  EXPECT_EQ(replaceTokens(QStringLiteral("nothing here"), dots), QStringLiteral("nothing here"));
}

TEST(LogLines, FormatsInUtcWhateverTheZone) {
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  tzset();
  LogRecord r{LogLevel::warning, QStringLiteral("Tovrin starting."),  QStringLiteral("main"),
              kAfternoon,        QStringLiteral("file: gone (os 2)"), QStringLiteral("#0 main")};
  EXPECT_EQ(dailyLine(r), QStringLiteral("14:03:07.042 WARNING main: Tovrin starting.\n  file: gone (os 2)\n#0 main"));
  r.error.reset();
  r.stackTrace.reset();
  EXPECT_EQ(detailedLine(r), QStringLiteral("2026-12-15T14:03:07.042Z WARNING main: Tovrin starting."));
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(AppLogTest, DropsEveryRecordThatCarriesALoginToken) {
  base::FakeTime time(kAfternoon);
  AppLog log(time);
  QStringList detailed;
  log.setDetailedSink([&](const QString& line) { detailed << line; });
  log.init(tmp_.path());
  Logger app("app");
  app.info(QStringLiteral("before"));
  app.info(QStringLiteral("token ") + QString::fromLatin1(kJwt));
  app.warning(QStringLiteral("login failed"), QStringLiteral("api 401: bearer ") + QString::fromLatin1(kJwt));
  app.fine(QStringLiteral("fine ") + QString::fromLatin1(kJwt));
  app.info(QStringLiteral("after"));
  log.flush();
  const QString text = fileText(QStringLiteral("tovrin-app-2026-12-15.log"));
  EXPECT_EQ(text, QStringLiteral("14:03:07.042 INFO app: before\n14:03:07.042 INFO app: after\n"));
  ASSERT_EQ(detailed.size(), 2);
  EXPECT_FALSE(detailed.join(QLatin1Char('\n')).contains(QStringLiteral("eyJ")));
  EXPECT_FALSE(detailed.join(QLatin1Char('\n')).contains(QStringLiteral("login failed")));
  log.close();
}

TEST_F(AppLogTest, TheDailyFileStopsAtItsCapWithOneLineThatSaysSo) {
  base::FakeTime time(kAfternoon);
  const QString full =
      QStringLiteral("14:03:07.042 WARNING main: the log file is full; nothing more is written to it today\n");
  const QString line = QStringLiteral("14:03:07.042 INFO app: 0123456789\n");  // 35 bytes
  {
    AppLog log(time, 3 * line.size() + 10);
    log.init(tmp_.path());
    for (int i = 0; i < 100; ++i) {
      Logger("app").info(QStringLiteral("0123456789"));
    }
    log.flush();
    EXPECT_EQ(fileText(QStringLiteral("tovrin-app-2026-12-15.log")), line.repeated(3) + full);
    log.close();
  }
  // A later start of the same day finds the file full and adds nothing.
  AppLog again(time, 3 * line.size() + 10);
  again.init(tmp_.path());
  Logger("app").info(QStringLiteral("0123456789"));
  again.flush();
  EXPECT_EQ(fileText(QStringLiteral("tovrin-app-2026-12-15.log")), line.repeated(3) + full);
  again.close();
}

TEST_F(AppLogTest, DetailedLogTakesFineRecordsAndTheFileDoesNot) {
  base::FakeTime time(kAfternoon);
  AppLog log(time);
  log.init(tmp_.path());
  Logger voice("voice");
  voice.fine(QStringLiteral("not made without the detailed log"));
  QStringList detailed;
  log.setDetailedSink([&](const QString& line) { detailed << line; });
  voice.fine(QStringLiteral("fine line"));
  voice.info(QStringLiteral("info line"));
  Logger("livekit").fine(QStringLiteral("media chatter"));  // held at INFO even now
  log.setDetailedSink(nullptr);
  voice.fine(QStringLiteral("after the detailed log"));
  log.flush();
  EXPECT_EQ(detailed, (QStringList{QStringLiteral("2026-12-15T14:03:07.042Z FINE voice: fine line"),
                                   QStringLiteral("2026-12-15T14:03:07.042Z INFO voice: info line")}));
  EXPECT_EQ(fileText(QStringLiteral("tovrin-app-2026-12-15.log")),
            QStringLiteral("14:03:07.042 INFO voice: info line\n"));
  log.close();
}

Q_LOGGING_CATEGORY(lcTestArea, "test.area")

TEST_F(AppLogTest, QtCategoryLinesAreRecordsOfTheLoggerOfThatName) {
  base::FakeTime time(kAfternoon);
  QStringList console;
  static QStringList* seen = nullptr;
  seen = &console;
  const QtMessageHandler before =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { seen->append(m); });
  {
    AppLog log(time);
    log.init(tmp_.path());
    QStringList detailed;
    log.setDetailedSink([&](const QString& line) { detailed << line; });
    qCDebug(lcTestArea, "fine line");
    qCInfo(lcTestArea, "info line");
    qCWarning(lcTestArea).noquote() << QStringLiteral("token ") + QString::fromLatin1(kJwt);
    qCCritical(lcTestArea, "severe line");
    log.close();
    qCInfo(lcTestArea, "after close");
    EXPECT_EQ(detailed, (QStringList{QStringLiteral("2026-12-15T14:03:07.042Z FINE test.area: fine line"),
                                     QStringLiteral("2026-12-15T14:03:07.042Z INFO test.area: info line"),
                                     QStringLiteral("2026-12-15T14:03:07.042Z SEVERE test.area: severe line")}));
  }
  qInstallMessageHandler(before);
  EXPECT_EQ(fileText(QStringLiteral("tovrin-app-2026-12-15.log")),
            QStringLiteral("14:03:07.042 INFO test.area: info line\n14:03:07.042 SEVERE test.area: severe line\n"));
  // The console still shows the lines, all but the one with a token, and the handler is back.
  EXPECT_EQ(console, (QStringList{"fine line", "info line", "severe line", "after close"}));
}

TEST_F(AppLogTest, KeepsTheSevenNewestDailyFilesAcrossMidnight) {
  QDir().mkpath(logs());
  const char* names[] = {"tovrin-app-2026-12-01.log", "tovrin-app-2026-12-07.log", "tovrin-app-2026-12-08.log",
                         "tovrin-app-2026-12-09.log", "tovrin-app-2026-12-10.log", "tovrin-app-2026-12-11.log",
                         "tovrin-app-2026-12-12.log", "tovrin-app-2026-12-13.log", "notes.txt",
                         "tovrin-app-2026-1-02.log",  "tovrin-app-2026_12_05.log", "detailed.log"};
  for (const char* n : names) {
    QFile f(logs() + QLatin1Char('/') + QLatin1String(n));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  base::FakeTime time(kBeforeMidnight);
  {
    AppLog log(time);
    log.init(tmp_.path());
    Logger("main").info(QStringLiteral("late"));
    time.advance(200);  // past midnight: the run keeps the file it started with
    Logger("main").info(QStringLiteral("early"));
    TodayLog today = log.todayLogText();
    EXPECT_EQ(today.day, QDate(2026, 12, 15));
    EXPECT_EQ(today.text, QStringLiteral("23:59:59.900 INFO main: late\n00:00:00.100 INFO main: early\n"));
    log.close();
  }
  QStringList kept = QDir(logs()).entryList(QDir::Files, QDir::Name);
  EXPECT_EQ(kept, (QStringList{QStringLiteral("detailed.log"), QStringLiteral("notes.txt"),
                               QStringLiteral("tovrin-app-2026-1-02.log"), QStringLiteral("tovrin-app-2026-12-08.log"),
                               QStringLiteral("tovrin-app-2026-12-09.log"), QStringLiteral("tovrin-app-2026-12-10.log"),
                               QStringLiteral("tovrin-app-2026-12-11.log"), QStringLiteral("tovrin-app-2026-12-12.log"),
                               QStringLiteral("tovrin-app-2026-12-13.log"), QStringLiteral("tovrin-app-2026-12-15.log"),
                               QStringLiteral("tovrin-app-2026_12_05.log")}));

  // The next start, a day later, opens the new day's file and drops the oldest.
  AppLog next(time);
  next.init(tmp_.path());
  EXPECT_EQ(next.todayLogText().day, QDate(2026, 12, 16));
  EXPECT_FALSE(QFile::exists(logs() + QStringLiteral("/tovrin-app-2026-12-08.log")));
  EXPECT_TRUE(QFile::exists(logs() + QStringLiteral("/tovrin-app-2026-12-16.log")));
  next.close();
}

TEST_F(AppLogTest, WithoutALogFileTodayIsEmptyAndNothingFails) {
  // A plain file where the logs folder should be.
  QFile blocker(logs());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  base::FakeTime time(kAfternoon);
  AppLog log(time);
  QStringList detailed;
  log.setDetailedSink([&](const QString& line) { detailed << line; });
  log.init(tmp_.path());
  Logger("main").info(QStringLiteral("still goes to the detailed log"));
  TodayLog today = log.todayLogText();
  EXPECT_EQ(today.day, QDate(2026, 12, 15));
  EXPECT_TRUE(today.text.isEmpty());
  EXPECT_EQ(detailed.size(), 1);
  log.close();
}

TEST_F(AppLogTest, ProcessLogFunctionsServeTheWholeRun) {
  base::FakeTime time(kAfternoon);
  initLogging(tmp_.path(), time);
  Logger("app").info(QStringLiteral("one"));
  flushLogging();
  EXPECT_EQ(todayLogText().text, QStringLiteral("14:03:07.042 INFO app: one\n"));
  closeLogging();
  Logger("app").info(QStringLiteral("after close"));
  EXPECT_EQ(fileText(QStringLiteral("tovrin-app-2026-12-15.log")), QStringLiteral("14:03:07.042 INFO app: one\n"));
}

}  // namespace
}  // namespace tovrin::app
