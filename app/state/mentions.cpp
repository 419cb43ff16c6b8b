/*
 * Finds @names in text, resolves them through a lookup given by the caller, and supports
 * completing them while typing. findMentions does the scanning for mentionOf, which decides
 * whether a message concerns me, and for splitMentions, which cuts text for display; both take
 * links out first. While typing, mentionQueryAt finds the unfinished name at the caret,
 * mentionCandidates ranks users for it and applyMention writes the chosen one. The query's indexes
 * hold only for the text it was made from.
 */
#include "app/state/mentions.h"

#include <algorithm>

#include <QHash>

#include "app/copy/message_text.h"
#include "app/state/format_parts.h"
#include "app/state/links.h"

namespace tovrin::app {

namespace {

constexpr qsizetype kMinName = 2;
constexpr qsizetype kMaxName = 32;
const QString kEveryone = QStringLiteral("everyone");

bool isNameChar(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
}

// Every blank counts for a line break's surroundings, as trimming sees it.
bool isWhite(QChar c) {
  return _isSpace(c);
}

}  // namespace

QString toString(MentionKind kind) {
  switch (kind) {
    case MentionKind::mention:
      return QStringLiteral("MentionKind.mention");
    case MentionKind::reply:
      return QStringLiteral("MentionKind.reply");
    case MentionKind::everyone:
      return QStringLiteral("MentionKind.everyone");
  }
  return {};
}

const User& everyoneUser() {
  static const User kUser{0, kEveryone};
  return kUser;
}

QList<FoundMention> findMentions(const QString& text, const MentionLookup& lookup) {
  QList<FoundMention> found;
  qsizetype i = 0;
  while (i < text.size()) {
    // A name character before the "@" makes it part of a word, so "a@bob" mentions nobody.
    if (text.at(i) != u'@' || (i > 0 && isNameChar(text.at(i - 1)))) {
      ++i;
      continue;
    }
    qsizetype end = i + 1;
    while (end < text.size() && isNameChar(text.at(end))) {
      ++end;
    }
    const qsizetype length = end - i - 1;
    // The run of name characters is looked up whole or not at all: "@bobby" does not find bob, and
    // a run of 33 characters is not cut to 32.
    if (length >= kMinName && length <= kMaxName) {
      if (auto user = lookup(text.mid(i + 1, length))) {
        found.append(FoundMention{i, end, *user});
      }
    }
    // Only the scanned run is skipped, so in "@@bob" the second "@" is still tried and finds bob.
    i = std::max(end, i + 1);
  }
  return found;
}

std::optional<MentionKind> mentionOf(const Message& message, const std::optional<User>& me) {
  if (!me || message.authorId == me->id) {
    return std::nullopt;
  }
  const QString myName = me->username.toLower();
  const MentionLookup lookup = [&](const QString& name) -> std::optional<User> {
    const QString lower = name.toLower();
    if (lower == myName) {
      return *me;
    }
    if (lower == kEveryone) {
      return everyoneUser();
    }
    return std::nullopt;
  };
  // Only remembered here, because a direct mention later in the message outranks it. A reply
  // counts last, when the text holds neither.
  bool everyone = false;
  for (const FormatPart& part : formatParts(message.content)) {
    const auto* para = std::get_if<FormatParagraph>(&part);
    if (!para) {
      continue;  // code blocks never mention
    }
    for (const FormatRun& run : para->runs) {
      if (run.code) {
        continue;
      }
      for (const LinkPiece& piece : splitLinks(run.text)) {
        if (piece.link) {
          continue;
        }
        for (const FoundMention& m : findMentions(piece.text, lookup)) {
          // "everyone" is checked first so that a user named everyone cannot pass for me.
          if (m.user.id == everyoneUser().id && m.user.username == kEveryone) {
            everyone = true;
          } else {
            return MentionKind::mention;
          }
        }
      }
    }
  }
  if (everyone) {
    return MentionKind::everyone;
  }
  // The reply is matched by author name without regard to case.
  if (message.reply && message.reply->author.toLower() == myName) {
    return MentionKind::reply;
  }
  return std::nullopt;
}

QList<User> mentionCandidates(const QString& query, const QList<User>& users, std::optional<qint64> myId,
                              const QSet<qint64>& online) {
  const QString q = query.toLower();
  QList<User> prefix;
  QList<User> infix;
  for (const User& u : users) {
    const QString name = u.username.toLower();
    if ((myId && u.id == *myId) || name == kEveryone) {
      continue;
    }
    if (name.startsWith(q)) {
      prefix.append(u);
    } else if (name.contains(q)) {
      infix.append(u);
    }
  }
  // An exact match comes first, then users online, then the rest, each by lower-case name.
  const auto order = [&](const User& a, const User& b) {
    const QString an = a.username.toLower();
    const QString bn = b.username.toLower();
    if ((an == q) != (bn == q)) {
      return an == q;
    }
    if (online.contains(a.id) != online.contains(b.id)) {
      return online.contains(a.id);
    }
    return an < bn;  // by code units
  };
  std::stable_sort(prefix.begin(), prefix.end(), order);
  std::stable_sort(infix.begin(), infix.end(), order);
  const bool offerEveryone = !q.isEmpty() && kEveryone.startsWith(q);
  // Names that start with the query precede those that merely contain it, even when only the
  // latter are online.
  QList<User> out = prefix + infix;
  // "everyone" takes one of the six places. It is offered for a query such as "ev" but not for an
  // empty one, which matches all users.
  out = out.mid(0, offerEveryone ? 5 : 6);
  if (offerEveryone) {
    out.append(everyoneUser());
  }
  return out;
}

std::optional<MentionQuery> mentionQueryAt(const TextValue& value) {
  if (!value.isCollapsed() || value.start() < 0) {
    return std::nullopt;
  }
  const QString& text = value.text;
  const qsizetype caret = value.selectionBase;
  if (caret > text.size()) {
    return std::nullopt;
  }
  qsizetype runStart = caret;
  while (runStart > 0 && isNameChar(text.at(runStart - 1))) {
    --runStart;
    // Gives up at the 33rd name character, which also bounds the walk back.
    if (caret - runStart > kMaxName) {
      return std::nullopt;
    }
  }
  if (runStart == 0 || text.at(runStart - 1) != u'@') {
    return std::nullopt;
  }
  const qsizetype at = runStart - 1;
  if (at > 0 && isNameChar(text.at(at - 1))) {
    return std::nullopt;
  }
  qsizetype pos = 0;
  for (const LinkPiece& piece : splitLinks(text)) {
    if (piece.link && at >= pos && at < pos + piece.text.size()) {
      return std::nullopt;
    }
    pos += piece.text.size();
  }
  // The range runs past the caret to the end of the name, while the query stops at the caret. With
  // the caret after "@bo" in "@bob" the query is "bo", yet the whole "@bob" gets replaced.
  qsizetype end = caret;
  while (end < text.size() && isNameChar(text.at(end))) {
    ++end;
  }
  return MentionQuery{at, end, text.mid(runStart, caret - runStart)};
}

QList<MentionPiece> splitMentions(const QString& text, const MentionLookup& lookup) {
  QList<MentionPiece> out;
  for (const LinkPiece& piece : splitLinks(text)) {
    if (piece.link) {
      out.append(MentionPiece{true, piece.text, std::nullopt});
      continue;
    }
    qsizetype from = 0;
    // The indexes count from the start of the piece, not of the whole text. A name that the lookup
    // does not know stays in the plain text.
    for (const FoundMention& m : findMentions(piece.text, lookup)) {
      if (m.start > from) {
        out.append(MentionPiece{false, piece.text.mid(from, m.start - from), std::nullopt});
      }
      out.append(MentionPiece{false, piece.text.mid(m.start, m.end - m.start), m.user});
      from = m.end;
    }
    if (from < piece.text.size()) {
      out.append(MentionPiece{false, piece.text.mid(from), std::nullopt});
    }
  }
  return out;
}

MentionLookup userLookup(const QList<User>& users) {
  QHash<QString, User> byName;
  for (const User& u : users) {
    // Of two names that differ only in case, the later user wins.
    byName.insert(u.username.toLower(), u);
  }
  // The table is captured by value, so the lookup may outlive this call.
  return [byName](const QString& name) -> std::optional<User> {
    const QString lower = name.toLower();
    if (lower == kEveryone) {
      return everyoneUser();
    }
    const auto it = byName.constFind(lower);
    return it == byName.cend() ? std::nullopt : std::optional<User>(*it);
  };
}

MentionLookup MembersLookup::lookupFor(const PersistentMap<qint64, User>& users) {
  // Each lookup keeps its own table; the index is shared and made again only for a lookup
  // whose table differs from the one it was built from.
  struct Table {
    PersistentMap<qint64, User> users;
    std::optional<QHash<QString, User>> index;
  };
  // Held by pointer so that copies of the returned function share one index, built once at most.
  auto table = std::make_shared<Table>(Table{users, std::nullopt});
  // Weak, so a lookup may outlive its MembersLookup; it then builds an index of its own and shares
  // it with nobody.
  std::weak_ptr<Shared> weak = shared_;
  return [table, weak](const QString& name) -> std::optional<User> {
    const QString lower = name.toLower();
    if (lower == kEveryone) {
      return everyoneUser();
    }
    // The index is made at the first name that needs it, so a lookup that is never asked, or only
    // for "everyone", costs no build.
    if (!table->index) {
      const auto shared = weak.lock();
      if (shared && shared->from && *shared->from == table->users) {
        table->index = shared->index;
      } else {
        QHash<QString, User> index;
        index.reserve(table->users.size());
        table->users.forEach([&index](const qint64&, const User& u) { index.insert(u.username.toLower(), u); });
        table->index = index;
        if (shared) {
          shared->from = table->users;
          shared->index = std::move(index);
          ++shared->builds;
        }
      }
    }
    const auto it = table->index->constFind(lower);
    return it == table->index->cend() ? std::nullopt : std::optional<User>(*it);
  };
}

QString messageExcerpt(const AppLocalizations& texts, const Message& message, int limit) {
  QString text;
  if (!message.content.isEmpty()) {
    text = plainText(message.content, formatParts);
  } else if (!message.attachments.isEmpty()) {
    text = attachmentWords(texts, message.attachments.first().mime);
  }
  // A line break with the white space around it becomes one blank.
  QString joined;
  joined.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) != u'\n' && text.at(i) != u'\r') {
      joined.append(text.at(i));
      continue;
    }
    // Blanks before the break are already in `joined` and are taken back; those after it are
    // skipped. "a \r\n b" becomes "a b".
    while (!joined.isEmpty() && isWhite(joined.back())) {
      joined.chop(1);
    }
    while (i + 1 < text.size() && isWhite(text.at(i + 1))) {
      ++i;
    }
    joined.append(u' ');
  }
  // Cutting by code points keeps a surrogate pair, such as an emoji's, from being split. The
  // ellipsis comes on top of the limit, so 140 gives at most 141.
  const QList<uint> codePoints = joined.toUcs4();
  if (codePoints.size() <= limit) {
    return joined;
  }
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), limit) + QChar(0x2026);
}

