// tovrin-devserver pointed at a real LiveKit server: the address it hands out, the tokens it
// signs for calls and streams, which that server must take, and the room events that server
// sends back.
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QWebSocket>

#include <deque>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>

#include "room/client/room.h"
#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"

namespace {

using Json = nlohmann::ordered_json;
using tovrin::testing::DevServer;
using tovrin::testing::LiveKitServer;
using tovrin::testing::spinUntil;

const QString kPassword = QStringLiteral("demo-pass-4711");
const QString kSecret = QStringLiteral("livekit-test-secret-0123456789abcdef");

struct HttpAnswer {
  int status = 0;
  QByteArray body;
};

HttpAnswer httpGet(const QUrl& url) {
  QNetworkAccessManager nam;
  QNetworkReply* reply = nam.get(QNetworkRequest(url));
  spinUntil([reply] { return reply->isFinished(); });
  HttpAnswer out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
  delete reply;
  return out;
}

// What the server answers when asked whether this token may join: 200 when it may.
HttpAnswer validate(const LiveKitServer& livekit, const QString& token) {
  return httpGet(
      QUrl(livekit.httpUrl() + "/rtc/validate?access_token=" + QString::fromLatin1(QUrl::toPercentEncoding(token))));
}

QString login(const QUrl& base, const QString& user) {
  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(base.toString() + "/login"));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  const Json body{{"username", user.toStdString()}, {"password", kPassword.toStdString()}};
  QNetworkReply* reply = nam.post(request, QByteArray::fromStdString(body.dump()));
  spinUntil([reply] { return reply->isFinished(); });
  const Json answer = Json::parse(reply->readAll().toStdString(), nullptr, false);
  delete reply;
  return answer.is_object() && answer.contains("token") ? QString::fromStdString(answer["token"].get<std::string>())
                                                        : QString();
}

struct Member {
  QWebSocket socket;
  std::deque<Json> frames;
  Json ready;

  Member(const QUrl& base, const QString& user) {
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [this](const QString& t) { frames.push_back(Json::parse(t.toStdString(), nullptr, false)); });
    QUrl url = base;
    url.setScheme("ws");
    url.setPath("/ws");
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + login(base, user).toUtf8());
    socket.open(request);
    if (const auto r = next("ready"))
      ready = *r;
  }
  std::optional<Json> next(const std::string& tag) {
    std::optional<Json> found;
    spinUntil([&] {
      while (!frames.empty()) {
        Json f = std::move(frames.front());
        frames.pop_front();
        if (f.value("t", "") == tag) {
          found = std::move(f);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void send(const std::string& tag, const Json& d) {
    socket.sendTextMessage(QString::fromStdString(Json{{"t", tag}, {"d", d}}.dump()));
  }
  std::int64_t id() const { return ready["d"]["me"]["id"].get<std::int64_t>(); }
};

std::int64_t channelNamed(const Json& ready, const std::string& name) {
  for (const Json& c : ready["d"]["channels"]) {
    if (c["name"] == name)
      return c["id"].get<std::int64_t>();
  }
  return 0;
}

QString tokenOf(const std::optional<Json>& frame) {
  return frame ? QString::fromStdString((*frame)["d"]["token"].get<std::string>()) : QString();
}

}  // namespace

TEST(DevServerLiveKit, HandsOutTheOutsideServerAndTokensThatItTakes) {
  if (const QString why = LiveKitServer::missing(); !why.isEmpty()) {
    if (LiveKitServer::mustRun())
      FAIL() << why.toStdString();
    GTEST_SKIP() << why.toStdString();
  }
  LiveKitServer livekit;
  ASSERT_TRUE(livekit.start()) << livekit.error().toStdString();

  DevServer server({"--demo", "--room-key", livekit.key(), "--media-url", livekit.url()},
                   {"TOVRIN_DEMO_PASSWORD=" + kPassword, "TOVRIN_ROOM_SECRET=" + QString::fromUtf8(livekit.secret())});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  Member ann(server.url(), "ann");
  Member bob(server.url(), "bob");
  EXPECT_EQ(ann.ready["d"]["voice_backend"], (Json{{"kind", "livekit"}, {"url", livekit.url().toStdString()}}));
  const std::int64_t lounge = channelNamed(ann.ready, "lounge");
  ASSERT_NE(lounge, 0);

  // The call, the stream, a viewer and a remote control each get a token of their own.
  for (Member* m : {&ann, &bob})
    m->send("voice_join", {{"channel_id", lounge}, {"admin_frames", true}, {"livekit", true}});
  const QString voice = tokenOf(ann.next("voice_token"));
  ASSERT_FALSE(tokenOf(bob.next("voice_token")).isEmpty());
  ann.send("stream_start", {{"title", "Game"}});
  const QString streamer = tokenOf(ann.next("stream_token"));
  bob.send("stream_watch", {{"streamer", ann.id()}});
  const QString viewer = tokenOf(bob.next("stream_token"));
  ann.send("stream_control", {{"viewer", bob.id()}});
  const QString control = tokenOf(bob.next("stream_control_token"));
  for (const auto& [what, token] : {std::pair{"voice", voice}, std::pair{"streamer", streamer},
                                    std::pair{"viewer", viewer}, std::pair{"control", control}}) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(token.isEmpty());
    const HttpAnswer answer = validate(livekit, token);
    EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
  }
  // The check can refuse: the same token with another signature is not taken. The signature's
  // first character, whose six bits all count: the last one's lowest two are padding.
  QString forged = voice;
  const qsizetype signature = forged.lastIndexOf('.') + 1;
  forged[signature] = forged[signature] == 'A' ? 'B' : 'A';
  EXPECT_EQ(validate(livekit, forged).status, 401);
}

TEST(DevServerLiveKit, AnOutsideServerNeedsItsSecretAndAnAddress) {
  const struct {
    QStringList args;
    QStringList env;
    const char* says;
  } cases[] = {
      {{"--media-url", "ws://127.0.0.1:7880"}, {}, "TOVRIN_ROOM_SECRET"},
      {{"--media-url", "127.0.0.1:7880"}, {"TOVRIN_ROOM_SECRET=" + kSecret}, "--media-url wants"},
      {{"--media-url", "ftp://media.example"}, {"TOVRIN_ROOM_SECRET=" + kSecret}, "--media-url wants"},
      {{}, {"TOVRIN_MEDIA_URL=ws://127.0.0.1:7880"}, "TOVRIN_ROOM_SECRET"},
      {{"--media-url", "ws://127.0.0.1:7880", "--voice-backend", "mesh"},
       {"TOVRIN_ROOM_SECRET=" + kSecret},
       "livekit voice backend"},
      {{"--media-token-life", "soon"}, {}, "--media-token-life wants"},
      // Past LiveKit's minute of leeway no token would ever be taken.
      {{"--media-token-life", "-61"}, {}, "--media-token-life wants"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.args + c.env).join(' ').toStdString());
    DevServer server(c.args, c.env);
    EXPECT_FALSE(server.start());
    EXPECT_TRUE(server.errorText().contains(c.says)) << server.errorText().toStdString();
  }
  // The environment's address, as the flag's.
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword, "TOVRIN_ROOM_SECRET=" + kSecret,
                                "TOVRIN_MEDIA_URL=wss://media.example:7880"});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  Member ann(server.url(), "ann");
  EXPECT_EQ(ann.ready["d"]["voice_backend"]["url"], "wss://media.example:7880");
}

