#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/net/api_exception.h"
#include "app/state/typing_model.h"
#include "app/tests/ui/fake_scroll_list.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/chat/composer_mentions.h"
#include "app/ui/chat/composer_state.h"
#include "app/ui/chat/image_attach_state.h"
#include "app/ui/chat/mention_list.h"
#include "app/ui/chat/pending_strip.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using test::FakeScrollList;

constexpr qint64 kChannel = 7;
constexpr qint64 kMe = 1;
constexpr qint64 kOther = 2;

// Id 0 stands at 09:00 local time, so id 60 is at 10:00 and id -20 at 08:40. The author name and
// the text come from the ids, which lets tests tell rows apart.
Message msg(qint64 id, qint64 author = kOther) {
  Message m;
  m.id = id;
  m.channelId = kChannel;
  m.authorId = author;
  m.author = QStringLiteral("u%1").arg(author);
  m.content = QStringLiteral("m%1").arg(id);
  // One minute apart, all on one local day.
  m.createdAt = QDateTime(QDate(2026, 3, 10), QTime(9, 0), Qt::LocalTime).toMSecsSinceEpoch() + id * 60000;
  return m;
}

// Both ends are included and ids ascend: page(1, 30, true) holds 30 messages. A range with from
// above to gives an empty page.
HistoryResponse page(qint64 from, qint64 to, bool hasMore, qint64 author = kOther) {
  HistoryResponse p;
  for (qint64 id = from; id <= to; ++id) {
    p.messages.append(msg(id, author));
  }
  p.hasMore = hasMore;
  return p;
}

/// Records what the "chat" logger says.
class ChatLog {
 public:
  ChatLog() {
    // The listener captures this, so the object must stay where it is while subscribed, and the
    // destructor has to cancel before lines goes away.
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      if (r.loggerName == QLatin1String("chat")) {
        lines.append(r.message);
      }
    });
  }
  ~ChatLog() { LogRoot::instance().cancel(id_); }
  QStringList lines;

 private:
  LogRoot::Subscription id_;
};

// Shared setup for the pane tests. Callbacks given to the pane write into the fields at the end of
// the class, and tests read those fields to see what the pane asked for or reported.
class PaneTest : public ::testing::Test {
 protected:
  // One history request the test answers when it likes.
  struct Request {
    // Empty when the newest page is asked for. For an older page it is the id the page must come
    // before.
    std::optional<qint64> before;
    // Held by shared pointer and opened once the outcome below is filled in. Until then the
    // coroutine in answer() stays suspended.
    HistoryLoadPtr gate = std::make_shared<HistoryLoad>();
    HistoryResponse page;
    std::optional<ApiException> error;
  };

  // Takes the request by value, so the suspended coroutine keeps it alive even if the pane that
  // asked is gone. The error and the page are read after the gate opens, which is why reply() and
  // fail() store the outcome before calling finish().
  static QCoro::Task<HistoryResponse> answer(std::shared_ptr<Request> r) {
    auto wait = r->gate->wait();
    co_await std::move(wait);
    if (r->error) {
      throw *r->error;
    }
    co_return r->page;
  }

  // Starts with a known user and one channel but no log for it, so a plain open() has to request
  // the first page.
  PaneTest() {
    auto w = World::empty()->_copy();
    w->me = User{kMe, QStringLiteral("me")};
    w->channels = {Channel{kChannel, QStringLiteral("general")}};
    w->searchSupported = true;
    w->pinsSupported = true;
    world = w;
  }

  ~PaneTest() override {
    // The pane goes first, by hand. It holds pointers to backRoute and typing, which are declared
    // after it and would otherwise be destroyed before it.
    pane.reset();
    // Requests nobody answered end now, so no task outlives the test.
    for (auto& r : requests) {
      r->error = ApiException(0, QStringLiteral("network"), QStringLiteral("test over"));
      r->gate->finish(false);
    }
    // Lets the failed loads resume and finish while loads, world and the counters they write to
    // still exist.
    pump();
  }

  // Builds a fresh set of callbacks for each open or update. The lambdas read the fixture when
  // called, but dropZone and connecting are copied here, so changing them later has no effect
  // until deps() is passed again.
  ChatDeps deps() {
    ChatDeps d;
    d.history = [this](qint64, std::optional<qint64> before, std::optional<int>) {
      auto r = std::make_shared<Request>();
      r->before = before;
      requests.append(r);
      return answer(r);
    };
    // Plays the part of the application state: merge the page into the world, then show the new
    // world to the pane. The pane may already be gone, since a load can outlive it; the merge
    // still counts then.
    d.onHistory = [this](qint64 channel, const HistoryResponse& p, bool older, bool joined) {
      ++merges;
      world = World::withHistory(world, channel, p, older, joined);
      if (pane) {
        pane->update(world, deps());
      }
    };
    d.loads = &loads;
    d.showing = [this](qint64, bool atEnd) { shown.append(atEnd); };
    d.hidden = [this](qint64 channel) { hiddenChannels.append(channel); };
    d.markOf = [this](qint64) { return mark; };
    d.sessionRejected = [this](const std::optional<QString>&) { ++rejected; };
    // Read live, so a test can change the generation while a request is waiting and make its
    // answer belong to an ended session.
    d.sessionGeneration = [this] { return generation; };
    // Reports each frame as accepted, so the pane goes on as after a successful send. Both send
    // callbacks record into the same list.
    d.sendWith = [this](const ClientMsg& frame, const QVariant&) {
      sent.append(frame);
      return true;
    };
    d.send = d.sendWith;
    d.dropZone = dropZone;
    d.connecting = connecting;
    d.typing = &typing;
    d.typersIn = [this](qint64) { return typers; };
    return d;
  }

