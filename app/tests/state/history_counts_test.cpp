#include "app/state/history_counts.h"

#include <gtest/gtest.h>

#include "app/tests/state/world_test_support.h"

namespace tovrin::app {
namespace {

using test::msg;

World worldWith(bool loaded) {
  World w;
  w.me = User{1, QStringLiteral("ann")};
  ChannelLog log;
  log.loaded = loaded;
  log.messages = MessageList::fromSorted({msg(5), msg(7)});
  w.logs.insert(10, log);
  return w;
}

TEST(HistoryNews, CountsOnlyUnheldOthersMessagesOfANewestPageIntoALoadedLog) {
  HistoryResponse page;
  page.messages = {msg(5), msg(7), msg(8, 10, 1), msg(9, 10, 2, "hey @ann"), msg(11), msg(12, 10, 3, "@everyone up")};
  const struct {
    const char* name;
    bool loaded, older;
    qint64 channel;
    HistoryNews news;
  } cases[] = {
      {"newest page, loaded log", true, false, 10, {3, 2}},
      {"older page", true, true, 10, {0, 0}},
      {"log not loaded", false, false, 10, {0, 0}},
      {"no log", true, false, 99, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto news = historyNews(worldWith(c.loaded), c.channel, page, c.older);
    EXPECT_EQ(news, c.news) << c.name << ": " << news.messages << "/" << news.mentions;
  }
}

TEST(HistoryNews, NewestKnownIdAcrossLogs) {
  World w;
  EXPECT_FALSE(newestKnownId(w));
  w.logs.insert(3, ChannelLog{});
  EXPECT_FALSE(newestKnownId(w)) << "an empty log holds no id";
  ChannelLog a, b;
  a.messages = MessageList::fromSorted({msg(4, 1), msg(40, 1)});
  b.messages = MessageList::fromSorted({msg(9, 2), msg(30, 2)});
  w.logs.insert(1, a);
  w.logs.insert(2, b);
  EXPECT_EQ(newestKnownId(w), 40);
}

}  // namespace
}  // namespace tovrin::app