// The member's room connection ends while its socket to the local server stays: LiveKit tells the
// local server, which takes the member out of the call for everyone once the grace is over.
TEST(DevServerLiveKit, AMemberWhoseRoomConnectionEndsLeavesTheCallThoughItsSocketStays) {
  if (const QString why = LiveKitServer::missing(); !why.isEmpty()) {
    if (LiveKitServer::mustRun())
      FAIL() << why.toStdString();
    GTEST_SKIP() << why.toStdString();
  }
  quint16 port = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }
  LiveKitServer livekit;
  livekit.setWebhook(QStringLiteral("http://127.0.0.1:%1/livekit/events").arg(port));
  ASSERT_TRUE(livekit.start()) << livekit.error().toStdString();
  DevServer server({"--demo", "--room-key", livekit.key(), "--media-url", livekit.url(), "--offline-grace", "1000"},
                   {"TOVRIN_DEMO_PASSWORD=" + kPassword, "TOVRIN_ROOM_SECRET=" + QString::fromUtf8(livekit.secret())});
  ASSERT_TRUE(server.start(port)) << server.error().toStdString();
  Member ann(server.url(), "ann");
  Member bob(server.url(), "bob");
  const std::int64_t lounge = channelNamed(ann.ready, "lounge");
  ASSERT_NE(lounge, 0);

  ann.send("voice_join", {{"channel_id", lounge}, {"admin_frames", true}, {"livekit", true}});
  const QString token = tokenOf(ann.next("voice_token"));
  ASSERT_FALSE(token.isEmpty());
  auto room = std::make_unique<tovrin::room::Room>();
  std::optional<QString> error;
  auto joining = [](tovrin::room::Room* r, QString url, QString t, std::optional<QString>* out) -> QCoro::Task<> {
    *out = co_await r->connect(url, t);
  }(room.get(), livekit.url(), token, &error);
  ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
  ASSERT_EQ(*error, QString()) << livekit.log().toStdString();
  const auto roster = bob.next("voice_roster");
  ASSERT_TRUE(roster);
  ASSERT_EQ((*roster)["d"]["members"], Json::array({ann.id()}));

  room->disconnect();
  const auto left = bob.next("voice_roster");
  ASSERT_TRUE(left) << "ann stayed in the call; the server said: " << server.errorText().toStdString()
                    << livekit.log().toStdString();
  EXPECT_EQ((*left)["d"]["members"], Json::array());
  EXPECT_EQ(ann.socket.state(), QAbstractSocket::ConnectedState);
  EXPECT_FALSE(server.errorText().contains("room event refused")) << server.errorText().toStdString();
}