std::pair<QString, QString> mentionNoticeText(const AppLocalizations& texts, const Message& message, MentionKind kind,
                                              const QString& channelLabel, const std::optional<QString>& authorLabel) {
  const QString author = authorLabel.value_or(message.author);
  TextKey title = TextKey::mentionYouTitle;
  switch (kind) {
    case MentionKind::mention:
      title = TextKey::mentionYouTitle;
      break;
    case MentionKind::everyone:
      title = TextKey::mentionEveryoneTitle;
      break;
    case MentionKind::reply:
      title = TextKey::mentionReplyTitle;
      break;
  }
  // The body comes first in the pair and the title second.
  return {messageExcerpt(texts, message, 140), texts.text(title, author, channelLabel)};
}

TextValue applyMention(const TextValue& value, const MentionQuery& query, const QString& name) {
  const QString& text = value.text;
  // A blank that already follows is reused rather than doubled, and the caret then stops before
  // it. Otherwise "hi @bo" completed with bob becomes "hi @bob " with the caret at 8, behind the
  // added blank.
  const bool blankFollows = query.end < text.size() && _isSpace(text.at(query.end));
  const QString insert = QLatin1Char('@') + name + (blankFollows ? QString() : QStringLiteral(" "));
  QString next = text;
  next.replace(query.start, query.end - query.start, insert);
  return TextValue::collapsed(next, query.start + insert.size());
}

}  // namespace tovrin::app