  // Builds the pane from the present fixture state. The emoji data and picker are copied into the
  // environment, so a test that needs them sets them first.
  void open() {
    ChatPaneEnv env;
    env.texts = [this]() -> const AppLocalizations& { return *texts; };
    env.clock = &time;
    env.timers = &time;
    env.emoji = emoji;
    env.pickEmoji = pickEmoji;
    env.backRoute = &backRoute;
    // The pane owns the list and the fixture keeps a raw pointer for driving it. That pointer is
    // valid while the pane lives and is replaced at the next open().
    env.makeList = [this] {
      auto l = std::make_unique<FakeScrollList>();
      list = l.get();
      return l;
    };
    pane = std::make_unique<ChatPane>(Channel{kChannel, QStringLiteral("general")}, world, deps(), nullptr, true, env);
  }

  // Awaited signals resume through the event loop.
  static void pump() {
    // Several rounds, because a resumed coroutine may post further events that a single pass would
    // leave waiting.
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
    }
  }
  // Answers the request with index i, counted from zero in the order the pane asked. The page is
  // stored before the gate opens, since answer() reads it on resuming.
  void reply(int i, HistoryResponse p) {
    requests.at(i)->page = std::move(p);
    requests.at(i)->gate->finish(true);
    pump();
  }
  // The code "unauthorized" becomes status 401 and any other code 500. The code also serves as the
  // message text.
  void fail(int i, const QString& code) {
    requests.at(i)->error = ApiException(code == QLatin1String("unauthorized") ? 401 : 500, code, code);
    requests.at(i)->gate->finish(false);
    pump();
  }
  // Pumps after each frame, so work that a frame starts can finish before the next one is laid
  // out.
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      list->flushFrame();
      pump();
    }
  }
  /// A channel already loaded with messages 1..n, opened at the end.
  void openLoaded(qint64 n, bool hasMore = true) {
    // The log is in the world before the pane opens, so opening sends no history request and the
    // first request a test sees is one it caused. The three frames let the opening position
    // settle.
    world = World::withHistory(world, kChannel, page(1, n, hasMore), false, true);
    open();
    frames(3);
  }
  // Delivers one message the way a live update would: copy the world, merge the message into the
  // log, update the pane. The channel must already have a log and the pane must be open, as both
  // are dereferenced unchecked.
  void pushNew(const Message& m) {
    auto w = world->_copy();
    ChannelLog log = *w->logs.find(kChannel);
    w->logs.insert(kChannel, log._with(log.messages.withMerged(m)));
    world = w;
    pane->update(world, deps());
  }

  std::shared_ptr<const AppLocalizations> texts = strings(AppLanguage::en);
  // Serves as both clock and timer source, so timeouts fire when a test advances it and not with
  // real time.
  base::FakeTime time;
  // Belongs to the fixture and not to a pane, so a second pane can find a load the first one
  // started.
  HistoryLoads loads;
  WorldPtr world;
  FakeScrollList* list = nullptr;
  std::unique_ptr<ChatPane> pane;
  QList<std::shared_ptr<Request>> requests;
  // What markOf returns. The pane decides where to open from it, so it is set before open().
  std::optional<UnreadMark> mark;
  // One entry per showing report, holding whether the pane was at the end.
  QList<bool> shown;
  QList<qint64> hiddenChannels;
  QList<ClientMsg> sent;
  bool dropZone = false;
  bool connecting = false;
  BackRoute backRoute;
  TypingModel typing;
  QStringList typers;
  std::optional<EmojiData> emoji;
  std::function<QCoro::Task<std::optional<QString>>(std::optional<QRectF>)> pickEmoji;
  int merges = 0;
  int rejected = 0;
  std::int64_t generation = 1;
};

// Without a list given, the pane makes its own, and that list follows the interface scale.
TEST_F(PaneTest, ItsOwnMessageListFollowsTheInterfaceScale) {
  UiMetrics metrics;
  metrics.setScale(1.25);
  ChatPaneEnv env;
  env.texts = [this]() -> const AppLocalizations& { return *texts; };
  env.clock = &time;
  env.timers = &time;
  env.metrics = &metrics;
  pane = std::make_unique<ChatPane>(Channel{kChannel, QStringLiteral("general")}, world, deps(), nullptr, true, env);
  // The cast shows that a real list was made. The same pointer is read again after the second
  // scale change, so the list has to adapt in place.
  const auto* view = dynamic_cast<const ChatListView*>(&pane->list());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->scale(), 1.25);
  metrics.setScale(1.5);
  EXPECT_EQ(view->scale(), 1.5);
  // The metrics object is local to this test and would be destroyed before the fixture's pane,
  // which was given a pointer to it.
  pane.reset();
}

TEST_F(PaneTest, OpeningAgainWhileTheFirstPageLoadsMakesNoSecondRequest) {
  open();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(list->model.top, TopRow::loading);
  pane.reset();
  EXPECT_EQ(hiddenChannels, QList<qint64>{kChannel});
  open();
  // The second pane joins the load already registered in loads. When the answer comes it is merged
  // once, not once per pane.
  EXPECT_EQ(requests.size(), 1);
  reply(0, page(1, 30, true));
  EXPECT_EQ(merges, 1);
  EXPECT_TRUE(loads.size() == 0);
  frames(4);
  EXPECT_EQ(list->model.top, TopRow::more);
  EXPECT_NEAR(list->pixels(), list->maxExtent(), 0.5);
}

