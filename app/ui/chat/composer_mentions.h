#pragma once

// Follows the word under the composer's caret: offers people for a mention, moves the selection
// with the arrow keys, inserts the chosen name, and reports typing to the server.

#include <optional>
#include <utility>

#include <QList>
#include <QObject>

#include "app/state/mentions.h"
#include "base/clock.h"

namespace tovrin::app {

class ComposerState;
struct ComposerKey;

class ComposerMentions : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kFocusLossMs = 150;

  ComposerMentions(ComposerState& composer, base::Timers& timers, QObject* parent = nullptr);
  ~ComposerMentions() override;

  /// Listener of the composer value (text, caret or composing range changed).
  void follow();
  static bool sameUsers(const QList<User>& a, const QList<User>& b);
  void pick(const User& user);
  bool close();
  bool open() const { return !users_.isEmpty(); }
  /// The keys while the list is open; false lets the composer handle them.
  bool key(const ComposerKey& key);
  /// Listener of the composer's focus; `foreground` is false while the application is in the background.
  void onComposerFocus(bool hasFocus, const std::function<bool()>& foreground);
  void openMention(const User& user);
  /// Listener of the composer value for typing notices.
  void typingFollow();
  /// The text seen last, set from a restored draft before the listeners are attached.
  void setLastText(const QString& text) { lastText_ = text; }

  const QList<User>& users() const { return users_; }
  int index() const { return index_; }
  const std::optional<MentionQuery>& query() const { return query_; }

 private:
  ComposerState& composer_;
  base::Timers& timers_;
  std::optional<MentionQuery> query_;
  QList<User> users_;
  int index_ = 0;
  std::optional<std::pair<qsizetype, QString>> dismissed_;
  QString lastText_;
  base::TimerId focusTimer_ = 0;
};

}  // namespace tovrin::app
