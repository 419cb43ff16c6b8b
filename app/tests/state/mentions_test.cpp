/*
 * Checks how @names in chat text are found, offered while typing, resolved to users and turned
 * into notices. Text parsing asks a lookup that maps a name to a user or to nothing, so the tests
 * can hand in small fakes as well as the real member lookups. A query found at the caret is passed
 * on to the function that writes the chosen name back into the text. Where lists are compared,
 * their order counts too.
 */
#include <gtest/gtest.h>

#include "app/state/mentions.h"
#include "app/tests/l10n/qstring_printer.h"
#include "world_test_support.h"

namespace tovrin::app {
namespace {

const User kMe{1, QStringLiteral("Me")};

// Copies the list into the lambda, so the lookup may outlive the argument. The id is the index
// plus 10, which makes the first name 10; the comparison is exact, case included.
MentionLookup knows(QStringList names) {
  return [names](const QString& name) -> std::optional<User> {
    if (names.contains(name)) {
      return User{qint64(names.indexOf(name)) + 10, name};
    }
    return std::nullopt;
  };
}

TEST(FindMentions, NameRules) {
  const QString long33(33, u'a');
  const QString long32(32, u'a');
  struct Case {
    QString text;
    QStringList found;  // names looked up and found, in order
  };
  // A name has 2 to 32 characters: 33 letters give no mention at all, not one cut to 32. A letter
  // or digit right before the @ rules it out, while a bracket or another @ does not. In @josé the
  // name ends before the é, which leaves jos.
  const Case cases[] = {
      {QStringLiteral("@al"), {QStringLiteral("al")}},
      {QStringLiteral("@a"), {}},
      {QStringLiteral("@") + long33, {}},
      {QStringLiteral("@") + long32, {long32}},
      {QStringLiteral("x@al 1@al"), {}},
      {QStringLiteral("(@al) @al_2!"), {QStringLiteral("al"), QStringLiteral("al_2")}},
      {QStringLiteral("@josé"), {QStringLiteral("jos")}},
      {QStringLiteral("@@al"), {QStringLiteral("al")}},
  };
  QStringList asked;
  const MentionLookup lookup = [&](const QString& name) -> std::optional<User> {
    asked << name;
    return User{5, name};
  };
  for (const auto& c : cases) {
    QStringList found;
    for (const FoundMention& m : findMentions(c.text, lookup)) {
      found << m.user.username;
      // The span runs from the @ to just past the name: in (@al) it is 1 to 4, and mid(1, 3) gives
      // @al.
      EXPECT_EQ(c.text.mid(m.start, m.end - m.start), QLatin1Char('@') + m.user.username);
    }
    EXPECT_EQ(found, c.found) << c.text.toStdString();
  }
}

TEST(MentionOf, DecidesHowAMessageConcernsMe) {
  struct Case {
    const char* content;
    qint64 author;
    std::optional<QString> replyAuthor;
    std::optional<MentionKind> kind;
  };
  // A direct mention beats @everyone even when it comes later in the text, and @everyone beats a
  // reply to me. Names inside code or links don't count, bold ones do.
  const Case cases[] = {
      {"hi @me", 2, std::nullopt, MentionKind::mention},
      {"hi @ME", 2, std::nullopt, MentionKind::mention},
      {"hi @me", 1, std::nullopt, std::nullopt},  // my own message
      {"@everyone look", 1, std::nullopt, std::nullopt},
      {"@Everyone then @me", 2, std::nullopt, MentionKind::mention},
      {"@everyone look", 2, std::nullopt, MentionKind::everyone},
      {"`@me` and ```\n@me\n``` and https://x.io/@me", 2, std::nullopt, std::nullopt},
      {"**@me**", 2, std::nullopt, MentionKind::mention},
      {"thanks", 2, QStringLiteral("ME"), MentionKind::reply},
      {"@everyone", 2, QStringLiteral("me"), MentionKind::everyone},
      {"thanks", 2, QStringLiteral("other"), std::nullopt},
      {"hi @mee", 2, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Message m = test::msg(5, 10, c.author, QString::fromUtf8(c.content));
    if (c.replyAuthor) {
      m.reply = Quote{3, *c.replyAuthor, QStringLiteral("x"), false};
    }
    EXPECT_EQ(mentionOf(m, kMe), c.kind) << c.content;
  }
  // With no current user, even @me concerns nobody and yields no kind.
  EXPECT_EQ(mentionOf(test::msg(5, 10, 2, QStringLiteral("@me")), std::nullopt), std::nullopt);
  EXPECT_EQ(toString(MentionKind::everyone), QStringLiteral("MentionKind.everyone"));
}

QStringList names(const QList<User>& users) {
  QStringList out;
  for (const User& u : users) {
    out << u.username;
  }
  return out;
}

TEST(MentionCandidates, OrdersAndCuts) {
  const QList<User> users{{1, QStringLiteral("Me")},     {2, QStringLiteral("joanna")}, {3, QStringLiteral("anna")},
                          {4, QStringLiteral("ann")},    {5, QStringLiteral("Bob")},    {6, QStringLiteral("EVERYONE")},
                          {7, QStringLiteral("eve")},    {8, QStringLiteral("lee")},    {9, QStringLiteral("reed")},
                          {10, QStringLiteral("steve")}, {11, QStringLiteral("zed")},   {12, QStringLiteral("ezra")}};
  const QSet<qint64> online{3};
  // The full match ann leads although only anna is online; joanna merely contains the text and
  // comes last.
  EXPECT_EQ(names(mentionCandidates(QStringLiteral("ANN"), users, 1, online)), (QStringList{"ann", "anna", "joanna"}));
  // Me is left out because id 1 is the asking user. Names that start with e come before names that
  // contain it, and everyone takes the last of six places, so zed matches but is cut.
  const QStringList e = names(mentionCandidates(QStringLiteral("e"), users, 1, online));
  EXPECT_EQ(e, (QStringList{"eve", "ezra", "lee", "reed", "steve", "everyone"}));
  // Id 0 belongs to the built-in everyone entry; the member called EVERYONE has id 6 and must not
  // take its place.
  EXPECT_EQ(mentionCandidates(QStringLiteral("e"), users, 1, online).last().id, 0);
  const QStringList all = names(mentionCandidates(QString(), users, 1, online));
  EXPECT_EQ(all.size(), 6);
  EXPECT_EQ(all.first(), QStringLiteral("anna"));  // online first
  EXPECT_FALSE(all.contains(QStringLiteral("everyone")));
  EXPECT_FALSE(all.contains(QStringLiteral("Me")));
}

TEST(MentionQueryAt, FindsTheWordUnderTheCaret) {
  struct Case {
    TextValue value;
    std::optional<MentionQuery> query;
  };
  // The range covers the whole word, but the query text stops at the caret: @john with the caret
  // at 3 gives 0 to 5 and jo. A lone @ gives an empty query. A selection, a caret outside the
  // text, an overlong name or a link gives none.
  const Case cases[] = {
      {TextValue::collapsed(QStringLiteral("hi @jo"), 6), MentionQuery{3, 6, QStringLiteral("jo")}},
      {TextValue::collapsed(QStringLiteral("@john"), 3), MentionQuery{0, 5, QStringLiteral("jo")}},
      {TextValue::collapsed(QStringLiteral("a@jo"), 4), std::nullopt},
      {TextValue::collapsed(QStringLiteral("say @"), 5), MentionQuery{4, 5, QString()}},
      {TextValue{QStringLiteral("@john"), 1, 3}, std::nullopt},
      {TextValue::collapsed(QStringLiteral("@jo"), 9), std::nullopt},
      {TextValue::collapsed(QStringLiteral("@jo"), -1), std::nullopt},
      {TextValue::collapsed(QStringLiteral("jo"), 2), std::nullopt},
      {TextValue::collapsed(QStringLiteral("@") + QString(33, u'a'), 34), std::nullopt},
      {TextValue::collapsed(QStringLiteral("www.x.io/@jo"), 12), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentionQueryAt(c.value), c.query) << c.value.text.toStdString();
  }
}

TEST(SplitMentions, CutsPlainLinkAndMentionPieces) {
  const auto pieces = splitMentions(QStringLiteral("hi @ann! see www.a.io/@ann @bob"), knows({"ann"}));
  // Joined together, the pieces give back the input. The lookup knows only ann, so @bob stays in
  // the plain text, and the @ann inside the link belongs to the link piece.
  const QList<MentionPiece> expected{
      {false, QStringLiteral("hi "), std::nullopt},    {false, QStringLiteral("@ann"), User{10, QStringLiteral("ann")}},
      {false, QStringLiteral("! see "), std::nullopt}, {true, QStringLiteral("www.a.io/@ann"), std::nullopt},
      {false, QStringLiteral(" @bob"), std::nullopt},
  };
  EXPECT_EQ(pieces, expected);
}

TEST(UserLookup, IgnoresCaseAndKnowsEveryone) {
  const auto lookup = userLookup({{2, QStringLiteral("Ann")}, {3, QStringLiteral("ANN")}, {4, QStringLiteral("bob")}});
  EXPECT_EQ(lookup(QStringLiteral("ann"))->id, 3);  // the later one wins
  EXPECT_EQ(lookup(QStringLiteral("BOB"))->id, 4);
  EXPECT_EQ(lookup(QStringLiteral("EveryOne")), everyoneUser());
  EXPECT_EQ(lookup(QStringLiteral("cid")), std::nullopt);
}

TEST(MembersLookup, AnswersAsUserLookupOverTheTableInItsOrder) {
  // Insertion order, not id order, decides which of two equal names wins.
  const QList<User> users{{9, QStringLiteral("Zed")},
                          {2, QStringLiteral("Ann")},
                          {5, QStringLiteral("zed")},
                          {3, QStringLiteral("ANN")},
                          {4, QStringLiteral("bob")}};
  // Zed goes in with id 9 and zed with id 5 after it, so the last insert gives 5 where id order
  // would give 9.
  PersistentMap<qint64, User> table;
  for (const User& u : users) {
    table.insert(u.id, u);
  }
  MembersLookup members;
  const MentionLookup lazy = members.lookupFor(table);
  const MentionLookup eager = userLookup(users);
  for (const QString& name : {QStringLiteral("zed"), QStringLiteral("ann"), QStringLiteral("BOB"),
                              QStringLiteral("EveryOne"), QStringLiteral("cid")}) {
    EXPECT_EQ(lazy(name), eager(name)) << name.toStdString();
  }
  EXPECT_EQ(lazy(QStringLiteral("zed"))->id, 5);
  EXPECT_EQ(lazy(QStringLiteral("ann"))->id, 3);
}

TEST(MembersLookup, BuildsOnlyWhenANameIsAskedForAndOncePerTable) {
  MembersLookup members;
  PersistentMap<qint64, User> table;
  MentionLookup last;
  for (qint64 id = 1; id <= 2000; ++id) {
    table.insert(id, User{id, QStringLiteral("u%1").arg(id)});
    last = members.lookupFor(table);
  }
  EXPECT_EQ(members.builds(), 0);
  // Everyone needs no member data, so this question must not trigger the build.
  EXPECT_EQ(last(QStringLiteral("everyone")), everyoneUser());
  EXPECT_EQ(members.builds(), 0);

  EXPECT_EQ(last(QStringLiteral("U2000"))->id, 2000);
  EXPECT_EQ(last(QStringLiteral("u7"))->id, 7);
  // An unchanged copy counts as the same table, so its lookup shares the index that is already
  // built.
  const PersistentMap<qint64, User> copy = table;
  EXPECT_EQ(members.lookupFor(copy)(QStringLiteral("u8"))->id, 8);
  EXPECT_EQ(members.builds(), 1);

  // A rename makes a new index for lookups of the new table; the old lookup keeps its own.
  table.insert(7, User{7, QStringLiteral("seven")});
  const MentionLookup renamed = members.lookupFor(table);
  EXPECT_EQ(renamed(QStringLiteral("u7")), std::nullopt);
  EXPECT_EQ(renamed(QStringLiteral("seven"))->id, 7);
  EXPECT_EQ(members.builds(), 2);
  EXPECT_EQ(last(QStringLiteral("u7"))->id, 7);
  EXPECT_EQ(members.builds(), 2);
}

TEST(MentionTexts, ExcerptAndNotice) {
  const auto en = strings(AppLanguage::en);
  const auto uk = strings(AppLanguage::uk);
  // Runs of spaces, tabs and line breaks become one space, the bold marks go, and the hidden x
  // shows as three blocks.
  Message m = test::msg(5, 10, 2, QStringLiteral("one  \n\t two\n**three** ||x||"));
  EXPECT_EQ(messageExcerpt(*en, m, 140), QStringLiteral("one two three \u2592\u2592\u2592"));
  // The emoji takes two UTF-16 units, so the text has size 5 but fits a limit of 4. At limit 3 the
  // ellipsis comes on top of the three kept characters.
  m.content = QStringLiteral("abc\U0001F600");
  EXPECT_EQ(messageExcerpt(*en, m, 4), m.content);  // the emoji counts as one
  EXPECT_EQ(messageExcerpt(*en, m, 3), QStringLiteral("abc\u2026"));
  m.content.clear();
  EXPECT_EQ(messageExcerpt(*en, m, 140), QString());
  m.attachments = {
      Attachment{QStringLiteral("a"), QStringLiteral("n"), QStringLiteral("audio/ogg"), 0, 0, 0, std::nullopt}};
  EXPECT_EQ(messageExcerpt(*en, m, 140), QStringLiteral("Voice message"));
  m.attachments.first().mime = QStringLiteral("image/png");
  EXPECT_EQ(messageExcerpt(*uk, m, 140), QStringLiteral("Зображення"));

  m = test::msg(5, 10, 2, QStringLiteral("hey @me"));
  m.author = QStringLiteral("ann");
  // The pair holds the excerpt first and the headline second. A display name, if given, replaces
  // the author's username: Annie stands in for ann.
  EXPECT_EQ(mentionNoticeText(*en, m, MentionKind::mention, QStringLiteral("general"), std::nullopt),
            std::make_pair(QStringLiteral("hey @me"), QStringLiteral("ann mentioned you in #general")));
  EXPECT_EQ(mentionNoticeText(*uk, m, MentionKind::everyone, QStringLiteral("g"), QStringLiteral("Annie")).second,
            QStringLiteral("Annie згадує всіх у #g"));
  EXPECT_EQ(mentionNoticeText(*en, m, MentionKind::reply, QStringLiteral("g"), std::nullopt).second,
            QStringLiteral("ann replied to you in #g"));
  EXPECT_EQ(mentionNoticeText(*uk, m, MentionKind::reply, QStringLiteral("g"), std::nullopt).second,
            QStringLiteral("ann відповідає тобі в #g"));
  // Names that look like placeholders must come through untouched. With chained arg() calls, a %2
  // put in as the name could be filled again by the next call.
  EXPECT_EQ(mentionNoticeText(*uk, m, MentionKind::mention, QStringLiteral("%1"), QStringLiteral("%2")).second,
            QStringLiteral("%2 згадує тебе в #%1"));
  EXPECT_EQ(mentionNoticeText(*en, m, MentionKind::everyone, QStringLiteral("g"), std::nullopt).second,
            QStringLiteral("ann mentioned everyone in #g"));
}

TEST(ApplyMention, PutsTheNameInPlace) {
  // The word at 3 to 6 is replaced and a space added, so the caret lands at 3 + 5 + 1 = 9.
  const TextValue end = TextValue::collapsed(QStringLiteral("hi @jo"), 6);
  EXPECT_EQ(applyMention(end, *mentionQueryAt(end), QStringLiteral("john")),
            TextValue::collapsed(QStringLiteral("hi @john "), 9));
  // The caret sits inside @jo, yet the whole word is replaced. A space already follows, so none is
  // added and the caret stops at 5, right before it.
  const TextValue middle = TextValue::collapsed(QStringLiteral("@jo there"), 2);
  EXPECT_EQ(applyMention(middle, *mentionQueryAt(middle), QStringLiteral("john")),
            TextValue::collapsed(QStringLiteral("@john there"), 5));
}

}  // namespace
}  // namespace tovrin::app
