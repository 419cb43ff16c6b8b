#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/proto/stats_report.h"

namespace tovrin::app {

/// Cumulative packet counters of one received microphone at the last tick.
struct LinkCounters {
  double lost = 0;
  double received = 0;
  bool operator==(const LinkCounters&) const = default;
};

enum class LinkGrade { good, fair, poor };

/// How well one friend's voice reaches this client.
struct FriendLink {
  double loss = 0;             // percent of packets lost in the last interval
  double jitter = 0;           // ms
  std::optional<double> ping;  // ms, none when unknown

  LinkGrade grade() const;
  QString words(const AppLocalizations& texts) const;
  QString numbers(const AppLocalizations& texts) const;
  /// For logs, in English.
  QString toString() const;
  bool operator==(const FriendLink&) const = default;
};

/// The new counters and the link of the interval since `previous`.
std::pair<LinkCounters, FriendLink> friendLinkOf(const std::optional<LinkCounters>& previous,
                                                 const std::vector<StatsReport>& reports);

/// Friends with lasting trouble: flagged at a poor tick, cleared after three ticks without one.
class LinkTrouble {
 public:
  std::set<std::int64_t> update(const std::map<std::int64_t, FriendLink>& links);
  std::set<std::int64_t> users() const;

 private:
  std::map<std::int64_t, int> remaining_;
};

}  // namespace tovrin::app
