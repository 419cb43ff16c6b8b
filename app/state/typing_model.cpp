#include "app/state/typing_model.h"

#include <algorithm>

namespace tovrin::app {

TypingModel::TypingModel(QObject* parent) : QObject(parent) {}

void TypingModel::onTyping(qint64 channel, qint64 user, std::int64_t nowMs) {
  ChannelTypers& c = channels_[channel];
  const std::int64_t expires = nowMs + kTypingMs;
  if (const auto held = c.byUser.find(user); held != c.byUser.end()) {
    // Only extends: no notice.
    expiries_.erase(Expiry{held->second, channel, user});
    held->second = expires;
    expiries_.insert(Expiry{expires, channel, user});
    return;
  }
  const std::uint64_t number = started_++;
  c.order.emplace(number, user);
  c.byUser.insert(user, {number, expires});
  channelsOf_[user].insert(channel);
  expiries_.insert(Expiry{expires, channel, user});
  emit changed();
}

void TypingModel::drop(qint64 channel, qint64 user) {
  const auto c = channels_.find(channel);
  if (c == channels_.end()) {
    return;
  }
  const auto held = c->byUser.constFind(user);
  if (held == c->byUser.cend()) {
    return;
  }
  expiries_.erase(Expiry{held->second, channel, user});
  c->order.erase(held->first);
  c->byUser.erase(held);
  if (c->byUser.isEmpty()) {
    channels_.erase(c);
  }
  if (const auto of = channelsOf_.find(user); of != channelsOf_.end()) {
    of->remove(channel);
    if (of->isEmpty()) {
      channelsOf_.erase(of);
    }
  }
}

void TypingModel::changedIf(bool removed) {
  if (removed) {
    emit changed();
  }
}

void TypingModel::onMessage(qint64 channel, qint64 author) {
  const auto c = channels_.constFind(channel);
  const bool listed = c != channels_.cend() && c->byUser.contains(author);
  drop(channel, author);
  changedIf(listed);
}

void TypingModel::onOffline(qint64 user) {
  const QSet<qint64> where = channelsOf_.value(user);
  for (const qint64 channel : where) {
    drop(channel, user);
  }
  changedIf(!where.isEmpty());
}

void TypingModel::prune(std::int64_t nowMs) {
  bool removed = false;
  while (!expiries_.empty() && std::get<0>(*expiries_.begin()) <= nowMs) {
    const auto [expires, channel, user] = *expiries_.begin();
    drop(channel, user);
    removed = true;
  }
  changedIf(removed);
}

std::optional<std::int64_t> TypingModel::nextExpiry() const {
  if (expiries_.empty()) {
    return std::nullopt;
  }
  return std::get<0>(*expiries_.begin());
}

QList<qint64> TypingModel::typers(qint64 channel, std::int64_t nowMs, qsizetype most) const {
  QList<qint64> out;
  const auto c = channels_.constFind(channel);
  if (c == channels_.cend()) {
    return out;
  }
  for (const auto& [number, user] : c->order) {
    if (most >= 0 && out.size() >= most) {
      break;
    }
    if (c->byUser.value(user).second > nowMs) {
      out.append(user);
    }
  }
  return out;
}

void TypingModel::reset() {
  if (channels_.isEmpty()) {
    return;
  }
  channels_.clear();
  channelsOf_.clear();
  expiries_.clear();
  emit changed();
}

TypingTimer::TypingTimer(TypingModel& model, base::Clock& clock, base::Timers& timers)
    : model_(model), clock_(clock), timer_(timers) {}

void TypingTimer::cancel() {
  timer_.cancel();
}

void TypingTimer::rearm() {
  cancel();
  const auto next = model_.nextExpiry();
  if (!next) {
    return;
  }
  const std::int64_t delay = std::max<std::int64_t>(0, *next - clock_.monotonic_ms());
  timer_.start(delay, [this] {
    model_.prune(clock_.monotonic_ms());
    rearm();
  });
}

bool TypingSender::admit(qint64 channel, std::int64_t nowMs) {
  const auto it = last_.constFind(channel);
  if (it != last_.cend() && nowMs - *it < kGapMs) {
    return false;
  }
  last_.insert(channel, nowMs);
  return true;
}

std::optional<QString> typingLine(const AppLocalizations& texts, const QStringList& labels) {
  switch (labels.size()) {
    case 0:
      return std::nullopt;
    case 1:
      return texts.text(TextKey::typingOneText, labels[0]);
    case 2:
      return texts.text(TextKey::typingTwoText, labels[0], labels[1]);
    case 3:
      return texts.text(TextKey::typingThreeText, labels[0], labels[1], labels[2]);
    default:
      return texts.text(TextKey::typingManyText);
  }
}

}  // namespace tovrin::app
