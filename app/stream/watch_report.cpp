/*
 * Turns the status and network samples of one watch into short text lines and longer reports. Each
 * accepted sample goes into two accumulators: line_, emptied whenever a line is written, and
 * part_, emptied whenever a report is sent. There is no timer here: the timestamps passed to
 * status() decide when a line is due, and enough kept lines trigger a report. finish() flushes
 * what remains and closes the trail, after which further samples are ignored.
 */
#include "app/stream/watch_report.h"

#include <algorithm>
#include <cmath>

namespace tovrin::app {

namespace {

QString fixed(double v, int decimals) {
  return QString::number(v, 'f', decimals);
}

// Nearest-rank percentile: the list must be sorted ascending and not empty, since an empty one
// would reverse the clamp bounds. With 10 values, q 0.1 gives index 0 and q 0.9 gives index 8.
double percentile(QList<double> sorted, double q) {
  const qsizetype n = sorted.size();
  const qsizetype i =
      std::clamp<qsizetype>(static_cast<qsizetype>(std::ceil(q * static_cast<double>(n))) - 1, 0, n - 1);
  return sorted[i];
}

double mean(const QList<double>& v) {
  double sum = 0;
  for (const double x : v)
    sum += x;
  // An empty list gives 0 instead of a division by zero.
  return v.isEmpty() ? 0 : sum / static_cast<double>(v.size());
}

// Percentage of lost packets, with packets taken as not including the lost ones: 2 lost beside 98
// packets is 2.0. No traffic at all counts as no loss.
double lossOf(qint64 lost, qint64 packets) {
  return packets + lost == 0 ? 0.0 : static_cast<double>(lost) * 100.0 / static_cast<double>(packets + lost);
}

// An empty list gives no value, which keeps "nothing measured" apart from a measured loss of 0.
std::optional<double> worstLoss(const QList<FromWatchNet>& nets) {
  std::optional<double> worst;
  for (const FromWatchNet& n : nets) {
    const double l = lossOf(n.lost, n.packets);
    if (!worst || l > *worst)
      worst = l;
  }
  return worst;
}

QString routeOf(const FromWatchNet& n) {
  QString r = n.route.value_or(QStringLiteral("-"));
  if (n.relay)
    r += QLatin1Char('/') + *n.relay;
  return r;
}

QString wire(const std::optional<VideoCodec>& c) {
  if (!c)
    return QStringLiteral("-");
  // Whatever is not av1 is written as h264, so a further codec needs its own branch here.
  return *c == VideoCodec::av1 ? QStringLiteral("av1") : QStringLiteral("h264");
}

QString wire(const std::optional<RunningDecoder>& d) {
  if (!d)
    return QStringLiteral("-");
  return *d == RunningDecoder::gpu ? QStringLiteral("gpu") : QStringLiteral("cpu");
}

}  // namespace

// Both callbacks are later called without a check, so neither may be an empty std::function.
WatchTrail::WatchTrail(QString userName, std::function<void(const QString&)> log,
                       std::function<void(const WatchReport&)> report)
    : user_(std::move(userName)), log_(std::move(log)), report_(std::move(report)) {}

// Negative times count as 0 and hours appear only when there are some: 65000 ms gives 01:05 and
// 3725000 ms gives 1:02:05.
QString WatchTrail::clock(std::int64_t ms) {
  const std::int64_t total = std::max<std::int64_t>(ms, 0) / 1000;
  const std::int64_t h = total / 3600;
  const std::int64_t m = (total / 60) % 60;
  const std::int64_t s = total % 60;
  const QString mmss = QStringLiteral("%1:%2").arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
  return h > 0 ? QString::number(h) + QLatin1Char(':') + mmss : mmss;
}

void WatchTrail::status(std::int64_t nowMs, const FromWatchStatus& s) {
  if (finished_)
    return;
  // The first status sets all three starting points. start_ then stays for the whole trail,
  // lineStart_ moves with each line and periodStart_ with each report.
  if (!start_)
    start_ = nowMs;
  if (!lineStart_)
    lineStart_ = nowMs;
  if (!periodStart_)
    periodStart_ = nowMs;
  if (s.paused.value_or(false)) {
    // Moving the baseline during a pause keeps freezes counted in that time out of the next live
    // sample.
    freezeBase_ = s.freezes;
    // Samples are counted here but printed as seconds, so the figure relies on about one status
    // per second.
    ++line_.paused;
    ++part_.paused;
  } else {
    lastLive_ = nowMs;
    lastStatus_ = s;
    // The incoming freeze count is cumulative, so the growth since the last status is added. After
    // 7, a 9 adds 2; a following 1 means the counter restarted and adds 1. The very first status
    // adds nothing, having no baseline.
    qint64 added = 0;
    if (freezeBase_)
      added = s.freezes >= *freezeBase_ ? s.freezes - *freezeBase_ : s.freezes;
    freezeBase_ = s.freezes;
    for (Span* span : {&line_, &part_}) {
      ++span->statuses;
      span->kbps += s.kbps;
      span->freezes += added;
      if (rate_)
        ++span->byRate[*rate_];
      // Samples without frames still count as statuses but leave fps alone, so a missing picture
      // does not drag the averages to zero.
      if (s.frames > 0) {
        span->fps << s.fps;
        // streamerRate() stores no rate below 1, so this cannot divide by zero. Without a known
        // rate, ratios stays shorter than fps, which poorReasons() checks.
        if (rate_)
          span->ratios << s.fps / static_cast<double>(*rate_);
      }
    }
    if (s.frames > 0) {
      if (!firstPicture_)
        firstPicture_ = nowMs;
      if (!partFirstPicture_)
        partFirstPicture_ = nowMs;
    }
  }
  // The next line is timed from now, not from the planned moment, so a late status does not cause
  // a burst of lines. The line is written before the size check, so the report includes it; no
  // reason means that the watch goes on.
  if (nowMs - *lineStart_ >= kLineEveryMs) {
    writeLine(nowMs);
    lineStart_ = nowMs;
    if (kept_.size() >= kLinesPerPart)
      sendPart(nowMs, std::nullopt);
  }
}

void WatchTrail::net(const FromWatchNet& n) {
  if (finished_)
    return;
  // Network samples never cause a line themselves; they wait for the next line that status() or
  // finish() writes.
  line_.nets << n;
  part_.nets << n;
}

void WatchTrail::streamerRate(std::optional<qint64> rate) {
  if (finished_)
    return;
  rate_ = rate && *rate >= 1 ? rate : std::nullopt;
}

void WatchTrail::writeLine(std::int64_t nowMs) {
  QString l = QLatin1Char('+') + clock(nowMs - start_.value_or(nowMs));
  if (line_.statuses > 0) {
    if (line_.fps.isEmpty())
      l += QStringLiteral(" no picture");
    else
      l += QStringLiteral(" fps ") + fixed(mean(line_.fps), 1) + QStringLiteral(" min ") +
           fixed(*std::min_element(line_.fps.begin(), line_.fps.end()), 1);
    if (rate_)
      l += QStringLiteral(" sent ") + QString::number(*rate_);
    l += QStringLiteral(" kbps ") + QString::number(line_.kbps / std::max(line_.statuses, 1));
    l += QStringLiteral(" freezes +") + QString::number(line_.freezes);
    if (line_.paused > 0)
      l += QStringLiteral(" paused %1 s").arg(line_.paused);
    if (lastStatus_ && lastStatus_->width > 0) {
      l += QStringLiteral(" %1x%2").arg(lastStatus_->width).arg(lastStatus_->height);
      if (lastStatus_->codec)
        l += QLatin1Char(' ') + wire(lastStatus_->codec);
      if (lastStatus_->decoder)
        l += QLatin1Char(' ') + wire(lastStatus_->decoder);
    }
  } else {
    // statuses counts live samples only, so with none there are no picture figures to print and
    // just the pause is given.
    l += QStringLiteral(" paused %1 s").arg(line_.paused);
  }
  if (!line_.nets.isEmpty())
    l += QStringLiteral(" | ") + netWords(line_.nets);
  // Cut once, before keeping and logging, so both get the same text; an overlong line loses its
  // tail, where the network figures stand.
  l = l.left(kMaxLine);
  kept_ << l;
  log_(l);
  line_ = Span{};
}

// Counters are summed, window times take their maximum, and jitter, buffer, round trip, route and
// network come from the latest sample. The list must not be empty because last() is read.
QString WatchTrail::netWords(const QList<FromWatchNet>& nets) const {
  qint64 packets = 0, lost = 0, nacks = 0, plis = 0, gap = 0, lag = 0, handle = 0;
  for (const FromWatchNet& n : nets) {
    packets += n.packets;
    lost += n.lost;
    nacks += n.nacks;
    plis += n.plis;
    gap += n.afterGap;
    lag = std::max(lag, n.windowLagMs);
    handle = std::max(handle, n.windowHandleMs);
  }
  const FromWatchNet& last = nets.last();
  QString w = QStringLiteral("pkts %1 lost %2 (%3%)").arg(packets).arg(lost).arg(fixed(lossOf(lost, packets), 1));
  w += QStringLiteral(" nack %1 pli %2 jit %3").arg(nacks).arg(plis).arg(fixed(last.jitterMs, 1));
  if (last.bufferMs)
    w += QStringLiteral(" buf ") + fixed(*last.bufferMs, 0);
  if (last.rttMs)
    w += QStringLiteral(" rtt ") + fixed(*last.rttMs, 0);
  w += QLatin1Char(' ') + routeOf(last) + QLatin1Char(' ') + last.network.value_or(QStringLiteral("-"));
  w += QStringLiteral(" gap %1").arg(gap);
  if (lag >= 1 || handle >= 1)
    w += QStringLiteral(" win %1/%2").arg(lag).arg(handle);
  return w;
}

// Judges the current part; an empty result makes the report say ok. A single freeze is tolerated.
QStringList WatchTrail::poorReasons() const {
  QStringList r;
  if (part_.freezes > 1)
    r << QStringLiteral("freezes %1").arg(part_.freezes);
  // The worst single sample decides, so a short burst is not averaged away: 0 lost beside 1000
  // packets and 30 beside 970 make 1.5% overall, but 3.0% at worst.
  if (const auto worst = worstLoss(part_.nets); worst && *worst >= 2.0)
    r << QStringLiteral("loss %1%").arg(fixed(*worst, 1));
  if (part_.fps.size() >= 10) {
    // Ratios are used when every picture sample had a known rate, so a streamer going from 60 to
    // 30 fps is no dip if all frames arrive. Raw fps would flag it, as 30 is below 0.6 * 60 = 36.
    if (part_.ratios.size() == part_.fps.size()) {
      QList<double> s = part_.ratios;
      std::sort(s.begin(), s.end());
      const double p10 = percentile(s, 0.1);
      const double p90 = percentile(s, 0.9);
      if (p90 > 0 && p10 < 0.6 * p90)
        r << QStringLiteral("fps dips (p10 %1% of sent, p90 %2%)")
                 .arg(std::lround(p10 * 100))
                 .arg(std::lround(p90 * 100));
    } else {
      QList<double> s = part_.fps;
      std::sort(s.begin(), s.end());
      const double p10 = percentile(s, 0.1);
      const double p90 = percentile(s, 0.9);
      if (p90 > 0 && p10 < 0.6 * p90)
        r << QStringLiteral("fps dips (p10 %1 of %2)").arg(fixed(p10, 0), fixed(p90, 0));
    }
  }
  qint64 lag = 0;
  for (const FromWatchNet& n : part_.nets)
    lag = std::max(lag, n.windowLagMs);
  if (lag > 249)
    r << QStringLiteral("window lag %1 ms").arg(lag);
  return r;
}

QStringList WatchTrail::numbers() const {
  QStringList out;
  if (!part_.fps.isEmpty()) {
    QList<double> s = part_.fps;
    std::sort(s.begin(), s.end());
    // arg() fills the lowest-numbered markers left, so the four strings take %1 to %4 and the
    // chained calls %5 and %6; keep both orders in step.
    out << QStringLiteral("fps avg %1, p10 %2, p90 %3, min %4; kbps avg %5; freezes %6")
               .arg(fixed(mean(s), 1), fixed(percentile(s, 0.1), 1), fixed(percentile(s, 0.9), 1), fixed(s.first(), 1))
               .arg(part_.kbps / std::max(part_.statuses, 1))
               .arg(part_.freezes);
  } else {
    out << QStringLiteral("no picture");
  }
  if (!part_.byRate.isEmpty()) {
    QList<std::pair<qint64, int>> rates;
    int all = 0;
    for (auto it = part_.byRate.begin(); it != part_.byRate.end(); ++it) {
      rates << std::make_pair(it.key(), it.value());
      all += it.value();
    }
    // Most frequent rate first, the higher rate first on a tie. 40 samples at 60 and 20 at 30 give
    // "60 fps 67%, 30 fps 33%"; shares are rounded one by one and need not add up to 100.
    std::sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first > b.first;
    });
    QStringList parts;
    for (const auto& [rate, count] : rates)
      parts << QStringLiteral("%1 fps %2%").arg(rate).arg(std::lround(count * 100.0 / all));
    out << QStringLiteral("sent: ") + parts.join(QStringLiteral(", "));
  }
  if (part_.paused > 0)
    out << QStringLiteral("paused by the viewer %1 s").arg(part_.paused);
  // lastStatus_ is not cleared between parts, so a part that was paused throughout still shows the
  // size from the last live status.
  if (lastStatus_ && lastStatus_->width > 0)
    out << QStringLiteral("picture %1x%2").arg(lastStatus_->width).arg(lastStatus_->height);
  if (!part_.nets.isEmpty()) {
    qint64 packets = 0, lost = 0, nacks = 0, plis = 0, gap = 0;
    QList<double> rtts;
    for (const FromWatchNet& n : part_.nets) {
      packets += n.packets;
      lost += n.lost;
      nacks += n.nacks;
      plis += n.plis;
      gap += n.afterGap;
      // Samples without a round trip time are left out of the average, not counted as 0.
      if (n.rttMs)
        rtts << *n.rttMs;
    }
    const FromWatchNet& last = part_.nets.last();
    out << QStringLiteral(
               "net: lost %1 of %2 (%3%, worst 10 s %4%), nacks %5, plis %6, rtt avg %7 ms, route %8, "
               "network %9, after gap %10")
               .arg(lost)
               .arg(packets + lost)
               .arg(fixed(lossOf(lost, packets), 1), fixed(worstLoss(part_.nets).value_or(0.0), 1))
               .arg(nacks)
               .arg(plis)
               .arg(rtts.isEmpty() ? QStringLiteral("-") : fixed(mean(rtts), 0), routeOf(last),
                    last.network.value_or(QStringLiteral("-")))
               .arg(gap);
    qint64 lag = 0, handle = 0;
    for (const FromWatchNet& n : part_.nets) {
      lag = std::max(lag, n.windowLagMs);
      handle = std::max(handle, n.windowHandleMs);
    }
    if (lag >= 1 || handle >= 1)
      out << QStringLiteral("window: lag max %1 ms, handle max %2 ms").arg(lag).arg(handle);
  }
  return out;
}

