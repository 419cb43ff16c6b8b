// tovrin-devserver as a process: its command line, the demo community, the upgrade check, the
// chat hub and what --data keeps. The client side is not used here on purpose.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/dev_server.h"

namespace {

using Json = nlohmann::ordered_json;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

// Given to the server through its environment and used to sign in as the demo members; the data
// test also searches the saved file for it.
const QString kPassword = QStringLiteral("demo-pass-4711");

// A status of 0 means no HTTP answer arrived. A body that was not JSON is a discarded value, which
// is not the same as null.
struct Reply {
  int status = 0;
  Json body;
};

// Makes one blocking request: spinUntil keeps the event loop turning until the reply is finished.
// A null `body` sends no content and no content type, whereas an empty object is sent as "{}". An
// empty token leaves the Authorization header out.
Reply call(const QUrl& base, const QByteArray& method, const QString& path, const Json& body = nullptr,
           const QString& token = {}) {
  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(base.toString() + path));
  if (!token.isEmpty())
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QByteArray bytes;
  if (!body.is_null()) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    bytes = QByteArray::fromStdString(body.dump());
  }
  QNetworkReply* reply = nam.sendCustomRequest(request, method, bytes);
  spinUntil([reply] { return reply->isFinished(); });
  Reply out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), nullptr};
  const QByteArray data = reply->readAll();
  // The last argument turns exceptions off, so an empty or non-JSON answer becomes a discarded
  // value that a test can check for.
  out.body = Json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
  delete reply;
  return out;
}

// Gives the session token, or an empty string for any status but 200, so a test reads a refused
// sign-in from isEmpty().
QString login(const QUrl& base, const QString& user, const QString& password) {
  const Reply r =
      call(base, "POST", "/login", Json{{"username", user.toStdString()}, {"password", password.toStdString()}});
  return r.status == 200 ? QString::fromStdString(r.body["token"].get<std::string>()) : QString();
}

// A WebSocket client that keeps every frame it got.
struct Ws {
  QWebSocket socket;
  std::deque<Json> frames;  // stable addresses while frames keep coming
  // Returns before the connection is up, so tests wait for "ready" before they rely on it. The
  // handler is connected before the socket opens so that no early frame is missed, and it captures
  // `this`, so the object has to stay where it is.
  explicit Ws(const QUrl& base, const QString& token) {
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [this](const QString& t) { frames.push_back(Json::parse(t.toStdString(), nullptr, false)); });
    QUrl url = base;
    url.setScheme("ws");
    url.setPath("/ws");
    QNetworkRequest request(url);
    if (!token.isEmpty())
      request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    socket.open(request);
  }
  // Counts from the first frame of the connection, not from the last call, and takes nothing out:
  // waitFor("error", 1) is the second error ever received. The pointer stays good while further
  // frames arrive, and it is null if the frame did not come.
  const Json* waitFor(const std::string& tag, std::size_t skip = 0) {
    const Json* found = nullptr;
    spinUntil([&] {
      std::size_t seen = 0;
      for (const Json& f : frames) {
        // `seen` grows only on a matching tag, because && stops before it otherwise. It equals
        // `skip` just once, so later matches leave `found` alone.
        if (f.value("t", "") == tag && seen++ == skip)
          found = &f;
      }
      return found != nullptr;
    });
    return found;
  }
  void send(const Json& frame) { socket.sendTextMessage(QString::fromStdString(frame.dump())); }
};

// The status line the server answers an upgrade with, read off a raw socket.
QByteArray upgradeStatus(quint16 port, const QByteArray& token) {
  QTcpSocket tcp;
  tcp.connectToHost(QHostAddress::LocalHost, port);
  if (!tcp.waitForConnected(DevServer::kDeadlineMs))
    return {};
  // The smallest handshake a WebSocket server accepts. The key can be fixed because the accept
  // header computed from it is not read here.
  QByteArray head =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!token.isEmpty())
    head += "Authorization: Bearer " + token + "\r\n";
  // The blank line that ends the head is added last, so that the optional Authorization line still
  // falls inside it.
  tcp.write(head + "\r\n");
  // Also stops when the server hangs up without a line; the result is then empty and matches no
  // expected status.
  spinUntil([&] { return tcp.canReadLine() || tcp.state() != QAbstractSocket::ConnectedState; });
  return tcp.readLine().trimmed();
}

