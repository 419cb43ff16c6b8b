// LiveKit's own browser client, the reference peer of the room tests and benches: two of them in
// headless Chromium on a real livekit-server hear, see and message each other.
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "room/token.h"
#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"

namespace {

using tovrin::testing::LiveKitServer;
using tovrin::testing::spinUntil;

constexpr int kBrowserMs = 90000;

// One peer.mjs process: commands in, what its page reports out, one JSON object a line.
class BrowserPeer {
 public:
  bool start() {
    process_.setProgram(QString::fromUtf8(TOVRIN_NODE));
    process_.setArguments({QString::fromUtf8(TOVRIN_BROWSER_PEER)});
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
    process_.start();
    return process_.waitForStarted(10000) && waitFor([](const QJsonObject& e) { return e["event"] == "ready"; });
  }
  ~BrowserPeer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.closeWriteChannel();
      if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
      }
    }
  }
  void send(const QJsonObject& command) {
    process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
  }
  // True once the page reported an event the predicate takes; every error it reports fails the test.
  bool waitFor(const std::function<bool(const QJsonObject&)>& match, int limitMs = kBrowserMs) {
    return spinUntil(
               [&] {
                 for (const QJsonObject& e : events_) {
                   if (match(e)) {
                     return true;
                   }
                 }
                 return process_.state() == QProcess::NotRunning;
               },
               limitMs) &&
           std::any_of(events_.begin(), events_.end(), match);
  }
  QString dump() const {
    QString out;
    for (const QJsonObject& e : events_) {
      if (e["event"] != "level" && e["event"] != "video") {
        out += QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)).left(300) + "\n";
      }
    }
    return out;
  }
  QString errors() const {
    QString out;
    for (const QJsonObject& e : events_) {
      if (e["event"] == "error") {
        out += e["message"].toString().left(300) + "\n";
      }
    }
    return out + QString::fromUtf8(process_.readAllStandardError().right(2000));
  }

 private:
  void read() {
    while (process_.canReadLine()) {
      const QJsonObject e = QJsonDocument::fromJson(process_.readLine()).object();
      if (!e.isEmpty()) {
        events_.append(e);
      }
    }
  }

  mutable QProcess process_;
  QList<QJsonObject> events_;
};

QString token(const LiveKitServer& server, const QString& identity) {
  tovrin::room::TokenClaims c;
  c.issuer = server.key();
  c.identity = identity;
  c.name = identity;
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = QStringLiteral("reference");
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  c.video.canPublishData = true;
  return tovrin::room::mint_token(c, server.secret());
}

QJsonObject join(const LiveKitServer& server, const QString& identity) {
  return {{"cmd", "join"}, {"url", server.url()}, {"token", token(server, identity)}};
}

TEST(BrowserPeer, TwoPeersOnARealServerHearSeeAndMessageEachOther) {
  if (const QString why = LiveKitServer::missing(); !why.isEmpty()) {
    if (LiveKitServer::mustRun()) {
      FAIL() << why.toStdString();
    }
    GTEST_SKIP() << why.toStdString();
  }
  const bool ready =
      QFileInfo::exists(QString::fromUtf8(TOVRIN_BROWSER_MODULES) + "/livekit-client/dist/livekit-client.umd.js") &&
      QFileInfo::exists(QStringLiteral("/usr/bin/chromium"));
  if (!ready) {
    const std::string why = "LiveKit's browser client or Chromium is not installed (run scripts/setup)";
    if (LiveKitServer::mustRun()) {
      FAIL() << why;
    }
    GTEST_SKIP() << why;
  }
  LiveKitServer server;
  ASSERT_TRUE(server.start()) << server.error().toStdString();

  BrowserPeer a;
  BrowserPeer b;
  ASSERT_TRUE(a.start()) << a.errors().toStdString();
  ASSERT_TRUE(b.start()) << b.errors().toStdString();
  a.send(join(server, "ann"));
  ASSERT_TRUE(a.waitFor([](const QJsonObject& e) { return e["event"] == "joined"; })) << a.errors().toStdString();
  b.send(join(server, "bob"));
  ASSERT_TRUE(b.waitFor([](const QJsonObject& e) { return e["event"] == "joined"; })) << b.errors().toStdString();

  // Messages sent in the first moments after a join can be lost before the server has the
  // receiver's data channel (seen with this client): send until one arrives, then the media.
  const auto hello = [](const QJsonObject& e) {
    return e["event"] == "data" && e["from"] == "bob" && e["topic"] == "chat" && e["payload"] == "hello ann";
  };
  bool delivered = false;
  for (int attempt = 0; attempt < 30 && !delivered; ++attempt) {
    b.send({{"cmd", "send"}, {"topic", "chat"}, {"payload", "hello ann"}});
    delivered = a.waitFor(hello, 2000);
  }
  EXPECT_TRUE(delivered) << a.errors().toStdString() << b.errors().toStdString() << b.dump().toStdString();

  a.send({{"cmd", "tone"}, {"hz", 440}});
  a.send({{"cmd", "camera"}});
  // The tone comes through at its pitch and a level well above silence.
  EXPECT_TRUE(b.waitFor([](const QJsonObject& e) {
    return e["event"] == "level" && e["from"] == "ann" && e["rms"].toDouble() > 0.05 &&
           std::abs(e["peakHz"].toDouble() - 440) < 20;
  })) << b.errors().toStdString();
  EXPECT_TRUE(b.waitFor([](const QJsonObject& e) {
    return e["event"] == "video" && e["from"] == "ann" && e["width"].toInt() >= 320;
  })) << b.errors().toStdString();
}

}  // namespace
