#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include "app/l10n/app_localizations.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// Who types where, from the server's typing frames. Times are monotonic milliseconds.
/// UI thread only; `changed()` when someone starts or stops being listed.
class TypingModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kTypingMs = 6000;

  explicit TypingModel(QObject* parent = nullptr);

  void onTyping(qint64 channel, qint64 user, std::int64_t nowMs);
  void onMessage(qint64 channel, qint64 author);
  void onOffline(qint64 user);
  void prune(std::int64_t nowMs);
  std::optional<std::int64_t> nextExpiry() const;
  /// Who types in the channel now, the first to start first; at most `most` of them.
  QList<qint64> typers(qint64 channel, std::int64_t nowMs, qsizetype most = -1) const;
  void reset();

 signals:
  void changed();

 private:
  // A channel's typers in the order they started (by a rising number), found by user.
  struct ChannelTypers {
    std::map<std::uint64_t, qint64> order;                         // start number -> user
    QHash<qint64, std::pair<std::uint64_t, std::int64_t>> byUser;  // user -> start number, expiry
  };
  // Every entry by its expiry, so that pruning and the next expiry never walk the others.
  using Expiry = std::tuple<std::int64_t, qint64, qint64>;  // expiry, channel, user

  // Drops one listed entry; the channel goes with its last one.
  void drop(qint64 channel, qint64 user);
  void changedIf(bool removed);

  QHash<qint64, ChannelTypers> channels_;
  QHash<qint64, QSet<qint64>> channelsOf_;  // user -> the channels where the user is listed
  std::set<Expiry> expiries_;
  std::uint64_t started_ = 0;
};

/// Prunes the model when its earliest entry expires. Owned beside the model by its owner.
class TypingTimer {
 public:
  TypingTimer(TypingModel& model, base::Clock& clock, base::Timers& timers);

  /// Cancels the running timer and starts one for the next expiry, if any.
  void rearm();
  void cancel();

 private:
  TypingModel& model_;
  base::Clock& clock_;
  base::Timer timer_;
};

/// Lets at most one outgoing typing notice per channel through every 3 s.
class TypingSender {
 public:
  static constexpr std::int64_t kGapMs = 3000;

  /// Whether a typing notice may go out now; records `nowMs` when it may.
  bool admit(qint64 channel, std::int64_t nowMs);
  /// A message went out in the channel: the next keystroke announces typing again at once.
  std::optional<std::int64_t> sent(qint64 channel) {
    const auto it = last_.constFind(channel);
    if (it == last_.cend()) {
      return std::nullopt;
    }
    const std::int64_t t = *it;
    last_.erase(it);
    return t;
  }
  void reset() { last_.clear(); }

 private:
  QHash<qint64, std::int64_t> last_;
};

/// The typing line under the messages for these labels, or none for no one.
std::optional<QString> typingLine(const AppLocalizations& texts, const QStringList& labels);

}  // namespace tovrin::app