// What the server answers on a raw socket to `bytes`, once it closed the connection.
QByteArray answerTo(quint16 port, const QByteArray& bytes) {
  QTcpSocket tcp;
  tcp.connectToHost(QHostAddress::LocalHost, port);
  if (!tcp.waitForConnected(DevServer::kDeadlineMs))
    return {};
  tcp.write(bytes);
  QByteArray got;
  // Reading on while waiting collects a long answer piece by piece; the final readAll picks up
  // what came in together with the close.
  spinUntil([&] {
    got += tcp.readAll();
    return tcp.state() == QAbstractSocket::UnconnectedState;
  });
  return got + tcp.readAll();
}

TEST(DevServerHttp, WhatIsNotAnHttpRequestIsAnsweredAtOnce) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  // The start of a TLS hello (a client that took the port for https) ends in no head at all.
  const QByteArray tlsHello = QByteArray::fromHex("160301020001000200303030");
  // None of these holds the blank line that ends a request head, so a server that waited for one
  // would leave the client hanging. The 400 has to come from the first bytes alone: a TLS record,
  // a method in lower case, a leading space.
  for (const QByteArray& bytes : {tlsHello, QByteArray("get / HTTP/1.1\r\n"), QByteArray(" GET / HTTP/1.1\r\n")}) {
    const QByteArray answer = answerTo(server.port(), bytes);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 ")) << bytes.toHex().toStdString() << " got " << answer.toStdString();
  }
  // A request that comes in pieces is still read whole.
  QTcpSocket tcp;
  tcp.connectToHost(QHostAddress::LocalHost, server.port());
  ASSERT_TRUE(tcp.waitForConnected(DevServer::kDeadlineMs));
  // "GE" is the beginning of a valid method, so the server must hold back its verdict until more
  // arrives.
  tcp.write("GE");
  tcp.flush();
  QByteArray early;
  // Waiting until everything is written sends the first piece on its own instead of joined to the
  // second. Anything the server says too soon lands in `early` and would spoil the check of the
  // final answer.
  spinUntil([&] {
    early += tcp.readAll();
    return tcp.bytesToWrite() == 0;
  });
  tcp.write("T /dl/app/version.json HTTP/1.1\r\nHost: x\r\n\r\n");
  QByteArray got;
  spinUntil([&] {
    got += tcp.readAll();
    return tcp.state() == QAbstractSocket::UnconnectedState;
  });
  got = early + got + tcp.readAll();
  // 404 and not 400: the joined request was understood, and this server was started without an
  // updates folder.
  EXPECT_TRUE(got.startsWith("HTTP/1.1 404 ")) << got.toStdString();
}

// The address is expected as the first line of standard output, where a driver can read the port,
// while the invite code goes to the error output.
TEST(DevServerCommandLine, DemoTakesThePasswordFromTheEnvironmentAndPrintsAnInvite) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.firstLine(), QStringLiteral("listening on http://127.0.0.1:%1").arg(server.port()));
  for (const char* user : {"ann", "bob", "cat"})
    EXPECT_FALSE(login(server.url(), user, kPassword).isEmpty()) << user;
  EXPECT_TRUE(login(server.url(), "ann", "wrong-password").isEmpty());
  // The invite code may be printed after the address that start() waits for, so the test waits for
  // it before taking its copy of the text.
  spinUntil([&] { return server.errorText().contains("invite code: "); });
  const QString err = server.errorText();
  EXPECT_TRUE(err.contains(QRegularExpression("invite code: [A-Z0-9-]{4,40}\n")));
  // A password that was handed in must not be printed back.
  EXPECT_FALSE(err.contains("demo password")) << err.toStdString();
}

TEST(DevServerCommandLine, DemoWithoutASettingPrintsOneGeneratedPasswordOnce) {
  // The variable is set but empty, which has to count as no setting.
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD="});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  spinUntil([&] { return server.errorText().contains("invite code: "); });
  const QString err = server.errorText();
  // The captured word is used to sign in below, which proves that the printed password is the one
  // in force.
  const auto match = QRegularExpression("demo password: (\\S+)\n").match(err);
  ASSERT_TRUE(match.hasMatch()) << err.toStdString();
  EXPECT_EQ(err.count("demo password"), 1);
  EXPECT_FALSE(login(server.url(), "bob", match.captured(1)).isEmpty());
}

