#include "app/state/message_list.h"

#include <algorithm>

namespace tovrin::app {

MessageList MessageList::fromSorted(const QList<Message>& messages) {
  MessageList out;
  for (qsizetype i = 0; i < messages.size(); i += kChunk) {
    out.chunks_.append(std::make_shared<const Chunk>(messages.mid(i, kChunk)));
  }
  out.recount();
  return out;
}

void MessageList::recount() {
  starts_.resize(chunks_.size());
  qsizetype n = 0;
  for (qsizetype c = 0; c < chunks_.size(); ++c) {
    starts_[c] = n;
    n += chunks_.at(c)->size();
  }
  size_ = n;
}

std::pair<qsizetype, qsizetype> MessageList::locate(qsizetype i) const {
  const auto it = std::upper_bound(starts_.cbegin(), starts_.cend(), i);
  const qsizetype c = qsizetype(it - starts_.cbegin()) - 1;
  return {c, i - starts_.at(c)};
}

const Message& MessageList::at(qsizetype i) const {
  const auto [c, p] = locate(i);
  return chunks_.at(c)->at(p);
}

qsizetype MessageList::chunkFor(qint64 id) const {
  const auto it = std::lower_bound(chunks_.cbegin(), chunks_.cend(), id,
                                   [](const std::shared_ptr<const Chunk>& ch, qint64 v) { return ch->last().id < v; });
  return qsizetype(it - chunks_.cbegin());
}

std::optional<qsizetype> MessageList::indexOf(qint64 id) const {
  const qsizetype c = chunkFor(id);
  if (c == chunks_.size()) {
    return std::nullopt;
  }
  const Chunk& chunk = *chunks_.at(c);
  const auto it =
      std::lower_bound(chunk.cbegin(), chunk.cend(), id, [](const Message& m, qint64 v) { return m.id < v; });
  if (it == chunk.cend() || it->id != id) {
    return std::nullopt;
  }
  return starts_.at(c) + qsizetype(it - chunk.cbegin());
}

const Message* MessageList::byId(qint64 id) const {
  const auto i = indexOf(id);
  return i ? &at(*i) : nullptr;
}

void MessageList::setChunk(qsizetype c, Chunk chunk) {
  if (chunk.isEmpty()) {
    chunks_.removeAt(c);
  } else if (chunk.size() > 2 * kChunk) {
    const Chunk tail = chunk.mid(kChunk);
    chunk.resize(kChunk);
    chunks_[c] = std::make_shared<const Chunk>(std::move(chunk));
    chunks_.insert(c + 1, std::make_shared<const Chunk>(tail));
  } else {
    chunks_[c] = std::make_shared<const Chunk>(std::move(chunk));
  }
}

MessageList MessageList::withMerged(const Message& message) const {
  MessageList out = *this;
  if (chunks_.isEmpty() || last().id < message.id) {
    // The common case: a new message at the end.
    if (!chunks_.isEmpty() && chunks_.last()->size() < kChunk) {
      Chunk tail = *chunks_.last();
      tail.append(message);
      out.chunks_.last() = std::make_shared<const Chunk>(std::move(tail));
    } else {
      out.chunks_.append(std::make_shared<const Chunk>(Chunk{message}));
      out.starts_.append(size_);
    }
    ++out.size_;
    return out;
  }
  const qsizetype c = chunkFor(message.id);
  Chunk chunk = *chunks_.at(c);
  const auto it =
      std::lower_bound(chunk.begin(), chunk.end(), message.id, [](const Message& m, qint64 v) { return m.id < v; });
  if (it != chunk.end() && it->id == message.id) {
    *it = message;
    out.setChunk(c, std::move(chunk));
    return out;
  }
  chunk.insert(it, message);
  out.setChunk(c, std::move(chunk));
  out.recount();
  return out;
}

MessageList MessageList::withReplaced(qsizetype i, const Message& message) const {
  MessageList out = *this;
  const auto [c, p] = locate(i);
  Chunk chunk = *chunks_.at(c);
  chunk[p] = message;
  out.setChunk(c, std::move(chunk));
  return out;
}

MessageList MessageList::withRemoved(qsizetype i) const {
  MessageList out = *this;
  const auto [c, p] = locate(i);
  Chunk chunk = *chunks_.at(c);
  chunk.removeAt(p);
  out.setChunk(c, std::move(chunk));
  out.recount();
  return out;
}

QList<Message> MessageList::toList() const {
  QList<Message> out;
  out.reserve(size_);
  for (const auto& chunk : chunks_) {
    out.append(*chunk);
  }
  return out;
}

bool MessageList::operator==(const MessageList& other) const {
  if (size_ != other.size_) {
    return false;
  }
  if (sharesWith(other)) {
    return true;
  }
  return std::equal(begin(), end(), other.begin());
}

}  // namespace tovrin::app
