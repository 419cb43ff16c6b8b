#pragma once

#include <optional>

#include <QList>

#include "app/proto/server_records.h"
#include "app/state/message_list.h"

namespace tovrin::app {

/// The messages held for one channel and what is known of how complete they are.
struct ChannelLog {
  // The most messages live frames and newest pages add above what the reader scrolled back to,
  // and the most of one page: a flood or an oversized page cannot grow a log without end. The
  // oldest go first, a whole chunk at a time; the server still has them, so older pages bring
  // them back on scroll.
  static constexpr qsizetype kMostHeld = 2000;
  // The same in what the messages take: a count alone lets a flood of very long messages fill
  // memory. Far above what kMostHeld ordinary messages take (about 1 MiB).
  static constexpr qsizetype kMostHeldBytes = 8 * 1024 * 1024;
  // What a log nobody is reading keeps once the server is quiet, or when the logs of all channels
  // together pass their bound: four pages, the newest, in at most kIdleHeldBytes (far above what
  // 200 ordinary messages take, about 100 KiB).
  static constexpr qsizetype kIdleHeld = 200;
  static constexpr qsizetype kIdleHeldBytes = 256 * 1024;

  MessageList messages;             // ascending by id, one per id
  bool hasMore = false;             // the server has messages older than the oldest held
  bool loaded = false;              // a newest history page has been merged
  qint64 epoch = 0;                 // the world epoch of the last newest page merged
  std::optional<qint64> staleUpTo;  // set at each ready: the newest id held then
  std::optional<qint64> fillUpTo;   // set at each ready: how far back a refetch must reach
  // How many messages the log held when the reader last brought an older page: what arrives is
  // bounded above them, so a reader deep in history keeps the pages they asked for.
  qsizetype readerHeld = 0;
  qsizetype readerBytes = 0;  // what they took then

  bool operator==(const ChannelLog&) const = default;

  /// The log with new messages; the named values replaced only where given, the marks kept.
  ChannelLog _with(MessageList newMessages, std::optional<bool> newHasMore = std::nullopt,
                   std::optional<bool> newLoaded = std::nullopt, std::optional<qint64> newEpoch = std::nullopt) const;

  /// Held and incoming messages by id, ascending; an incoming one replaces a held one.
  static MessageList _merge(const MessageList& held, const QList<Message>& incoming);

  /// A history page merged into held messages: held ones the page shows were deleted are dropped.
  static MessageList _mergePage(const MessageList& held, const QList<Message>& page, std::optional<qint64> staleUpTo);

  /// The log without its oldest chunks while kMostHeld more than `readerHeld` still stay, and
  /// while it takes more than kMostHeldBytes above `readerBytes`; `hasMore` set when it dropped
  /// any. Costs nothing while the log is within its bounds.
  ChannelLog _bounded() const;

  /// The log with only its newest chunks while at least `keep` messages stay, and only its newest
  /// messages in at most `mostBytes`, the reader's pages forgotten; `hasMore` set when it dropped
  /// any.
  ChannelLog _cut(qsizetype keep, qsizetype mostBytes) const;
  /// Whether an idle log holds more than an idle log keeps.
  bool pastIdle() const { return messages.size() > kIdleHeld || messages.bytes() > kIdleHeldBytes; }

  /// The marks a ready frame sets, given the world epoch before that frame.
  ChannelLog _atReady(qint64 oldWorldEpoch) const;
};

}  // namespace tovrin::app
