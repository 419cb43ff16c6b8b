/*
 * Builds, searches and edits an id-ordered message log held as shared, immutable chunks. Bulk
 * building passes entries through push, pushShared and close into finish, which recomputes the
 * totals. An edit copies the list object, swaps in a new version of the chunk it touches through
 * setChunk or directly, and leaves the source list as it was, while dropOldest changes its own
 * list in place. Lookups binary-search the chunks and then, for ids, the entries within one, so
 * they rely on ascending unique ids, on no chunk being empty, and on starts_ and size_ matching
 * the chunks after every change.
 */
#include "app/state/message_list.h"

#include <algorithm>

namespace tovrin::app {

namespace {

bool hasExtras(const Message& m) {
  return !m.attachments.isEmpty() || m.editedAt || m.pin || !m.reactions.isEmpty() || m.reply;
}

// A text read from UTF-8 keeps room for as many UTF-16 units as it had bytes, which non-Latin
// text does not fill; a held message keeps its text for long, so it keeps it without that room.
QString withoutSpareRoom(const QString& text) {
  return text.capacity() > text.size() ? QString(text.constData(), text.size()) : text;
}

}  // namespace

// Converts a message to its held form. `held` is the entry being replaced, if there is one, and
// serves just as a source of an extras block to share.
MessageList::Entry MessageList::Entry::of(const Message& m, const Entry* held) {
  Entry e{m.id, m.channelId, m.authorId, m.createdAt, withoutSpareRoom(m.author), withoutSpareRoom(m.content), {}};
  if (!hasExtras(m)) {
    return e;
  }
  // The block is compared by value, so an edit that changes the content but none of the extras
  // fields keeps pointing at the old block instead of allocating an equal one.
  if (held && held->extras) {
    const Extras& x = *held->extras;
    if (x.attachments == m.attachments && x.editedAt == m.editedAt && x.pin == m.pin && x.reactions == m.reactions &&
        x.reply == m.reply) {
      e.extras = held->extras;
      return e;
    }
  }
  auto* x = new Extras;
  x->attachments = m.attachments;
  x->editedAt = m.editedAt;
  x->pin = m.pin;
  x->reactions = m.reactions;
  x->reply = m.reply;
  e.extras.reset(x);
  return e;
}

Message MessageList::Entry::message() const {
  Message m;
  m.id = id;
  m.channelId = channelId;
  m.authorId = authorId;
  m.author = author;
  m.content = content;
  m.createdAt = createdAt;
  if (extras) {
    m.attachments = extras->attachments;
    m.editedAt = extras->editedAt;
    m.pin = extras->pin;
    m.reactions = extras->reactions;
    m.reply = extras->reply;
  }
  return m;
}

// Counts texts by their length at two bytes a UTF-16 unit, so an author "abc" adds 6. The pin and
// reply records lie inside Extras and are covered by its sizeof, which is why just their texts are
// added below.
qsizetype MessageList::Entry::bytes() const {
  auto text = [](const QString& t) { return t.size() * qsizetype(sizeof(QChar)); };
  qsizetype n = qsizetype(sizeof(Entry)) + text(author) + text(content);
  if (extras) {
    const Extras& x = *extras;
    n += qsizetype(sizeof(Extras));
    for (const Attachment& a : x.attachments) {
      n += qsizetype(sizeof(Attachment)) + text(a.id) + text(a.name) + text(a.mime);
    }
    for (const Reaction& r : x.reactions) {
      n += qsizetype(sizeof(Reaction)) + text(r.emoji) + r.users.size() * qsizetype(sizeof(qint64));
    }
    if (x.reply) {
      n += text(x.reply->author) + text(x.reply->excerpt);
    }
    if (x.pin) {
      n += text(x.pin->by);
    }
  }
  return n;
}

// The loop reads *this because `entries` has already been moved from. Lists hold the result as
// const, so the sum stays true for as long as the chunk lives.
MessageList::Held::Held(Chunk entries) : Chunk(std::move(entries)) {
  for (const Entry& e : *this) {
    bytes += e.bytes();
  }
}

bool MessageList::Entry::operator==(const Entry& o) const {
  if (id != o.id || channelId != o.channelId || authorId != o.authorId || createdAt != o.createdAt ||
      author != o.author || content != o.content) {
    return false;
  }
  // Also covers two null pointers, so the check after it sees exactly one side without extras.
  if (extras == o.extras) {
    return true;
  }
  if (!extras || !o.extras) {
    return false;  // a block is never made for a message without extras
  }
  const Extras& a = *extras;
  const Extras& b = *o.extras;
  return a.attachments == b.attachments && a.editedAt == b.editedAt && a.pin == b.pin && a.reactions == b.reactions &&
         a.reply == b.reply;
}

// Entries must arrive in ascending id order, since nothing here sorts. A chunk that reaches kChunk
// is handed over at once, so `current` is never left full and the caller has to close what
// remains.
void MessageList::push(Chunk& current, Entry e) {
  if (current.isEmpty()) {
    current.reserve(kChunk);
  }
  current.append(std::move(e));
  if (current.size() == kChunk) {
    chunks_.append(std::make_shared<const Held>(std::move(current)));
    current = Chunk();
  }
}

// Sharing works just when nothing is being gathered, because appending the chunk past a
// part-filled `current` would put it before older entries. Otherwise its entries are copied one by
// one, until a later chunk finds `current` empty again.
void MessageList::pushShared(Chunk& current, const HeldPtr& chunk) {
  if (current.isEmpty()) {
    chunks_.append(chunk);
    return;
  }
  for (const Entry& e : *chunk) {
    push(current, e);
  }
}

void MessageList::close(Chunk& current) {
  if (!current.isEmpty()) {
    // Gives back the room reserved for kChunk entries, which a short chunk would otherwise hold
    // for its whole life.
    current.squeeze();
    chunks_.append(std::make_shared<const Held>(std::move(current)));
    current = Chunk();
  }
}

void MessageList::finish(Chunk& current) {
  close(current);
  recount();
}

MessageList MessageList::fromSorted(const QList<Message>& messages) {
  MessageList out;
  Chunk current;
  for (const Message& m : messages) {
    out.push(current, Entry::of(m));
  }
  out.finish(current);
  return out;
}

MessageList MessageList::merged(const MessageList& held, const QList<Message>& incoming) {
  // Sorts pointers rather than messages; they point into `incoming`, which outlives this call.
  QList<const Message*> in;
  in.reserve(incoming.size());
  for (const Message& m : incoming) {
    in.append(&m);
  }
  // The sort must be stable: equal ids keep the order they were given in, and takeIncoming relies
  // on that to let the last one win.
  std::stable_sort(in.begin(), in.end(), [](const Message* a, const Message* b) { return a->id < b->id; });
  MessageList out;
  Chunk current;
  qsizetype next = 0;  // into `in`
  auto takeIncoming = [&](const Entry* heldOne) {
    // Of several with one id, the last one given wins.
    while (next + 1 < in.size() && in.at(next + 1)->id == in.at(next)->id) {
      ++next;
    }
    out.push(current, Entry::of(*in.at(next), heldOne));
    ++next;
  };
  // Walks both sequences in step. With held ids 1, 2, 4 and incoming 4, 3, 3, the sorted input is
  // 3, 3, 4: entries 1 and 2 are copied, the second 3 goes in before 4, and then the incoming 4
  // replaces the held one.
  for (const auto& chunk : held.chunks_) {
    if (next == in.size() || chunk->last().id < in.at(next)->id) {
      out.pushShared(current, chunk);  // nothing incoming falls into it
      continue;
    }
    for (const Entry& e : *chunk) {
      while (next < in.size() && in.at(next)->id < e.id) {
        takeIncoming(nullptr);
      }
      if (next < in.size() && in.at(next)->id == e.id) {
        takeIncoming(&e);
      } else {
        out.push(current, e);
      }
    }
  }
  // What is left is newer than every held message.
  while (next < in.size()) {
    takeIncoming(nullptr);
  }
  out.finish(current);
  return out;
}

void MessageList::recount() {
  starts_.resize(chunks_.size());
  qsizetype n = 0;
  qsizetype bytes = 0;
  for (qsizetype c = 0; c < chunks_.size(); ++c) {
    starts_[c] = n;
    n += chunks_.at(c)->size();
    bytes += chunks_.at(c)->bytes;
  }
  size_ = n;
  bytes_ = bytes;
}

// Needs 0 <= i < size_. The chunk is the one before the first start greater than i: with starts 0,
// 64, 128, index 64 stops at 128 and gives chunk 1, position 0.
std::pair<qsizetype, qsizetype> MessageList::locate(qsizetype i) const {
  const auto it = std::upper_bound(starts_.cbegin(), starts_.cend(), i);
  const qsizetype c = qsizetype(it - starts_.cbegin()) - 1;
  return {c, i - starts_.at(c)};
}

Message MessageList::at(qsizetype i) const {
  const auto [c, p] = locate(i);
  return chunks_.at(c)->at(p).message();
}

qsizetype MessageList::chunkFor(qint64 id) const {
  const auto it = std::lower_bound(chunks_.cbegin(), chunks_.cend(), id,
                                   [](const HeldPtr& ch, qint64 v) { return ch->last().id < v; });
  return qsizetype(it - chunks_.cbegin());
}

std::optional<qsizetype> MessageList::indexOf(qint64 id) const {
  const qsizetype c = chunkFor(id);
  if (c == chunks_.size()) {
    return std::nullopt;
  }
  const Chunk& chunk = *chunks_.at(c);
  const auto it = std::lower_bound(chunk.cbegin(), chunk.cend(), id, [](const Entry& e, qint64 v) { return e.id < v; });
  // An id that falls in a gap lands on the next greater entry, so the id itself has to be
  // compared.
  if (it == chunk.cend() || it->id != id) {
    return std::nullopt;
  }
  return starts_.at(c) + qsizetype(it - chunk.cbegin());
}

std::optional<Message> MessageList::byId(qint64 id) const {
  const auto i = indexOf(id);
  return i ? std::optional<Message>(at(*i)) : std::nullopt;
}

MessageList::Chunk MessageList::copyOf(const Chunk& chunk, qsizetype extra) {
  // A plain copy would share the chunk and grow it on the first change with spare room that
  // every held chunk would then keep.
  Chunk out;
  out.reserve(chunk.size() + extra);
  out.append(chunk);
  return out;
}

// Replaces chunk c and keeps bytes_ right, but leaves size_ and starts_ alone; a caller that
// changes the number of entries must call recount afterwards. An emptied chunk is removed, and one
// above 128 entries is split, so 129 become 64 and 65.
void MessageList::setChunk(qsizetype c, Chunk chunk) {
  bytes_ -= chunks_.at(c)->bytes;
  if (chunk.isEmpty()) {
    chunks_.removeAt(c);
  } else if (chunk.size() > 2 * kChunk) {
    // The tail has to be taken before the resize cuts those entries off.
    Chunk tail = chunk.mid(kChunk);
    chunk.resize(kChunk);
    chunk.squeeze();
    chunks_[c] = std::make_shared<const Held>(std::move(chunk));
    chunks_.insert(c + 1, std::make_shared<const Held>(std::move(tail)));
    bytes_ += chunks_.at(c)->bytes + chunks_.at(c + 1)->bytes;
  } else {
    chunks_[c] = std::make_shared<const Held>(std::move(chunk));
    bytes_ += chunks_.at(c)->bytes;
  }
}

MessageList MessageList::withMerged(const Message& message) const {
  MessageList out = *this;
  // Strictly less, so a message with the newest held id goes on to the replacing path below.
  if (chunks_.isEmpty() || chunks_.last()->last().id < message.id) {
    // The common case: a new message at the end.
    if (!chunks_.isEmpty() && chunks_.last()->size() < kChunk) {
      Chunk tail = copyOf(*chunks_.last(), 1);
      tail.append(Entry::of(message));
      out.bytes_ -= chunks_.last()->bytes;
      out.chunks_.last() = std::make_shared<const Held>(std::move(tail));
      out.bytes_ += out.chunks_.last()->bytes;
    } else {
      Chunk fresh;
      fresh.reserve(1);
      fresh.append(Entry::of(message));
      out.chunks_.append(std::make_shared<const Held>(std::move(fresh)));
      // size_ is still the old count here, which is the index of the new message.
      out.starts_.append(size_);
      out.bytes_ += out.chunks_.last()->bytes;
    }
    ++out.size_;
    return out;
  }
  const qsizetype c = chunkFor(message.id);
  const Chunk& held = *chunks_.at(c);
  const auto at =
      std::lower_bound(held.cbegin(), held.cend(), message.id, [](const Entry& e, qint64 v) { return e.id < v; });
  const qsizetype p = qsizetype(at - held.cbegin());
  // Replacing keeps the entry count, so starts_ and size_ stay valid without a recount.
  if (at != held.cend() && at->id == message.id) {
    Chunk chunk = copyOf(held, 0);
    chunk[p] = Entry::of(message, &held.at(p));
    out.setChunk(c, std::move(chunk));
    return out;
  }
  Chunk chunk = copyOf(held, 1);
  chunk.insert(p, Entry::of(message));
  out.setChunk(c, std::move(chunk));
  out.recount();
  return out;
}

// The message should carry the id already held at i, since its position is not looked up again and
// another id could break the order.
MessageList MessageList::withReplaced(qsizetype i, const Message& message) const {
  MessageList out = *this;
  const auto [c, p] = locate(i);
  Chunk chunk = copyOf(*chunks_.at(c), 0);
  chunk[p] = Entry::of(message, &chunks_.at(c)->at(p));
  out.setChunk(c, std::move(chunk));
  return out;
}

MessageList MessageList::withRemoved(qsizetype i) const {
  MessageList out = *this;
  const auto [c, p] = locate(i);
  Chunk chunk = copyOf(*chunks_.at(c), 0);
  chunk.removeAt(p);
  out.setChunk(c, std::move(chunk));
  out.recount();
  return out;
}

qsizetype MessageList::dropOldest(qsizetype keep, qsizetype mostBytes) {
  qsizetype dropped = 0;
  qsizetype droppedBytes = 0;
  qsizetype chunks = 0;
  while (chunks < chunks_.size()) {
    const Held& oldest = *chunks_.at(chunks);
    // Asks whether enough would stay after this chunk goes. With three chunks of 64 and keep 100,
    // the first goes because 128 stay, and the second does not because just 64 would.
    const bool byCount = size_ - dropped - oldest.size() >= keep;
    // The byte bound may go below `keep`, but it never takes the last chunk here; that one is
    // trimmed by message further down.
    const bool byBytes = bytes_ - droppedBytes > mostBytes && chunks + 1 < chunks_.size();
    if (!byCount && !byBytes) {
      break;
    }
    dropped += oldest.size();
    droppedBytes += oldest.bytes;
    ++chunks;
  }
  if (chunks > 0) {
    chunks_.remove(0, chunks);
    starts_.remove(0, chunks);
    // Shifts the remaining starts back to zero: dropping 64 from 0, 64, 128 leaves 64, 128, which
    // become 0, 64.
    for (qsizetype& start : starts_) {
      start -= dropped;
    }
    size_ -= dropped;
    bytes_ -= droppedBytes;
  }
  if (bytes_ > mostBytes && chunks_.size() == 1 && chunks_.first()->size() > 1) {
    // One chunk of very large messages: its oldest go one by one, the newest stays.
    const Held& only = *chunks_.first();
    qsizetype bytes = only.bytes;
    qsizetype n = 0;
    while (only.size() - n > 1 && bytes > mostBytes) {
      bytes -= only.at(n).bytes();
      ++n;
    }
    // The copy is made before setChunk releases the old chunk that `only` refers to.
    setChunk(0, copyOf(only.mid(n), 0));
    recount();
    dropped += n;
  }
  return dropped;
}

QList<Message> MessageList::toList() const {
  QList<Message> out;
  out.reserve(size_);
  for (const auto& chunk : chunks_) {
    for (const Entry& e : *chunk) {
      out.append(e.message());
    }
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
  // Equal logs may be cut into chunks differently, depending on how they were built, so each side
  // keeps its own chunk and position. Stepping one chunk at a time suffices because none is empty.
  auto a = chunks_.cbegin();
  auto b = other.chunks_.cbegin();
  qsizetype pa = 0;
  qsizetype pb = 0;
  for (qsizetype n = 0; n < size_; ++n) {
    if (!((**a).at(pa) == (**b).at(pb))) {
      return false;
    }
    if (++pa == (**a).size()) {
      ++a;
      pa = 0;
    }
    if (++pb == (**b).size()) {
      ++b;
      pb = 0;
    }
  }
  return true;
}

}  // namespace tovrin::app
