#pragma once

// Orderings and marks the shell's lists share: names sorted without locale collation, the
// quick switcher's matches, and the sidebar's unread and mention pills.

#include <QList>
#include <QString>

#include <functional>

#include "app/proto/server_records.h"

namespace tovrin::app {

/// The ids ordered by their lower-cased names, compared UTF-16 code unit by code unit; equal
/// names keep the given order.
QList<qint64> sortedByName(const QList<qint64>& ids, const std::function<QString(qint64)>& name);

/// Text and voice channels whose lower-cased name contains the trimmed, lower-cased query: those
/// starting with it first, then those with a loud count of at least 1, then by position.
QList<Channel> switcherMatches(const QList<Channel>& channels, const QString& query,
                               const std::function<qint64(qint64)>& loud);

/// "@" for one mention, "@2" to "@99", "@99+" from 100; empty for none.
QString mentionPill(qint64 mentions);
/// The count below 100, else "99+"; empty for none.
QString unreadPill(qint64 unread);

/// The channels of one kind in their given order.
QList<Channel> visibleOfKind(const QList<Channel>& channels, ChannelKind kind);

/// The selected text channel when it is still listed, else the first text channel, else none.
std::optional<Channel> currentTextChannel(const QList<Channel>& channels, std::optional<qint64> selected);

}  // namespace tovrin::app
