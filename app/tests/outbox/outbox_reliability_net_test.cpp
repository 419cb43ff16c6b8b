// 500 messages over 5 channels through the outbox against a real tovrin-devserver that closes
// the sockets at seeded random points and restarts once. Every message must end up stored
// exactly once, in the order sent, or still shown as pending with its text.
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "app/diag/logger.h"
#include "app/net/tovrin_api.h"
#include "app/net/tovrin_connection.h"
#include "app/outbox/send_outbox.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

const QString kPassword = QStringLiteral("demo-pass-4711");
constexpr int kMessages = 500;
constexpr int kChannels = 5;
constexpr int kDrops = 8;
constexpr unsigned kSeed = 20261215;

template <typename T>
std::optional<T> await(QCoro::Task<T> task) {
  std::optional<T> out;
  bool done = false;
  auto run = [](QCoro::Task<T> t, std::optional<T>* o, bool* d) -> QCoro::Task<> {
    try {
      *o = co_await std::move(t);
    } catch (const std::exception&) {
    }
    *d = true;
  };
  run(std::move(task), &out, &done);
  spinUntil([&] { return done; }, 20000);
  return out;
}

std::vector<Message> wholeHistory(const TovrinApi& api, qint64 channel) {
  std::vector<Message> all;
  std::optional<std::int64_t> before;
  for (;;) {
    const auto page = await(api.history(channel, before, 100));
    if (!page) {
      ADD_FAILURE() << "history of channel " << channel << " failed";
      return all;
    }
    all.insert(all.begin(), page->messages.begin(), page->messages.end());
    if (!page->hasMore || page->messages.isEmpty()) {
      return all;
    }
    before = page->messages.front().id;
  }
}