TEST_F(PaneTest, OlderPagesLoadWithin200PxOfTheTopOnly) {
  openLoaded(30);
  ASSERT_EQ(requests.size(), 0);
  // Scrolls up by everything except 201 px: from 1000 px this is a step of -799. The next step of
  // -1 lands exactly on the limit of 200.
  list->userScroll(-(list->pixels() - 201));
  frames(1);
  EXPECT_EQ(requests.size(), 0) << "201 px from the top";
  list->userScroll(-1);
  ASSERT_EQ(requests.size(), 1) << "200 px from the top";
  // Message 1 is the oldest one held, so the page wanted is the one before it.
  EXPECT_EQ(requests.at(0)->before, 1);
  list->userScroll(-50);
  EXPECT_EQ(requests.size(), 1) << "one older load at a time";
  fail(0, QStringLiteral("server_error"));
  EXPECT_TRUE(pane->history().loadFailed);
  EXPECT_EQ(list->model.top, TopRow::failed);
  list->userScroll(-10);
  EXPECT_EQ(requests.size(), 1) << "no older page after a failure";
  // "Try again" on a fresh, loaded log asks for the older page again.
  list->onAction(ListAction{ListAction::Kind::retryHistory, 0, {}, {}, {}, 0});
  // The retry repeats the same position, because the failed load changed nothing in the log.
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests.at(1)->before, 1);
  EXPECT_EQ(list->model.top, TopRow::loading);
}

TEST_F(PaneTest, ALogWithoutMoreNeverAsksForOlderPages) {
  openLoaded(30, false);
  // Moves up by the whole offset, which is position zero and well inside the range where an older
  // page would be asked for if there were one.
  list->userScroll(-list->pixels());
  frames(3);
  EXPECT_EQ(requests.size(), 0);
  EXPECT_EQ(list->model.top, TopRow::start);
}

TEST_F(PaneTest, AnOlderPageWithADayDividerLeavesTheAnchorRowInPlace) {
  openLoaded(30);
  // 150 px from the top is within the 200 px limit, so this scroll starts the older load by
  // itself.
  list->userScroll(-(list->pixels() - 150));
  ASSERT_EQ(requests.size(), 1);
  frames(1);
  // The reading line is a third of the way down: the row whose top is nearest to it.
  const double line = list->pixels() + list->viewport() / 3;
  QString anchorKey;
  double best = 1e9;
  // Considers rows at least partly on screen, with their bottom below the upper edge and their top
  // above the lower edge, and keeps the one closest to the reading line. Message 1 is passed over
  // because the new divider goes in right beside it.
  for (const RowBox& b : list->laidOut()) {
    if (b.key.startsWith(QLatin1String("message-")) && b.key != QLatin1String("message-1") &&
        b.top + b.height > list->pixels() && b.top < list->pixels() + list->viewport() &&
        std::abs(b.top - line) < best) {
      best = std::abs(b.top - line);
      anchorKey = b.key;
    }
  }
  // Measured against the visible area and not the content. The rows added above change the scroll
  // offset, while this value has to stay the same.
  const double before = *list->screenTop(anchorKey);
  // Older messages from the day before: a new day divider appears above the old first row.
  HistoryResponse older;
  // Makes 21 messages with ids -20 to 0. Without the shift of 24 hours they would share the day of
  // message 1 and no divider would appear.
  for (qint64 id = -20; id <= 0; ++id) {
    Message m = msg(id);
    m.createdAt -= 24 * 3600 * 1000;
    older.messages.append(m);
  }
  older.hasMore = true;
  reply(0, older);
  frames(6);
  EXPECT_EQ(pane->scroll().anchorId, std::nullopt) << "the anchor is dropped after its frames";
  EXPECT_NEAR(*list->screenTop(anchorKey), before, 0.5);
}

TEST_F(PaneTest, AUserScrollStopsTheAnchorFrames) {
  openLoaded(30);
  list->userScroll(-(list->pixels() - 150));
  ASSERT_EQ(requests.size(), 1);
  frames(1);
  reply(0, page(-20, 0, true));
  frames(1);  // the first restore
  list->userScroll(300);
  const double there = list->pixels();
  // Frames that would still have restored the anchor must now leave the reader's own position
  // alone.
  frames(3);
  EXPECT_EQ(pane->scroll().anchorId, std::nullopt);
  EXPECT_NEAR(list->pixels(), there, 0.5);
}

TEST_F(PaneTest, NewMessagesBelowAreCountedUntilTheEnd) {
  openLoaded(30);
  list->userScroll(-100);
  EXPECT_FALSE(pane->scroll().atBottom);
  // Arrives while the reader is 100 px above the end, so it is counted and the view does not
  // follow it.
  pushNew(msg(31));
  EXPECT_TRUE(pane->scroll().newBelow);
  EXPECT_EQ(pane->scroll().newBelowCount, 1);
  pushNew(msg(32));
  EXPECT_EQ(pane->scroll().newBelowCount, 2);
  EXPECT_EQ(texts->chatNewMessages(2), QStringLiteral("2 new messages ↓"));
  // Far more than the distance left, so the reader reaches the end, which clears both the flag and
  // the count.
  list->userScroll(10000);
  EXPECT_TRUE(pane->scroll().atBottom);
  EXPECT_FALSE(pane->scroll().newBelow);
  EXPECT_EQ(pane->scroll().newBelowCount, 0);
}