void WatchTrail::sendPart(std::int64_t nowMs, const std::optional<QString>& reason) {
  // Time from the part's first picture to the last live status, pauses in between included; 0 if
  // this part had no picture.
  const std::int64_t picture = lastLive_ && partFirstPicture_ ? *lastLive_ - *partFirstPicture_ : 0;
  QString first = QStringLiteral("watching %1 %2 (picture %3)")
                      .arg(user_, clock(nowMs - periodStart_.value_or(nowMs)), clock(picture));
  // A watch with one closing report gets no part number. An interim report is numbered even when
  // first, so the reader knows more may follow.
  if (parts_ > 0 || !reason)
    first += QStringLiteral(", part %1").arg(parts_ + 1);
  const QStringList poor = poorReasons();
  first += poor.isEmpty() ? QStringLiteral(": ok") : QStringLiteral(": poor (") + poor.join(QStringLiteral(", ")) + ')';
  if (reason)
    first += QStringLiteral(", closed ") + *reason;
  WatchReport r;
  r.message = (QStringList{first} + numbers()).join(QLatin1Char('\n'));
  r.lines = kept_;
  r.gpu = QStringLiteral("decoder %1, %2")
              .arg(wire(lastStatus_ ? lastStatus_->decoder : std::nullopt),
                   wire(lastStatus_ ? lastStatus_->codec : std::nullopt));
  report_(r);
  ++parts_;
  // Reset only after the report has been built from these fields. freezeBase_, rate_ and
  // lastStatus_ stay, so the next part continues counting freezes without a gap.
  kept_.clear();
  part_ = Span{};
  periodStart_ = nowMs;
  partFirstPicture_.reset();
}

void WatchTrail::finish(std::int64_t nowMs, const QString& reason) {
  if (finished_)
    return;
  if (line_.sawStatus())
    writeLine(nowMs);
  const std::int64_t picture = lastLive_ && firstPicture_ ? *lastLive_ - *firstPicture_ : 0;
  // A short watch leaves only its log lines. Once an earlier part has been sent, the rest follows
  // however brief the picture was, so the closing reason is reported.
  if (!kept_.isEmpty() && (parts_ > 0 || picture >= kReportAfterPictureMs))
    sendPart(nowMs, reason);
  finished_ = true;
}

}  // namespace tovrin::app
