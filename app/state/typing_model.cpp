#include "app/state/typing_model.h"

#include <algorithm>

namespace tovrin::app {

TypingModel::TypingModel(QObject* parent) : QObject(parent) {}

TypingModel::ChannelTypers* TypingModel::channelOf(qint64 channel) {
  for (ChannelTypers& c : channels_) {
    if (c.channel == channel) {
      return &c;
    }
  }
  return nullptr;
}

void TypingModel::onTyping(qint64 channel, qint64 user, std::int64_t nowMs) {
  ChannelTypers* c = channelOf(channel);
  if (!c) {
    channels_.append(ChannelTypers{channel, {}});
    c = &channels_.last();
  }
  for (Typer& t : c->typers) {
    if (t.user == user) {
      t.expiresMs = nowMs + kTypingMs;  // only extends: no notice
      return;
    }
  }
  c->typers.append(Typer{user, nowMs + kTypingMs});
  emit changed();
}

template <typename Drop>
bool TypingModel::removeWhere(Drop drop) {
  bool removed = false;
  for (ChannelTypers& c : channels_) {
    removed |= c.typers.removeIf([&](const Typer& t) { return drop(c.channel, t); }) > 0;
  }
  channels_.removeIf([](const ChannelTypers& c) { return c.typers.isEmpty(); });
  if (removed) {
    emit changed();
  }
  return removed;
}

void TypingModel::onMessage(qint64 channel, qint64 author) {
  removeWhere([&](qint64 ch, const Typer& t) { return ch == channel && t.user == author; });
}

void TypingModel::onOffline(qint64 user) {
  removeWhere([&](qint64, const Typer& t) { return t.user == user; });
}

void TypingModel::prune(std::int64_t nowMs) {
  removeWhere([&](qint64, const Typer& t) { return t.expiresMs <= nowMs; });
}

std::optional<std::int64_t> TypingModel::nextExpiry() const {
  std::optional<std::int64_t> next;
  for (const ChannelTypers& c : channels_) {
    for (const Typer& t : c.typers) {
      if (!next || t.expiresMs < *next) {
        next = t.expiresMs;
      }
    }
  }
  return next;
}

QList<qint64> TypingModel::typers(qint64 channel, std::int64_t nowMs) const {
  QList<qint64> out;
  for (const ChannelTypers& c : channels_) {
    if (c.channel == channel) {
      for (const Typer& t : c.typers) {
        if (t.expiresMs > nowMs) {
          out.append(t.user);
        }
      }
    }
  }
  return out;
}

void TypingModel::reset() {
  if (channels_.isEmpty()) {
    return;
  }
  channels_.clear();
  emit changed();
}

TypingTimer::TypingTimer(TypingModel& model, base::Clock& clock, base::Timers& timers)
    : model_(model), clock_(clock), timers_(timers) {}

TypingTimer::~TypingTimer() {
  cancel();
}

void TypingTimer::cancel() {
  if (timer_) {
    timers_.cancel(*timer_);
    timer_.reset();
  }
}

void TypingTimer::rearm() {
  cancel();
  const auto next = model_.nextExpiry();
  if (!next) {
    return;
  }
  const std::int64_t delay = std::max<std::int64_t>(0, *next - clock_.monotonic_ms());
  timer_ = timers_.start(delay, [this] {
    timer_.reset();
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
