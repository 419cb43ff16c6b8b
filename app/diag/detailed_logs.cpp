/*
 * Runs periods of detailed logging, asked for by a local setting or by the server, and uploads
 * what the store has gathered. The later of the two deadlines decides whether the sink is on; a
 * repeating tick asks the server, then sends the backlog or ends a period whose time is up. A
 * chunk goes from the store to a worker that scrubs and packs it, then to the upload function, and
 * sentOffset_ moves on only once the chunk is sent or proves to have been in a report. Backlog
 * sends take turns. The self pointers notice when the object was destroyed during a wait.
 */
#include "app/diag/detailed_logs.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/diag/gzip_worker.h"
#include "app/diag/log_records.h"
#include "base/completion.h"
#include "tovrin/version.h"

namespace tovrin::app {

namespace {

const Logger kLog("diag");
const QString kClientVersion = QString::fromLatin1(kProductVersion);

QString isoUtc(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString kindName(LogUploadKind kind) {
  return kind == LogUploadKind::report ? QStringLiteral("report") : QStringLiteral("auto");
}

/// Records a report carried already: the last `count` of them before byte `at` of a backlog chunk.
struct Carried {
  qsizetype at = 0;
  std::size_t count = 0;
};

// Runs on the worker, so it uses only its arguments. The caller must look at nothingLeft and
// onlyUploads before ok: both return early with no packed data, and ok is still false then, as it
// is when gzip fails.
LogPack packLog(const QByteArray& utf8, const QStringList& secrets, bool readRecords, Carried carried) {
  LogPack pack;
  pack.utf8Size = utf8.size();
  QString text = QString::fromUtf8(utf8);
  if (readRecords) {
    std::vector<LoggedRecord> records;
    if (carried.count == 0) {
      records = recordsOf(text);
    } else {
      records = recordsOf(QString::fromUtf8(utf8.left(carried.at)));
      // The records a report took are the last ones before the mark. With 10 records there and a
      // count of 4, the first 6 stay, followed by those after the mark. The count can exceed what
      // is there, as the report may reach back into bytes sent earlier, so it is capped.
      records.resize(records.size() - std::min(carried.count, records.size()));
      for (LoggedRecord& r : recordsOf(QString::fromUtf8(utf8.mid(carried.at)))) {
        records.push_back(std::move(r));
      }
      if (records.empty()) {
        pack.nothingLeft = true;
        return pack;
      }
      text.clear();
      for (const LoggedRecord& r : records) {
        text += r.text + QLatin1Char('\n');
      }
      // Measured again, since the text was rebuilt without the report's records.
      pack.utf8Size = text.toUtf8().size();
    }
    // all_of is true for an empty list; without the first test, a chunk with no readable record
    // would pass for upload traces and never be sent.
    pack.onlyUploads = !records.empty() && std::all_of(records.begin(), records.end(),
                                                       [](const LoggedRecord& r) { return isUploadOutcomeRecord(r); });
    if (!records.empty()) {
      pack.firstMs = records.front().atMs;
      pack.lastMs = records.back().atMs;
    }
    if (pack.onlyUploads) {
      return pack;
    }
  }
  // What leaves the machine never carries a token or a secret held now.
  const QByteArray clean = SecretScrubber::scrubWith(secrets, text).toUtf8();
  auto packed = gzipBytes(std::string_view(clean.constData(), size_t(clean.size())));
  if (!packed) {
    return pack;
  }
  pack.gzBase64 = QString::fromLatin1(QByteArray(packed->data(), qsizetype(packed->size())).toBase64());
  pack.ok = true;
  return pack;
}

/// The pack, completed on the loop once the worker has made it.
base::Completion<LogPack> packOnWorker(std::shared_ptr<QByteArray> bytes, QStringList secrets, bool readRecords,
                                       Carried carried, QObject* context) {
  base::Completion<LogPack> done;
  onWorker<LogPack>(
      "tovrin-log-pack",
      [bytes = std::move(bytes), secrets = std::move(secrets), readRecords, carried] {
        return packLog(*bytes, secrets, readRecords, carried);
      },
      context, [done](LogPack pack) mutable { done.complete(std::move(pack)); });
  return done;
}

/// The bytes for the worker: its own buffer, held by nobody on the loop.
std::shared_ptr<QByteArray> ownBytes(QByteArray bytes) {
  bytes.detach();
  return std::make_shared<QByteArray>(std::move(bytes));
}

}  // namespace

/// Waits until no other backlog send runs, so sends go one after another in the order asked.
struct DetailedLogs::Turn {
  DetailedLogs* owner;
  bool await_ready() {
    // A free turn is taken at once, without suspending. The flag needs no lock because sends run
    // on one event loop.
    if (!owner->sending_) {
      owner->sending_ = true;
      return true;
    }
    return false;
  }
  void await_suspend(std::coroutine_handle<> handle) { owner->waiting_.push_back(handle); }
  void await_resume() const noexcept {}
};

DetailedLogs::Turn DetailedLogs::awaitTurn() {
  return Turn{this};
}

void DetailedLogs::releaseTurn() {
  // With others waiting, sending_ stays true: a send that asks before the queued resume runs then
  // joins the queue instead of starting beside it.
  if (waiting_.empty()) {
    sending_ = false;
    return;
  }
  // The turn passes straight on; the next send resumes after the current handler.
  const std::coroutine_handle<> next = waiting_.front();
  waiting_.pop_front();
  QMetaObject::invokeMethod(
      this, [next] { next.resume(); }, Qt::QueuedConnection);
}

DetailedLogs::DetailedLogs(FileDetailedLogStore& store, QString osLine, SettingsWriter writeSettings,
                           SinkSwitch sinkSwitch, SettingsReader readSettings, const base::Clock& clock,
                           base::Timers& timers, const SecretScrubber* scrubber, TodayLogReader todayLog,
                           QObject* parent)
    : QObject(parent),
      store_(store),
      osLine_(std::move(osLine)),
      writeSettings_(std::move(writeSettings)),
      sinkSwitch_(std::move(sinkSwitch)),
      readSettings_(std::move(readSettings)),
      clock_(clock),
      scrubber_(scrubber),
      todayLog_(std::move(todayLog)),
      tickTimer_(timers) {}

QString DetailedLogs::clean(const QString& text) const {
  return scrubber_ ? scrubber_->scrub(text) : text;
}

// The worker gets a copied list, so it never touches the scrubber.
QStringList DetailedLogs::secrets() const {
  return scrubber_ ? scrubber_->snapshot() : QStringList();
}

std::optional<qint64> DetailedLogs::_localUntil() const {
  return readSettings_().until;
}

std::optional<qint64> DetailedLogs::_serverAsk() const {
  // An acknowledged ask is one the user has turned off. It stays off while the server repeats the
  // same time; a different time counts as a new ask.
  if (serverAsk_ && readSettings_().ack == *serverAsk_) {
    return std::nullopt;
  }
  return serverAsk_;
}

// Deadlines at or before now are dropped, then the later one wins. At now 1000, local 900 and
// server 5000 give 5000; local 900 alone gives none.
std::optional<qint64> DetailedLogs::until() const {
  const qint64 now = clock_.now_ms();
  std::optional<qint64> local = _localUntil();
  std::optional<qint64> server = _serverAsk();
  if (local && *local <= now) {
    local.reset();
  }
  if (server && *server <= now) {
    server.reset();
  }
  if (local && server) {
    return std::max(*local, *server);
  }
  return local ? local : server;
}

std::optional<DetailedSource> DetailedLogs::source() const {
  const auto end = until();
  if (!end) {
    return std::nullopt;
  }
  const auto local = _localUntil();
  // When both end at the same moment, the local setting is named.
  if (end == _serverAsk() && !(local && *local == *end)) {
    return DetailedSource::server;
  }
  return DetailedSource::local;
}

// Acts only when the wanted state differs from active_, so a deadline that merely moves leaves the
// sink alone but still announces a change.
QCoro::Task<void> DetailedLogs::_apply() {
  const bool wanted = on();
  if (wanted && !active_) {
    active_ = true;
    sinkSwitch_(true);
  } else if (!wanted && active_) {
    co_await _finish();
  }
  emit changed();
}

QCoro::Task<void> DetailedLogs::start() {
  auto offset = store_.loadOffset();
  if (offset) {
    sentOffset_ = offset.value();
  } else {
    kLog.warning(QStringLiteral("detailed log offset unreadable: FileSystemException"));
    // Starting at 0 may send records again, but skips none.
    sentOffset_ = 0;
  }
  co_await _apply();
  if (!active_ && store_.length() > 0) {
    _clearFiles();  // left from a run whose time is up
  }
  if (!tickTimer_.running()) {
    tickTimer_.start_repeating(kTickMs, [this] {
      // The task runs on by itself after this handle goes out of scope.
      auto ticking = tick();
      Q_UNUSED(ticking);
    });
  }
}

QCoro::Task<void> DetailedLogs::turnOn() {
  DetailedLogSettings s = readSettings_();
  // 86,400,000 ms is 24 hours. The setting must be written before _apply, which reads the deadline
  // back through the settings.
  s.until = clock_.now_ms() + 86'400'000;
  writeSettings_(s);
  kLog.info(QStringLiteral("detailed logs on until ") + isoUtc(*s.until));
  co_await _apply();
}

QCoro::Task<void> DetailedLogs::turnOff() {
  DetailedLogSettings s = readSettings_();
  s.until.reset();
  // Without this the server's standing ask would switch logging on again at the next _apply.
  s.ack = serverAsk_;
  writeSettings_(s);
  kLog.info(QStringLiteral("detailed logs off"));
  co_await _finish();
}

QCoro::Task<void> DetailedLogs::serverSays(Diagnostics diagnostics) {
  const std::optional<qint64> ask = diagnostics.debugLogsUntil;
  // Polls bring the same answer again and again; only a change is acted on.
  if (ask == serverAsk_) {
    co_return;
  }
  serverAsk_ = ask;
  if (ask && readSettings_().ack != *ask) {
    kLog.info(QStringLiteral("the server asks for detailed logs until ") + isoUtc(*ask));
  }
  co_await _apply();
}

QCoro::Task<void> DetailedLogs::poll() {
  if (!diagnostics_) {
    co_return;
  }
  QPointer<DetailedLogs> self(this);
  // A copy, because loggedOut may empty the member while the call is still waiting.
  ReadDiagnostics read = diagnostics_;
  auto reading = read();
  std::variant<Diagnostics, Failure> got = co_await std::move(reading);
  if (!self) {
    co_return;  // let go of while the server answered
  }
  if (auto* failure = std::get_if<Failure>(&got)) {
    kLog.fine(QStringLiteral("diagnostics not read: ") +
              (failure->kind == FailureKind::api ? QStringLiteral("ApiException") : QStringLiteral("Exception")));
    co_return;
  }
  co_await serverSays(std::get<Diagnostics>(got));
}

QCoro::Task<void> DetailedLogs::tick() {
  QPointer<DetailedLogs> self(this);
  // Asked first, so a deadline the server has just moved counts before the period is judged over.
  co_await poll();
  if (!self) {
    co_return;
  }
  if (active_ && !until()) {
    kLog.info(QStringLiteral("detailed logs ended (their time is up)"));
    co_await _finish();
  } else if (active_) {
    co_await _sendBacklog();
  }
}

QCoro::Task<void> DetailedLogs::_finish(std::optional<Upload> via) {
  // The sink goes off before the last send, so the log stops growing while it is drained. The flag
  // is cleared before the wait, so a second call does not switch the sink again.
  if (active_) {
    active_ = false;
    sinkSwitch_(false);
  }
  // Built before the co_await: GCC 12 destroys such temporaries of a co_await expression twice.
  QPointer<DetailedLogs> self(this);
  auto sending = _sendBacklog(via ? via : std::optional<Upload>(upload_));
  co_await std::move(sending);
  if (self) {
    // The files go whether or not the last send worked.
    _clearFiles();
  }
}

void DetailedLogs::_clearFiles() {
  if (auto cleared = store_.clear(); !cleared) {
    kLog.warning(QStringLiteral("detailed log not cleared: FileSystemException"));
  }
  // Both name places in the log that was just cleared.
  sentOffset_ = 0;
  reported_.reset();
  emit changed();
}

QCoro::Task<void> DetailedLogs::_sendBacklog(std::optional<Upload> via) {
  // A log-out may empty upload_ while this send still waits in the queue.
  Upload fixed = via ? *via : upload_;  // fixed now, not when the turn comes
  QPointer<DetailedLogs> self(this);
  co_await awaitTurn();
  co_await _sendBacklogNow(std::move(fixed));
  if (self) {
    releaseTurn();
  }
}

// Sends the bytes from sentOffset_ to the end of the log in at most kPasses chunks. An upload that
// fails leaves the offset where it was, so the next send starts with the same chunk.
QCoro::Task<void> DetailedLogs::_sendBacklogNow(Upload via) {
  if (!via) {
    co_return;
  }
  QPointer<DetailedLogs> self(this);
  store_.flush();
  bool failed = false;
  for (int pass = 0; pass < kPasses && !failed; ++pass) {
    std::int64_t a = sentOffset_;
    const std::int64_t b = store_.length();
    if (b < a) {  // rotated or cleared under us
      sentOffset_ = a = 0;
      reported_.reset();
    }
    if (b == a) {
      break;
    }
    const std::int64_t end = std::min(b, a + kPassBytes);
    Carried carried;
    if (reported_ && a < reported_->end) {
      // The mark is turned into a place within the chunk: a chunk from 1,000 to 2,000 and a report
      // that ended at 1,600 give 600. A report that ends beyond this chunk keeps its mark for a
      // later one.
      if (reported_->end <= end) {
        carried = Carried{qsizetype(reported_->end - a), reported_->records};
      }
    } else {
      reported_.reset();
    }
    auto read = store_.read(a, end);
    if (!read) {
      failed = true;
      break;
    }
    QByteArray bytes = std::move(read.value());
    // More of the log follows, so the last line may be torn; the chunk is cut after its last line
    // end and the rest waits for the next pass. A chunk without a line end goes as it is, or the
    // loop would never get past it.
    if (a + bytes.size() < b) {
      const qsizetype nl = bytes.lastIndexOf('\n');
      if (nl > 0) {
        bytes.truncate(nl + 1);
      }
    }
    if (bytes.isEmpty()) {
      break;
    }
    // The offset advances by raw log bytes, not by the size of the scrubbed or shortened text.
    const qsizetype size = bytes.size();
    if (carried.at > bytes.size()) {
      carried = {};  // the chunk was cut before the report's end: the report's records come later
    }
    const base::Completion<LogPack> packing = packOnWorker(ownBytes(std::move(bytes)), secrets(), true, carried, this);
    LogPack pack = co_await packing;
    // The report already carried the whole chunk, so it is passed over without an upload.
    if (pack.nothingLeft) {
      sentOffset_ += size;
      reported_.reset();
      if (auto saved = store_.saveOffset(sentOffset_); !saved) {
        failed = true;
      }
      continue;
    }
    // Each upload logs its own outcome. Sending those lines alone would produce another such line
    // for the next tick, without end. The offset stays, so they go along with the next real
    // records.
    if (pack.onlyUploads) {
      break;  // only the traces of earlier uploads
    }
    const qint64 now = clock_.now_ms();
    // A chunk with no readable record has no times of its own.
    const qint64 from = pack.firstMs.value_or(now);
    const qint64 to = pack.lastMs.value_or(now);
    auto sending = _send(LogUploadKind::auto_, std::move(pack), from, to, QString(), via);
    const std::optional<UserLine> problem = co_await std::move(sending);
    if (problem || !self) {
      co_return;
    }
    sentOffset_ += size;
    if (carried.count > 0) {
      reported_.reset();
    }
    if (auto saved = store_.saveOffset(sentOffset_); !saved) {
      failed = true;
    }
  }
  // Rotation waits until everything is sent, because the backlog is read from the current file
  // only and would miss bytes moved to the older one.
  if (!failed && sentOffset_ == store_.length() && sentOffset_ > kRotateAfter) {
    if (auto rotated = store_.rotate(); !rotated) {
      failed = true;
    } else {
      sentOffset_ = 0;
      reported_.reset();
      // The saved offset belonged to the old file.
      failed = !store_.saveOffset(0).ok();
    }
  }
  if (failed) {
    kLog.warning(QStringLiteral("detailed log not sent: FileSystemException"));
  }
}

// Returns nothing on success, or the line to show the user. It also returns nothing when the
// object is gone, so callers must check that before touching members.
QCoro::Task<std::optional<UserLine>> DetailedLogs::_send(LogUploadKind kind, LogPack pack, qint64 fromMs, qint64 toMs,
                                                         QString note, std::optional<Upload> via) {
  Upload fn = via ? *via : upload_;
  if (!fn) {
    co_return UserLine::fixed(TextKey::logInFirstLine);
  }
  QPointer<DetailedLogs> self(this);
  LogUploadOutcome outcome;
  // A failed pack takes the same path as a failed upload, so it is logged and shown alike.
  if (!pack.ok) {
    outcome.failure = Failure::other(QStringLiteral("gzip failed"));
  } else {
    NewLogUpload body;
    body.kind = kind;
    body.clientVersion = kClientVersion;
    body.os = osLine_;
    body.startedAt = fromMs;
    body.endedAt = toMs;
    body.gzBase64 = std::move(pack.gzBase64);
    body.note = note;
    auto uploading = fn(std::move(body));
    outcome = co_await std::move(uploading);
    if (!self) {
      co_return std::nullopt;  // the callers see it gone
    }
  }
  if (outcome.id && !outcome.failure) {
    kLog.info(QStringLiteral("log ") + kindName(kind) + QLatin1Char(' ') + QString::number(*outcome.id) +
              QStringLiteral(" sent, ") + QString::number(pack.utf8Size) + QStringLiteral(" bytes"));
    emit changed();
    co_return std::nullopt;
  }
  const Failure failure = outcome.failure.value_or(Failure::other(QStringLiteral("no answer")));
  // The failure's detail passes through clean, as it goes into the log.
  kLog.warning(QStringLiteral("log ") + kindName(kind) + QStringLiteral(" not sent: ") +
               errorDetail(failure, [this](const QString& t) { return clean(t); }));
  emit changed();
  co_return errorLine(failure, ErrorContext::report);
}

// Sends the last minutes of the log at the user's request: from the detailed log while it is
// active, otherwise from the daily file. Each early return after this point clears reporting_ and
// announces it, except when the object is gone.
QCoro::Task<std::optional<UserLine>> DetailedLogs::report(QString note, int minutes) {
  if (!upload_) {
    co_return UserLine::fixed(TextKey::logInFirstLine);
  }
  reporting_ = true;
  emit changed();
  const qint64 now = clock_.now_ms();
  std::vector<LoggedRecord> records;
  std::optional<std::int64_t> tailEnd;
  if (active_) {
    std::int64_t end = 0;
    auto tail = store_.readTail(&end);
    tailEnd = end;
    if (!tail) {
      kLog.warning(QStringLiteral("report not sent: ") + QString::fromStdString(tail.error().message));
      reporting_ = false;
      emit changed();
      co_return UserLine::fixed(TextKey::reportUnreadableLine);
    }
    records = recordsOf(tail.value());
  } else {
    const TodayLog today = todayLog_();
    records = recordsOf(today.text, today.day);
  }
  // The cast keeps the product in 64 bits: as a 32-bit int, 35,792 minutes in milliseconds would
  // already overflow. Thirty minutes reach back 1,800,000 ms.
  const LogSlice slice = sliceSince(records, now - qint64(minutes) * 60'000);
  if (slice.text.isEmpty()) {
    reporting_ = false;
    emit changed();
    co_return UserLine::fixed(TextKey::reportNothingLoggedLine);
  }
  // The slice already holds the chosen records and their times, so the worker need not read them
  // again.
  const base::Completion<LogPack> packing = packOnWorker(ownBytes(slice.text.toUtf8()), secrets(), false, {}, this);
  LogPack pack = co_await packing;
  QPointer<DetailedLogs> self(this);
  auto sending = _send(LogUploadKind::report, std::move(pack), *slice.firstMs, *slice.lastMs, note.trimmed());
  const std::optional<UserLine> problem = co_await std::move(sending);
  if (!self) {
    co_return problem;
  }
  if (problem) {
    reporting_ = false;
    emit changed();
    co_return problem;
  }
  if (tailEnd) {
    // Set before turnOff, whose last backlog send uses the mark to leave these records out.
    reported_ = Reported{*tailEnd, slice.records};  // what the backlog need not send again
  }
  if (on()) {
    co_await turnOff();  // a report ends a detailed-log period, whoever started it
    if (!self) {
      co_return std::nullopt;
    }
  }
  reporting_ = false;
  emit changed();
  co_return std::nullopt;
}

// Sends without clearing the files or the setting, so the next start can go on from the saved
// offset.
QCoro::Task<void> DetailedLogs::atExit() {
  if (active_) {
    co_await _sendBacklog();
  }
}

QCoro::Task<void> DetailedLogs::loggedOut() {
  // Kept for one last send. The members are emptied before any wait, so sends asked for meanwhile
  // find no upload function.
  Upload via = upload_;
  upload_ = {};
  diagnostics_ = {};
  serverAsk_.reset();
  DetailedLogSettings s = readSettings_();
  if (s.until) {
    s.until.reset();
    writeSettings_(s);
  }
  auto finishing = _finish(std::optional<Upload>(std::move(via)));
  co_await std::move(finishing);
}

}  // namespace tovrin::app