// Runs the program directly, since DevServer is made for a server that comes up. Exit code 2 and
// an empty standard output show that it gave up before announcing an address.
TEST(DevServerCommandLine, RefusesToListenBeyondLoopback) {
  QProcess process;
  process.start(DevServer::program(), {"--listen", "0.0.0.0:0"});
  ASSERT_TRUE(process.waitForFinished(DevServer::kDeadlineMs));
  EXPECT_EQ(process.exitCode(), 2);
  EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
}

// The same valid token is accepted, refused and accepted again, so the middle refusal can only
// come from the armed fault. "refuse-ws 1" covers one upgrade, and the next finds the count back
// at zero.
TEST(DevServerHub, UpgradeNeedsAValidTokenAndFaultsCanRefuseIt) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const QString token = login(server.url(), "ann", kPassword);
  EXPECT_EQ(upgradeStatus(server.port(), ""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(upgradeStatus(server.port(), "not-a-token"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(upgradeStatus(server.port(), token.toUtf8()), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(server.control("refuse-ws 1"));
  EXPECT_EQ(upgradeStatus(server.port(), token.toUtf8()), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(upgradeStatus(server.port(), token.toUtf8()), "HTTP/1.1 101 Switching Protocols");
  // The driver is told about an unknown command, so a misspelt fault cannot pass for an armed one.
  EXPECT_FALSE(server.control("no-such-command"));
}

TEST(DevServerHub, ReadyThenMessagesReachEveryMemberAndPingsAreAnswered) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  Ws ann(server.url(), login(server.url(), "ann", kPassword));
  Ws bob(server.url(), login(server.url(), "bob", kPassword));
  const Json* ready = ann.waitFor("ready");
  ASSERT_NE(ready, nullptr);
  // Both members must be connected before ann writes, or bob could miss the message.
  ASSERT_NE(bob.waitFor("ready"), nullptr);
  const Json& d = (*ready)["d"];
  EXPECT_EQ(d["me"]["username"], "ann");
  EXPECT_EQ(d["proto_version"], 4);
  std::vector<std::string> names;
  for (const Json& c : d["channels"])
    names.push_back(c["name"].get<std::string>() + ":" + c["kind"].get<std::string>());
  // The order counts too: the first entry is taken as the general channel just below.
  EXPECT_EQ(names, (std::vector<std::string>{"general:text", "games:text", "lounge:voice"}));
  const std::int64_t general = d["channels"][0]["id"];

  ann.send(Json{{"t", "msg_send"}, {"d", {{"channel_id", general}, {"content", "hello bob"}}}});
  // 2147483648 is one more than a signed 32-bit integer holds, so a server that narrowed the id
  // would return a different one.
  ann.send(Json{{"t", "ping"}, {"d", {{"id", 2147483648LL}}}});
  const Json* echo = bob.waitFor("msg_new");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ((*echo)["d"]["content"], "hello bob");
  EXPECT_EQ((*echo)["d"]["author"], "ann");
  // The sender gets her own message back as well, by the same frame as everyone else.
  ASSERT_NE(ann.waitFor("msg_new"), nullptr);
  const Json* pong = ann.waitFor("pong");
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ((*pong)["d"]["id"], 2147483648LL);

  // A refused frame is answered with an error frame, and the socket stays.
  ann.send(Json{{"t", "msg_send"}, {"d", {{"channel_id", 999}, {"content", "x"}}}});
  ann.socket.sendTextMessage("not json");
  // Two bad frames went out, one for a channel that does not exist and one that is not JSON. The
  // first error has to belong to the first frame, and the second is fetched with a skip of 1.
  const Json* refused = ann.waitFor("error");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ((*refused)["d"]["code"], "channel_not_found");
  ASSERT_NE(ann.waitFor("error", 1), nullptr);
  EXPECT_EQ(ann.socket.state(), QAbstractSocket::ConnectedState);

  // Cat had no socket open, so she reads the message from the stored history. A size of exactly
  // one also shows that the refused message was not stored.
  const Reply history = call(server.url(), "GET", QStringLiteral("/channels/%1/messages?limit=10").arg(general),
                             nullptr, login(server.url(), "cat", kPassword));
  ASSERT_EQ(history.status, 200);
  ASSERT_EQ(history.body["messages"].size(), 1u);
  EXPECT_EQ(history.body["messages"][0]["content"], "hello bob");
}

// A crowd for memory and flood measurements: members who are listed but cannot sign in, one
// voice channel in ten, and a flood of messages that every member receives at once.
TEST(DevServerCommandLine, CrowdAddsMembersAndChannelsAndFloodSendsMessages) {
  // "40x20" asks for 40 members and 20 channels on top of the demo's three of each, which makes
  // the 43 and 23 expected below.
  DevServer server({"--demo", "--crowd", "40x20"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  Ws ann(server.url(), login(server.url(), "ann", kPassword));
  const Json* ready = ann.waitFor("ready");
  ASSERT_NE(ready, nullptr);
  const Json& d = (*ready)["d"];
  EXPECT_EQ(d["channels"].size(), 23u);
  EXPECT_EQ(d["users"].size(), 43u);
  int voice = 0;
  for (const Json& c : d["channels"])
    voice += c["kind"] == "voice" ? 1 : 0;
  EXPECT_EQ(voice, 3);  // the demo's lounge and two in twenty
  // The empty password is tried as well, because an account without a password must not accept a
  // blank one.
  EXPECT_TRUE(login(server.url(), "member7", "").isEmpty()) << "a crowd member cannot sign in";
  EXPECT_TRUE(login(server.url(), "member7", kPassword).isEmpty());

  ASSERT_TRUE(server.control("flood 300 bob"));
  // Skipping 299 gives the 300th message. That it reads "flood 300" shows that none was lost,
  // doubled or out of order on the way.
  const Json* last = ann.waitFor("msg_new", 299);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ((*last)["d"]["content"], "flood 300");
  EXPECT_EQ((*last)["d"]["author"], "bob");
  // A flood from an unknown user is refused as a whole.
  EXPECT_FALSE(server.control("flood 5 nobody"));

  // Each value breaks the form in its own way: no separator, a missing number on either side, a
  // negative number, a third part. The listen address is a good one, so the exit code is down to
  // the crowd size, and a server that took the value would keep running and fail the wait.
  for (const char* bad : {"40", "40x", "x20", "-1x5", "40x20x1"}) {
    QProcess process;
    process.start(DevServer::program(), {"--demo", "--crowd", bad, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(process.waitForFinished(DevServer::kDeadlineMs)) << bad;
    EXPECT_EQ(process.exitCode(), 2) << bad;
  }
}

// Follows one data file through a restart: an account, a session and a message made before it must
// work after it, and the file must not hold the passwords or the token in plain text.
TEST(DevServerData, KeepsAccountsSessionsAndMessagesAcrossRestartsWithoutSecretsInTheFile) {
  QTemporaryDir dir;
  const QString file = dir.filePath("state.json");
  DevServer server({"--demo", "--data", file}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const QString token = login(server.url(), "ann", kPassword);
  const Reply invite = call(server.url(), "POST", "/invites", nullptr, token);
  ASSERT_EQ(invite.status, 200);
  const Reply registered =
      call(server.url(), "POST", "/register",
           Json{{"invite_code", invite.body["code"]}, {"username", "dan"}, {"password", "dans-pass-1"}});
  ASSERT_EQ(registered.status, 200) << registered.body.dump();
  // The same code a second time, with a new name and a good password: an invite is used up by its
  // first registration.
  const Reply again =
      call(server.url(), "POST", "/register",
           Json{{"invite_code", invite.body["code"]}, {"username", "eve"}, {"password", "eves-pass-1"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "invalid_invite");
  {
    // The block closes this socket before the restart. Waiting for the echo inside it makes sure
    // the server has dealt with the message by then.
    Ws ann(server.url(), token);
    ASSERT_NE(ann.waitFor("ready"), nullptr);
    ann.send(Json{{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "kept"}}}});
    ASSERT_NE(ann.waitFor("msg_new"), nullptr);
  }

  ASSERT_TRUE(server.restart()) << server.error().toStdString();
  EXPECT_FALSE(login(server.url(), "dan", "dans-pass-1").isEmpty());
  // The token was issued before the restart, so a 200 proves that the session itself was kept.
  const Reply history = call(server.url(), "GET", "/channels/1/messages", nullptr, token);  // the old session
  ASSERT_EQ(history.status, 200);
  ASSERT_EQ(history.body["messages"].size(), 1u);
  EXPECT_EQ(history.body["messages"][0]["content"], "kept");

  // The accounts and the session have just been shown to work from this file, so it must be able
  // to check a password and a token without containing either.
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QByteArray text = saved.readAll();
  EXPECT_FALSE(text.contains(kPassword.toUtf8()));
  EXPECT_FALSE(text.contains("dans-pass-1"));
  EXPECT_FALSE(text.contains(token.toUtf8()));
}

TEST(DevServerRest, PathSegmentsAreDecodedOneByOneAndBadBodiesAreRefused) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const Reply asked = call(server.url(), "POST", "/password-reset", Json{{"username", "bob"}});
  ASSERT_EQ(asked.status, 200);
  const QString id = QString::fromStdString(asked.body["id"].get<std::string>());
  EXPECT_EQ(call(server.url(), "GET", "/password-reset/" + id).body["state"], "pending");
  // An escaped "/" stays inside its segment, so it names no request rather than another path.
  EXPECT_EQ(call(server.url(), "GET", "/password-reset/" + id + "%2Fcomplete").status, 404);
  // The path is a real one; what is missing is the token.
  EXPECT_EQ(call(server.url(), "GET", "/channels/1/messages").status, 401);
  // Sent without call(), which can only send well-formed JSON.
  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(server.url().toString() + "/login"));
  QNetworkReply* reply = nam.post(request, QByteArray("<html>"));
  spinUntil([reply] { return reply->isFinished(); });
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
  delete reply;
}

// The editor sends the picture and status the profile is to have, and the accent only when it
// changes it: each step below is what one of its changes sends.
TEST(DevServerRest, AProfileUpdateKeepsTheAccentUnlessItNamesIt) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const Reply signedIn =
      call(server.url(), "POST", "/login", Json{{"username", "ann"}, {"password", kPassword.toStdString()}});
  ASSERT_EQ(signedIn.status, 200);
  const QString token = QString::fromStdString(signedIn.body["token"].get<std::string>());
  // Kept as Json, so the comparisons below need no assumption about the type of the id.
  const Json me = signedIn.body["user"]["id"];
  Ws watcher(server.url(), login(server.url(), "bob", kPassword));
  ASSERT_NE(watcher.waitFor("ready"), nullptr);

  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(server.url().toString() + "/upload?name=avatar.png"));
  request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  request.setHeader(QNetworkRequest::ContentTypeHeader, "image/png");
  // Just the PNG signature followed by filler. The test needs an accepted upload and its id, not a
  // picture that can be shown.
  QNetworkReply* reply = nam.post(request, QByteArray("\x89PNG\r\n\x1a\n-not-really", 20));
  spinUntil([reply] { return reply->isFinished(); });
  const Json attachment = Json::parse(reply->readAll().toStdString(), nullptr, false);
  delete reply;
  ASSERT_TRUE(attachment.contains("id")) << attachment.dump();
  const std::string avatar = attachment["id"].get<std::string>();

  // The steps build on each other, so their order matters. Steps two to four leave the accent out
  // and it stays, the fourth leaves the avatar out and it goes, the fifth removes the accent by
  // sending an empty one, and the last, an empty object, clears the rest.
  const struct {
    Json request;
    Json profile;
  } steps[] = {
      {{{"accent", "#4a90d9"}, {"status", "here"}}, {{"accent", "#4a90d9"}, {"status", "here"}}},
      {{{"avatar", avatar}, {"status", "here"}}, {{"accent", "#4a90d9"}, {"avatar", avatar}, {"status", "here"}}},
      {{{"avatar", avatar}, {"status", "away"}}, {{"accent", "#4a90d9"}, {"avatar", avatar}, {"status", "away"}}},
      {{{"status", "away"}}, {{"accent", "#4a90d9"}, {"status", "away"}}},
      {{{"accent", ""}, {"status", "away"}}, {{"status", "away"}}},
      {Json::object(), Json::object()},
  };
  // Counts the updates already read, so each step waits for its own frame: the third step asks for
  // the one after two earlier ones and cannot be satisfied by an old frame.
  int updates = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request.dump());
    // ordered_json compares the keys in sequence as well, so this has to follow the server's
    // order: user first, then accent, avatar and status.
    Json expected{{"user", me}};
    expected.update(step.profile);
    const Reply r = call(server.url(), "PUT", "/profile", step.request, token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body, expected);
    const Json* told = watcher.waitFor("profile_updated", updates++);
    ASSERT_NE(told, nullptr);
    EXPECT_EQ((*told)["d"], expected);
  }
  // A socket opened afterwards gets the stored state instead of the updates. The emptied profile
  // is still listed, with nothing but its user.
  Ws later(server.url(), token);
  const Json* ready = later.waitFor("ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ((*ready)["d"]["profiles"], Json::array({Json{{"user", me}}}));
}

TEST(DevServerHub, ReadyCarriesWhatOnlineMembersSaidOfStatusAndActivity) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const QString catToken = login(server.url(), "cat", kPassword);
  Ws watcher(server.url(), catToken);
  ASSERT_NE(watcher.waitFor("ready"), nullptr);
  // "ready" describes the moment of connecting, so each call opens a new socket to see the present
  // state. The data is returned as a copy because the socket and its frames are gone when the
  // lambda ends; null means that no "ready" came.
  const auto readyOfCat = [&] {
    auto ws = std::make_unique<Ws>(server.url(), catToken);
    const Json* ready = ws->waitFor("ready");
    return ready ? (*ready)["d"] : Json();
  };
  std::int64_t bobId = 0;
  {
    Ws bob(server.url(), login(server.url(), "bob", kPassword));
    const Json* ready = bob.waitFor("ready");
    ASSERT_NE(ready, nullptr);
    // With nothing said yet, both lists are present and empty.
    EXPECT_EQ((*ready)["d"]["statuses"], Json::array());
    EXPECT_EQ((*ready)["d"]["activities"], Json::array());
    bobId = (*ready)["d"]["me"]["id"];
    bob.send(Json{{"t", "status"}, {"d", {{"status", "dnd"}}}});
    bob.send(Json{{"t", "activity"}, {"d", {{"name", "Chess"}}}});
    // Bob sent the status before the activity on the same socket, so once the activity has come
    // through, the status has been handled too.
    ASSERT_NE(watcher.waitFor("activity"), nullptr);
    Json seen = readyOfCat();
    EXPECT_EQ(seen["statuses"], (Json::array({{{"user", bobId}, {"status", "dnd"}}})));
    EXPECT_EQ(seen["activities"], (Json::array({{{"user", bobId}, {"name", "Chess"}}})));

    // Back online and no activity: both entries go.
    bob.send(Json{{"t", "status"}, {"d", {{"status", "online"}}}});
    // An activity without a name means that there is none any more.
    bob.send(Json{{"t", "activity"}, {"d", Json::object()}});
    ASSERT_NE(watcher.waitFor("activity", 1), nullptr);
    seen = readyOfCat();
    EXPECT_EQ(seen["statuses"], Json::array());
    EXPECT_EQ(seen["activities"], Json::array());

    bob.send(Json{{"t", "status"}, {"d", {{"status", "away"}}}});
    // Bob's third status, after "dnd" and "online". It has to reach the server before his socket
    // closes, or the check at the end would find nothing to clear.
    ASSERT_NE(watcher.waitFor("status", 2), nullptr);
  }
  // Bob went offline: what he said no longer holds.
  ASSERT_TRUE(spinUntil([&] {
    // waitFor looks at the tag alone, and presence frames also tell of members coming online, so
    // the one that reports bob offline is searched for by hand.
    for (const Json& f : watcher.frames)
      if (f.value("t", "") == "presence" && f["d"]["user"]["id"] == bobId && f["d"]["online"] == false)
        return true;
    return false;
  }));
  EXPECT_EQ(readyOfCat()["statuses"], Json::array());
}

// Covers both ways a mute travels: at once to the user's other connections, and through the data
// file to a connection made after a restart.
TEST(DevServerHub, SharedMutesAreEchoedToEverySocketAndKeptAcrossARestart) {
  QTemporaryDir dir;
  DevServer server({"--demo", "--data", dir.filePath("state.json")}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const QString token = login(server.url(), "bob", kPassword);
  {
    // Two sockets of one user, as when the same account is open on two devices. The mute is sent
    // on one and has to be echoed on both, the sender included.
    Ws one(server.url(), token);
    Ws two(server.url(), token);
    ASSERT_NE(one.waitFor("ready"), nullptr);
    ASSERT_NE(two.waitFor("ready"), nullptr);
    one.send(Json{{"t", "mute_channel"}, {"d", {{"channel_id", 2}, {"muted", true}}}});
    for (Ws* ws : {&one, &two}) {
      const Json* echo = ws->waitFor("channel_muted");
      ASSERT_NE(echo, nullptr);
      // The extra parentheses are needed: braces do not keep the preprocessor from splitting the
      // macro's arguments at a comma.
      EXPECT_EQ((*echo)["d"], (Json{{"channel_id", 2}, {"muted", true}}));
    }
  }
  ASSERT_TRUE(server.restart()) << server.error().toStdString();
  // The mute now has to come from the saved state, since the server process is a new one.
  Ws back(server.url(), token);
  const Json* ready = back.waitFor("ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ((*ready)["d"]["muted_channels"], Json::array({2}));
}

// Bob asks, ann as the admin approves, and bob sets the new password while his old socket is still
// open. The steps depend on each other, and attempts that come too early or from the wrong user
// are made in between.
TEST(DevServerRest, ResetApprovedByAnAdminEndsTheOldSessionsAndCanBeSwitchedOff) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  Ws ann(server.url(), login(server.url(), "ann", kPassword));
  Ws bob(server.url(), login(server.url(), "bob", kPassword));
  ASSERT_NE(ann.waitFor("ready"), nullptr);
  ASSERT_NE(bob.waitFor("ready"), nullptr);

  const Reply asked = call(server.url(), "POST", "/password-reset", Json{{"username", "bob"}});
  ASSERT_EQ(asked.status, 200);
  const Json* requests = ann.waitFor("password_resets");
  ASSERT_NE(requests, nullptr);
  ASSERT_EQ((*requests)["d"]["requests"].size(), 1u);
  EXPECT_EQ((*requests)["d"]["requests"][0]["username"], "bob");
  const std::string id = asked.body["id"];
  const QString path = "/password-reset/" + QString::fromStdString(id);
  // Knowing the id is not enough: before the approval a new password is refused.
  EXPECT_EQ(call(server.url(), "POST", path + "/complete", Json{{"password", "new-pass-123"}}).body["error"],
            "not_approved");

  // Bob tries to approve his own request. He gets an error, and it takes ann's frame below to
  // change the state.
  bob.send(Json{{"t", "password_reset_decide"}, {"d", {{"id", id}, {"approve", true}}}});
  const Json* refused = bob.waitFor("error");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ((*refused)["d"]["code"], "not_admin");
  ann.send(Json{{"t", "password_reset_decide"}, {"d", {{"id", id}, {"approve", true}}}});
  // Ann's second list arrives after her decision, so the poll that follows cannot overtake it.
  ASSERT_NE(ann.waitFor("password_resets", 1), nullptr);
  const Reply polled = call(server.url(), "GET", path);
  EXPECT_EQ(polled.body, (Json{{"state", "approved"}, {"decided_by", "ann"}}));

  const Reply done = call(server.url(), "POST", path + "/complete", Json{{"password", "new-pass-123"}});
  ASSERT_EQ(done.status, 200) << done.body.dump();
  // Bob's socket was opened with the old password, and the completed reset has to tell it that its
  // session is over.
  const Json* ended = bob.waitFor("session_ended");
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ((*ended)["d"]["reason"], "password_reset");
  EXPECT_FALSE(login(server.url(), "bob", "new-pass-123").isEmpty());

  // A server without password reset: a bare 404, no error body.
  ASSERT_TRUE(server.control("no-reset 1"));
  const Reply off = call(server.url(), "POST", "/password-reset", Json{{"username", "cat"}});
  EXPECT_EQ(off.status, 404);
  // An empty answer does not parse, so call() returns a discarded value; an error object would be
  // a sign that the route is there.
  EXPECT_TRUE(off.body.is_discarded());
  ASSERT_TRUE(server.control("no-reset 0"));
  // The switch is a flag and not a count, so it holds until it is turned back.
  EXPECT_EQ(call(server.url(), "POST", "/password-reset", Json{{"username", "cat"}}).status, 200);
}

// Reads the changes from the lists ann receives, by number: 0 is bob's request and 1 its removal,
// 2 is cat's request, 3 its approval, 4 a second request by bob and 5 the removal of that one.
TEST(DevServerRest, AResetWhoseAskerStopsAskingLeavesTheAdminsList) {
  // The asker's login screen asks for the state every 3 s; one that left the reset goes quiet.
  constexpr int kIdleMs = 1500;
  DevServer server({"--demo", "--reset-idle", QString::number(kIdleMs)}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  Ws ann(server.url(), login(server.url(), "ann", kPassword));
  ASSERT_NE(ann.waitFor("ready"), nullptr);
  const Reply asked = call(server.url(), "POST", "/password-reset", Json{{"username", "bob"}});
  ASSERT_EQ(asked.status, 200);
  const Json* listed = ann.waitFor("password_resets");
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ((*listed)["d"]["requests"].size(), 1u);
  const QString path = "/password-reset/" + QString::fromStdString(asked.body["id"].get<std::string>());

  // waitFor can show that a list came, but not that no further one did, so this counts them.
  const auto lists = [&ann] {
    return std::count_if(ann.frames.begin(), ann.frames.end(),
                         [](const Json& f) { return f.value("t", "") == "password_resets"; });
  };

  // Asked after again and again for longer than the idle time: it stays.
  QElapsedTimer asking;
  asking.start();
  // Goes on for 3000 ms, twice the idle time, and each poll has to start that time afresh. If the
  // age of the request counted, it would expire halfway.
  while (asking.elapsed() < 2 * kIdleMs)
    ASSERT_EQ(call(server.url(), "GET", path).body["state"], "pending");
  EXPECT_EQ(lists(), 1) << "the list changed while the asker was still waiting";

  // Then quiet: the admins get the list without it, and a late asker reads it as ended.
  const Json* after = ann.waitFor("password_resets", 1);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ((*after)["d"]["requests"], Json::array());
  // The id is still known after the removal, so a late asker reads an ending and not a 404.
  EXPECT_EQ(call(server.url(), "GET", path).body["state"], "expired");
  EXPECT_EQ(call(server.url(), "POST", path + "/complete", Json{{"password", "new-pass-123"}}).body["error"],
            "not_approved");

  // An approved request waits for its new password however long the asker takes to type it:
  // a later request, asked for after the approval and left alone, goes first.
  const Reply approvedAsk = call(server.url(), "POST", "/password-reset", Json{{"username", "cat"}});
  ASSERT_EQ(approvedAsk.status, 200);
  ASSERT_NE(ann.waitFor("password_resets", 2), nullptr);
  ann.send(Json{{"t", "password_reset_decide"}, {"d", {{"id", approvedAsk.body["id"]}, {"approve", true}}}});
  ASSERT_NE(ann.waitFor("password_resets", 3), nullptr);
  // Bob's request is newer than cat's approval, and neither is polled from here on. When bob's has
  // gone idle, cat's has been quiet for longer still, so its surviving shows that an approved
  // request is exempt.
  ASSERT_EQ(call(server.url(), "POST", "/password-reset", Json{{"username", "bob"}}).status, 200);
  ASSERT_NE(ann.waitFor("password_resets", 4), nullptr);
  const Json* left = ann.waitFor("password_resets", 5);
  ASSERT_NE(left, nullptr);
  // Empty although cat's request is still open: the list holds what waits for a decision, and hers
  // has one.
  EXPECT_EQ((*left)["d"]["requests"], Json::array());
  const QString approved = "/password-reset/" + QString::fromStdString(approvedAsk.body["id"].get<std::string>());
  EXPECT_EQ(call(server.url(), "GET", approved).body["state"], "approved");
  // The approval is still good for setting the password, not just shown as a state.
  EXPECT_EQ(call(server.url(), "POST", approved + "/complete", Json{{"password", "new-pass-123"}}).status, 200);
}

}  // namespace

// Starts the server without the demo community: serving updates needs only a folder.
TEST(DevServerUpdates, ServesTheManifestAndPackagesFromItsFolderOnly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile manifest(dir.filePath("version.json"));
  ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
  manifest.write(R"({"version":"0.206.0"})");
  // Closed before the server starts, so the text is on disk and not in the write buffer when it is
  // asked for.
  manifest.close();
  DevServer server({"--updates", dir.path()});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const Reply got = call(server.url(), "GET", "/dl/app/version.json");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.value("version", ""), "0.206.0");
  // A well-formed package name that is not in the folder.
  EXPECT_EQ(call(server.url(), "GET", "/dl/app/0.206.0.zip").status, 404);
  // Decoded, the last segment reads "../devserver-secret.txt", which points to the parent folder.
  // It has to be answered like a file that does not exist, and so does a name starting with a dot.
  EXPECT_EQ(call(server.url(), "GET", "/dl/app/%2E%2E%2Fdevserver-secret.txt").status, 404);
  EXPECT_EQ(call(server.url(), "GET", "/dl/app/.hidden").status, 404);

  // Without --updates the same path is a plain 404.
  DevServer bare;
  ASSERT_TRUE(bare.start()) << bare.error().toStdString();
  EXPECT_EQ(call(bare.url(), "GET", "/dl/app/version.json").status, 404);
}