// The chip floats over the messages: drawn on a ground of another colour, it must paint its own
// ground around its text, and leave the ground alone outside its rounded ends.
TEST_F(PaneTest, TheNewMessagesChipPaintsItsOwnGround) {
  // Under the window's own theme, whose buttons have no ground by default.
  const QString sheet = qApp->styleSheet();
  const QPalette colours = QApplication::palette();
  const QFont font = QApplication::font();
  UiMetrics metrics;
  applyTovrinTheme(*qApp, metrics);
  // Style sheet, palette and font belong to the whole application. The guard puts them back even
  // when an ASSERT leaves the test early, so later tests are not laid out under this theme.
  const auto restore = qScopeGuard([&] {
    qApp->setStyleSheet(sheet);
    QApplication::setPalette(colours);
    QApplication::setFont(font);
  });
  openLoaded(30);
  list->userScroll(-100);
  pushNew(msg(31));
  auto* chip = pane->findChild<QPushButton*>(QStringLiteral("new-messages"));
  ASSERT_NE(chip, nullptr);
  // Asks whether the chip would show if the pane did, since the pane itself is never shown here.
  ASSERT_TRUE(chip->isVisibleTo(pane.get()));
  EXPECT_GE(chip->width(), chip->fontMetrics().horizontalAdvance(chip->text())) << "its text is cut";
  const QColor under(0xFF, 0x00, 0xFF);
  QImage picture(chip->size(), QImage::Format_ARGB32);
  picture.fill(under);
  // Leaves out the DrawWindowBackground flag, which is on by default and would fill the background
  // first. Pixels the chip does not paint keep the colour of the picture.
  chip->render(&picture, {}, {}, QWidget::DrawChildren);
  const int middle = chip->height() / 2;
  // Sample points with the expected outcome. Both side points lie 6 px in from the outermost
  // pixel: for a width of 100 they are x = 6 and x = 93.
  struct Spot {
    const char* where;
    QPoint at;
    bool ground;
  } spots[] = {
      {"inside its left end", {6, middle}, true},
      {"inside its right end", {chip->width() - 7, middle}, true},
      {"near its top edge, centred", {chip->width() / 2, 2}, true},
      {"its top left corner", {0, 0}, false},
      {"its bottom right corner", {chip->width() - 1, chip->height() - 1}, false},
  };
  for (const auto& spot : spots) {
    const QColor seen = picture.pixelColor(spot.at);
    if (spot.ground) {
      EXPECT_NE(seen, under) << spot.where << ": no ground of its own";
      EXPECT_EQ(seen, palette::mint) << spot.where << ": " << seen.name().toStdString();
    } else {
      EXPECT_EQ(seen, under) << spot.where << ": the ends are not rounded";
    }
  }
}

TEST_F(PaneTest, MyOwnMessageScrollsToTheEnd) {
  openLoaded(30);
  list->userScroll(-100);
  // Takes the same route as a message from someone else. The author id alone makes the pane follow
  // it to the end instead of raising the new-messages flag.
  pushNew(msg(31, kMe));
  EXPECT_FALSE(pane->scroll().newBelow);
  frames(3);
  EXPECT_NEAR(list->pixels(), list->maxExtent(), 0.5);
}

TEST_F(PaneTest, TheSeekPlacesTheNewDivider8PxBelowTheTop) {
  world = World::withHistory(world, kChannel, page(1, 60, true), false, true);
  // Twenty unread out of messages 1 to 60 are 41 to 60, so the divider belongs above 41.
  mark = UnreadMark{20, std::nullopt};
  open();
  EXPECT_TRUE(pane->scroll().seeking);
  EXPECT_EQ(pane->history().newFrom, 41);
  // The seek works over several layout passes, so it gets more frames than an ordinary opening.
  frames(12);
  EXPECT_FALSE(pane->scroll().seeking);
  ASSERT_TRUE(list->screenTop(QStringLiteral("new-marker")));
  EXPECT_NEAR(*list->screenTop(QStringLiteral("new-marker")), 8, 0.5);
  EXPECT_TRUE(pane->scroll().newBelow);
  // The unread messages were there when the pane opened and did not arrive under the reader, so
  // the flag is set without a count.
  EXPECT_TRUE(pane->scroll().newBelowUncounted);
}

TEST_F(PaneTest, UnreadOnTheLastScreenOpensAtTheEnd) {
  world = World::withHistory(world, kChannel, page(1, 60, true), false, true);
  // Only messages 59 and 60 are unread. Both fit on the last screen, so the seek settles at the
  // end and nothing is left below to announce.
  mark = UnreadMark{2, std::nullopt};
  open();
  frames(12);
  EXPECT_FALSE(pane->scroll().seeking);
  EXPECT_NEAR(list->pixels(), list->maxExtent(), 0.5);
  EXPECT_FALSE(pane->scroll().newBelow);
}

TEST_F(PaneTest, ScrollingDuringTheSeekEndsItWhereTheReaderIs) {
  world = World::withHistory(world, kChannel, page(1, 60, true), false, true);
  mark = UnreadMark{20, std::nullopt};
  open();
  frames(2);  // the second pass moves towards the divider, away from the end
  ASSERT_TRUE(pane->scroll().seeking);
  // Makes sure the seek has really left the end; a reader still at the bottom would have nothing
  // new below and the checks after the scroll would mean nothing.
  ASSERT_GT(list->maxExtent() - list->pixels(), 40);
  list->userScroll(-20);
  EXPECT_FALSE(pane->scroll().seeking);
  EXPECT_TRUE(pane->scroll().newBelow);
  EXPECT_TRUE(pane->scroll().newBelowUncounted);
}

TEST_F(PaneTest, AJumpTooFarBackStopsAfter200Pages) {
  openLoaded(30);
  // The call runs up to its first wait at once, so the first request exists before the loop
  // begins. The wanted id is lower than any page below supplies.
  auto task = pane->_jumpLoading(-100000, false);
  for (int i = 0; i < ChatHistory::kJumpPages; ++i) {
    ASSERT_EQ(requests.size(), i + 1);
    // Each page continues below the last one: i = 0 gives ids -5 to -1 and i = 1 gives -10 to -6.
    // All of them claim more history, so the page limit is what ends the jump.
    const qint64 top = -i * 5;
    reply(i, page(top - 5, top - 1, true));
    frames(1);
  }
  EXPECT_EQ(requests.size(), ChatHistory::kJumpPages);
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("pane-notice"))->text(),
            texts->text(TextKey::messageTooFarBackLine));
}

