#pragma once

#include <QObject>
#include <QString>

#include <coroutine>
#include <deque>
#include <functional>
#include <optional>

#include <qcoro6/qcoro/qcorotask.h>

#include "app/copy/failure.h"
#include "app/copy/user_line.h"
#include "app/diag/app_log.h"
#include "app/diag/detailed_log_file.h"
#include "app/diag/secret_scrubber.h"
#include "app/proto/rest_bodies.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

enum class DetailedSource { local, server };

/// The two settings the detailed logs keep, in milliseconds since 1970 (UTC).
struct DetailedLogSettings {
  std::optional<qint64> until;  // detailed_logs_until: the end of the user's switch
  std::optional<qint64> ack;    // detailed_logs_ack: the server's ask the user switched off
};

/// What an upload gave: the created id, or the failure.
struct LogUploadOutcome {
  std::optional<qint64> id;
  std::optional<Failure> failure;
};

/// One upload's text made ready off the loop: read into records (for a backlog pass), scrubbed,
/// compressed and put in Base64.
struct LogPack {
  bool ok = false;
  bool onlyUploads = false;
  bool nothingLeft = false;  // every record was taken out: nothing to send
  std::optional<qint64> firstMs;
  std::optional<qint64> lastMs;
  QString gzBase64;
  qint64 utf8Size = 0;
};

class DetailedLogs;

/// What the controller makes its detailed logs from. No store: the run has no detailed logs.
struct DetailedLogsIo {
  FileDetailedLogStore* store = nullptr;
  std::function<TodayLog()> todayLog = todayLogText;
  /// On: the application log copies every record into the store; off: it stops.
  std::function<void(bool on)> sinkSwitch;
  /// Not owned; may be null. The controller holds the session token in it while signed in.
  SecretScrubber* scrubber = nullptr;
};

/// A day of verbose logging, switched on by the user (24 h) or by the server, uploaded every
/// 10 minutes, and the source of "Report a problem". Event loop only.
class DetailedLogs : public QObject {
  Q_OBJECT

 public:
  using Upload = std::function<QCoro::Task<LogUploadOutcome>(NewLogUpload)>;
  using ReadDiagnostics = std::function<QCoro::Task<std::variant<Diagnostics, Failure>>()>;
  using SettingsReader = std::function<DetailedLogSettings()>;
  using SettingsWriter = std::function<void(const DetailedLogSettings&)>;
  using SinkSwitch = std::function<void(bool on)>;
  using TodayLogReader = std::function<TodayLog()>;

  static constexpr std::int64_t kTickMs = 600'000;
  static constexpr std::int64_t kPassBytes = 8'388'608;
  static constexpr int kPasses = 4;
  static constexpr std::int64_t kRotateAfter = 16'777'216;

  /// `scrubber` hides what uploads and reports must not carry; not owned, may be null.
  DetailedLogs(FileDetailedLogStore& store, QString osLine, SettingsWriter writeSettings, SinkSwitch sinkSwitch,
               SettingsReader readSettings, const base::Clock& clock, base::Timers& timers,
               const SecretScrubber* scrubber = nullptr, TodayLogReader todayLog = todayLogText,
               QObject* parent = nullptr);

  void setUpload(Upload upload) { upload_ = std::move(upload); }
  void setDiagnostics(ReadDiagnostics diagnostics) { diagnostics_ = std::move(diagnostics); }
  const Upload& upload() const { return upload_; }

  std::optional<qint64> until() const;
  bool on() const { return until().has_value(); }
  std::optional<DetailedSource> source() const;
  bool reporting() const { return reporting_; }
  bool active() const { return active_; }
  std::int64_t sentOffset() const { return sentOffset_; }

  QCoro::Task<void> start();
  QCoro::Task<void> turnOn();
  QCoro::Task<void> turnOff();
  /// None on success, else the line for the report dialog.
  QCoro::Task<std::optional<UserLine>> report(QString note, int minutes);
  QCoro::Task<void> poll();
  QCoro::Task<void> serverSays(Diagnostics diagnostics);
  QCoro::Task<void> tick();
  QCoro::Task<void> atExit();
  QCoro::Task<void> loggedOut();

  /// Writes what the store holds, for the quit and hand-over sequences.
  void flushStore() { store_.flush(); }

 signals:
  void changed();

 private:
  std::optional<qint64> _localUntil() const;
  std::optional<qint64> _serverAsk() const;
  QCoro::Task<void> _apply();
  QCoro::Task<void> _finish(std::optional<Upload> via = std::nullopt);
  void _clearFiles();
  QCoro::Task<void> _sendBacklog(std::optional<Upload> via = std::nullopt);
  QCoro::Task<void> _sendBacklogNow(Upload via);
  QCoro::Task<std::optional<UserLine>> _send(LogUploadKind kind, LogPack pack, qint64 fromMs, qint64 toMs, QString note,
                                             std::optional<Upload> via = std::nullopt);
  QString clean(const QString& text) const;
  QStringList secrets() const;

  struct Turn;
  Turn awaitTurn();
  void releaseTurn();

  FileDetailedLogStore& store_;
  QString osLine_;
  SettingsWriter writeSettings_;
  SinkSwitch sinkSwitch_;
  SettingsReader readSettings_;
  const base::Clock& clock_;
  const SecretScrubber* scrubber_;
  TodayLogReader todayLog_;

  Upload upload_;
  ReadDiagnostics diagnostics_;
  std::optional<qint64> serverAsk_;
  bool active_ = false;
  bool reporting_ = false;
  std::int64_t sentOffset_ = 0;
  // The last records before `end` of detailed.log that a report carried: the backlog does not send
  // them a second time.
  struct Reported {
    std::int64_t end = 0;
    std::size_t records = 0;
  };
  std::optional<Reported> reported_;
  bool sending_ = false;
  std::deque<std::coroutine_handle<>> waiting_;
  base::Timer tickTimer_;
};

}  // namespace tovrin::app
