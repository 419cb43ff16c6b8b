// The link's state machine against a scripted socket and manual time.
#include <QCoreApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/diag/app_log.h"
#include "app/net/tovrin_connection.h"
#include "app/tests/net/log_capture.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::LogCapture;

const QString kToken = QStringLiteral("secret-token-123");
const QString kReady = QStringLiteral(
    R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"ann"},"channels":[],"online":[],"server_started":%1}})");

QString ready(std::int64_t started = 1740816930000) {
  return kReady.arg(started);
}

class FakeWsSocket final : public WsSocket {
 public:
  bool send(const QString& text) override {
    if (closed)
      return false;
    sent.push_back(text);
    return true;
  }
  void close() override { closed = true; }
  void open() { emit opened(); }
  void fail(bool unauthorized, const QString& type = QStringLiteral("ConnectionRefusedError")) {
    emit connectFailed(unauthorized, type);
  }
  void receive(const QString& t) { emit text(t); }
  void end(const QString& type = {}) { emit ended(type); }

  QUrl uri;
  WsHeaders headers;
  std::vector<QString> sent;
  bool closed = false;
};

struct Dial {
  QPointer<FakeWsSocket> socket;
  std::int64_t atMs;
};

class LinkTest : public ::testing::Test {
 public:
  LinkTest()
      : link(QUrl("http://chat.example:8080/base/"), kToken, time, [this](const QUrl& uri, const WsHeaders& headers) {
          auto socket = std::make_unique<FakeWsSocket>();
          socket->uri = uri;
          socket->headers = headers;
          dials.push_back({socket.get(), time.monotonic_ms() - t0});
          return socket;
        }) {
    QObject::connect(&link, &TovrinConnection::changed,
                     [this] { events.push_back("state " + linkStateName(link.state())); });
    QObject::connect(&link, &TovrinConnection::message,
                     [this](const ServerFrame& f) { events.push_back("frame " + f->tag()); });
    QObject::connect(&link, &TovrinConnection::readyAgain, [this] { events.push_back(QStringLiteral("readyAgain")); });
  }

  void TearDown() override {
    for (const QString& line : logs.lines())
      EXPECT_FALSE(line.contains(kToken)) << line.toStdString();
  }

  FakeWsSocket& last() { return *dials.back().socket; }
  void flush() { QCoreApplication::sendPostedEvents(); }
  // Opens the current dial and makes the link ready on it.
  void becomeReady(std::int64_t started = 1740816930000) {
    last().open();
    last().receive(ready(started));
    flush();
  }
  int framesSeen(const QString& tag) const { return static_cast<int>(events.count("frame " + tag)); }

  base::FakeTime time;
  const std::int64_t t0 = time.monotonic_ms();
  LogCapture logs{"net.ws"};
  std::vector<Dial> dials;
  QStringList events;
  TovrinConnection link;
};

TEST_F(LinkTest, DialsTheWsPathWithTheTokenAndBacksOffUpToThirtySeconds) {
  EXPECT_EQ(link.state(), LinkState::connecting);
  EXPECT_TRUE(dials.empty());
  link.start();
  link.start();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(last().uri, QUrl("ws://chat.example:8080/base/ws"));
  EXPECT_EQ(last().headers,
            (WsHeaders{{"Authorization", "Bearer " + kToken.toUtf8()}, {"x-tovrin-version", "0.205.0"}}));

  const std::int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  std::int64_t at = 0;
  for (const std::int64_t wait : waits) {
    last().fail(false);
    EXPECT_EQ(link.state(), LinkState::waiting);
    time.advance(wait - 1);
    const std::size_t before = dials.size();
    time.advance(1);
    at += wait;
    ASSERT_EQ(dials.size(), before + 1) << "wait " << wait;
    EXPECT_EQ(dials.back().atMs, at);
    EXPECT_EQ(link.state(), LinkState::connecting);
  }
  EXPECT_EQ(logs.count("connect failed: ConnectionRefusedError"), 7);
}

