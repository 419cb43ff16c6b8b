#pragma once

// What the chat list shows, as data: the top row, the rows and what the pane tells every row.
// The list paints and hit-tests from this alone; the pane hears back through ListAction.

#include <functional>
#include <optional>

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include "app/proto/server_records.h"
#include "app/state/chat_rows.h"
#include "app/state/mentions.h"

namespace tovrin::app {

class AppLocalizations;
class VoicePlayer;

/// The first item of the list: the state of the history.
enum class TopRow { failed, loading, more, start, empty };

struct ChatListModel {
  TopRow top = TopRow::loading;
  QString channelName;
  QList<ChatRow> rows;
  std::optional<qint64> me;
  bool edits = false;   // the server allows message edits
  bool canPin = false;  // the server keeps pins
  bool touch = false;
  std::optional<qint64> editing;
  std::optional<qint64> highlight;      // jumped to, for a second
  std::optional<qint64> confirmDelete;  // whose delete waits for a yes
  QSet<qint64> loadedIds;               // quotes of these jump
  std::function<QString(qint64 user)> nameOf;
  std::function<std::optional<QString>(qint64 user)> nicknameOf;
  std::function<bool(const Message&)> mentionsMe;
  MentionLookup mentionLookup;
  std::function<std::optional<Message>(qint64 id)> messageById;
  std::function<std::optional<Profile>(qint64 user)> profileOf;
  std::function<bool(const OutboxItem&)> canGiveUp;
  QString myName;
  /// The download address of an attachment by its id; none shows no pictures.
  std::function<QUrl(const QString& attachmentId)> fileUri;
  /// Plays voice messages here; none shows them as a line.
  VoicePlayer* voicePlayer = nullptr;
  bool voicePlaysHere = true;
  int generation = 0;  // raised by the pane on each build whose rows changed
};

/// What a press in the list asks of the pane.
struct ListAction {
  enum class Kind {
    retryHistory,
    reply,
    react,
    pin,
    unpin,
    edit,
    askDelete,
    confirmDelete,
    cancelDelete,
    copy,
    quote,
    toggleReaction,
    link,
    mention,
    outboxRetry,
    outboxEdit,
    outboxDiscard,
    openAttachment,
    voiceToggle,
    voiceSeek,
  };
  Kind kind = Kind::retryHistory;
  qint64 id = 0;        // the message, the quoted message, the user or the outbox item's number
  QString emoji;        // toggleReaction
  QUrl url;             // link, attachment, voice message
  QString key;          // the voice message's attachment id
  double fraction = 0;  // voiceSeek
  bool operator==(const ListAction&) const = default;
};

}  // namespace tovrin::app
