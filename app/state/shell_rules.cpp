#include "app/state/shell_rules.h"

#include <algorithm>

namespace tovrin::app {

QList<qint64> sortedByName(const QList<qint64>& ids, const std::function<QString(qint64)>& name) {
  struct Keyed {
    QString key;
    qint64 id;
  };
  QList<Keyed> keyed;
  keyed.reserve(ids.size());
  for (qint64 id : ids) {
    keyed.append({name(id).toLower(), id});
  }
  // QString::compare without a locale compares UTF-16 code units.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return QString::compare(a.key, b.key) < 0; });
  QList<qint64> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) {
    out.append(k.id);
  }
  return out;
}

QList<Channel> switcherMatches(const QList<Channel>& channels, const QString& query,
                               const std::function<qint64(qint64)>& loud) {
  const QString q = query.trimmed().toLower();
  struct Ranked {
    Channel channel;
    bool starts;
    bool isLoud;
  };
  QList<Ranked> ranked;
  for (const auto& c : channels) {
    if (c.kind != ChannelKind::text && c.kind != ChannelKind::voice) {
      continue;
    }
    const QString name = c.name.toLower();
    if (!q.isEmpty() && !name.contains(q)) {
      continue;
    }
    ranked.append({c, name.startsWith(q), loud(c.id) >= 1});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.starts != b.starts) {
      return a.starts;
    }
    if (a.isLoud != b.isLoud) {
      return a.isLoud;
    }
    return a.channel.position < b.channel.position;
  });
  QList<Channel> out;
  for (const auto& r : ranked) {
    out.append(r.channel);
  }
  return out;
}

QString mentionPill(qint64 mentions) {
  if (mentions <= 0) {
    return {};
  }
  if (mentions == 1) {
    return QStringLiteral("@");
  }
  return QStringLiteral("@") + (mentions < 100 ? QString::number(mentions) : QStringLiteral("99+"));
}

QString unreadPill(qint64 unread) {
  if (unread <= 0) {
    return {};
  }
  return unread < 100 ? QString::number(unread) : QStringLiteral("99+");
}

QList<Channel> visibleOfKind(const QList<Channel>& channels, ChannelKind kind) {
  QList<Channel> out;
  for (const auto& c : channels) {
    if (c.kind == kind) {
      out.append(c);
    }
  }
  return out;
}

std::optional<Channel> currentTextChannel(const QList<Channel>& channels, std::optional<qint64> selected) {
  const auto texts = visibleOfKind(channels, ChannelKind::text);
  if (texts.isEmpty()) {
    return std::nullopt;
  }
  if (selected) {
    for (const auto& c : texts) {
      if (c.id == *selected) {
        return c;
      }
    }
  }
  return texts.first();
}

}  // namespace tovrin::app
