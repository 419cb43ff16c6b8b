#pragma once

#include <optional>

#include <QHash>
#include <QObject>
#include <QSet>

#include "app/proto/server_records.h"

namespace tovrin::app {

/// One channel's unread state as the chat pane shows it.
struct UnreadMark {
  qint64 count = 0;
  std::optional<qint64> firstId;
  bool operator==(const UnreadMark&) const = default;
};

/// Unread and mention counts per channel, for messages from others that arrived while the
/// channel was not in view. UI thread only; `changed()` for every change a reader can see.
class UnreadModel : public QObject {
  Q_OBJECT

 public:
  explicit UnreadModel(QObject* parent = nullptr);

  qint64 count(qint64 channel) const { return counts_.value(channel, 0); }
  qint64 mentions(qint64 channel) const { return mentionCounts_.value(channel, 0); }
  std::optional<UnreadMark> markOf(qint64 channel) const;
  bool isMuted(qint64 channel) const { return muted_.contains(channel); }
  /// The number shown for a channel: only its mentions when it is muted.
  qint64 loud(qint64 channel) const { return isMuted(channel) ? mentions(channel) : count(channel); }
  qint64 total() const;
  qint64 mentionTotal() const;
  std::optional<qint64> shown() const { return shown_; }
  bool focused() const { return focused_; }
  const QSet<qint64>& muted() const { return muted_; }

  /// Counts a new message; false when it is my own (no alert then).
  bool onNew(const Message& message, std::optional<qint64> myId, bool isMention);
  void onRefetched(qint64 channel, qint64 newMessages, qint64 newMentions);
  void showing(qint64 channel, bool atEnd);
  void hidden(qint64 channel);
  void setFocused(bool focused);
  void setMuted(const QSet<qint64>& muted);
  void reset();

 signals:
  void changed();

 private:
  void _clearRead();

  QHash<qint64, qint64> counts_;
  QHash<qint64, qint64> mentionCounts_;
  QHash<qint64, qint64> firstUnread_;
  std::optional<qint64> shown_;
  bool focused_ = true;
  QSet<qint64> muted_;
};

}  // namespace tovrin::app
