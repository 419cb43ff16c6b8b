#pragma once

// The messages of one channel log, ascending by id, one per id. Held in chunks that are shared
// between the logs of successive Worlds: appending copies only the last chunk, replacing or
// removing one message copies only its chunk, so a frame into a log of thousands of messages
// costs a small constant. A message is held in a compact form: the parts most messages lack
// live in one shared block that is absent for a plain message.

#include <algorithm>
#include <memory>
#include <optional>

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QSharedData>
#include <QString>

#include "app/proto/server_records.h"

namespace tovrin::app {

class MessageList {
 public:
  MessageList() = default;
  /// From messages already ascending by id and unique.
  static MessageList fromSorted(const QList<Message>& messages);

  qsizetype size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  /// About what the held messages take in memory: their texts and records, not what they share.
  qsizetype bytes() const { return bytes_; }
  // Messages are held in a compact form and handed out as values: a copy shares the texts.
  Message at(qsizetype i) const;
  Message first() const { return chunks_.first()->first().message(); }
  Message last() const { return chunks_.last()->last().message(); }

  /// The index of the message with this id, or none.
  std::optional<qsizetype> indexOf(qint64 id) const;
  std::optional<Message> byId(qint64 id) const;

  /// With the message added in id order, or replacing the held one of the same id.
  MessageList withMerged(const Message& message) const;
  MessageList withReplaced(qsizetype i, const Message& message) const;
  MessageList withRemoved(qsizetype i) const;

  /// Held and incoming messages by id, ascending; an incoming one replaces a held one of its id,
  /// the last one when several share an id. Held messages stay shared.
  static MessageList merged(const MessageList& held, const QList<Message>& incoming);
  /// Only the messages whose id `keep` accepts; they stay shared.
  template <typename Keep>
  MessageList filteredById(Keep keep) const {
    MessageList out;
    Chunk current;
    for (const auto& chunk : chunks_) {
      if (std::all_of(chunk->cbegin(), chunk->cend(), [&](const Entry& e) { return keep(e.id); })) {
        // Untouched: stays shared, also after a chunk that lost some (a log cut at its front
        // copies only its first chunk).
        out.close(current);
        out.chunks_.append(chunk);
        continue;
      }
      for (const Entry& e : *chunk) {
        if (keep(e.id)) {
          out.push(current, e);
        }
      }
    }
    out.finish(current);
    return out;
  }

  /// Drops whole chunks from the oldest end while at least `keep` messages stay, and further while
  /// the rest takes more than `mostBytes`, the newest message always staying; the rest is shared.
  /// Gives how many went. Touches no message but the oldest kept ones, so a bound costs little.
  qsizetype dropOldest(qsizetype keep, qsizetype mostBytes);

  QList<Message> toList() const;

  /// Whether both hold the very same chunks (no copy was made).
  bool sharesWith(const MessageList& other) const { return chunks_.constData() == other.chunks_.constData(); }

  bool operator==(const MessageList& other) const;

  class const_iterator {
   public:
    using value_type = Message;
    using difference_type = qsizetype;
    using reference = Message;
    using iterator_category = std::input_iterator_tag;
    struct Arrow {
      Message m;
      const Message* operator->() const { return &m; }
    };
    using pointer = Arrow;
    const_iterator() = default;
    const_iterator(const MessageList* list, qsizetype chunk, qsizetype pos) : list_(list), chunk_(chunk), pos_(pos) {}
    Message operator*() const { return list_->chunks_.at(chunk_)->at(pos_).message(); }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      if (++pos_ == list_->chunks_.at(chunk_)->size()) {
        ++chunk_;
        pos_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return chunk_ == o.chunk_ && pos_ == o.pos_; }

   private:
    const MessageList* list_ = nullptr;
    qsizetype chunk_ = 0;
    qsizetype pos_ = 0;
  };
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, chunks_.size(), 0}; }

 private:
  // What most messages lack, held apart and shared, so a plain message pays one null pointer.
  struct Extras : QSharedData {
    QList<Attachment> attachments;
    std::optional<qint64> editedAt;
    std::optional<Pin> pin;
    QList<Reaction> reactions;
    std::optional<Quote> reply;
  };

  // One held message. `extras` is null exactly when the message has none of them.
  struct Entry {
    qint64 id = 0;
    qint64 channelId = 0;
    qint64 authorId = 0;
    qint64 createdAt = 0;
    QString author;
    QString content;
    QExplicitlySharedDataPointer<const Extras> extras;

    // Shares the extras of `held` when they are unchanged.
    static Entry of(const Message& m, const Entry* held = nullptr);
    Message message() const;
    qsizetype bytes() const;
    bool operator==(const Entry& o) const;
  };

  using Chunk = QList<Entry>;
  static constexpr qsizetype kChunk = 64;
  // A chunk as lists share it, with what its messages take, counted once when it is made.
  struct Held : Chunk {
    explicit Held(Chunk entries);
    qsizetype bytes = 0;
  };
  using HeldPtr = std::shared_ptr<const Held>;

  // The chunk that holds index i, and the index within it.
  std::pair<qsizetype, qsizetype> locate(qsizetype i) const;
  // The first chunk whose last id is at least `id` (chunks_.size() when none).
  qsizetype chunkFor(qint64 id) const;
  // A chunk's copy with room for `extra` more and no more.
  static Chunk copyOf(const Chunk& chunk, qsizetype extra);
  void setChunk(qsizetype c, Chunk chunk);
  // Building a list in id order: entries gather in `current`, a full chunk at a time.
  void push(Chunk& current, Entry e);
  void pushShared(Chunk& current, const HeldPtr& chunk);
  // Ends the chunk being gathered, however short, so the next one can be shared.
  void close(Chunk& current);
  void finish(Chunk& current);
  void recount();

  QList<HeldPtr> chunks_;    // never an empty chunk
  QList<qsizetype> starts_;  // index of each chunk's first message
  qsizetype size_ = 0;
  qsizetype bytes_ = 0;
};

}  // namespace tovrin::app
