#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tovrin::app {

class AppLocalizations;

/// What the taskbar overlay and the tray icon show of the unread state: a count of mentions, a
/// dot for other unread messages, or nothing.
struct UnreadBadge {
  qint64 count = 0;
  bool dot = false;

  bool isNone() const { return count == 0 && !dot; }
  /// "none", "dot" or the count.
  QString toString() const;
  /// Drawn on the badge: none for none, empty for the dot, "1".."9", then "9+".
  std::optional<QString> text() const;
  /// The overlay's accessible description in the UI language; empty for none.
  QString label(const AppLocalizations& l10n) const;

  bool operator==(const UnreadBadge&) const = default;
};

UnreadBadge badgeOf(qint64 mentionTotal, qint64 unreadTotal);

/// 32 x 32 straight RGBA, rows from the top (4096 bytes); none for the badge none.
std::optional<QByteArray> badgeRgba(const UnreadBadge& badge);

/// The tray icon at 64 x 64 with the badge in its lower-right corner, as PNG; the PNG unchanged
/// for none; none when it cannot be drawn.
std::optional<QByteArray> trayIconWithBadge(const QByteArray& trayPng, const UnreadBadge& badge);

}  // namespace tovrin::app