TEST_F(PaneTest, AJumpToAGoneMessageSaysWhichLine) {
  openLoaded(30, false);
  // Message 999 is not in the log and no older pages remain, so the jump gives up without a
  // request and the notice can be read straight away. The second argument picks the wording: false
  // for a pinned message, true for a search result.
  auto pinned = pane->_jumpLoading(999, false);
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("pane-notice"))->text(), texts->text(TextKey::pinnedNotHereLine));
  auto searched = pane->_jumpLoading(999, true);
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("pane-notice"))->text(), texts->text(TextKey::messageNotHereLine));
}

TEST_F(PaneTest, AJumpHighlightsTheMessageForOneSecond) {
  list = nullptr;
  openLoaded(60);
  // Message 10 is already loaded, so this jump only scrolls and highlights.
  auto task = pane->_jumpLoading(10, false);
  frames(10);
  EXPECT_EQ(pane->jumpHighlight(), 10);
  EXPECT_EQ(list->model.highlight, 10);
  const auto top = list->screenTop(QStringLiteral("message-10"));
  ASSERT_TRUE(top);
  EXPECT_GE(*top, 0);
  // The top of the row must lie at least 50 px above the lower edge, so the message is not just a
  // sliver at the bottom.
  EXPECT_LE(*top + 50, list->viewport());
  // One millisecond short of the second: the highlight must still be there, and the next step
  // removes it.
  time.advance(999);
  EXPECT_EQ(list->model.highlight, 10);
  time.advance(1);
  EXPECT_EQ(list->model.highlight, std::nullopt);
}

TEST_F(PaneTest, UnauthorizedRejectsTheSessionOnce) {
  open();
  fail(0, QStringLiteral("unauthorized"));
  // A rejected session is reported through its callback, and the load also counts as failed so the
  // pane does not keep showing it as running.
  EXPECT_EQ(rejected, 1);
  EXPECT_TRUE(pane->history().loadFailed);
  EXPECT_EQ(merges, 0);
}

TEST_F(PaneTest, APageAfterTheSessionDroppedIsNotMerged) {
  ChatLog log;
  open();
  generation = 2;  // the session was dropped while the page was on its way
  reply(0, page(1, 30, true));
  EXPECT_EQ(merges, 0);
  EXPECT_TRUE(pane->history().loadFailed);
  EXPECT_TRUE(log.lines.contains(QStringLiteral("ch 7: history page dropped: the session ended")));
}

TEST_F(PaneTest, ALoadEndingAfterThePaneWentStillMerges) {
  open();
  pane.reset();
  // With the pane gone, onHistory merges the page into the world and skips the update. The load
  // then leaves the registry.
  reply(0, page(1, 30, true));
  EXPECT_EQ(merges, 1);
  EXPECT_EQ(loads.size(), 0);
}

TEST_F(PaneTest, ARefetchThatJoinsLogsItsNewMessages) {
  ChatLog log;
  world = World::withHistory(world, kChannel, page(1, 30, false), false, true);
  // A new greeting with the same user and channels keeps the log but marks it as needing a
  // refresh, because messages may have been missed in between.
  ServerReady ready;
  ready.me = *world->me;
  ready.channels = world->channels;
  world = World::_ready(world, ready);
  ASSERT_TRUE(world->needsRefresh(kChannel));
  open();
  // The ids known before the refetch are kept while it runs, so the new messages can be told apart
  // once the page joins.
  ASSERT_TRUE(pane->history().heldIds);
  ASSERT_EQ(requests.size(), 1);
  HistoryResponse fresh = page(1, 33, false);
  // Index 31 is id 32. The refetch brings 31, 32 and 33 as new, but 32 is mine, which leaves two
  // unread starting at 31.
  fresh.messages[31].authorId = kMe;  // my own message of the gap is never unread
  reply(0, fresh);
  EXPECT_TRUE(log.lines.contains(QStringLiteral("ch 7: refetch joined (3 new, 1 page(s))")))
      << log.lines.join("|").toStdString();
  EXPECT_FALSE(pane->history().heldIds);
  EXPECT_EQ(pane->history().newFrom, 31);
  EXPECT_EQ(pane->history().unreadMark, (UnreadMark{2, 31}));
  EXPECT_TRUE(pane->scroll().seeking);
}

TEST_F(PaneTest, CtrlFOpensTheSearchOnceAndOnlyCtrlF) {
  openLoaded(10);
  int opened = 0;
  std::function<void(std::optional<qint64>)> close;
  // Stands in for the search window: it counts openings and keeps the callback that tells the pane
  // the search has closed.
  pane->setSearchOpener([&](QWidget&, std::function<void(std::optional<qint64>)> done) {
    ++opened;
    close = std::move(done);
  });
  // One key press and whether it should open the search. In the last case the key value is not
  // Key_F, so the match has to come from the scan code.
  struct Case {
    Qt::KeyboardModifiers mods;
    int key;
    quint32 scanCode;
    bool opens;
  };
  const Case cases[] = {
      {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_F, 41, false},
      {Qt::ControlModifier | Qt::AltModifier, Qt::Key_F, 41, false},
      {Qt::NoModifier, Qt::Key_F, 41, false},
      {Qt::ControlModifier, Qt::Key_G, 42, false},
      {Qt::ControlModifier, 0x0410, 41, true},  // Ukrainian layout: the F key gives "А"
  };
  for (const Case& c : cases) {
    QKeyEvent event(QEvent::KeyPress, c.key, c.mods, c.scanCode, 0, 0);
    QObject target;  // any receiver: the pane hears every key of the application
    // A bare QObject does not accept key events, so a true result means the pane's
    // application-wide filter took the key.
    const bool handled = QCoreApplication::sendEvent(&target, &event);
    EXPECT_EQ(handled, c.opens) << c.key;
  }
  EXPECT_EQ(opened, 1);
  QKeyEvent again(QEvent::KeyPress, Qt::Key_F, Qt::ControlModifier, 41, 0, 0);
  QObject target;
  EXPECT_TRUE(QCoreApplication::sendEvent(&target, &again)) << "handled while open";
  EXPECT_EQ(opened, 1) << "no second search";
  close(std::nullopt);
  EXPECT_FALSE(pane->panels().searchOpen());
}

