#include "app/state/unread_model.h"

namespace tovrin::app {

UnreadModel::UnreadModel(QObject* parent) : QObject(parent) {}

std::optional<UnreadMark> UnreadModel::markOf(qint64 channel) const {
  const qint64 n = count(channel);
  if (n == 0) {
    return std::nullopt;
  }
  const auto first = firstUnread_.constFind(channel);
  return UnreadMark{n, first == firstUnread_.cend() ? std::nullopt : std::optional<qint64>(*first)};
}

qint64 UnreadModel::total() const {
  qint64 sum = 0;
  for (auto it = counts_.cbegin(); it != counts_.cend(); ++it) {
    sum += loud(it.key());
  }
  return sum;
}

qint64 UnreadModel::mentionTotal() const {
  qint64 sum = 0;
  for (qint64 n : mentionCounts_) {
    sum += n;
  }
  return sum;
}

bool UnreadModel::onNew(const Message& message, std::optional<qint64> myId, bool isMention) {
  if (myId && message.authorId == *myId) {
    return false;
  }
  if (focused_ && shown_ == message.channelId) {
    return true;  // the user sees it
  }
  qint64& n = counts_[message.channelId];
  if (n == 0) {
    firstUnread_.insert(message.channelId, message.id);
  }
  ++n;
  if (isMention) {
    ++mentionCounts_[message.channelId];
  }
  emit changed();
  return true;
}

void UnreadModel::onRefetched(qint64 channel, qint64 newMessages, qint64 newMentions) {
  if (newMessages < 1 || (focused_ && shown_ == channel)) {
    return;
  }
  counts_[channel] += newMessages;
  if (newMentions > 0) {
    mentionCounts_[channel] += newMentions;
  }
  emit changed();
}

void UnreadModel::showing(qint64 channel, bool atEnd) {
  if (atEnd) {
    shown_ = channel;
    _clearRead();
  } else if (shown_ == channel) {
    shown_.reset();
  }
}

void UnreadModel::hidden(qint64 channel) {
  if (shown_ == channel) {
    shown_.reset();
  }
}

void UnreadModel::setFocused(bool focused) {
  if (focused == focused_) {
    return;
  }
  focused_ = focused;
  _clearRead();
  emit changed();
}

void UnreadModel::setMuted(const QSet<qint64>& muted) {
  if (muted == muted_) {
    return;
  }
  muted_ = muted;
  emit changed();
}

void UnreadModel::reset() {
  shown_.reset();
  firstUnread_.clear();
  mentionCounts_.clear();
  if (!counts_.isEmpty()) {
    counts_.clear();
    emit changed();
  }
}

void UnreadModel::_clearRead() {
  if (!shown_ || !focused_) {
    return;
  }
  firstUnread_.remove(*shown_);
  mentionCounts_.remove(*shown_);
  if (counts_.remove(*shown_) > 0) {
    emit changed();
  }
}

}  // namespace tovrin::app
