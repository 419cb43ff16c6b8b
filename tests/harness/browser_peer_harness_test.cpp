// LiveKit's own browser client, the reference peer of the room tests and benches: two of them in
// headless Chromium on a real livekit-server hear, see and message each other.
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/browser_peer.h"
#include "tests/support/livekit_server.h"
#include "tests/support/livekit_token.h"
#include "tests/support/media_skip.h"

namespace {

using tovrin::testing::BrowserPeer;
using tovrin::testing::joinToken;
using tovrin::testing::LiveKitServer;

QJsonObject join(const LiveKitServer& server, const QString& identity) {
  return {{"cmd", "join"}, {"url", server.url()}, {"token", joinToken(server, QStringLiteral("reference"), identity)}};
}

TEST(BrowserPeer, TwoPeersOnARealServerHearSeeAndMessageEachOther) {
  if (tovrin::testing::skippedFor({LiveKitServer::missing(), BrowserPeer::missing()})) {
    return;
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
