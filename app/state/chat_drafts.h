#pragma once

// Unfinished composer state per text channel, kept in memory for the session. Generic over the
// chat screens' pending-image type, which this layer does not know.

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>

#include "app/state/text_value.h"

namespace tovrin::app {

template <typename Image>
struct ChatDraft {
  TextValue text;
  QList<Image> images;
  std::optional<qint64> replyTo;
  std::optional<qint64> editing;
  std::shared_ptr<const ChatDraft> aside;  // the new message an edit set aside

  /// White space counts as text.
  bool isEmpty() const {
    return text.text.isEmpty() && images.isEmpty() && !editing && !replyTo && (!aside || aside->isEmpty());
  }
};

template <typename Image>
class ChatDrafts {
 public:
  using Draft = ChatDraft<Image>;
  /// An open pane's handler for drafts handed back to it; compared by identity.
  using Receiver = std::shared_ptr<const std::function<void(const Draft&)>>;

  std::optional<Draft> of(qint64 channel) const {
    const auto it = drafts_.constFind(channel);
    return it == drafts_.cend() ? std::nullopt : std::optional<Draft>(*it);
  }

  /// Stores the draft; an empty one removes the channel's entry.
  void put(qint64 channel, const Draft& draft) {
    if (draft.isEmpty()) {
      drafts_.remove(channel);
    } else {
      drafts_.insert(channel, draft);
    }
  }

  std::optional<Draft> remove(qint64 channel) {
    auto out = of(channel);
    drafts_.remove(channel);
    return out;
  }

  Receiver attach(qint64 channel, Receiver receiver) {
    receivers_.insert(channel, receiver);
    return receiver;
  }

  /// Only this very receiver: a newer pane of the same channel keeps its own.
  void detach(qint64 channel, const Receiver& receiver) {
    const auto it = receivers_.constFind(channel);
    if (it != receivers_.cend() && *it == receiver) {
      receivers_.erase(it);
    }
  }

  Receiver receiverOf(qint64 channel) const { return receivers_.value(channel); }

  /// A draft coming back from a failed send: to the open pane of the channel, else merged into
  /// the stored draft.
  void giveBack(qint64 channel, const Draft& draft) {
    if (const Receiver receiver = receiverOf(channel); receiver && *receiver) {
      (*receiver)(draft);
      return;
    }
    const auto stored = of(channel);
    put(channel, stored ? mergeBack(draft, *stored) : draft);
  }

  /// The given draft is always a new message; an edit in progress keeps it aside until it ends.
  static Draft mergeBack(const Draft& given, const Draft& current) {
    if (current.editing) {
      Draft out = current;
      out.aside = std::make_shared<const Draft>(current.aside ? mergeBack(given, *current.aside) : given);
      return out;
    }
    Draft out;
    if (current.text.text.isEmpty()) {
      out.text = given.text;
    } else if (given.text.text.isEmpty()) {
      out.text = current.text;
    } else {
      const QString joined = given.text.text + QLatin1Char('\n') + current.text.text;
      out.text = TextValue::collapsed(joined, joined.size());
    }
    out.images = given.images + current.images;
    out.replyTo = current.replyTo ? current.replyTo : given.replyTo;
    return out;
  }

 private:
  QHash<qint64, Draft> drafts_;
  QHash<qint64, Receiver> receivers_;
};

}  // namespace tovrin::app