TEST(OutboxReliability, FiveHundredMessagesSurviveDropsAndARestart) {
  QTemporaryDir dir;
  DevServer server({"--demo", "--data", dir.filePath("state.json")}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  base::QtTimers timers;
  base::QtClock clock;
  QNetworkAccessManager nam;

  // The resume's own summary lines: how many items the reconnects settled from history.
  int arrivedSum = 0;
  int sentAgainSum = 0;
  const QRegularExpression summary("after the reconnect: (\\d+) had arrived, (\\d+) sent again");
  const auto sub = LogRoot::instance().listen([&](const LogRecord& r) {
    const auto match = summary.match(r.message);
    if (r.loggerName == "chat.outbox" && match.hasMatch()) {
      arrivedSum += match.captured(1).toInt();
      sentAgainSum += match.captured(2).toInt();
    }
  });

  const TovrinApi anonymous(server.url(), nam, std::nullopt, timers);
  const auto login = await(anonymous.login("ann", kPassword));
  ASSERT_TRUE(login.has_value());
  const TovrinApi api(server.url(), nam, login->token, timers);

  TovrinConnection link(server.url(), login->token, timers);
  std::vector<qint64> channels;
  qint64 newest = 0;
  int readies = 0;
  SendOutbox* outboxPtr = nullptr;
  QObject::connect(&link, &TovrinConnection::message, [&](const ServerFrame& f) {
    if (const auto* ready = f->as<ServerReady>()) {
      ++readies;
      if (channels.empty()) {
        for (const Channel& c : ready->channels) {
          if (c.kind == ChannelKind::text) {
            channels.push_back(c.id);
          }
        }
      }
    } else if (const auto* m = f->as<ServerMsgNew>()) {
      newest = std::max(newest, m->payload.id);
    }
    if (outboxPtr) {
      outboxPtr->onServer(*f);
    }
  });

  OutboxDeps deps;
  deps.send = [&](const ClientMsg& frame) { return link.send(frame); };
  deps.fetchHistory = [&](qint64 ch, std::optional<qint64> before, std::optional<int> limit) {
    return api.history(ch, before, limit ? std::optional<std::int64_t>(*limit) : std::nullopt);
  };
  deps.reconnectNow = [&](const QString& reason) { link.reconnectNow(reason); };
  deps.linkState = [&] { return linkStateName(link.state()); };
  deps.upload = [&](const QByteArray& bytes, const QString& type, const QString& name) {
    return api.upload(bytes, type, name);
  };
  bool rejected = false;
  deps.sessionRejected = [&](const std::optional<QString>&) { rejected = true; };
  SendOutbox outbox(std::move(deps), clock, timers);
  outboxPtr = &outbox;

  link.start();
  ASSERT_TRUE(spinUntil([&] { return link.state() == LinkState::ready && readies == 1; }));
  while (channels.size() < kChannels) {
    const auto made = await(api.createChannel(QStringLiteral("load-%1").arg(channels.size()), ChannelKind::text));
    ASSERT_TRUE(made.has_value());
    channels.push_back(made->id);
  }
  channels.resize(kChannels);
  std::map<qint64, std::vector<QString>> sentIn;
  for (qint64 ch : channels) {
    sentIn[ch] = {};
    for (const Message& m : wholeHistory(api, ch)) {
      newest = std::max(newest, m.id);
    }
  }

  std::mt19937 rng(kSeed);
  std::set<int> dropAt;
  while (static_cast<int>(dropAt.size()) < kDrops) {
    dropAt.insert(std::uniform_int_distribution<int>(10, kMessages - 10)(rng));
  }
  const int restartAt = kMessages / 2;
  dropAt.erase(restartAt);

  // Settled: nothing queued, sending without a receipt, or unsure on a ready link.
  const auto unsettled = [&] {
    for (qint64 ch : channels) {
      for (const auto& item : outbox.itemsIn(ch)) {
        if (item->state == OutboxState::queued || item->state == OutboxState::unsure ||
            (item->state == OutboxState::sending && !item->receipted)) {
          return true;
        }
      }
    }
    return false;
  };
  // Before each cut: wait for a live link, then write a burst of three without giving the event
  // loop a turn, so the cut finds frames still unanswered (or unwritten) on the old socket.
  std::set<int> cutAt = dropAt;
  cutAt.insert(restartAt);
  std::set<int> burst;
  for (int at : cutAt) {
    burst.insert({at - 2, at - 1, at});
  }
  int drops = 0;
  int restarts = 0;
  for (int i = 0; i < kMessages; ++i) {
    if (cutAt.count(i + 2)) {
      ASSERT_TRUE(
          spinUntil([&] { return link.state() == LinkState::ready && !outbox.resuming() && !unsettled(); }, 30000));
    }
    const qint64 ch = channels[std::uniform_int_distribution<std::size_t>(0, kChannels - 1)(rng)];
    const QString text = QStringLiteral("m%1").arg(i);
    sentIn[ch].push_back(text);
    outbox.submit(ClientMsgSend{ch, text, {}, std::nullopt}, newest);
    if (cutAt.count(i)) {
      // Some of the burst may reach the server before the cut, some not.
      spinUntil([] { return false; }, std::uniform_int_distribution<int>(0, 3)(rng));
    }
    if (dropAt.count(i)) {
      ASSERT_TRUE(server.control("close-sockets"));
      ++drops;
    }
    if (i == restartAt) {
      ASSERT_TRUE(server.restart()) << server.error().toStdString();
      ++restarts;
    }
    if (!burst.count(i)) {
      spinUntil([] { return false; }, 4);  // a short breath so sends and echoes interleave
    }
  }

  ASSERT_TRUE(spinUntil([&] { return link.state() == LinkState::ready && !outbox.resuming() && !unsettled(); }, 60000));
  // What the chat pane does when it shows each channel: its newest page settles receipted items.
  for (qint64 ch : channels) {
    const auto page = await(api.history(ch, std::nullopt, 100));
    ASSERT_TRUE(page.has_value());
    outbox.onPage(ch, *page, false);
  }
  spinUntil([] { return false; }, 200);

  int delivered = 0;
  int duplicated = 0;
  int shownNotSent = 0;
  int lost = 0;
  for (qint64 ch : channels) {
    std::map<QString, int> stored;
    std::vector<QString> order;
    for (const Message& m : wholeHistory(api, ch)) {
      if (m.content.startsWith('m')) {
        ++stored[m.content];
        order.push_back(m.content);
      }
    }
    std::map<QString, OutboxState> pending;
    for (const auto& item : outbox.itemsIn(ch)) {
      if (const auto* frame = item->send()) {
        pending[frame->content] = item->state;
      }
    }
    std::vector<QString> expectedOrder;
    for (const QString& text : sentIn[ch]) {
      const int n = stored.count(text) ? stored[text] : 0;
      if (n == 1) {
        ++delivered;
        expectedOrder.push_back(text);
      } else if (n > 1) {
        ++duplicated;
      } else if (pending.count(text)) {
        ++shownNotSent;
      } else {
        ++lost;
        ADD_FAILURE() << text.toStdString() << " in channel " << ch << " is neither stored nor shown";
      }
    }
    std::vector<QString> storedOnce;
    for (const QString& text : order) {
      if (stored[text] == 1) {
        storedOnce.push_back(text);
      }
    }
    EXPECT_EQ(storedOnce, expectedOrder) << "channel " << ch << " out of order";
  }
  std::printf(
      "outbox reliability: %d sent, %d delivered once, %d duplicated, %d shown as not sent, %d lost; "
      "%d socket drops, %d restart, %d ready frames; after reconnects %d had arrived, %d sent again\n",
      kMessages, delivered, duplicated, shownNotSent, lost, drops, restarts, readies, arrivedSum, sentAgainSum);
  EXPECT_EQ(delivered + duplicated + shownNotSent + lost, kMessages);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_FALSE(rejected);
  EXPECT_GE(readies, 1 + drops + restarts);
  outbox.end("exit");
  link.close();
  LogRoot::instance().cancel(sub);
}

}  // namespace
}  // namespace tovrin::app
