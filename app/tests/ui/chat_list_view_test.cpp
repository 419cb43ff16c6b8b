/*
 * Checks how the message list turns a model into placed rows, named areas and actions, along with
 * its helpers for row heights, cut texts, outbox lines, avatars and text width. Most tests share a
 * fixture that builds a model from messages, gives it to a real view and calls flushFrame(),
 * because rows have no place until that layout pass has run. A test then looks parts up by string
 * keys made of a name and an id, such as link-5-0, through keyRect(), and presses them with
 * press(). What a press asks for comes back through onAction as a ListAction, which the fixture
 * collects once listen() has been called. The long-press test runs on fake time, so it does not
 * really wait.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/l10n/app_localizations.h"
#include "app/outbox/send_outbox.h"
#include "app/state/mentions.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/message_sheet.h"
#include "app/ui/chat/message_text_layout.h"
#include "app/ui/chat/network_images.h"
#include "app/ui/chat/outbox_status.h"
#include "app/ui/chat/row_heights.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/text_width.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// The signed-in user's id. msg() writes as user 2 unless told otherwise, so a message is someone
// else's until a test passes kMe.
constexpr qint64 kMe = 1;

// Messages are one second apart in id order and fall on the same day, up to the 2000 the largest
// test makes. Tests that pass 2 + id % 3 rotate through authors 2, 3 and 4, so no two neighbours
// share an author.
Message msg(qint64 id, QString content, qint64 author = 2) {
  Message m;
  m.id = id;
  m.channelId = 7;
  m.authorId = author;
  m.author = QStringLiteral("u%1").arg(author);
  m.content = std::move(content);
  m.createdAt = QDateTime(QDate(2026, 3, 10), QTime(9, 0), Qt::LocalTime).toMSecsSinceEpoch() + id * 1000;
  return m;
}

class ListTest : public ::testing::Test {
 protected:
  ListTest() : view(*texts) {
    view.resize(640, 480);
    view.show();
    // Delivers the show and resize events first, so the rows of the first model are laid out for
    // the real width.
    QCoreApplication::processEvents();
  }

  // Builds a model that allows everything: editing, pinning and any top row but the history
  // states. Each call raises generation, which marks the rows as new. The messages are added to
  // loaded and not removed again, so an id from an earlier model in the same test still counts as
  // loaded.
  ChatListModel model(const QList<Message>& messages) {
    ChatListModel m;
    m.top = TopRow::more;
    m.channelName = QStringLiteral("general");
    m.rows = buildRows(messages, std::nullopt);
    m.me = kMe;
    m.edits = true;
    m.canPin = true;
    m.generation = ++generation;
    // Only ann and me can be looked up, so a mention of any other name finds no user here.
    m.mentionLookup = userLookup({User{3, QStringLiteral("ann")}, User{kMe, QStringLiteral("me")}});
    m.nameOf = [](qint64 user) { return QStringLiteral("u%1").arg(user); };
    for (const Message& message : messages) {
      loaded.insert(message.id, message);
    }
    m.messageById = [this](qint64 id) -> std::optional<Message> {
      return loaded.contains(id) ? std::optional<Message>(loaded.value(id)) : std::nullopt;
    };
    return m;
  }
  // setModel() alone leaves the rows unplaced until the next frame; flushFrame() does that pass
  // now, so keyRect() and shownText() can be asked right after.
  void show(const QList<Message>& messages) {
    view.setModel(model(messages));
    view.flushFrame();
  }
  void listen() {
    view.onAction = [this](const ListAction& a) { actions.append(a); };
  }

  // Has to be declared before view: members are built in this order, and the view's constructor is
  // given *texts.
  std::shared_ptr<const AppLocalizations> texts = strings(AppLanguage::en);
  ChatListView view;
  int generation = 0;
  QHash<qint64, Message> loaded;
  QList<ListAction> actions;
};

TEST_F(ListTest, LinksAndMentionsArePressableOutsideCodeOnly) {
  listen();
  // One message with each case: a link followed by a comma, a known mention, a link inside code,
  // and a mention of everyone. The last number in a key counts the pressable parts of that kind,
  // so link-5-0 is the first link of message 5.
  show({msg(5, QStringLiteral("**see** https://example.com/a, and @ann or `www.code.org` @everyone"))});
  EXPECT_EQ(view.shownText(5), QStringLiteral("see https://example.com/a, and @ann or www.code.org @everyone"));
  ASSERT_TRUE(view.press(QStringLiteral("link-5-0")));
  ASSERT_TRUE(view.press(QStringLiteral("mention-5-0")));
  EXPECT_FALSE(view.keyRect(QStringLiteral("link-5-1"))) << "no link inside code";
  EXPECT_FALSE(view.keyRect(QStringLiteral("mention-5-1"))) << "everyone has no handler";
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions.at(0).kind, ListAction::Kind::link);
  // The comma after the address belongs to the sentence and must not end up in the link.
  EXPECT_EQ(actions.at(0).url, QUrl(QStringLiteral("https://example.com/a")));
  EXPECT_EQ(actions.at(1).kind, ListAction::Kind::mention);
  // For a mention the action's id is the user, here ann's 3, and not the message, which is 5.
  EXPECT_EQ(actions.at(1).id, 3);
}

TEST_F(ListTest, ASpoilerStaysCoveredUntilPressedThenAllItsPiecesShow) {
  listen();
  // One spoiler made of three differently styled parts: plain text, a bold word and a link. Each
  // part may be covered by an area of its own, yet all of them belong to the same spoiler.
  show({msg(5, QStringLiteral("a ||secret **bold** https://x.org|| b"))});
  const QString covered = view.shownText(5);
  EXPECT_FALSE(covered.contains(QStringLiteral("secret")));
  EXPECT_TRUE(covered.contains(QChar(0x2588)));
  EXPECT_FALSE(view.keyRect(QStringLiteral("link-5-0"))) << "a covered link opens nothing";
  // Press the covered bold word: the whole spoiler uncovers.
  QStringList spoilerKeys;
  // How many areas the spoiler gets depends on how it is laid out, so the test collects those that
  // exist and presses the last one, to show that any part uncovers the whole.
  for (const QString& key : {QStringLiteral("spoiler-5-0"), QStringLiteral("spoiler-5-1")}) {
    if (view.keyRect(key)) {
      spoilerKeys.append(key);
    }
  }
  ASSERT_FALSE(spoilerKeys.isEmpty());
  ASSERT_TRUE(view.press(spoilerKeys.last()));
  view.flushFrame();
  EXPECT_EQ(view.shownText(5), QStringLiteral("a secret bold https://x.org b"));
  ASSERT_TRUE(view.press(QStringLiteral("link-5-0")));
  // Just one action, from the link: uncovering is the view's own state and is not reported to the
  // handler.
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions.at(0).url, QUrl(QStringLiteral("https://x.org")));
  // An edit covers it again.
  Message edited = msg(5, QStringLiteral("a ||other|| b"));
  // The id stays 5 while the text and editedAt change, so an uncovered spoiler must not be
  // remembered by message id alone.
  edited.editedAt = 1;
  show({edited});
  EXPECT_FALSE(view.shownText(5).contains(QStringLiteral("other")));
}

TEST_F(ListTest, CodeBlocksAreKeyedAndACoveredOneTurnsIntoAShownOneWhenPressed) {
  show({msg(5, QStringLiteral("look\n```\nplain\n```")), msg(6, QStringLiteral("||\n```\nsecret\n```\n||"))});
  // These keys carry no message id. The test therefore has one shown and one covered block on
  // screen, so that each key can mean only one of them.
  const auto plain = view.keyRect(QStringLiteral("code-block"));
  ASSERT_TRUE(plain) << "a shown block is keyed";
  const auto hidden = view.keyRect(QStringLiteral("code-block-hidden"));
  ASSERT_TRUE(hidden) << "a covered block is keyed apart";
  EXPECT_GT(hidden->top(), plain->bottom()) << "each block where its message is";
  EXPECT_FALSE(view.shownText(6).contains(QStringLiteral("secret")));
  // No handler is set in this test, and the press works all the same because the view uncovers the
  // block itself.
  ASSERT_TRUE(view.press(QStringLiteral("spoiler-6-0")));
  view.flushFrame();
  EXPECT_FALSE(view.keyRect(QStringLiteral("code-block-hidden")));
  EXPECT_EQ(view.shownText(6), QStringLiteral("secret"));
}

TEST_F(ListTest, TheEditedMarkFollowsTheLastPart) {
  Message one = msg(5, QStringLiteral("hello"));
  one.editedAt = 1;
  Message block = msg(6, QStringLiteral("look\n```\ncode\n```"));
  block.editedAt = 1;
  show({one, block});
  EXPECT_EQ(view.shownText(5), QStringLiteral("hello (edited)"));
  // After plain text the mark follows on the same line; after a code block it goes on a line of
  // its own, so it does not read as part of the code.
  EXPECT_TRUE(view.shownText(6).endsWith(QStringLiteral("code\n(edited)"))) << view.shownText(6).toStdString();
}

TEST_F(ListTest, LineBreaksInAMessageBreakItsLines) {
  // The second message has another author, so neither row can be drawn as a continuation of the
  // other and the height difference comes from the two extra lines.
  show({msg(5, QStringLiteral("one")), msg(6, QStringLiteral("one\ntwo\nthree"), 3)});
  EXPECT_EQ(view.shownText(6), QStringLiteral("one\ntwo\nthree"));
  const double one = view.keyRect(QStringLiteral("message-5"))->height();
  const double three = view.keyRect(QStringLiteral("message-6"))->height();
  // The factor 0.9 leaves room for a line pitch slightly below the font's own height.
  EXPECT_GE(three - one, 2 * QFontMetricsF(view.font()).height() * 0.9) << "two more lines of text";
}

// A text longer than any sent message is cut where a row stops laying it out, never inside a
// character; the row of a million characters shows the cut text and keeps its copy action.
TEST(ShownPart, CutsAnOverlongTextAtACharacterBoundary) {
  const QString emoji = QStringLiteral("😀");
  struct Case {
    const char* name;
    QString text;
    QString shown;
  };
  const QString full(kMostLaidOut, QLatin1Char('x'));
  // The limit counts UTF-16 units, and an emoji takes two. In the last case the text before it is
  // one unit short of the limit, so a plain cut would keep half of the emoji; the whole emoji is
  // dropped and the ellipsis follows the x signs. A text of exactly the limit gets no ellipsis.
  const Case cases[] = {
      {"short", QStringLiteral("hello"), QStringLiteral("hello")},
      {"exactlyTheMost", full, full},
      {"oneMore", full + QLatin1Char('y'), full + QChar(0x2026)},
      {"emojiAcrossTheCut", full.left(kMostLaidOut - 1) + emoji + QStringLiteral("z"),
       full.left(kMostLaidOut - 1) + QChar(0x2026)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownPartOf(c.text), c.shown) << c.name;
  }
}

TEST_F(ListTest, AMillionCharacterMessageShowsItsCutTextAndStillOffersCopy) {
  QString huge;
  huge.reserve(1'000'000);
  while (huge.size() < 1'000'000) {
    huge += QStringLiteral("word ");
  }
  listen();
  show({msg(5, QStringLiteral("before")), msg(6, huge), msg(7, QStringLiteral("after"))});
  const QString shown = view.shownText(6);
  // The cut text plus one sign for the ellipsis.
  EXPECT_EQ(shown.size(), kMostLaidOut + 1);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  // The copy button is part of the bar that only the hovered row has, so the row must be hovered
  // before it can be pressed.
  view.setHovered(6);
  view.flushFrame();
  ASSERT_TRUE(view.press(QStringLiteral("copy-6")));
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions.first().kind, ListAction::Kind::copy);
  // The action names the message by id, so whoever handles it can copy the full text and not the
  // cut one.
  EXPECT_EQ(actions.first().id, 6);
  // The row below it is laid out as usual.
  view.jumpTo(view.maxExtent());
  view.flushFrame();
  EXPECT_EQ(view.shownText(7), QStringLiteral("after"));
}

TEST(SpoilerCover, CountsCodePointsWithinOneAndForty) {
  struct Case {
    QString text;
    int blocks;
  };
  // An empty spoiler still gets one block, so there is something to press. Two emoji are four
  // UTF-16 units but give two blocks, and 100 signs stop at 40, so a cover does not tell the
  // length of a long text.
  const Case cases[] = {
      {QString(), 1}, {QStringLiteral("abc"), 3}, {QString(100, QLatin1Char('x')), 40}, {QStringLiteral("😀😀"), 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(spoilerCover(c.text), QString(c.blocks, QChar(0x2588))) << c.text.toStdString();
  }
}

TEST_F(ListTest, TheHoverBarOffersWhatTheMessageAllows) {
  Message mine = msg(5, QStringLiteral("mine"), kMe);
  Message other = msg(6, QStringLiteral("theirs"));
  Message pinned = msg(7, QStringLiteral("pinned"));
  pinned.pin = Pin{QStringLiteral("ann"), 1};
  Message empty = msg(8, QString());
  empty.attachments = {
      Attachment{QStringLiteral("a1"), QStringLiteral("p.png"), QStringLiteral("image/png"), 10, 0, -5, std::nullopt}};
  show({mine, other, pinned, empty});
  // Hovers a message and lists the buttons its bar has, in the order of the prefixes below. The
  // bar can be asked for right after setHovered(), without another layout pass. chopped(1) takes
  // off the dash that joins a prefix to the id.
  auto barOf = [&](qint64 id) {
    view.setHovered(id);
    QStringList shown;
    for (const char* prefix : {"reply-", "react-", "pin-", "edit-", "delete-", "copy-"}) {
      if (view.keyRect(QLatin1String(prefix) + QString::number(id))) {
        shown.append(QString::fromLatin1(prefix).chopped(1));
      }
    }
    return shown.join(QLatin1Char(' '));
  };
  EXPECT_EQ(barOf(5), QStringLiteral("reply react pin edit delete copy"));
  EXPECT_EQ(barOf(6), QStringLiteral("reply react pin copy"));
  // Without text there is nothing to copy, and the message is not the user's own, so copy, edit
  // and delete are all missing.
  EXPECT_EQ(barOf(8), QStringLiteral("reply react pin"));
  view.setHovered(std::nullopt);
  EXPECT_FALSE(view.keyRect(QStringLiteral("reply-5"))) << "no bar without the mouse";
  listen();
  view.setHovered(7);
  ASSERT_TRUE(view.press(QStringLiteral("pin-7")));
  // The key is pin-7 for both directions; what the press asks for depends on whether the message
  // is pinned at that moment.
  EXPECT_EQ(actions.last().kind, ListAction::Kind::unpin);
  EXPECT_TRUE(view.keyRect(QStringLiteral("pinned-7")));
  // An unknown size shows the default tile.
  EXPECT_EQ(view.keyRect(QStringLiteral("attachment-a1"))->size(), QSizeF(240, 160));

  // Both switches are turned off at once: without canPin the pin button goes, and without edits an
  // own message loses edit and delete together.
  ChatListModel noPins = model({mine, other});
  noPins.canPin = false;
  noPins.edits = false;
  view.setModel(noPins);
  view.flushFrame();
  EXPECT_EQ(barOf(5), QStringLiteral("reply react copy")) << "no edits on this server: no Edit or Delete";
}

TEST_F(ListTest, ConfirmingADeleteHidesTheBar) {
  listen();
  ChatListModel m = model({msg(5, QStringLiteral("mine"), kMe)});
  m.confirmDelete = 5;
  view.setModel(m);
  view.flushFrame();
  view.setHovered(5);
  // Hovering would normally bring up the bar, but the row waiting for an answer shows its two
  // confirm buttons in its place.
  EXPECT_FALSE(view.keyRect(QStringLiteral("message-actions-5")));
  ASSERT_TRUE(view.press(QStringLiteral("confirm-delete")));
  ASSERT_TRUE(view.press(QStringLiteral("cancel-delete")));
  ASSERT_EQ(actions.size(), 2);
  // The whole action is compared, so the fields a delete has no use for must stay empty as well.
  EXPECT_EQ(actions.at(0), (ListAction{ListAction::Kind::confirmDelete, 5, {}, {}, {}, 0}));
  EXPECT_EQ(actions.at(1), (ListAction{ListAction::Kind::cancelDelete, 5, {}, {}, {}, 0}));
}

TEST_F(ListTest, QuotesJumpOnlyToLoadedMessagesAndChipsToggle) {
  listen();
  Message reply = msg(6, QStringLiteral("yes"));
  reply.reply = Quote{5, QStringLiteral("u2"), QStringLiteral("q"), false};
  Message orphan = msg(7, QStringLiteral("no"));
  // Message 1 is never passed to model(), so messageById finds nothing for it and the quote gets
  // no area to press.
  orphan.reply = Quote{1, QStringLiteral("u2"), QStringLiteral("q"), false};
  orphan.reactions = {Reaction{QStringLiteral("👍"), {kMe, 3}}};
  show({msg(5, QStringLiteral("q")), reply, orphan});
  EXPECT_TRUE(view.press(QStringLiteral("quote-6")));
  EXPECT_FALSE(view.press(QStringLiteral("quote-7"))) << "the quoted message is not loaded";
  ASSERT_TRUE(view.press(QStringLiteral("reaction-7-👍")));
  // Two actions from three presses: the press that returned false reported nothing.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions.at(0), (ListAction{ListAction::Kind::quote, 5, {}, {}, {}, 0}));
  EXPECT_EQ(actions.at(1).kind, ListAction::Kind::toggleReaction);
  EXPECT_EQ(actions.at(1).emoji, QStringLiteral("👍"));
}

TEST_F(ListTest, TheTopRowTellsTheStateOfTheHistory) {
  struct Case {
    TopRow top;
    const char* key;
  };
  const Case cases[] = {{TopRow::failed, "retry-history"},
                        {TopRow::loading, "history-spinner"},
                        {TopRow::start, "chat-start"},
                        {TopRow::empty, "chat-empty"}};
  for (const Case& c : cases) {
    ChatListModel m = model({msg(5, QStringLiteral("x"))});
    m.top = c.top;
    view.setModel(m);
    view.flushFrame();
    // The history row is the first one, so the view has to be at the very top for its key to be
    // found.
    view.jumpTo(0);
    // All four keys are asked for in each state, so a row left over from the previous state fails
    // the test as well as a missing one.
    for (const char* key : {"retry-history", "history-spinner", "chat-start", "chat-empty"}) {
      EXPECT_EQ(view.keyRect(QString::fromLatin1(key)).has_value(), qstrcmp(key, c.key) == 0) << key;
    }
  }
}

TEST_F(ListTest, RowsAreLaidOutOnlyNearTheView) {
  QList<Message> messages;
  for (qint64 id = 1; id <= 2000; ++id) {
    messages.append(msg(id, QStringLiteral("message number %1 with some words in it").arg(id), 2 + id % 3));
  }
  show(messages);
  view.jumpTo(view.maxExtent());
  view.flushFrame();
  // A bound and not an exact count, since how many rows are laid out around the view depends on
  // font and height. Far fewer than 2000 shows that the rest have only estimated heights.
  EXPECT_LT(view.measuredCount(), 200);
  EXPECT_TRUE(view.keyRect(QStringLiteral("message-2000")));
  EXPECT_FALSE(view.keyRect(QStringLiteral("message-1")));
  // The first rows were skipped by the jump to the end, so this also shows that a row is laid out
  // once the view reaches it.
  view.jumpTo(0);
  view.flushFrame();
  EXPECT_TRUE(view.keyRect(QStringLiteral("message-1")));
}

// A flood arriving at the bottom lays out each row as it passes; rows far behind the view let go
// of their layouts, keep their heights (nothing above the view moves) and are laid out again on
// return.
TEST_F(ListTest, RowsFarBehindAFloodLetGoOfTheirLayoutsAndKeepTheirPlace) {
  QList<Message> messages;
  // One arrival: the model is rebuilt with all messages so far, and the view follows to the
  // bottom, as it does for a reader who stays there.
  auto arrive = [&](qint64 id) {
    messages.append(
        msg(id, QStringLiteral("message number %1 with some words in it, and more words").arg(id), 2 + id % 3));
    show(messages);
    view.jumpTo(view.maxExtent());
    view.flushFrame();
  };
  std::optional<RowBox> first;
  for (qint64 id = 1; id <= 400; ++id) {
    arrive(id);
    for (const RowBox& box : view.laidOut()) {
      // Remembers the row's place the first time it is laid out. By the end 380 more messages lie
      // below it, far enough for its layout to be let go.
      if (!first && box.key == QStringLiteral("message-20")) {
        first = box;
      }
    }
  }
  ASSERT_TRUE(first);
  EXPECT_LT(view.measuredCount(), 200) << "every row the flood brought is still laid out";
  // Goes to the remembered place and not to where the view now thinks the row is, so a shift of
  // the rows above would show.
  view.jumpTo(first->top);
  view.flushFrame();
  std::optional<RowBox> again;
  for (const RowBox& box : view.laidOut()) {
    if (box.key == QStringLiteral("message-20")) {
      again = box;
    }
  }
  ASSERT_TRUE(again) << "a row let go was not laid out again";
  EXPECT_EQ(again->top, first->top) << "the rows above it moved";
  EXPECT_EQ(again->height, first->height);
  EXPECT_TRUE(view.keyRect(QStringLiteral("message-20")));
}

TEST_F(ListTest, AnOlderPageAboveKeepsTheRowAtTheTopOfTheViewInPlace) {
  QList<Message> messages;
  for (qint64 id = 1001; id <= 1100; ++id) {
    messages.append(msg(id, QStringLiteral("message number %1 with some words in it").arg(id), 2 + id % 3));
  }
  show(messages);
  view.jumpTo(300);
  view.flushFrame();
  std::optional<RowBox> held;
  for (const RowBox& box : view.laidOut()) {
    // The rows laid out may begin above the view. The first message whose lower edge lies below
    // the scroll position is the one the reader sees at the top; with the view at 300, a row from
    // 280 to 330 is taken.
    if (box.key.startsWith(QStringLiteral("message-")) && box.top + box.height > view.pixels()) {
      held = box;
      break;
    }
  }
  ASSERT_TRUE(held);
  // Measured with keyRect(), which is relative to the view. box.top counts from the start of the
  // list and must grow by the height of the older page, so it could not be compared before and
  // after.
  const double before = view.keyRect(held->key)->top();

  QList<Message> older;
  for (qint64 id = 1; id <= 200; ++id) {
    older.append(msg(id, QStringLiteral("older message %1 with some words in it").arg(id), 2 + id % 3));
  }
  view.setModel(model(older + messages));
  view.flushFrame();
  const auto after = view.keyRect(held->key);
  ASSERT_TRUE(after) << "the row the reader saw is still on screen";
  // The scroll position has to grow by exactly what was added above; half a pixel is allowed for
  // rounding.
  EXPECT_NEAR(after->top(), before, 0.5);
  EXPECT_FALSE(view.keyRect(QStringLiteral("message-1"))) << "the page's top is far above: not laid out";
}

TEST_F(ListTest, APaintBeforeTheLayoutPassOfALongerModelDrawsOnlyPlacedRows) {
  QList<Message> messages;
  for (qint64 id = 1; id <= 3; ++id) {
    messages.append(msg(id, QStringLiteral("short %1").arg(id), 2));
  }
  show(messages);
  for (qint64 id = 4; id <= 40; ++id) {
    messages.append(msg(id, QStringLiteral("more %1").arg(id), 2));
  }
  view.setModel(model(messages));
  // A paint now, before the frame: the rows have no place yet (read past the end before).
  view.QAbstractScrollArea::viewport()->repaint();
  view.flushFrame();
  view.jumpTo(view.maxExtent());
  view.flushFrame();
  EXPECT_TRUE(view.keyRect(QStringLiteral("message-40")));
}

// The sums kept in the tree against plain sums, through heights set one at a time (zeros and
// fractions among them), at lengths around the powers of two the tree is built on.
TEST(RowHeights, AgreeWithPlainSumsThroughChanges) {
  for (const qsizetype n : {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(8), qsizetype(9),
                            qsizetype(64), qsizetype(1000)}) {
    SCOPED_TRACE(n);
    std::vector<double> plain(static_cast<size_t>(n), 0.0);
    // A fixed seed makes a failing run repeat exactly. The unsigned product wraps around by
    // design, and the lowest eight bits are dropped because in this kind of generator they repeat
    // after a few steps, which would make next() % 4 follow a pattern.
    quint32 seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    for (double& h : plain) {
      // Heights are whole multiples of 1/16, which a double holds exactly, so sums of them carry
      // no rounding and can be compared with ASSERT_EQ whatever the order of adding.
      h = (next() % 4 == 0) ? 0.0 : double(next() % 4000) / 16.0;
    }
    RowHeights heights;
    heights.assign(plain);
    for (int round = 0; round < 3; ++round) {
      double sum = 0;
      for (qsizetype i = 0; i < n; ++i) {
        // before(i) leaves out row i itself, so it is 0 for the first row.
        ASSERT_EQ(heights.before(i), sum) << "row " << i;
        ASSERT_EQ(heights.at(i), plain[size_t(i)]);
        sum += plain[size_t(i)];
      }
      ASSERT_EQ(heights.total(), sum);
      // The row holding an offset: the last whose sum before it is at most the offset.
      for (const double y : {-1.0, 0.0, 0.5, sum / 3, sum / 2, sum - 0.25, sum, sum + 10}) {
        // With heights 0, 0 and 5, all three rows have a sum of 0 before them, so offset 0 belongs
        // to row 2, the one with something to show. A negative offset stays at row 0, an offset
        // past the end gives the last row, and an empty list gives 0.
        qsizetype expected = 0;
        double before = 0;
        for (qsizetype i = 0; i < n; ++i) {
          if (before <= y) {
            expected = i;
          }
          before += plain[size_t(i)];
        }
        ASSERT_EQ(heights.rowAt(y), expected) << "offset " << y;
      }
      // Changes about ten rows of a long list and each count of a short one: for 1000 the step is
      // 101, for 7 it is 1. For an empty list the body never runs, so the remainder by n is not
      // taken with zero.
      for (qsizetype k = 0; k < n; k += 1 + n / 10) {
        const qsizetype i = qsizetype(next() % quint32(n));
        plain[size_t(i)] = double(next() % 2000) / 8.0;
        heights.set(i, plain[size_t(i)]);
      }
    }
  }
}

// Heights change in place as rows are marked, uncovered and laid out again: the rows the view
// places stay edge to edge, so none is drawn over another or leaves a gap.
TEST_F(ListTest, RowsStayEdgeToEdgeAsTheirHeightsChangeInPlace) {
  listen();
  QList<Message> messages;
  for (qint64 id = 1; id <= 600; ++id) {
    messages.append(msg(id,
                        id % 5 == 0 ? QStringLiteral("a ||covered words that wrap %1|| and more text after it").arg(id)
                                    : QStringLiteral("message %1 with some words in it").arg(id),
                        2 + id % 3));
  }
  show(messages);
  view.jumpTo(view.maxExtent() / 2);
  view.flushFrame();
  // Each row must start exactly where the one before it ends. The size check comes first because
  // with one row or none the loop would compare nothing and pass.
  auto expectEdgeToEdge = [&](const char* step) {
    const QList<RowBox> boxes = view.laidOut();
    ASSERT_GT(boxes.size(), 5) << step;
    for (qsizetype i = 1; i < boxes.size(); ++i) {
      ASSERT_DOUBLE_EQ(boxes[i].top, boxes[i - 1].top + boxes[i - 1].height)
          << step << ": " << boxes[i - 1].key.toStdString() << " and " << boxes[i].key.toStdString();
    }
  };
  expectEdgeToEdge("opened");
  const auto shown = [&] {
    QList<qint64> ids;
    for (const RowBox& box : view.laidOut()) {
      if (box.key.startsWith(QStringLiteral("message-"))) {
        // Skips the eight characters of "message-" and reads the id after them; rows of other
        // kinds are left out by the test above.
        ids.append(box.key.mid(8).toLongLong());
      }
    }
    return ids;
  };
  const QList<qint64> ids = shown();
  ASSERT_FALSE(ids.isEmpty());
  // Every fifth message has a spoiler, so any five neighbouring messages include one and the
  // search finds an id to use.
  const qint64 covered = *std::find_if(ids.begin(), ids.end(), [](qint64 id) { return id % 5 == 0; });
  ASSERT_TRUE(view.press(QStringLiteral("spoiler-%1-0").arg(covered)));
  view.flushFrame();
  expectEdgeToEdge("uncovered");

  ChatListModel marked = model(messages);
  // A row from the middle is marked, so that there are placed rows both above and below the one
  // whose height changes.
  marked.confirmDelete = ids.at(ids.size() / 2);
  marked.generation = generation;  // the same rows, one marked
  view.setModel(marked);
  view.flushFrame();
  expectEdgeToEdge("asked to delete");

  // A narrower view wraps the same texts into more lines, so many heights change at once and not
  // just one.
  view.resize(420, 480);
  QCoreApplication::processEvents();
  view.flushFrame();
  expectEdgeToEdge("narrower");
  // Moves up to rows that were not near the view at the new width, so their heights have to be
  // replaced while the view is already there.
  view.jumpTo(view.pixels() - 1500);
  view.flushFrame();
  expectEdgeToEdge("scrolled up");
}

// A waiting message with number 4, which is the number in the outbox keys of the button test. The
// code is set for every state, although the status test expects a reason only once the item is
// refused.
OutboxItem item(OutboxState state, OutboxKind kind = OutboxKind::message, bool slow = false) {
  OutboxItem out;
  out.n = 4;
  out.kind = kind;
  out.state = state;
  out.slow = slow;
  out.code = QStringLiteral("too_long");
  out.durationMs = 65400;
  ClientMsgSend send;
  send.channelId = 7;
  send.content = QStringLiteral("hello");
  out.message = ClientMsg(send);
  return out;
}

TEST(OutboxStatus, FollowsTheItemsState) {
  const auto en = strings(AppLanguage::en);
  struct Case {
    OutboxState state;
    bool slow;
    bool canGiveUp;
    std::optional<QString> line;
    bool error;
  };
  // The held state depends on canGiveUp: if the user may give the message up, it counts as an
  // error and reads as not sent; if not, it is still waiting for an answer. A normal send shows no
  // line at all until it is slow.
  const Case cases[] = {
      {OutboxState::sending, false, true, std::nullopt, false},
      {OutboxState::sending, true, true, QStringLiteral("Sending…"), false},
      {OutboxState::queued, false, true, QStringLiteral("Waiting for the server…"), false},
      {OutboxState::unsure, false, false, QStringLiteral("Waiting for the server…"), false},
      {OutboxState::held, false, true, QStringLiteral("Not sent."), true},
      {OutboxState::held, false, false, QStringLiteral("Waiting for the server to answer…"), false},
  };
  for (const Case& c : cases) {
    const OutboxItem it = item(c.state, OutboxKind::message, c.slow);
    EXPECT_EQ(outboxStatus(*en, it, c.canGiveUp), c.line) << outboxStateName(c.state).toStdString();
    EXPECT_EQ(outboxStatusIsError(it, c.canGiveUp), c.error) << outboxStateName(c.state).toStdString();
  }
  const OutboxItem refused = item(OutboxState::refused);
  const QString line = *outboxStatus(*en, refused, true);
  EXPECT_TRUE(line.startsWith(QStringLiteral("Not sent. "))) << line.toStdString();
  // Only checks that some reason follows the fixed beginning, so the wording for a code may change
  // without breaking this test.
  EXPECT_GT(line.size(), QStringLiteral("Not sent. ").size());
  EXPECT_TRUE(outboxStatusIsError(refused, true));
}

TEST_F(ListTest, OutboxRowsShowTheButtonsTheirStateAllows) {
  struct Case {
    OutboxState state;
    OutboxKind kind;
    bool canGiveUp;
    const char* buttons;
  };
  // Without permission to give up, a held message can only be tried again, since editing or
  // discarding it would mean giving it up. A refused one cannot be retried as it is, and a voice
  // message has no text to edit.
  const Case cases[] = {
      {OutboxState::sending, OutboxKind::message, true, ""},
      {OutboxState::held, OutboxKind::message, false, "retry"},
      {OutboxState::held, OutboxKind::message, true, "retry edit discard"},
      {OutboxState::refused, OutboxKind::message, true, "edit discard"},
      {OutboxState::refused, OutboxKind::voice, true, "discard"},
  };
  for (const Case& c : cases) {
    auto it = std::make_shared<OutboxItem>(item(c.state, c.kind));
    ChatListModel m = model({msg(5, QStringLiteral("x"))});
    // The row is added after the messages, so it is the last one, and the view jumps to the end
    // before its buttons are looked for.
    m.rows.append(OutboxRow{it, it->n});
    const bool giveUp = c.canGiveUp;
    m.canGiveUp = [giveUp](const OutboxItem&) { return giveUp; };
    view.setModel(m);
    view.flushFrame();
    view.jumpTo(view.maxExtent());
    QStringList shown;
    for (const char* name : {"retry", "edit", "discard"}) {
      if (view.keyRect(QStringLiteral("outbox-%1-4").arg(QLatin1String(name)))) {
        shown.append(QLatin1String(name));
      }
    }
    EXPECT_EQ(shown.join(QLatin1Char(' ')), QLatin1String(c.buttons)) << outboxStateName(c.state).toStdString();
    EXPECT_TRUE(view.keyRect(QStringLiteral("outbox-4")));
  }
}

TEST(Avatar, InitialIsTheFirstSignUpperCased) {
  EXPECT_EQ(avatarInitial(QStringLiteral("bob")), QStringLiteral("B"));
  EXPECT_EQ(avatarInitial(QString()), QStringLiteral("?"));
  // This letter takes two UTF-16 units, so taking the first unit alone would give half a
  // character. It has no upper case form and stays as it is.
  EXPECT_EQ(avatarInitial(QStringLiteral("𝒜lice")), QStringLiteral("𝒜"));
  EXPECT_EQ(avatarInitial(QStringLiteral("їжак")), QStringLiteral("Ї"));
}

TEST(Avatar, APictureNeedsAFileAddressAndKeepsTheInitialOnFailure) {
  // Stands in for the network: it notes each address asked for and keeps the callback, so the test
  // decides when the download ends and with what. The avatar asks for 56 pixels, twice its size of
  // 28.
  struct Images : NetworkImages {
    QList<QUrl> asked;
    std::function<void(const QImage&)> pending;
    void fetch(const QUrl& url, int width, QObject*, std::function<void(const QImage&)> done) override {
      asked.append(url);
      EXPECT_EQ(width, 56);
      pending = std::move(done);
    }
  } images;
  Profile profile{9, QStringLiteral("#34d399"), QStringLiteral("pic.png"), QString()};
  Avatar withoutFiles(QStringLiteral("ann"), 28, profile, AvatarFiles{});
  // The profile names a picture, but without a function that turns the name into an address there
  // is nothing to fetch.
  EXPECT_FALSE(withoutFiles.pictureName());
  AvatarFiles files{[](const QString& name) { return QUrl(QStringLiteral("http://s/files/") + name); }, &images,
                    [](const QString&) { return std::optional<QColor>(QColor(0x34, 0xD3, 0x99)); }};
  Avatar avatar(QStringLiteral("ann"), 28, profile, files);
  ASSERT_EQ(images.asked, QList<QUrl>{QUrl(QStringLiteral("http://s/files/pic.png"))});
  images.pending(QImage());  // the download failed
  EXPECT_TRUE(avatar.picture().isNull());
  // The colour was already known before the download and must survive its failure, just as the
  // initial does.
  EXPECT_EQ(avatar.look().accent, QColor(0x34, 0xD3, 0x99));
}

TEST(TextWidth, MeasuresOneLine) {
  // The label is there only to supply a font; its own width must not limit what is measured.
  QLabel view;
  EXPECT_EQ(textWidth(view, QString()), 0.0);
  const double one = textWidth(view, QStringLiteral("mm"));
  const double two = textWidth(view, QStringLiteral("mmmm"));
  EXPECT_GT(one, 0);
  EXPECT_NEAR(two, 2 * one, 1.0);
  EXPECT_GT(textWidth(view, QStringLiteral("a long line that would wrap in a narrow view")), 200.0);
}

TEST_F(ListTest, TheSheetOffersWhatTheMessageAllowsCopyBeforeDelete) {
  Message mine = msg(5, QStringLiteral("hello"), kMe);
  Message theirs = msg(6, QString());
  theirs.attachments.append(
      Attachment{QStringLiteral("a"), QStringLiteral("a.png"), QStringLiteral("image/png"), 1, 10, 10, std::nullopt});
  theirs.pin = Pin{QStringLiteral("bob"), 0};
  show({mine, theirs});
  const auto keysOf = [&](qint64 id) {
    MessageSheet* sheet = view.openSheet(id);
    const QStringList keys = sheet ? sheet->keys() : QStringList{QStringLiteral("<none>")};
    if (sheet) {
      sheet->reject();
    }
    return keys;
  };
  EXPECT_EQ(keysOf(5), (QStringList{"sheet-reply-5", "sheet-react-5", "sheet-pin-5", "sheet-edit-5", "sheet-copy-5",
                                    "sheet-delete-5"}));
  EXPECT_EQ(keysOf(6), (QStringList{"sheet-reply-6", "sheet-react-6", "sheet-pin-6"}));
  MessageSheet* sheet = view.openSheet(6);
  ASSERT_TRUE(sheet);
  // Only the end of the text is compared, so whatever the button puts before its label does not
  // matter.
  EXPECT_EQ(
      sheet->findChild<QPushButton*>(QStringLiteral("sheet-pin-6"))->text().endsWith(QStringLiteral("Unpin message")),
      true);
  listen();
  // Runs at the moment the sheet closes and finds no action yet; the count after the tap then
  // shows that the action came later. An action that opens another dialog thus does not find the
  // sheet still open.
  QObject::connect(sheet, &QDialog::finished, [&] { EXPECT_TRUE(actions.isEmpty()) << "the sheet closes first"; });
  ASSERT_TRUE(sheet->tap(QStringLiteral("sheet-pin-6")));
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0].kind, ListAction::Kind::unpin);

  ChatListModel noPins = model({mine, theirs});
  noPins.canPin = false;
  noPins.edits = false;  // my own message on a server without edits
  view.setModel(noPins);
  view.flushFrame();
  EXPECT_EQ(keysOf(5), (QStringList{"sheet-reply-5", "sheet-react-5", "sheet-copy-5"}));
  noPins.confirmDelete = 5;
  view.setModel(noPins);
  view.flushFrame();
  // A message that waits for the delete to be confirmed offers no sheet, just as it has no hover
  // bar.
  EXPECT_EQ(keysOf(5), QStringList{"<none>"});
}

TEST_F(ListTest, AFingerHeld400MsWithinEighteenPixelsOpensTheSheet) {
  base::FakeTime time;
  view.setTimers(&time);
  show({msg(5, QStringLiteral("hello"))});
  const QPointF at = view.keyRect(QStringLiteral("message-5"))->center();
  // Puts a finger down, does something in between, holds for the given time and tells whether a
  // sheet opened. It then clears away the sheet and lifts the finger, so each call starts from the
  // same state. Deleting is harmless if the view no longer has a sheet, since the pointer is then
  // null.
  const auto opens = [&](auto between, std::int64_t hold) {
    view.fingerDown(7, at, true);
    between();
    time.advance(hold);
    const bool opened = view.sheet() != nullptr;
    if (view.sheet()) {
      view.sheet()->reject();
      QCoreApplication::processEvents();
      delete view.sheet();
    }
    view.fingerEnd(7);
    return opened;
  };
  const auto nothing = [] {};
  EXPECT_FALSE(opens(nothing, 399));
  // Lets any timer left from the short press run out before the next press begins.
  time.advance(1000);
  EXPECT_TRUE(opens(nothing, 400));
  // A move of 18 pixels still counts as holding and 19 does not; the pair fixes the limit on both
  // sides, as 399 and 400 do for the time.
  EXPECT_TRUE(opens([&] { view.fingerMove(7, at + QPointF(18, 0)); }, 400));
  EXPECT_FALSE(opens([&] { view.fingerMove(7, at + QPointF(19, 0)); }, 400));
  EXPECT_FALSE(opens([&] { view.fingerEnd(7); }, 400));
  EXPECT_TRUE(opens([&] { view.fingerEnd(8); }, 400)) << "another pointer's end is not this one's";
  view.fingerDown(1, at, false);  // a mouse on the desktop layout
  time.advance(1000);
  EXPECT_FALSE(view.sheet());
}

TEST_F(ListTest, TheTextIsSelectableWithTheMouseOutsideTheTouchLayout) {
  show({msg(5, QStringLiteral("hello **world**"))});
  const QRectF row = *view.keyRect(QStringLiteral("message-5"));
  const double y = row.top() + 8 + 20 + 8;  // inside the first line of text
  view.selectDrag(QPointF(row.left() + 52, y), QPointF(row.right() - 20, y));
  // The selection gives the text as shown, without the stars of the markup.
  EXPECT_EQ(view.selectedText(), QStringLiteral("hello world"));
  listen();
  // A drag that ends where it began selects nothing and also drops the selection made before.
  view.selectDrag(QPointF(row.left() + 60, y), QPointF(row.left() + 60, y));  // a click
  EXPECT_EQ(view.selectedText(), QString());

  ChatListModel touch = model({msg(5, QStringLiteral("hello **world**"))});
  touch.touch = true;
  view.setModel(touch);
  view.flushFrame();
  view.selectDrag(QPointF(row.left() + 52, y), QPointF(row.right() - 20, y));
  EXPECT_EQ(view.selectedText(), QString());
}

TEST_F(ListTest, AtAScaleRowsAreLaidOutSmallerAndDrawnLargerAndClicksLandWhereTheyAreDrawn) {
  listen();
  const QList<Message> messages{msg(5, QStringLiteral("see https://example.com/a and more words to wrap"))};
  show(messages);
  const QRectF atOne = *view.keyRect(QStringLiteral("message-5"));
  const QRectF linkAtOne = *view.keyRect(QStringLiteral("link-5-0"));
  const double viewportAtOne = view.viewport();

  view.setScale(1.25);
  view.flushFrame();
  const QRectF row = *view.keyRect(QStringLiteral("message-5"));
  const QRectF link = *view.keyRect(QStringLiteral("link-5-0"));
  // viewport() gives the size the layout works with, while keyRect() gives places as drawn. At a
  // scale of 1.25 a size of 500 counts as 400 for the layout, and a row laid out that wide is
  // drawn 500 wide again.
  EXPECT_DOUBLE_EQ(view.viewport(), viewportAtOne / 1.25) << "the rules compare against the divided size";
  EXPECT_NEAR(row.width(), atOne.width(), 1) << "the row still spans the view";
  // Holds only while the text wraps into the same number of lines at both scales, so the message
  // is kept short.
  EXPECT_NEAR(row.height(), atOne.height() * 1.25, 0.5);
  EXPECT_NEAR(link.width(), linkAtOne.width() * 1.25, 0.5) << "the text is drawn larger";
  EXPECT_NEAR(link.left(), linkAtOne.left() * 1.25, 0.5);

  // A real click where the link is drawn opens it; where it was drawn at 100 % it does not.
  QWidget* port = static_cast<QAbstractScrollArea&>(view).viewport();
  // Near the right end on purpose: the link now reaches a quarter further from the left edge than
  // before, so this point lay outside it at 100 %.
  QTest::mouseClick(port, Qt::LeftButton, {}, QPointF(link.right() - 2, link.center().y()).toPoint());
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions.at(0).kind, ListAction::Kind::link);
  actions.clear();
  QTest::mouseClick(port, Qt::LeftButton, {}, QPointF(linkAtOne.left() + 1, linkAtOne.center().y()).toPoint());
  EXPECT_TRUE(actions.isEmpty()) << "what lies there now is plain text";

  // A larger system text size lays the text out larger at the same scale.
  view.setScale(1.25, 1.5);
  view.flushFrame();
  // The text grows by about 1.5; the test asks for 1.3 because font sizes and glyph widths may be
  // rounded.
  EXPECT_GT(view.keyRect(QStringLiteral("link-5-0"))->width(), link.width() * 1.3);
}

}  // namespace
}  // namespace tovrin::app
