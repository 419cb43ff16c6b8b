#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include <QStringList>

#include "app/state/history_fill.h"
#include "app/state/world.h"
#include "world_test_support.h"

namespace tovrin::app {
namespace {

using test::idsOf;
using test::msg;

QList<Message> msgs(std::initializer_list<qint64> ids) {
  QList<Message> out;
  for (qint64 id : ids) {
    out.append(msg(id));
  }
  return out;
}

MessageList list(std::initializer_list<qint64> ids) {
  return MessageList::fromSorted(msgs(ids));
}

ChannelLog makeLog(MessageList messages = {}, bool hasMore = false, bool loaded = false, qint64 epoch = 0,
                   std::optional<qint64> staleUpTo = std::nullopt, std::optional<qint64> fillUpTo = std::nullopt) {
  return ChannelLog{std::move(messages), hasMore, loaded, epoch, staleUpTo, fillUpTo};
}

TEST(ChannelLogMerge, ReplacesHeldAndSortsIncoming) {
  Message changed = msg(7, 10, 2, QStringLiteral("new"));
  const MessageList merged = ChannelLog::_merge(list({5, 7}), {msg(9), changed, msg(1)});
  EXPECT_EQ(idsOf(merged), (QList<qint64>{1, 5, 7, 9}));
  EXPECT_EQ(merged.byId(7)->content, QStringLiteral("new"));
  // One out-of-order live message goes into its place.
  EXPECT_EQ(idsOf(ChannelLog::_merge(list({5, 9}), {msg(7)})), (QList<qint64>{5, 7, 9}));
  // Of one id given twice, the later one wins, also over a held one.
  const MessageList twice =
      ChannelLog::_merge(list({5, 7}), {msg(9, 10, 2, QStringLiteral("a")), msg(7, 10, 2, QStringLiteral("b")),
                                        msg(9, 10, 2, QStringLiteral("c")), msg(7, 10, 2, QStringLiteral("d"))});
  EXPECT_EQ(idsOf(twice), (QList<qint64>{5, 7, 9}));
  EXPECT_EQ(twice.byId(7)->content, QStringLiteral("d"));
  EXPECT_EQ(twice.byId(9)->content, QStringLiteral("c"));
}

// A message with none of the parts most messages lack, each alone, all, and all but each.
QList<Message> partMixes() {
  const QList<std::function<void(Message&)>> parts = {
      [](Message& m) {
        m.attachments = {Attachment{QStringLiteral("a1"), QStringLiteral("x.png"), QStringLiteral("image/png"), 10, 2,
                                    3, std::nullopt}};
      },
      [](Message& m) { m.editedAt = 9; },
      [](Message& m) {
        m.pin = Pin{QStringLiteral("ann"), 3};
      },
      [](Message& m) {
        m.reactions = {Reaction{QStringLiteral("a"), {2, 3}}};
      },
      [](Message& m) {
        m.reply = Quote{4, QStringLiteral("bob"), QStringLiteral("before"), true};
      },
  };
  QList<Message> out{msg(5)};
  Message all = msg(5);
  for (const auto& part : parts) {
    Message alone = msg(5);
    part(alone);
    out.append(alone);
    part(all);
  }
  out.append(all);
  for (qsizetype skip = 0; skip < parts.size(); ++skip) {
    Message allBut = msg(5);
    for (qsizetype p = 0; p < parts.size(); ++p) {
      if (p != skip) {
        parts.at(p)(allBut);
      }
    }
    out.append(allBut);
  }
  return out;
}

TEST(MessageListHolds, EveryPartAsGivenThroughEachChange) {
  const Message plain = msg(5, 10, 2, QStringLiteral("plain"));
  for (const Message& m : partMixes()) {
    SCOPED_TRACE(m.toString().toStdString());
    EXPECT_EQ(MessageList::fromSorted({m}).at(0), m);
    const MessageList merged = list({1, 9}).withMerged(m);
    EXPECT_EQ(merged.toList(), (QList<Message>{msg(1), m, msg(9)}));
    EXPECT_EQ(ChannelLog::_merge(list({1, 5}), {msg(9), m}).byId(5), m);
    // Replaced by a plain message and back: nothing of the old parts stays behind.
    const MessageList toPlain = merged.withReplaced(1, plain);
    EXPECT_EQ(toPlain.at(1), plain);
    EXPECT_EQ(toPlain.withMerged(m).at(1), m);
    EXPECT_EQ(merged, MessageList::fromSorted({msg(1), m, msg(9)}));
  }
  const QList<Message> mixes = partMixes();
  // One mix replaced by another, in place or by merging its id: the new one's parts, exactly.
  for (const Message& from : mixes) {
    for (const Message& to : mixes) {
      EXPECT_EQ(MessageList::fromSorted({from}).withReplaced(0, to).at(0), to);
      EXPECT_EQ(MessageList::fromSorted({from}).withMerged(to).at(0), to);
    }
  }
  // Lists that differ in one such part only are not equal.
  for (qsizetype a = 0; a < mixes.size(); ++a) {
    for (qsizetype b = 0; b < mixes.size(); ++b) {
      EXPECT_EQ(MessageList::fromSorted({mixes.at(a)}) == MessageList::fromSorted({mixes.at(b)}), a == b)
          << a << " vs " << b;
    }
  }
}

TEST(ChannelLogMerge, MessageListKeepsOrderAcrossChunks) {
  // Enough messages for several chunks, changed at the ends and in the middle.
  QList<Message> all;
  for (qint64 id = 2; id <= 600; id += 2) {
    all.append(msg(id));
  }
  MessageList l = MessageList::fromSorted(all);
  for (qint64 id = 1; id <= 601; id += 6) {
    l = l.withMerged(msg(id));
  }
  l = l.withRemoved(*l.indexOf(300));
  l = l.withReplaced(*l.indexOf(2), msg(2, 10, 2, QStringLiteral("x")));
  QList<qint64> expected;
  for (qint64 id = 1; id <= 601; ++id) {
    if ((id % 2 == 0 && id != 300) || (id % 6 == 1)) {
      expected.append(id);
    }
  }
  EXPECT_EQ(idsOf(l), expected);
  EXPECT_EQ(l.size(), expected.size());
  for (qsizetype i = 0; i < l.size(); i += 37) {
    EXPECT_EQ(l.at(i).id, expected.at(i));
    EXPECT_EQ(l.indexOf(expected.at(i)), i);
  }
  EXPECT_EQ(l.byId(2)->content, QStringLiteral("x"));
  EXPECT_EQ(l.indexOf(300), std::nullopt);
}

TEST(ChannelLogMerge, MessageListMatchesAnOrderedMapUnderRandomEdits) {
  // Seeded, bounded: merges, replacements and removals anywhere, checked against std::map.
  std::mt19937 rng(20261215);
  std::map<qint64, QString> reference;
  MessageList l;
  for (int step = 0; step < 3000; ++step) {
    const int op = int(rng() % 4);
    if (op < 2 || reference.empty()) {
      const qint64 id = qint64(rng() % 1500);
      const QString content = QString::number(step);
      l = l.withMerged(msg(id, 10, 2, content));
      reference[id] = content;
    } else {
      auto it = reference.begin();
      std::advance(it, qsizetype(rng() % reference.size()));
      const auto index = l.indexOf(it->first);
      ASSERT_TRUE(index.has_value());
      if (op == 2) {
        l = l.withRemoved(*index);
        reference.erase(it);
      } else {
        l = l.withReplaced(*index, msg(it->first, 10, 2, QStringLiteral("r")));
        it->second = QStringLiteral("r");
      }
    }
  }
  ASSERT_EQ(l.size(), qsizetype(reference.size()));
  qsizetype i = 0;
  for (const auto& [id, content] : reference) {
    ASSERT_EQ(l.at(i).id, id);
    ASSERT_EQ(l.at(i).content, content);
    ++i;
  }
  EXPECT_EQ(i, qsizetype(std::distance(l.begin(), l.end())));
}

TEST(ChannelLogMerge, PagesAndFiltersMatchAnOrderedMapAcrossChunks) {
  // Seeded, bounded: pages of any size and place, ids given twice, filters of any shape.
  std::mt19937 rng(20261217);
  std::map<qint64, QString> reference;
  MessageList l;
  for (int step = 0; step < 300; ++step) {
    if (step % 3 == 2) {
      const qint64 modulus = 2 + qint64(rng() % 9);
      const qint64 from = qint64(rng() % 1000);
      auto keep = [&](qint64 id) { return id < from || id % modulus != 0; };
      l = l.filteredById(keep);
      std::erase_if(reference, [&](const auto& e) { return !keep(e.first); });
    } else {
      QList<Message> page;
      const qint64 start = qint64(rng() % 1000);
      const int n = 2 + int(rng() % 150);
      for (int i = 0; i < n; ++i) {
        const qint64 id = start + qint64(rng() % 200);
        const QString content = QStringLiteral("%1.%2").arg(step).arg(i);
        page.append(msg(id, 10, 2, content));
        reference[id] = content;
      }
      l = ChannelLog::_merge(l, page);
    }
    ASSERT_EQ(l.size(), qsizetype(reference.size())) << "step " << step;
  }
  qsizetype i = 0;
  for (const auto& [id, content] : reference) {
    ASSERT_EQ(l.at(i).id, id);
    ASSERT_EQ(l.at(i).content, content);
    EXPECT_EQ(l.indexOf(id), i);
    ++i;
  }
}

struct AtReadyCase {
  const char* name;
  ChannelLog log;
  qint64 oldEpoch;
  std::optional<qint64> staleUpTo;
  std::optional<qint64> fillUpTo;
};

TEST(ChannelLogAtReady, SetsStaleAndFillMarks) {
  const AtReadyCase cases[] = {
      {"fresh", makeLog(list({5, 7}), false, true, 1), 1, 7, 7},
      {"loadedEmpty", makeLog({}, false, true, 1), 1, 0, 0},
      {"unloadedEmpty", makeLog(), 1, std::nullopt, std::nullopt},
      {"staleKeepsFill", makeLog(list({5, 9}), false, true, 0, 3, 3), 1, 9, 3},
      {"staleWithoutFill", makeLog(list({5, 9}), false, true, 0), 1, 9, 9},
      {"unloadedLive", makeLog(list({4}), false, false, 0, std::nullopt, 2), 1, 4, 4},
  };
  for (const auto& c : cases) {
    const ChannelLog out = c.log._atReady(c.oldEpoch);
    EXPECT_EQ(out.staleUpTo, c.staleUpTo) << c.name;
    EXPECT_EQ(out.fillUpTo, c.fillUpTo) << c.name;
    EXPECT_EQ(out.messages, c.log.messages) << c.name;
    EXPECT_EQ(out.epoch, c.log.epoch) << c.name;
  }
}

WorldPtr worldWithLog(const ChannelLog& log, qint64 epoch) {
  auto w = World::empty()->_copy();
  w->epoch = epoch;
  w->logs.insert(10, log);
  return w;
}

struct PageCase {
  const char* name;
  ChannelLog log;
  QList<qint64> page;
  bool pageHasMore;
  bool older;
  bool joined;
  QList<qint64> expected;
  bool hasMore;
};

TEST(WithHistory, MergesPagesIntoTheLog) {
  const ChannelLog stale = makeLog(list({5, 7, 9}), false, true, 1, 9, 9);
  const PageCase cases[] = {
      {"joinedDropsDeletedInRange", stale, {8, 10}, false, false, true, {5, 7, 8, 10}, false},
      {"gapDropsBelowPage", stale, {8, 10}, false, false, false, {8, 10}, true},
      {"emptyNewestKeepsAboveMark",
       makeLog(list({5, 9, 11}), false, true, 1, 9, 9),
       {},
       false,
       false,
       true,
       {11},
       false},
      {"olderDropsDeleted", makeLog(list({2, 3, 5}), true, true, 2), {1, 3}, false, true, true, {1, 3, 5}, false},
      {"firstPageTakesHasMore", makeLog(list({12})), {10, 11}, true, false, true, {10, 11, 12}, true},
      {"loadedKeepsOwnHasMore", makeLog(list({1, 2, 3}), true, true, 2), {2, 3}, false, false, true, {1, 2, 3}, true},
      {"staleEmptyTakesPageHasMore", makeLog({}, false, true, 1, 0, 0), {4}, true, false, true, {4}, true},
  };
  for (const auto& c : cases) {
    const WorldPtr w = worldWithLog(c.log, 2);
    QList<Message> page;
    for (qint64 id : c.page) {
      page.append(msg(id));
    }
    const WorldPtr next = World::withHistory(w, 10, HistoryResponse{page, c.pageHasMore}, c.older, c.joined);
    const ChannelLog* log = next->logs.find(10);
    ASSERT_TRUE(log) << c.name;
    EXPECT_EQ(idsOf(log->messages), c.expected) << c.name;
    EXPECT_EQ(log->hasMore, c.hasMore) << c.name;
    EXPECT_TRUE(log->loaded) << c.name;
    EXPECT_EQ(log->epoch, c.older ? c.log.epoch : 2) << c.name;
    EXPECT_EQ(next->needsRefresh(10), c.older && c.log.epoch != 2) << c.name;
    EXPECT_EQ(log->staleUpTo, c.log.staleUpTo) << c.name;
  }
}

TEST(WithHistory, NeedsRefreshOnlyForLogsOfAnOlderEpoch) {
  const WorldPtr w = worldWithLog(makeLog(list({1}), false, false, 0), 2);
  EXPECT_FALSE(w->needsRefresh(10));  // never loaded
  EXPECT_FALSE(w->needsRefresh(11));  // no log
  EXPECT_TRUE(worldWithLog(makeLog(list({1}), false, true, 1), 2)->needsRefresh(10));
  EXPECT_FALSE(worldWithLog(makeLog(list({1}), false, true, 2), 2)->needsRefresh(10));
}

QList<Message> idRange(qint64 from, qint64 to) {
  QList<Message> out;
  for (qint64 id = from; id <= to; ++id) {
    out.append(msg(id));
  }
  return out;
}

WorldPtr liveMessages(WorldPtr w, qint64 from, qint64 to) {
  for (qint64 id = from; id <= to; ++id) {
    w = World::_apply(w, test::frame(test::msgNewText(id)));
  }
  return w;
}

// The bound drops whole chunks of the oldest: a log holds at least its bound and less than one
// chunk (64) more, the newest among them, without a gap.
constexpr qsizetype kChunkSlack = 64;

void expectHeldWithin(const ChannelLog& log, qsizetype most, qint64 newest, const char* name) {
  EXPECT_GE(log.messages.size(), most) << name;
  EXPECT_LT(log.messages.size(), most + kChunkSlack) << name;
  EXPECT_EQ(log.messages.last().id, newest) << name;
  EXPECT_EQ(log.messages.last().id - log.messages.first().id + 1, log.messages.size()) << name << ": a gap";
  EXPECT_TRUE(log.hasMore) << name << ": the dropped messages are still on the server";
}

// A flood of live messages or an oversized page keeps the newest kMostHeld messages and says that
// the server has more; an older page the reader scrolled to stays whole.
TEST(ChannelLogBound, KeepsTheNewestMessagesOfAFloodOrAnOversizedPage) {
  const qsizetype most = ChannelLog::kMostHeld;
  struct Step {
    const char* name;
    std::function<WorldPtr(const WorldPtr&)> apply;
    qsizetype held;  // the bound after it
    qint64 newest;
  };
  const Step steps[] = {
      {"floodOfLiveMessages", [&](const WorldPtr& w) { return liveMessages(w, 1, most + 500); }, most, most + 500},
      {"oversizedNewestPage",
       [&](const WorldPtr& w) {
         return World::withHistory(w, 10, HistoryResponse{idRange(1, 3 * most), false}, false, true);
       },
       most, 3 * most},
      {"oversizedOlderPageKeepsItsNewest",
       [&](const WorldPtr& w) {
         const WorldPtr loaded =
             World::withHistory(w, 10, HistoryResponse{idRange(3 * most + 1, 3 * most + 10), true}, false, true);
         return World::withHistory(loaded, 10, HistoryResponse{idRange(1, 3 * most), false}, true, true);
       },
       most + 10, 3 * most + 10},
  };
  for (const Step& step : steps) {
    const WorldPtr w = step.apply(worldWithLog(makeLog(), 2));
    const ChannelLog* log = w->logs.find(10);
    ASSERT_TRUE(log) << step.name;
    expectHeldWithin(*log, step.held, step.newest, step.name);
  }
  // Within the bound nothing is dropped and the server's word on older messages stands.
  const WorldPtr small =
      World::withHistory(worldWithLog(makeLog(), 2), 10, HistoryResponse{idRange(1, 40), false}, false, true);
  EXPECT_EQ(small->logs.find(10)->messages.size(), 40);
  EXPECT_FALSE(small->logs.find(10)->hasMore);
}

// A reader who scrolled back in a full log keeps every page they brought while new messages
// arrive: the bound applies to what arrives above them.
TEST(ChannelLogBound, NewMessagesNeverTakeAwayThePagesTheReaderScrolledTo) {
  const qsizetype most = ChannelLog::kMostHeld;
  const qint64 top = 10'000;
  WorldPtr w = World::withHistory(worldWithLog(makeLog(), 2), 10, HistoryResponse{idRange(top - most + 1, top), true},
                                  false, true);
  // Two older pages of 50, as the pane asks for them near the top.
  for (int page = 1; page <= 2; ++page) {
    const qint64 before = w->logs.find(10)->messages.first().id;
    w = World::withHistory(w, 10, HistoryResponse{idRange(before - 50, before - 1), true}, true, true);
  }
  const qint64 oldestAsked = top - most + 1 - 100;
  ASSERT_EQ(w->logs.find(10)->messages.first().id, oldestAsked);

  const qsizetype heldThen = w->logs.find(10)->messages.size();
  w = liveMessages(w, top + 1, top + 300);
  EXPECT_EQ(w->logs.find(10)->messages.first().id, oldestAsked) << "a new message cut the reader's pages";
  EXPECT_EQ(w->logs.find(10)->messages.size(), heldThen + 300);
  // A newest page on the same connection keeps them too.
  w = World::withHistory(w, 10, HistoryResponse{idRange(top + 251, top + 350), true}, false, true);
  EXPECT_EQ(w->logs.find(10)->messages.first().id, oldestAsked);

  // A flood still ends in a bound: no more than the bound above what the reader had.
  w = liveMessages(w, top + 351, top + 3 * most);
  expectHeldWithin(*w->logs.find(10), heldThen + most, top + 3 * most, "flood after scrolling back");

  // A newest page that does not join drops what was held below it, the reader's pages with it,
  // and the ordinary bound holds again.
  WorldPtr away = worldWithLog(w->logs.find(10)->_atReady(2), 3);
  away =
      World::withHistory(away, 10, HistoryResponse{idRange(top + 4 * most, top + 4 * most + 49), true}, false, false);
  away = liveMessages(away, top + 4 * most + 50, top + 6 * most);
  expectHeldWithin(*away->logs.find(10), most, top + 6 * most, "after a gap");
}

qsizetype heldInAll(const World& w) {
  qsizetype held = 0;
  w.logs.forEachUnordered([&](qint64, const ChannelLog& log) { held += log.messages.size(); });
  return held;
}

// A flood dealt over many channels: the logs of channels nobody opened give way once all logs
// together pass their bound, keeping their newest; the log the reader opened keeps all it had.
TEST(ChannelLogBound, AFloodOverManyChannelsIsBoundedInAllAndSparesTheOpenedLog) {
  const qsizetype most = ChannelLog::kMostHeld;
  WorldPtr w = World::withHistory(worldWithLog(makeLog(), 2), 10, HistoryResponse{idRange(1, 500), true}, false, true);
  const qint64 base = 10'000;
  const qint64 channels = 40;
  // Each unopened channel gets its own bound's worth: twice the bound of all logs together.
  const qint64 total = channels * most;
  for (qint64 i = 0; i < total; ++i) {
    w = World::_apply(w, ServerMsg(ServerMsgNew{test::msg(base + i, 100 + i % channels)}));
  }
  EXPECT_LE(heldInAll(*w), World::kMostHeldInAll + channels * kChunkSlack + 500);
  const ChannelLog* opened = w->logs.find(10);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->messages.size(), 500) << "the opened channel lost messages";
  for (qint64 c = 100; c < 100 + channels; ++c) {
    const ChannelLog* log = w->logs.find(c);
    ASSERT_TRUE(log) << c;
    EXPECT_EQ(log->messages.last().id, base + total - channels + (c - 100)) << c << ": the newest is gone";
    EXPECT_LE(log->messages.size(), most) << c;
  }
  // A few busy channels alone never meet it.
  WorldPtr few = worldWithLog(makeLog(), 2);
  for (qint64 i = 0; i < 3 * most; ++i) {
    few = World::_apply(few, ServerMsg(ServerMsgNew{test::msg(base + i, 100 + i % 3)}));
  }
  EXPECT_EQ(heldInAll(*few), 3 * most);
}

Message longMessage(qint64 id, qint64 channel, const QString& content) {
  return msg(id, channel, 2, content);
}

// Long messages are bounded by what they take as well as by their count: a flood, a page or
// edits of them keep the newest in at most the bound, without a gap, and say the server has
// more; one message past the bound on its own is still kept.
TEST(ChannelLogBound, LongMessagesAreBoundedByWhatTheyTake) {
  const qsizetype mostBytes = ChannelLog::kMostHeldBytes;
  // One text shared by every message: what the test holds stays small, what the log counts not.
  const QString long64k(64 * 1024, QLatin1Char('x'));
  const qint64 count = 3 * mostBytes / (long64k.size() * 2);  // three bounds' worth
  struct Step {
    const char* name;
    std::function<WorldPtr(const WorldPtr&)> apply;
    qint64 newest;
    bool several;  // more than one message stays
  };
  const Step steps[] = {
      {"floodOfLongLiveMessages",
       [&](WorldPtr w) {
         for (qint64 id = 1; id <= count; ++id) {
           w = World::_apply(w, ServerMsg(ServerMsgNew{longMessage(id, 10, long64k)}));
         }
         return w;
       },
       count, true},
      {"pageOfLongMessages",
       [&](const WorldPtr& w) {
         QList<Message> page;
         for (qint64 id = 1; id <= count; ++id) {
           page.append(longMessage(id, 10, long64k));
         }
         return World::withHistory(w, 10, HistoryResponse{page, false}, false, true);
       },
       count, true},
      {"editsMakeShortMessagesLong",
       [&](const WorldPtr& w) {
         WorldPtr next = World::withHistory(w, 10, HistoryResponse{idRange(1, count), false}, false, true);
         for (qint64 id = 1; id <= count; ++id) {
           next = World::_apply(next, ServerMsg(ServerMsgEdited{id, 10, long64k, 5}));
         }
         return next;
       },
       count, true},
      {"oneMessageLongerThanTheBound",
       [&](WorldPtr w) {
         const QString huge(mostBytes, QLatin1Char('y'));  // twice the bound in UTF-16
         w = World::_apply(w, ServerMsg(ServerMsgNew{longMessage(1, 10, huge)}));
         w = World::_apply(w, ServerMsg(ServerMsgNew{longMessage(2, 10, huge)}));
         return w;
       },
       2, false},
  };
  for (const Step& step : steps) {
    const WorldPtr w = step.apply(worldWithLog(makeLog(), 2));
    const ChannelLog* log = w->logs.find(10);
    ASSERT_TRUE(log) << step.name;
    EXPECT_EQ(log->messages.last().id, step.newest) << step.name << ": the newest is gone";
    EXPECT_EQ(log->messages.last().id - log->messages.first().id + 1, log->messages.size()) << step.name << ": a gap";
    EXPECT_TRUE(log->hasMore) << step.name;
    if (step.several) {
      EXPECT_LE(log->messages.bytes(), mostBytes) << step.name;
      EXPECT_GT(log->messages.bytes(), mostBytes / 2) << step.name << ": dropped far more than the bound asks";
    } else {
      EXPECT_EQ(log->messages.size(), 1) << step.name;
    }
  }
  // Ordinary messages never meet it: the count bound alone holds them.
  const WorldPtr ordinary = liveMessages(worldWithLog(makeLog(), 2), 1, ChannelLog::kMostHeld);
  EXPECT_EQ(ordinary->logs.find(10)->messages.size(), ChannelLog::kMostHeld);
  EXPECT_FALSE(ordinary->logs.find(10)->hasMore);
}

// Long messages dealt over many channels nobody opened: all logs together stay within their
// byte bound, each keeping its newest; the opened log keeps what it had.
TEST(ChannelLogBound, LongMessagesOverManyChannelsAreBoundedInAll) {
  const QString long64k(64 * 1024, QLatin1Char('x'));
  WorldPtr w = World::withHistory(worldWithLog(makeLog(), 2), 10, HistoryResponse{idRange(1, 500), true}, false, true);
  const qint64 channels = 100;
  const qint64 base = 10'000;
  // Each gets three quarters of a log's own bound: no log alone passes it, all together do.
  const qint64 each = ChannelLog::kMostHeldBytes * 3 / 4 / (long64k.size() * 2);
  for (qint64 i = 0; i < channels * each; ++i) {
    w = World::_apply(w, ServerMsg(ServerMsgNew{longMessage(base + i, 100 + i % channels, long64k)}));
  }
  qsizetype bytes = 0;
  w->logs.forEachUnordered([&](qint64, const ChannelLog& log) { bytes += log.messages.bytes(); });
  // Within the bound and one message more, besides the opened log.
  ASSERT_LT(channels * ChannelLog::kIdleHeldBytes, World::kMostHeldBytesInAll);
  EXPECT_LE(bytes, World::kMostHeldBytesInAll + 2 * long64k.size() + w->logs.find(10)->messages.bytes());
  EXPECT_EQ(w->logs.find(10)->messages.size(), 500) << "the opened channel lost messages";
  for (qint64 c = 100; c < 100 + channels; ++c) {
    const ChannelLog* log = w->logs.find(c);
    ASSERT_TRUE(log) << c;
    EXPECT_EQ(log->messages.last().id, base + (each - 1) * channels + (c - 100)) << c << ": the newest is gone";
  }
}

// What a list counts it takes stays what its messages take through every change made to it.
TEST(MessageListBytes, FollowTheHeldMessagesThroughChanges) {
  const auto fresh = [](const MessageList& list) { return MessageList::fromSorted(list.toList()).bytes(); };
  QList<Message> start;
  for (qint64 id = 1; id <= 300; ++id) {
    start.append(msg(id, 10, 2, QString(int(id % 17) * 40, QLatin1Char('a'))));
  }
  MessageList list = MessageList::fromSorted(start);
  ASSERT_GT(list.bytes(), 0);
  EXPECT_EQ(list.bytes(), fresh(list));
  Message reacted = msg(150, 10, 2, QStringLiteral("with extras"));
  reacted.reactions = {Reaction{QStringLiteral("👍"), {2, 3, 4}}};
  reacted.reply = Quote{3, QStringLiteral("ann"), QStringLiteral("quoted words"), false};
  const std::pair<const char*, std::function<MessageList(const MessageList&)>> changes[] = {
      {"appended", [](const MessageList& l) { return l.withMerged(msg(301, 10, 2, QString(500, QLatin1Char('b')))); }},
      {"inserted", [](const MessageList& l) { return l.withMerged(msg(1000, 10, 2, QStringLiteral("x"))); }},
      {"replaced", [&](const MessageList& l) { return l.withReplaced(149, reacted); }},
      {"removed", [](const MessageList& l) { return l.withRemoved(10); }},
      {"merged", [](const MessageList& l) { return MessageList::merged(l, idRange(290, 320)); }},
      {"filtered", [](const MessageList& l) { return l.filteredById([](qint64 id) { return id % 3 != 0; }); }},
      {"droppedByCount",
       [](const MessageList& l) {
         MessageList out = l;
         out.dropOldest(100, l.bytes());
         return out;
       }},
      {"droppedByBytes",
       [](const MessageList& l) {
         MessageList out = l;
         out.dropOldest(0, l.bytes() / 3);
         return out;
       }},
  };
  for (const auto& [name, change] : changes) {
    list = change(list);
    EXPECT_EQ(list.bytes(), fresh(list)) << name;
  }
}

// Once quiet, every log but the one being read keeps its newest kIdleHeld and says the server
// has more; the one being read keeps every page the reader brought.
TEST(ChannelLogBound, IdleLogsKeepTheirNewestAndTheReadOneKeepsItsPages) {
  const qsizetype idle = ChannelLog::kIdleHeld;
  WorldPtr w = worldWithLog(makeLog(), 2);
  w = World::withHistory(w, 10, HistoryResponse{idRange(1001, 1050), true}, false, true);
  for (int page = 0; page < 10; ++page) {
    const qint64 before = w->logs.find(10)->messages.first().id;
    w = World::withHistory(w, 10, HistoryResponse{idRange(before - 50, before - 1), true}, true, true);
  }
  w = World::withHistory(w, 11, HistoryResponse{idRange(2001, 2100), false}, false, true);
  w = World::withHistory(w, 11, HistoryResponse{idRange(1001, 2000), false}, true, true);
  w = liveMessages(w, 3001, 3000 + 3 * idle);  // into channel 10, on top of its pages

  const WorldPtr reading10 = World::withIdleLogs(w, 10);
  EXPECT_EQ(reading10->logs.find(10)->messages.size(), w->logs.find(10)->messages.size());
  expectHeldWithin(*reading10->logs.find(11), idle, 2100, "a channel read before");
  EXPECT_EQ(reading10->logs.find(11)->readerHeld, 0);

  const WorldPtr none = World::withIdleLogs(w, std::nullopt);
  expectHeldWithin(*none->logs.find(10), idle, 3000 + 3 * idle, "no channel on screen");
  // Nothing over the bound: the very same World.
  EXPECT_EQ(World::withIdleLogs(none, std::nullopt), none);
}

// A fetch that serves pages of a channel holding ids 1..n, newest page of `newest` messages.
struct FakeServer {
  explicit FakeServer(qint64 total, int newestCount = 50, int failOn = -1)
      : n(total), newest(newestCount), failOnCall(failOn) {}
  qint64 n;
  int newest;
  int failOnCall;  // 0-based
  QList<std::optional<qint64>> befores;

