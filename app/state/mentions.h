#pragma once

// Mentions: an at sign that does not follow a name character, then 2 to 32 ASCII letters,
// digits or underscores. The functions are pure; MembersLookup keeps the index it built.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "app/l10n/app_localizations.h"
#include "app/proto/server_records.h"
#include "app/state/persistent_map.h"
#include "app/state/text_value.h"

namespace tovrin::app {

/// How a message concerns the signed-in user.
enum class MentionKind { mention, reply, everyone };
QString toString(MentionKind kind);

/// The user that stands for a mention of all members.
const User& everyoneUser();

/// A name as typed to the user it stands for, or none.
using MentionLookup = std::function<std::optional<User>(const QString& name)>;

struct FoundMention {
  qsizetype start = 0;  // the at sign
  qsizetype end = 0;    // just after the name
  User user;
  bool operator==(const FoundMention&) const = default;
};

struct MentionPiece {
  bool link = false;
  QString text;
  std::optional<User> user;
  bool operator==(const MentionPiece&) const = default;
};

struct MentionQuery {
  qsizetype start = 0;  // the at sign
  qsizetype end = 0;    // just after the name run around the caret
  QString word;         // from after the at sign to the caret
  bool operator==(const MentionQuery&) const = default;
};

QList<FoundMention> findMentions(const QString& text, const MentionLookup& lookup);
std::optional<MentionKind> mentionOf(const Message& message, const std::optional<User>& me);
/// At most 6 users to offer for the typed query, the everyone user last when it fits.
QList<User> mentionCandidates(const QString& query, const QList<User>& users, std::optional<qint64> myId,
                              const QSet<qint64>& online);
std::optional<MentionQuery> mentionQueryAt(const TextValue& value);
QList<MentionPiece> splitMentions(const QString& text, const MentionLookup& lookup);

/// Lower-cased user names to users (the later of two equal names wins); "everyone" in any case
/// gives the everyone user.
MentionLookup userLookup(const QList<User>& users);

/// The mention lookup over a members table, as `userLookup` answers, with its index built only
/// when a name other than "everyone" is first asked for, and kept for as long as the table stays
/// the same. Handing out a lookup costs nothing, so a flood of member frames builds nothing
/// while no text needs a name resolved.
class MembersLookup {
 public:
  MentionLookup lookupFor(const PersistentMap<qint64, User>& users);
  /// How many indexes were built.
  int builds() const { return shared_->builds; }

 private:
  struct Shared {
    std::optional<PersistentMap<qint64, User>> from;
    QHash<QString, User> index;
    int builds = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

/// A one-line plain excerpt of at most `limit` code points, "…" after it when cut.
QString messageExcerpt(const AppLocalizations& texts, const Message& message, int limit);
/// The (body, title) of a desktop notice for a message that concerns me.
std::pair<QString, QString> mentionNoticeText(const AppLocalizations& texts, const Message& message, MentionKind kind,
                                              const QString& channelLabel, const std::optional<QString>& authorLabel);
/// The value with "@name" put in place of the query, a blank after it unless one follows.
TextValue applyMention(const TextValue& value, const MentionQuery& query, const QString& name);

}  // namespace tovrin::app
