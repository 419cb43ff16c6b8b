/*
 * Rates how well each friend is heard from WebRTC statistics and remembers whose link was recently
 * poor. friendLinkOf compares the cumulative packet counters with the previous ones, and the
 * caller must pass the returned counters back in at the next tick. LinkTrouble::update then takes
 * the links of one tick and counts down for each flagged friend, so its calls set the pace at
 * which a flag clears.
 */
#include "app/voice/link_trouble.h"

#include <cmath>

#include "app/l10n/formatting.h"

namespace tovrin::app {
namespace {

bool isPoor(const FriendLink& link) {
  return link.loss >= 5 || link.jitter >= 60;
}

// Accepts numeric types only: a number sent as text, a missing value, NaN and infinity all give
// none.
std::optional<double> number(const QVariantMap& values, const char* name) {
  const QVariant v = values.value(QString::fromUtf8(name));
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

QString wholeMs(double ms) {
  return QString::number(static_cast<long long>(std::llround(ms)));
}

}  // namespace

LinkGrade FriendLink::grade() const {
  // One bad value is enough: no loss with 60 ms of jitter is poor, and so is 5 percent loss with
  // no jitter.
  if (isPoor(*this)) {
    return LinkGrade::poor;
  }
  if (loss >= 1 || jitter >= 30) {
    return LinkGrade::fair;
  }
  return LinkGrade::good;
}

QString FriendLink::words(const AppLocalizations& texts) const {
  switch (grade()) {
    case LinkGrade::poor:
      return texts.text(TextKey::linkPoorWords);
    case LinkGrade::fair:
      return texts.text(TextKey::linkFairWords);
    case LinkGrade::good:
      break;
  }
  return texts.text(TextKey::linkGoodWords);
}

QString FriendLink::numbers(const AppLocalizations& texts) const {
  if (ping) {
    return texts.text(TextKey::linkNumbersWithPing, decimal(texts, loss), wholeMs(jitter), wholeMs(*ping));
  }
  return texts.text(TextKey::linkNumbersText, decimal(texts, loss), wholeMs(jitter));
}

QString FriendLink::toString() const {
  const AppLocalizationsEn en;
  return QStringLiteral("FriendLink(") + words(en) + QStringLiteral("; ") + numbers(en) + QStringLiteral(")");
}

std::pair<LinkCounters, FriendLink> friendLinkOf(const std::optional<LinkCounters>& previous,
                                                 const std::vector<StatsReport>& reports) {
  // Found in a pass of its own, because the transport report may come after the candidate pairs it
  // refers to.
  std::optional<QString> selectedPair;
  for (const StatsReport& r : reports) {
    if (r.type == QStringLiteral("transport")) {
      const QVariant v = r.values.value(QStringLiteral("selectedCandidatePairId"));
      if (v.typeId() == QMetaType::QString) {
        selectedPair = v.toString();
      }
    }
  }
  LinkCounters now;
  double jitterSeconds = 0;
  std::optional<double> selectedRtt;
  std::optional<double> nominatedRtt;
  for (const StatsReport& r : reports) {
    if (r.type == QStringLiteral("inbound-rtp")) {
      // With several inbound streams in the reports, the last one replaces the others; they are
      // not summed.
      now.lost = number(r.values, "packetsLost").value_or(0);
      now.received = number(r.values, "packetsReceived").value_or(0);
      jitterSeconds = number(r.values, "jitter").value_or(0);
    } else if (r.type == QStringLiteral("candidate-pair")) {
      const std::optional<double> rtt = number(r.values, "currentRoundTripTime");
      if (!rtt) {
        continue;
      }
      if (selectedPair && r.id == *selectedPair) {
        selectedRtt = rtt;
      }
      const QVariant nominated = r.values.value(QStringLiteral("nominated"));
      // The fallback for when no transport names a pair, or the named pair has no round trip time.
      if (nominated.typeId() == QMetaType::Bool && nominated.toBool() &&
          r.values.value(QStringLiteral("state")).toString() == QStringLiteral("succeeded")) {
        nominatedRtt = rtt;
      }
    }
  }
  const std::optional<double> rtt = selectedRtt ? selectedRtt : nominatedRtt;
  // Without previous counters the first result covers everything since the stream began.
  const LinkCounters before = previous.value_or(LinkCounters{});
  // Counters can go down, for example when a stream starts anew, and such a step counts as 0. With
  // 3 lost and 97 received the loss is 3 percent, and with no packets at all it is 0.
  const double lost = std::max(0.0, now.lost - before.lost);
  const double received = std::max(0.0, now.received - before.received);
  const double loss = lost + received > 0 ? 100.0 * lost / (lost + received) : 0.0;
  FriendLink link{loss, jitterSeconds * 1000.0, rtt ? std::optional<double>(*rtt * 1000.0) : std::nullopt};
  return {now, link};
}

std::set<std::int64_t> LinkTrouble::update(const std::map<std::int64_t, FriendLink>& links) {
  // A friend who is no longer in the links loses the flag at once, without the countdown.
  for (auto it = remaining_.begin(); it != remaining_.end();) {
    it = links.count(it->first) ? std::next(it) : remaining_.erase(it);
  }
  for (const auto& [user, link] : links) {
    if (isPoor(link)) {
      // Each poor tick restarts the count. Better ticks then take it from 3 to 2 and 1, and the
      // third removes the flag.
      remaining_[user] = 3;
    } else if (auto it = remaining_.find(user); it != remaining_.end()) {
      if (it->second > 1) {
        --it->second;
      } else {
        remaining_.erase(it);
      }
    }
  }
  return users();
}

std::set<std::int64_t> LinkTrouble::users() const {
  std::set<std::int64_t> out;
  for (const auto& [user, count] : remaining_) {
    out.insert(user);
  }
  return out;
}

}  // namespace tovrin::app