  HistoryFetch fetch() {
    return [this](qint64, std::optional<qint64> before, std::optional<int> limit) -> QCoro::Task<HistoryResponse> {
      const int call = int(befores.size());
      befores.append(before);
      if (call == failOnCall) {
        throw std::runtime_error("boom");
      }
      const qint64 top = before ? *before - 1 : n;
      const qint64 count = limit ? *limit : newest;
      HistoryResponse page;
      for (qint64 id = std::max<qint64>(1, top - count + 1); id <= top; ++id) {
        page.messages.append(test::msg(id));
      }
      page.hasMore = !page.messages.isEmpty() && page.messages.first().id > 1;
      co_return page;
    };
  }
};

FillResult runFill(FakeServer& server, qint64 knownId) {
  FillResult out;
  auto task = [](FakeServer& s, qint64 known, FillResult& r) -> QCoro::Task<> {
    r = co_await newestJoined(s.fetch(), 10, known);
  }(server, knownId, out);
  return out;  // the fake completes at once
}

QStringList gWarnings;
void captureWarnings(QtMsgType type, const QMessageLogContext& ctx, const QString& text) {
  if (type == QtWarningMsg) {
    gWarnings << QString::fromUtf8(ctx.category) + QStringLiteral(": ") + text;
  }
}

TEST(NewestJoined, PagesDownUntilTheKnownId) {
  struct Case {
    const char* name;
    qint64 n;
    qint64 known;
    bool joined;
    int pages;
    qint64 oldest;
  };
  const Case cases[] = {
      {"knownInNewest", 1000, 960, true, 1, 951},
      {"nothingOlder", 30, 0, true, 1, 1},
      {"twoMorePages", 1000, 760, true, 3, 751},
      {"tooFarBack", 1000, 100, false, 3, 751},
  };
  for (const auto& c : cases) {
    FakeServer server{c.n};
    const FillResult r = runFill(server, c.known);
    EXPECT_EQ(r.joined, c.joined) << c.name;
    EXPECT_EQ(r.pages, c.pages) << c.name;
    EXPECT_EQ(r.page.messages.first().id, c.oldest) << c.name;
    EXPECT_EQ(r.page.messages.last().id, c.n) << c.name;
  }
}

TEST(NewestJoined, AFailingOlderPageEndsUnjoinedWithAWarning) {
  FakeServer server{1000, 50, 1};
  gWarnings.clear();
  const auto old = qInstallMessageHandler(captureWarnings);
  const FillResult r = runFill(server, 100);
  qInstallMessageHandler(old);
  EXPECT_FALSE(r.joined);
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(r.page.messages.size(), 50);
  EXPECT_EQ(gWarnings, QStringList{QStringLiteral("chat.history: ch 10: fill page failed (runtime_error)")});
  EXPECT_EQ(server.befores, (QList<std::optional<qint64>>{std::nullopt, 951}));
}

TEST(NewestJoined, AFailingNewestPageReachesTheCaller) {
  FakeServer server{1000, 50, 0};
  bool thrown = false;
  auto task = [](FakeServer& s, bool& t) -> QCoro::Task<> {
    try {
      co_await newestJoined(s.fetch(), 10, 5);
    } catch (const std::runtime_error&) {
      t = true;
    }
  }(server, thrown);
  EXPECT_TRUE(thrown);
}

}  // namespace
}  // namespace tovrin::app
