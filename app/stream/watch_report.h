/*
 * Declares the collector that condenses the samples of a watch into log lines and reports. Samples
 * come in through the public methods, and results leave through the two callbacks of the
 * constructor: text to one, WatchReport values to the other. Two accumulators of one shape gather
 * the same figures for a line and for a part.
 */
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/controller/session_services.h"
#include "app/proto/watch_frames.h"

namespace tovrin::app {

/// One watch's statistics, condensed into a line every 10 s and into a report at the end (or
/// every 180 lines of a long watch). Times are monotonic milliseconds.
class WatchTrail {
 public:
  static constexpr std::int64_t kLineEveryMs = 10000;
  // At one line per 10 000 ms, 180 lines make a part of 1 800 000 ms, that is 30 minutes.
  static constexpr int kLinesPerPart = 180;
  static constexpr int kMaxLine = 300;
  static constexpr std::int64_t kReportAfterPictureMs = 30000;

  WatchTrail(QString userName, std::function<void(const QString&)> log, std::function<void(const WatchReport&)> report);

  void status(std::int64_t nowMs, const FromWatchStatus& s);
  void net(const FromWatchNet& n);
  void streamerRate(std::optional<qint64> rate);
  void finish(std::int64_t nowMs, const QString& reason);
  bool finished() const { return finished_; }

  /// "01:15" under an hour, "1:02:05" from an hour.
  static QString clock(std::int64_t ms);

 private:
  struct Span {
    QList<double> fps;
    QList<double> ratios;
    QMap<qint64, int> byRate;
    qint64 kbps = 0;
    int statuses = 0;
    qint64 freezes = 0;
    int paused = 0;
    QList<FromWatchNet> nets;
    // True with statuses at 0 as long as paused is above 0, so a span of nothing but pauses is not
    // taken for an empty one.
    bool sawStatus() const { return statuses > 0 || paused > 0; }
  };

  void writeLine(std::int64_t nowMs);
  void sendPart(std::int64_t nowMs, const std::optional<QString>& reason);
  QString netWords(const QList<FromWatchNet>& nets) const;
  QStringList poorReasons() const;
  QStringList numbers() const;

  QString user_;
  std::function<void(const QString&)> log_;
  std::function<void(const WatchReport&)> report_;
  // Empty means not set yet; a plain 0 could not say that, as it is a possible time.
  std::optional<std::int64_t> start_;
  std::optional<std::int64_t> lineStart_;
  std::optional<std::int64_t> periodStart_;
  std::optional<std::int64_t> firstPicture_;
  std::optional<std::int64_t> partFirstPicture_;
  std::optional<std::int64_t> lastLive_;
  std::optional<qint64> freezeBase_;
  std::optional<FromWatchStatus> lastStatus_;
  std::optional<qint64> rate_;
  Span line_;
  Span part_;
  QStringList kept_;
  int parts_ = 0;
  bool finished_ = false;
};

}  // namespace tovrin::app