// Sends a press and a release straight to the widget and runs its handlers before returning. Work
// they post to the event loop still needs a pump().
void key(QWidget* target, int k, const QString& text = {}) {
  QKeyEvent down(QEvent::KeyPress, k, Qt::NoModifier, text);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, k, Qt::NoModifier, text);
  QApplication::sendEvent(target, &up);
}

TEST_F(PaneTest, TheHostedComposerSendsOnEnterAndOffersItsButtons) {
  EmojiCatalog catalog;
  // Set before openLoaded(), because open() copies the emoji data into the pane's environment.
  emoji = EmojiData{&catalog, nullptr};
  openLoaded(5, false);
  ASSERT_TRUE(pane->composerView());
  EXPECT_TRUE(pane->composerView()->findChild<QToolButton*>(QStringLiteral("emoji-button")));
  EXPECT_EQ(pane->input()->hint(), QStringLiteral("Message #general"));
  // The spaces around the word are there to show that the content is trimmed before it is sent.
  pane->input()->setPlainText(QStringLiteral("  hello  "));
  key(pane->input(), Qt::Key_Return, QStringLiteral("\r"));
  pump();
  ASSERT_EQ(sent.size(), 1);
  ASSERT_TRUE(sent[0].as<ClientMsgSend>());
  EXPECT_EQ(sent[0].as<ClientMsgSend>()->content, QStringLiteral("hello"));
  EXPECT_EQ(pane->input()->toPlainText(), QString());
  // Up on an empty field edits my last message: the banner shows, the emoji button stays.
  auto w = world->_copy();
  // Editing must be supported by the world before the update. pushNew() copies this world, so the
  // pane learns of the support and of my message together.
  w->messageEdits = true;
  world = w;
  pushNew([] {
    Message m = msg(6, kMe);
    m.content = QStringLiteral("mine");
    return m;
  }());
  key(pane->input(), Qt::Key_Up);
  pump();
  EXPECT_EQ(pane->input()->toPlainText(), QStringLiteral("mine"));
  ASSERT_TRUE(pane->composerView());
  EXPECT_TRUE(pane->composerView()->findChild<QWidget*>(QStringLiteral("edit-banner")));
  // The voice control is absent while a message is being edited.
  EXPECT_FALSE(pane->composerView()->findChild<QWidget*>(QStringLiteral("record-voice")));
  key(pane->input(), Qt::Key_Escape);
  pump();
  EXPECT_FALSE(pane->composerView()->findChild<QWidget*>(QStringLiteral("edit-banner")));
}