TEST_F(LinkTest, ReadyIsSeenAsStateThenFrameAndResetsTheBackOff) {
  link.start();
  last().fail(false);
  time.advance(1000);
  last().fail(false);
  time.advance(2000);
  EXPECT_EQ(link.retryDelayMs(), 4000);
  events.clear();
  becomeReady();
  EXPECT_EQ(events, (QStringList{"state ready", "frame ready"}));
  EXPECT_EQ(link.retryDelayMs(), 1000);

  last().end();
  EXPECT_EQ(link.state(), LinkState::waiting);
  time.advance(1000);
  ASSERT_EQ(dials.size(), 4u);
  events.clear();
  // A later ready fires readyAgain after its frame; a changed start time counts as a restart.
  becomeReady(1740816990000);
  EXPECT_EQ(events, (QStringList{"state ready", "frame ready", "readyAgain"}));
  EXPECT_TRUE(logs.lines().contains("server restarted (started 2025-03-01T08:16:30.000Z)"));
  // A second ready on the same socket keeps the state and is delivered again.
  events.clear();
  last().receive(ready(1740816990000));
  flush();
  EXPECT_EQ(events, (QStringList{"frame ready", "readyAgain"}));
  EXPECT_EQ(logs.count("server restarted (started 2025-03-01T08:16:30.000Z)"), 1);
}

TEST_F(LinkTest, RestartingKeepsTheRedialAtOneSecondForSixtySeconds) {
  link.start();
  becomeReady();
  last().receive(QStringLiteral(R"({"t":"restarting","d":{"x":1}})"));
  flush();
  EXPECT_TRUE(link.serverRestarting());
  EXPECT_EQ(framesSeen("restarting"), 0);
  EXPECT_TRUE(logs.lines().contains("server restarting: dialing every 1 s"));
  last().end();
  int fastDials = 0;
  while (link.serverRestarting() && fastDials < 100) {
    const std::size_t before = dials.size();
    time.advance(1000);
    ASSERT_EQ(dials.size(), before + 1);
    ++fastDials;
    if (link.serverRestarting())
      last().fail(false);
  }
  EXPECT_EQ(fastDials, 60);
  EXPECT_EQ(link.retryDelayMs(), 1000);
  // The window ran out without a ready: the back-off starts over at 1 s.
  last().fail(false);
  time.advance(1000);
  last().fail(false);
  time.advance(1999);
  const std::size_t dialsBefore = dials.size();
  time.advance(1);
  EXPECT_EQ(dials.size(), dialsBefore + 1);

  // Within a new window, a ready logs the restart even with the same start time, and clears it.
  becomeReady();
  last().receive(QStringLiteral(R"({"t":"restarting"})"));
  last().end();
  time.advance(1000);
  becomeReady();
  EXPECT_FALSE(link.serverRestarting());
  EXPECT_TRUE(logs.lines().contains("server restarted (started 2025-03-01T08:15:30.000Z)"));
}

TEST_F(LinkTest, NoReadyWithinTenSecondsAndAStalledDialBothRedial) {
  link.start();
  last().open();
  last().receive(QStringLiteral(R"({"t":"typing","d":{"channel_id":1,"user":2}})"));
  time.advance(9999);
  EXPECT_EQ(link.state(), LinkState::connecting);
  time.advance(1);
  EXPECT_EQ(link.state(), LinkState::waiting);
  EXPECT_TRUE(dials[0].socket->closed);
  EXPECT_TRUE(logs.lines().contains("no ready within 10 s, retrying"));

  // The dial itself hangs: after the connect time-out the socket is given up and the back-off goes on.
  time.advance(1000);
  ASSERT_EQ(dials.size(), 2u);
  time.advance(TovrinConnection::kConnectTimeoutMs);
  EXPECT_EQ(link.state(), LinkState::waiting);
  EXPECT_TRUE(dials[1].socket->closed);
  EXPECT_TRUE(logs.lines().contains("connect failed: timeout"));
  time.advance(2000);
  EXPECT_EQ(dials.size(), 3u);
  // A dial that opens in time is not cut by the connect time-out.
  last().open();
  last().receive(ready());
  time.advance(60000);
  EXPECT_EQ(link.state(), LinkState::ready);
}

