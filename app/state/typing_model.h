#pragma once

#include <cstdint>
#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

#include "app/l10n/app_localizations.h"
#include "base/clock.h"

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
  /// Who types in the channel now, the first to start first.
  QList<qint64> typers(qint64 channel, std::int64_t nowMs) const;
  void reset();

 signals:
  void changed();

 private:
  struct Typer {
    qint64 user;
    std::int64_t expiresMs;
  };
  struct ChannelTypers {
    qint64 channel;
    QList<Typer> typers;
  };
  ChannelTypers* channelOf(qint64 channel);
  template <typename Drop>
  bool removeWhere(Drop drop);

  QList<ChannelTypers> channels_;  // in the order they were first typed in
};

/// Prunes the model when its earliest entry expires. Owned beside the model by its owner.
class TypingTimer {
 public:
  TypingTimer(TypingModel& model, base::Clock& clock, base::Timers& timers);
  ~TypingTimer();
  TypingTimer(const TypingTimer&) = delete;
  TypingTimer& operator=(const TypingTimer&) = delete;

  /// Cancels the running timer and starts one for the next expiry, if any.
  void rearm();
  void cancel();

 private:
  TypingModel& model_;
  base::Clock& clock_;
  base::Timers& timers_;
  std::optional<base::TimerId> timer_;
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