TEST_F(PaneTest, TypingAMentionShowsTheListAndTabPicks) {
  auto w = world->_copy();
  w->users.insert(5, User{5, QStringLiteral("anna")});
  w->users.insert(6, User{6, QStringLiteral("bob")});
  w->online.insert(5);
  world = w;
  openLoaded(3, false);
  pane->input()->setPlainText(QStringLiteral("hi @an"));
  // setPlainText() leaves the cursor at the start. The mention is taken from the word before the
  // cursor, so the cursor has to move to the end.
  pane->input()->moveCursor(QTextCursor::End);
  pump();
  auto* list = pane->findChild<MentionList*>(QStringLiteral("mention-list"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->shownNames(), QStringList{QStringLiteral("anna")});
  EXPECT_TRUE(list->findChild<QWidget*>(QStringLiteral("mention-online")));
  key(pane->input(), Qt::Key_Tab);
  pump();
  // The pick replaces the typed part "@an" with the full name and a trailing space, ready for the
  // next word.
  EXPECT_EQ(pane->input()->toPlainText(), QStringLiteral("hi @anna "));
  EXPECT_FALSE(pane->findChild<MentionList*>(QStringLiteral("mention-list")));
  EXPECT_TRUE(sent.isEmpty());
}

TEST_F(PaneTest, MemberFramesBuildNoMentionIndexUntilANameIsResolved) {
  openLoaded(3, false);
  // A thousand separate member changes, ids 10 to 1009. Building the index on each one would
  // repeat the work a thousand times, so it waits for the first lookup.
  for (qint64 id = 10; id < 1010; ++id) {
    auto w = world->_copy();
    w->users.insert(id, User{id, QStringLiteral("u%1").arg(id)});
    world = w;
    pane->update(world, deps());
  }
  frames(1);
  EXPECT_EQ(pane->memberLookup().builds(), 0);
  ASSERT_TRUE(list->model.mentionLookup);
  // The first lookup builds the index, and the capital letter shows that names match without
  // regard to case. A name that is not found gives an empty result and uses the same index.
  EXPECT_EQ(list->model.mentionLookup(QStringLiteral("U1009"))->id, 1009);
  EXPECT_EQ(list->model.mentionLookup(QStringLiteral("nobody")), std::nullopt);
  EXPECT_EQ(pane->memberLookup().builds(), 1);
  // A new message leaves the members as they were: the index is kept.
  pushNew(msg(4));
  frames(1);
  EXPECT_EQ(list->model.mentionLookup(QStringLiteral("u10"))->id, 10);
  EXPECT_EQ(pane->memberLookup().builds(), 1);
}

TEST_F(PaneTest, TheMentionListClosesShortlyAfterTheComposerLosesTheFocus) {
  auto w = world->_copy();
  w->users.insert(5, User{5, QStringLiteral("anna")});
  world = w;
  openLoaded(3, false);
  auto* elsewhere = new QLineEdit(pane.get());
  pane->show();
  // Qt gives keyboard focus to widgets in the active window, so the pane has to be shown and
  // activated for the focus changes below to happen.
  QApplication::setActiveWindow(pane.get());
  const auto listShown = [&] {
    pump();
    return pane->findChild<MentionList*>(QStringLiteral("mention-list")) != nullptr;
  };
  pane->input()->setFocus();
  pane->input()->setPlainText(QStringLiteral("hi @an"));
  pane->input()->moveCursor(QTextCursor::End);
  ASSERT_TRUE(listShown());

  // Back within the wait: the list stays.
  elsewhere->setFocus();
  time.advance(100);
  pane->input()->setFocus();
  time.advance(100);
  EXPECT_TRUE(listShown());

  elsewhere->setFocus();
  // Stops one millisecond before the wait ends, which pins the limit exactly: open here, closed
  // after one more.
  time.advance(ComposerMentions::kFocusLossMs - 1);
  EXPECT_TRUE(listShown());
  time.advance(1);
  EXPECT_FALSE(listShown());
  // Closed for this word: coming back to it does not open it again.
  pane->input()->setFocus();
  EXPECT_FALSE(listShown());
}

// Labels on screen in the pane that read `text`.
int shownLines(QWidget* root, const QString& text) {
  int n = 0;
  for (auto* label : root->findChildren<QLabel*>()) {
    // Adds one for each match. isVisible() also needs the parents to be shown, so callers must
    // show the pane first.
    n += label->isVisible() && label->text() == text;
  }
  return n;
}

TEST_F(PaneTest, TheWillSendLineShowsOnceAlsoAfterARebuild) {
  // Copied by deps(), so it is set before the pane opens. The update in pushNew() passes it again
  // unchanged.
  connecting = true;
  openLoaded(3, false);
  pane->show();
  pane->input()->setPlainText(QStringLiteral("later"));
  key(pane->input(), Qt::Key_Return, QStringLiteral("\r"));
  pump();
  ASSERT_EQ(sent.size(), 1);
  const QString line = texts->text(TextKey::willSendLine);
  EXPECT_EQ(shownLines(pane.get(), line), 1);
  pushNew(msg(4));  // a rebuild that leaves the composer as it is
  pump();
  EXPECT_EQ(shownLines(pane.get(), line), 1);
}

TEST_F(PaneTest, TheTypingLineKeepsItsHeightAndFitsOneLine) {
  openLoaded(3, false);
  pane->resize(360, 500);
  pane->show();
  pump();
  auto* line = pane->findChild<QLabel*>(QStringLiteral("typing-line"));
  ASSERT_TRUE(line);
  auto* box = pane->findChild<QWidget*>(QStringLiteral("composer-box"));
  ASSERT_TRUE(box);
  // The composer's position with nobody typing; each case below has to leave it there.
  const int composerTop = box->mapTo(pane.get(), QPoint(0, 0)).y();
  const struct {
    const char* what;
    QStringList names;
  } cases[] = {
      {"nobody", {}},
      {"one", {QStringLiteral("ann")}},
      {"four", {QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cat"), QStringLiteral("dan")}},
      {"a name far too long for the line", {QString(200, QLatin1Char('w')), QStringLiteral("bob")}},
      {"nobody again", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    typers = c.names;
    // The pane asks typersIn for the names when the signal comes, so no world update is needed.
    emit typing.changed();
    pump();
    EXPECT_EQ(line->height(), ChatPane::kTypingLinePx);
    EXPECT_EQ(box->mapTo(pane.get(), QPoint(0, 0)).y(), composerTop) << "the composer does not move";
    EXPECT_TRUE(line->font().italic());
    // With nobody typing there is no line to show. The label is then empty but keeps its height.
    const auto expected = typingLine(*texts, c.names);
    EXPECT_EQ(line->text(), expected.value_or(QString())) << "the whole line is kept; only its drawing is cut";
  }
}

TEST_F(PaneTest, TheReactionPickerOpensAtTheReactButton) {
  std::vector<std::optional<QRectF>> anchors;
  // Records where the picker was asked to open and returns nothing, as when it is closed without a
  // choice.
  pickEmoji = [&anchors](std::optional<QRectF> at) -> QCoro::Task<std::optional<QString>> {
    anchors.push_back(at);
    co_return std::nullopt;
  };
  openLoaded(3, false);
  const QRectF button(300, 120, 24, 24);
  // Gives the fake list a place for the react button of message 2. The action below carries the
  // same id, which is how the pane finds this rectangle.
  list->keyed[QStringLiteral("react-2")] = button;
  list->onAction(ListAction{ListAction::Kind::react, 2, {}, {}, {}, 0});
  pump();
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0], std::optional<QRectF>(button));
  EXPECT_TRUE(sent.isEmpty()) << "closed without a pick: no reaction";
}

// While something can be escaped the page holds exactly one back step; each back performs one
// escape, innermost first.
TEST_F(PaneTest, EachBackStepEscapesOneThing) {
  auto w = world->_copy();
  w->users.insert(5, User{5, QStringLiteral("anna")});
  world = w;
  openLoaded(3, false);
  EXPECT_EQ(backRoute.size(), 0u) << "nothing to escape yet";
  list->onAction(ListAction{ListAction::Kind::reply, 2, {}, {}, {}, 0});
  pump();
  ASSERT_TRUE(pane->composerView()->findChild<QWidget*>(QStringLiteral("reply-bar")));
  EXPECT_EQ(backRoute.size(), 1u);
  pane->input()->setPlainText(QStringLiteral("@an"));
  pane->input()->moveCursor(QTextCursor::End);
  pump();
  ASSERT_TRUE(pane->findChild<MentionList*>(QStringLiteral("mention-list")));
  EXPECT_EQ(backRoute.size(), 1u) << "one step, however much is open";

  // Taking the step closes the innermost thing, the mention list. As the reply is still open the
  // pane puts a new step in place, so the size is one again and a second pop ends the reply.
  ASSERT_TRUE(backRoute.pop());
  pump();
  EXPECT_FALSE(pane->findChild<MentionList*>(QStringLiteral("mention-list")));
  EXPECT_TRUE(pane->composerView()->findChild<QWidget*>(QStringLiteral("reply-bar"))) << "only the list closed";
  EXPECT_EQ(backRoute.size(), 1u) << "the reply is still open: a new step";

  ASSERT_TRUE(backRoute.pop());
  pump();
  EXPECT_FALSE(pane->composerView()->findChild<QWidget*>(QStringLiteral("reply-bar")));
  EXPECT_EQ(backRoute.size(), 0u);

  // Closed by Escape instead, the step goes without an escape of its own.
  list->onAction(ListAction{ListAction::Kind::reply, 3, {}, {}, {}, 0});
  pump();
  EXPECT_EQ(backRoute.size(), 1u);
  key(pane->input(), Qt::Key_Escape);
  pump();
  EXPECT_EQ(backRoute.size(), 0u);
  // A pane that goes takes its step with it.
  list->onAction(ListAction{ListAction::Kind::reply, 3, {}, {}, {}, 0});
  pump();
  EXPECT_EQ(backRoute.size(), 1u);
  pane.reset();
  pump();
  EXPECT_EQ(backRoute.size(), 0u);
}

TEST_F(PaneTest, PendingImagesShowInTheStripUntilRemoved) {
  openLoaded(3, false);
  // Begins like a PNG file but holds no picture, so it can be attached though not drawn.
  const QByteArray png = QByteArray::fromHex("89504E470D0A1A0A") + QByteArray(32, '\0');
  pane->images()->addImages(
      {PickedImage{QStringLiteral("a.png"), png, false}, PickedImage{QStringLiteral("b.png"), png, false}});
  pump();
  auto* strip = pane->findChild<PendingStrip*>(QStringLiteral("pending-strip"));
  ASSERT_TRUE(strip);
  QWidget* second = strip->findChild<QWidget*>(QStringLiteral("pending-1"));
  ASSERT_TRUE(second);
  // Bytes that do not decode show the broken-image square; the remove control still works.
  QMouseEvent press(QEvent::MouseButtonRelease, QPointF(PendingStrip::kSide - 6, 6), QPointF(), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // Hits the upper right corner of the square, 6 px from both edges. A release on its own is
  // enough to trigger the removal.
  QApplication::sendEvent(second, &press);
  pump();
  ASSERT_EQ(pane->composer()->pending().size(), 1);
  EXPECT_EQ(pane->composer()->pending()[0]->name, QStringLiteral("a.png"));
  // Looked up again, since the strip may have been rebuilt and the old pointer must not be used.
  strip = pane->findChild<PendingStrip*>(QStringLiteral("pending-strip"));
  ASSERT_TRUE(strip);
  EXPECT_FALSE(strip->findChild<QWidget*>(QStringLiteral("pending-1")));
}

TEST_F(PaneTest, TheDropOverlayTellsWhetherADropIsTaken) {
  dropZone = true;
  auto w = world->_copy();
  w->messageEdits = true;
  world = w;
  // The messages are mine, so message 3 can be put into editing later in the test.
  world = World::withHistory(world, kChannel, page(1, 3, false, kMe), false, true);
  open();
  frames(3);
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x.png"))});
  // Plays one drag over the pane: enter, read the overlay, leave. The leave event puts the pane
  // back, so each call starts from the same state.
  const auto overlayText = [&]() -> QString {
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane.get(), &enter);
    pump();
    auto* overlay = pane->findChild<DropOverlay*>(QStringLiteral("drop-overlay"));
    // The pane is never shown, so the check is made relative to it; plain isVisible() would be
    // false throughout.
    const QString text = overlay && overlay->isVisibleTo(pane.get()) ? overlay->text() : QStringLiteral("<hidden>");
    QDragLeaveEvent leave;
    QApplication::sendEvent(pane.get(), &leave);
    pump();
    return text;
  };
  EXPECT_EQ(overlayText(), QStringLiteral("Drop to attach"));
  EXPECT_TRUE(pane->findChild<DropOverlay*>(QStringLiteral("drop-overlay"))->isHidden());
  pane->composer()->startEdit(*pane->_messageById(3));
  EXPECT_EQ(overlayText(), texts->text(TextKey::dropEditLabel));
  // If both labels read the same, the check above could pass without the overlay reacting to the
  // edit.
  EXPECT_NE(texts->text(TextKey::dropEditLabel), texts->text(TextKey::dropToAttachLabel));
}

}  // namespace
}  // namespace tovrin::app