TEST_F(LinkTest, RefusedTokenAndEndedSessionStopTheLinkForGood) {
  struct Case {
    const char* name;
    std::function<void(LinkTest&)> end;
    std::optional<QString> reason;
    QString line;
  };
  const Case cases[] = {
      {"401", [](LinkTest& t) { t.last().fail(true, "WsUnauthorized"); }, std::nullopt,
       "server refused the session token (401)"},
      {"session_ended",
       [](LinkTest& t) {
         t.becomeReady();
         t.last().receive(R"({"t":"session_ended","d":{"reason":"password_reset"}})");
       },
       QString("password_reset"), "session ended by the server: password_reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dials.clear();
    TovrinConnection one(QUrl("https://chat.example"), kToken, time, [&](const QUrl&, const WsHeaders&) {
      auto s = std::make_unique<FakeWsSocket>();
      dials.push_back({s.get(), 0});
      return s;
    });
    one.start();
    c.end(*this);
    flush();
    EXPECT_EQ(one.state(), LinkState::loggedOut);
    EXPECT_EQ(one.endReason(), c.reason);
    EXPECT_TRUE(logs.lines().contains(c.line));
    one.reconnectNow("test");
    time.advance(600000);
    EXPECT_EQ(dials.size(), 1u);
    EXPECT_EQ(one.state(), LinkState::loggedOut);
  }
}

TEST_F(LinkTest, LinkLinesReachTheDailyLogWithoutTheirTokens) {
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  AppLog log(time);
  log.init(data.path());
  const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl");
  link.start();
  becomeReady();
  link.reconnectNow("a chat frame got no receipt in 6 s");
  becomeReady();
  last().receive(QStringLiteral(R"({"t":"session_ended","d":{"reason":"%1"}})").arg(jwt));
  flush();
  ASSERT_EQ(link.state(), LinkState::loggedOut);
  const QString text = log.todayLogText().text;
  log.close();
  LogRoot::instance().setClock(nullptr);
  EXPECT_TRUE(text.contains(QStringLiteral(" INFO net.ws: reconnecting now: a chat frame got no receipt in 6 s\n")))
      << text.toStdString();
  // The whole record goes, not only the token.
  EXPECT_FALSE(text.contains(QStringLiteral("session ended"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("eyJ"))) << text.toStdString();
  // The console handler before the log still gets the lines.
  EXPECT_TRUE(logs.lines().contains("reconnecting now: a chat frame got no receipt in 6 s"));
}

TEST_F(LinkTest, FramesThatDoNotParseOrHaveUnknownTagsAreDroppedAndTheLinkStays) {
  link.start();
  becomeReady();
  const std::pair<QString, QString> dropped[] = {
      {"not json", "dropped a frame that does not parse (t=?)"},
      {"[1,2]", "dropped a frame that does not parse (t=?)"},
      {R"({"t":7})", "dropped a frame that does not parse (t=?)"},
      {R"({"t":"pong"})", "dropped a frame that does not parse (t=pong)"},
      {R"({"t":"msg_deleted","d":[]})", "dropped a frame that does not parse (t=msg_deleted)"},
      {R"({"t":"ready","d":{"proto_version":4.0,"me":{},"channels":[],"online":[]}})",
       "dropped a frame that does not parse (t=ready)"},
      {R"({"t":"mystery","d":[1]})", "dropped a frame with an unknown tag (t=mystery)"},
      {R"({"t":"session_ended","d":{}})", "dropped a frame that does not parse (t=session_ended)"},
  };
  for (const auto& [text, line] : dropped) {
    last().receive(text);
    EXPECT_TRUE(logs.lines().contains(line)) << text.toStdString();
  }
  last().receive(QStringLiteral(R"({"t":"typing","d":{"channel_id":1,"user":2}})"));
  flush();
  EXPECT_EQ(link.state(), LinkState::ready);
  EXPECT_EQ(events.filter("frame").size(), 2);  // ready and typing
  EXPECT_EQ(framesSeen("typing"), 1);
}

TEST_F(LinkTest, AFloodOfJunkOrRestartFramesLogsAFewLinesAndACount) {
  link.start();
  becomeReady();
  const QString junk = QString("not json ") + QChar(0x202e) + "\n";
  for (int i = 0; i < 1000; ++i) {
    last().receive(junk);
    last().receive(QStringLiteral(R"({"t":"restarting"})"));
  }
  flush();
  EXPECT_EQ(logs.count("dropped a frame that does not parse (t=?)"), 10);
  EXPECT_EQ(logs.count("server restarting: dialing every 1 s"), 1);
  EXPECT_LE(logs.lines().size(), 12);
  // The count of what was held back comes when the window ends.
  time.advance(60000);
  EXPECT_EQ(logs.count("dropped 990 more frames that do not parse"), 1);
  // A later frame starts a new window and is logged again.
  last().receive(junk);
  EXPECT_EQ(logs.count("dropped a frame that does not parse (t=?)"), 11);
  EXPECT_EQ(link.state(), LinkState::ready);
}

TEST_F(LinkTest, SendsOnlyWhileReadyAndReportsFramesThatCannotBeWritten) {
  EXPECT_FALSE(link.send(ClientTyping{5}));
  EXPECT_TRUE(logs.lines().contains("send dropped: link is connecting"));
  link.start();
  last().fail(false);
  EXPECT_FALSE(link.send(ClientTyping{5}));
  EXPECT_TRUE(logs.lines().contains("send dropped: link is waiting"));
  time.advance(1000);
  becomeReady();
  EXPECT_TRUE(link.send(ClientTyping{5}));
  EXPECT_EQ(last().sent, (std::vector<QString>{R"({"t":"typing","d":{"channel_id":5}})"}));
  EXPECT_FALSE(link.send(ClientStatus{UserStatus::unknown, false}));
  EXPECT_TRUE(logs.lines().contains("send failed: StateError"));
  EXPECT_EQ(last().sent.size(), 1u);
}

TEST_F(LinkTest, ReconnectNowActsOnlyWhenItCanAndOldSocketsAreIgnored) {
  link.reconnectNow("early");
  EXPECT_TRUE(dials.empty());
  link.start();
  link.reconnectNow("while connecting");
  EXPECT_EQ(dials.size(), 1u);
  becomeReady();
  QPointer<FakeWsSocket> old = dials[0].socket;
  link.reconnectNow("a chat frame got no receipt in 6 s");
  EXPECT_TRUE(logs.lines().contains("reconnecting now: a chat frame got no receipt in 6 s"));
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_TRUE(old->closed);
  EXPECT_EQ(link.state(), LinkState::connecting);
  events.clear();
  old->receive(ready());
  old->end("RemoteHostClosedError");
  flush();
  EXPECT_TRUE(events.isEmpty());
  EXPECT_EQ(link.state(), LinkState::connecting);

  // While waiting it dials at once, with the back-off reset.
  last().fail(false);
  last().fail(false);
  EXPECT_EQ(link.state(), LinkState::waiting);
  link.reconnectNow("user");
  EXPECT_EQ(dials.size(), 3u);
  EXPECT_EQ(link.retryDelayMs(), 1000);
}

TEST_F(LinkTest, CloseIsFinalAndClosesTheStreamsOnce) {
  int closedStreams = 0;
  QObject::connect(&link, &TovrinConnection::streamsClosed, [&] { ++closedStreams; });
  link.start();
  becomeReady();
  last().receive(QStringLiteral(R"({"t":"typing","d":{"channel_id":1,"user":2}})"));
  link.close();
  link.close();
  EXPECT_EQ(link.state(), LinkState::closed);
  EXPECT_TRUE(last().closed);
  flush();
  EXPECT_EQ(closedStreams, 1);
  EXPECT_EQ(framesSeen("typing"), 1);  // queued before the close, still delivered
  link.reconnectNow("after close");
  time.advance(600000);
  EXPECT_EQ(dials.size(), 1u);
  EXPECT_EQ(events.count("state closed"), 1);
}

TEST(LinkAddress, WsUriFollowsTheServerAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://chat.example", "wss://chat.example/ws"},
      {"https://chat.example/", "wss://chat.example/ws"},
      {"http://chat.example:8080/base/", "ws://chat.example:8080/base/ws"},
      {"https://chat.example:443/x?q=1#f", "wss://chat.example:443/x/ws"},
      {"http://user:pw@10.0.0.1/a/b", "ws://10.0.0.1/a/b/ws"},
  };
  for (const auto& [server, ws] : cases)
    EXPECT_EQ(TovrinConnection::wsUri(QUrl(server)), QUrl(ws)) << server;
  EXPECT_EQ(toString(LinkState::loggedOut), "LinkState.loggedOut");
}

}  // namespace
}  // namespace tovrin::app
