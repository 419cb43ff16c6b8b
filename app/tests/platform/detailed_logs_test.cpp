/*
 * Runs DetailedLogs over a real file store, while uploads, settings and today's log are fields of
 * the fixture. The user or the server switches a period on; during it, ticks send what lies past
 * the sent offset, and when its time is up, or a report or sign-out ends it, the remainder goes
 * out and the files are cleared. Tests add records, move FakeTime and unpack the captured uploads
 * to compare their text. Work started by the object's own timers is finished by turning the event
 * loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <zlib.h>

#include <qcoro6/qcoro/qcorotask.h>
#include <qcoro6/qcoro/qcorotimer.h>

#include "app/diag/detailed_logs.h"
#include "app/tests/platform/log_lines.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// 2025-03-07T12:00:00.000Z
constexpr qint64 kNoon = 1'741'348'800'000;

// The arguments are static because the application refers to them for as long as it lives.
void ensureApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "tovrin-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
}

void run(QCoro::Task<void>&& task) {
  QCoro::waitFor(std::move(task));
}

std::optional<UserLine> run(QCoro::Task<std::optional<UserLine>>&& task) {
  return QCoro::waitFor(std::move(task));
}

QString gunzipBase64(const QString& b64) {
  const QByteArray packed = QByteArray::fromBase64(b64.toLatin1());
  z_stream z{};
  // 15 is the largest window, and adding 16 tells zlib to expect a gzip header and trailer and not
  // a plain zlib stream.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // inflate is called once with Z_FINISH, so the whole text has to fit in this buffer. A log above
  // 16 MiB would not reach Z_STREAM_END and would fail the check.
  QByteArray out(16 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
  z.avail_in = uInt(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.truncate(qsizetype(z.total_out));
  inflateEnd(&z);
  return QString::fromUtf8(out);
}

class DetailedLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    store_ = std::make_unique<FileDetailedLogStore>(tmp_.path() + QStringLiteral("/logs"), time_, time_);
    logs_ = make();
  }
  // Each call gives a new object over the same store, clock and settings. Assigning it to logs_
  // plays a restart: what the new one knows of the old comes from settings_ and the files.
  std::unique_ptr<DetailedLogs> make() {
    auto logs = std::make_unique<DetailedLogs>(
        *store_, QStringLiteral("linux 6.1"), [this](const DetailedLogSettings& s) { settings_ = s; },
        [this](bool on) { sink_.push_back(on); }, [this] { return settings_; }, time_, time_, &scrubber_,
        [this] { return today_; });
    logs->setUpload([this](NewLogUpload body) -> QCoro::Task<LogUploadOutcome> {
      // The body is kept before the outcome is chosen, so uploads_ counts failed attempts as well.
      uploads_.push_back(body);
      if (failUploads_) {
        co_return LogUploadOutcome{std::nullopt, Failure::api(503, QStringLiteral("unavailable"))};
      }
      co_return LogUploadOutcome{qint64(uploads_.size()), std::nullopt};
    });
    return logs;
  }
  QString iso(qint64 ms) const {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
  }
  // The stamp comes from the fake clock. Reports choose records by that time, and uploads take
  // their start and end from it.
  void record(const QString& text) { store_->append(iso(time_.now_ms()) + QStringLiteral(" FINE voice: ") + text); }

  QTemporaryDir tmp_;
  base::FakeTime time_{kNoon};
  SecretScrubber scrubber_;
  DetailedLogSettings settings_;
  std::vector<bool> sink_;
  std::vector<NewLogUpload> uploads_;
  bool failUploads_ = false;
  // Lines of the daily log have a time but no date; this date places them on the day of kNoon.
  TodayLog today_{QDate(2025, 3, 7), QString()};
  // Declared before logs_, which works on it: members are destroyed in reverse order, so the store
  // goes last.
  std::unique_ptr<FileDetailedLogStore> store_;
  std::unique_ptr<DetailedLogs> logs_;
};

TEST_F(DetailedLogsTest, TheUsersDayLastsAcrossARestart) {
  test::LogLines log(QStringLiteral("diag"));
  run(logs_->start());
  EXPECT_FALSE(logs_->on());
  run(logs_->turnOn());
  EXPECT_EQ(settings_.until, kNoon + 86'400'000);
  EXPECT_EQ(log.count(QStringLiteral("INFO detailed logs on until 2025-03-08T12:00:00.000Z")), 1);
  EXPECT_EQ(logs_->source(), DetailedSource::local);
  // One entry in total: start() with nothing switched on did not touch the sink.
  EXPECT_EQ(sink_, std::vector<bool>{true});

  logs_ = make();  // a restart within the day
  run(logs_->start());
  EXPECT_TRUE(logs_->active());
  record(QStringLiteral("last words"));
  time_.advance(86'400'000);  // the ten-minute tick that finds the day over ends it
  QDeadlineTimer deadline(10'000);
  // Advancing the clock sets the ticks going, but their uploads finish in the event loop. Waiting
  // for both an upload and an empty store covers the clearing that comes after the sending; the
  // deadline keeps a failure from hanging.
  while ((uploads_.empty() || store_->length() > 0) && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  for (int i = 0; i < 20; ++i) {  // the ticks queued behind it find nothing to send
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_FALSE(logs_->on());
  EXPECT_FALSE(logs_->active());
  EXPECT_EQ(log.count(QStringLiteral("INFO detailed logs ended (their time is up)")), 1);
  ASSERT_EQ(uploads_.size(), 1u);  // the rest went before the files were cleared
  EXPECT_EQ(store_->length(), 0);
}

TEST_F(DetailedLogsTest, AServerAskTheUserSwitchedOffStaysOffUntilANewOne) {
  const qint64 t = kNoon + 3'600'000;
  run(logs_->start());
  run(logs_->serverSays(Diagnostics{t}));
  EXPECT_TRUE(logs_->active());
  EXPECT_EQ(logs_->source(), DetailedSource::server);
  // The user's day ends 24 hours after noon and the server's ask after one hour, so the end and
  // the source both become the user's.
  run(logs_->turnOn());  // both: the later one wins
  EXPECT_EQ(logs_->until(), kNoon + 86'400'000);
  EXPECT_EQ(logs_->source(), DetailedSource::local);
  run(logs_->turnOff());
  // Switching off remembers the server's end time as answered. The same time said again is then
  // ignored, while t + 1 counts as a new ask.
  EXPECT_EQ(settings_.ack, t);
  EXPECT_EQ(settings_.until, std::nullopt);
  EXPECT_FALSE(logs_->active());
  run(logs_->serverSays(Diagnostics{t}));
  EXPECT_FALSE(logs_->on());
  run(logs_->serverSays(Diagnostics{t + 1}));
  EXPECT_TRUE(logs_->active());
  // An ask in the past is logged and turns nothing on.
  logs_ = make();
  test::LogLines log(QStringLiteral("diag"));
  run(logs_->serverSays(Diagnostics{kNoon - 1000}));
  EXPECT_FALSE(logs_->on());
  EXPECT_EQ(log.count(QStringLiteral("INFO the server asks for detailed logs until 2025-03-07T11:59:59.000Z")), 1);
}

TEST_F(DetailedLogsTest, ATickUploadsWhatWasNotSentAndNeverItsOwnTraces) {
  run(logs_->start());
  run(logs_->turnOn());
  record(QStringLiteral("joined"));
  time_.advance(5);
  record(QStringLiteral("credential turn-secret-0042 in use"));
  // The secret is already in the file in clear text, so the scrubbing has to happen while the
  // upload is put together. An ellipsis takes its place in the sent text.
  scrubber_.hold(QStringLiteral("turn-secret-0042"));  // learnt after it was logged
  run(logs_->tick());
  ASSERT_EQ(uploads_.size(), 1u);
  const NewLogUpload& up = uploads_[0];
  EXPECT_EQ(up.kind, LogUploadKind::auto_);
  EXPECT_EQ(up.clientVersion, QStringLiteral("0.205.0"));
  EXPECT_EQ(up.os, QStringLiteral("linux 6.1"));
  EXPECT_EQ(up.startedAt, kNoon);
  EXPECT_EQ(up.endedAt, kNoon + 5);
  const QString sent = gunzipBase64(up.gzBase64);
  EXPECT_EQ(sent, iso(kNoon) + QStringLiteral(" FINE voice: joined\n") + iso(kNoon + 5) +
                      QStringLiteral(" FINE voice: credential \u2026 in use\n"));
  EXPECT_EQ(logs_->sentOffset(), store_->length());
  // The offset is saved on disk as well, so a restart does not send the same bytes again.
  EXPECT_EQ(store_->loadOffset().value(), logs_->sentOffset());

  // Only the record of that upload is new: nothing goes.
  store_->append(iso(time_.now_ms()) + QStringLiteral(" INFO diag: log auto 1 sent, 120 bytes"));
  run(logs_->tick());
  EXPECT_EQ(uploads_.size(), 1u);

  // A failed upload keeps the offset; the next tick sends the same bytes.
  record(QStringLiteral("more"));
  failUploads_ = true;
  const std::int64_t before = logs_->sentOffset();
  run(logs_->tick());
  EXPECT_EQ(logs_->sentOffset(), before);
  failUploads_ = false;
  run(logs_->tick());
  // The first upload, the failed attempt and its repetition.
  ASSERT_EQ(uploads_.size(), 3u);
  EXPECT_EQ(uploads_[1].gzBase64, uploads_[2].gzBase64);
  EXPECT_EQ(logs_->sentOffset(), store_->length());
}

TEST_F(DetailedLogsTest, ReportFromTheDailyLogOrNothing) {
  run(logs_->start());
  // No period is on, so the report looks to the daily log, which is still empty. The user gets a
  // line saying so and no upload is made.
  auto line = run(logs_->report(QStringLiteral("  sound cut out  "), 5));
  EXPECT_EQ(line, UserLine::fixed(TextKey::reportNothingLoggedLine));
  EXPECT_TRUE(uploads_.empty());
  EXPECT_FALSE(logs_->reporting());

  // Five minutes back from noon is 11:55, which leaves out the line of 11:50. The indented line
  // has no time of its own and stays with the record above it.
  today_.text = QStringLiteral("11:50:00.000 INFO main: too early\n11:56:00.000 INFO voice: cut out\n  detail\n");
  line = run(logs_->report(QStringLiteral("  sound cut out  "), 5));
  EXPECT_EQ(line, std::nullopt);
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].kind, LogUploadKind::report);
  EXPECT_EQ(uploads_[0].note, QStringLiteral("sound cut out"));
  EXPECT_EQ(gunzipBase64(uploads_[0].gzBase64), QStringLiteral("11:56:00.000 INFO voice: cut out\n  detail\n"));
  // 11:56 is four minutes, or 240,000 ms, before noon.
  EXPECT_EQ(uploads_[0].startedAt, kNoon - 240'000);

  // An empty function stands for having no link to the server, and the report answers with the
  // line that asks for a login.
  logs_->setUpload({});
  EXPECT_EQ(run(logs_->report(QString(), 5)), UserLine::fixed(TextKey::logInFirstLine));
}

TEST_F(DetailedLogsTest, AReportWhileOnEndsThePeriodAndSignOutSendsTheRest) {
  run(logs_->start());
  run(logs_->turnOn());
  record(QStringLiteral("before the report's minutes"));
  // Six minutes put the first record outside the report's five: the report is made at noon +
  // 360,001 ms and reaches back to noon + 60,001.
  time_.advance(6 * 60'000);
  record(QStringLiteral("in the report"));
  time_.advance(1);
  record(QStringLiteral("also in the report"));
  bool chatty = true;
  logs_->setUpload([this, &chatty](NewLogUpload body) -> QCoro::Task<LogUploadOutcome> {
    if (chatty && body.kind == LogUploadKind::report) {
      // Lands in the store after the report's content was fixed but before its upload ends, so it
      // has to travel with the rest or it would be lost in the clearing.
      record(QStringLiteral("logged while the report went"));
    }
    uploads_.push_back(body);
    co_return LogUploadOutcome{qint64(uploads_.size()), std::nullopt};
  });
  EXPECT_EQ(run(logs_->report(QString(), 5)), std::nullopt);
  EXPECT_FALSE(logs_->on());
  EXPECT_EQ(store_->length(), 0);
  // The report, then as "auto" the rest and only the rest: what the report carried goes once.
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(uploads_[0].kind, LogUploadKind::report);
  EXPECT_EQ(gunzipBase64(uploads_[0].gzBase64), iso(kNoon + 360'000) + QStringLiteral(" FINE voice: in the report\n") +
                                                    iso(kNoon + 360'001) +
                                                    QStringLiteral(" FINE voice: also in the report\n"));
  EXPECT_EQ(uploads_[1].kind, LogUploadKind::auto_);
  // The rest lies on both sides of what the report took: the record before its minutes and the one
  // logged during its upload, joined in their order.
  EXPECT_EQ(gunzipBase64(uploads_[1].gzBase64),
            iso(kNoon) + QStringLiteral(" FINE voice: before the report's minutes\n") + iso(kNoon + 360'001) +
                QStringLiteral(" FINE voice: logged while the report went\n"));
  EXPECT_EQ(uploads_[1].startedAt, kNoon);

  // When the report holds the whole backlog, nothing is sent after it.
  uploads_.clear();
  // The upload function holds this flag by reference, so it stays in use and now adds no record of
  // its own.
  chatty = false;
  run(logs_->turnOn());
  record(QStringLiteral("all of it in the report"));
  EXPECT_EQ(run(logs_->report(QString(), 5)), std::nullopt);
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].kind, LogUploadKind::report);
  EXPECT_EQ(store_->length(), 0);

  run(logs_->turnOn());
  record(QStringLiteral("before sign-out"));
  std::vector<NewLogUpload> oldLink;
  logs_->setUpload([&](NewLogUpload body) -> QCoro::Task<LogUploadOutcome> {
    oldLink.push_back(body);
    co_return LogUploadOutcome{7, std::nullopt};
  });
  // The remaining records must go through the link of the session that is ending, and only then is
  // the link dropped, as the empty upload() shows at the end.
  run(logs_->loggedOut());
  ASSERT_EQ(oldLink.size(), 1u);
  EXPECT_TRUE(gunzipBase64(oldLink[0].gzBase64).contains(QStringLiteral("before sign-out")));
  EXPECT_EQ(settings_.until, std::nullopt);
  EXPECT_FALSE(logs_->active());
  EXPECT_EQ(store_->length(), 0);
  EXPECT_FALSE(static_cast<bool>(logs_->upload()));
}

// The program lets go of its detailed logs at sign-out and exit while a tick may still wait for
// the server: the answer that comes after must find nothing of them.
TEST_F(DetailedLogsTest, AnAnswerThatComesAfterTheLogsAreGoneTouchesNothing) {
  enum class Wait { diagnostics, upload };
  for (const Wait wait : {Wait::diagnostics, Wait::upload}) {
    SCOPED_TRACE(wait == Wait::diagnostics ? "diagnostics" : "upload");
    store_ = std::make_unique<FileDetailedLogStore>(tmp_.path() + QStringLiteral("/gone"), time_, time_);
    logs_ = make();
    QTimer answer;
    answer.setSingleShot(true);
    // An hour is far longer than the test runs, so the answer comes only when the timer is
    // restarted with zero below.
    answer.start(3'600'000);  // until the logs are gone
    bool asked = false;
    bool answered = false;
    logs_->setDiagnostics([&]() -> QCoro::Task<std::variant<Diagnostics, Failure>> {
      if (wait == Wait::diagnostics) {
        asked = true;
        co_await qCoro(&answer).waitForTimeout();
        answered = true;
      }
      co_return Diagnostics{kNoon + 3'600'000};
    });
    logs_->setUpload([&](NewLogUpload) -> QCoro::Task<LogUploadOutcome> {
      asked = true;
      co_await qCoro(&answer).waitForTimeout();
      answered = true;
      co_return LogUploadOutcome{qint64(1), std::nullopt};
    });
    run(logs_->start());
    // A tick uploads only if a period is on and something is unsent. In the other round the wait
    // for the diagnostics answer is enough.
    if (wait == Wait::upload) {
      run(logs_->turnOn());
      record(QStringLiteral("pending"));
    }
    // Not waited for: the tick stays suspended at the pending answer while the test goes on.
    auto ticking = logs_->tick();
    QDeadlineTimer deadline(10'000);
    while (!asked && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(asked);
    // The logs go while their tick is still suspended; the store stays until the end of the round.
    logs_.reset();
    answer.start(0);
    while (!answered && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // `answered` is set before the tick itself resumes. These turns let it run on, which is where
    // a use of the destroyed object would show.
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_TRUE(answered);
    store_.reset();
  }
}

}  // namespace
}  // namespace tovrin::app
