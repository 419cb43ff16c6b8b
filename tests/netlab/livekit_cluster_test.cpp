// LiveKit past one machine: two nodes that share one Redis each host a call of their own, and a
// participant that signals through the other node still joins its room.
#include <QJsonArray>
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
using tovrin::testing::LiveKitCluster;
using tovrin::testing::LiveKitServer;
using tovrin::testing::RedisServer;

bool joined(BrowserPeer& peer, const LiveKitServer& through, const QString& room, const QString& identity) {
  peer.send({{"cmd", "join"}, {"url", through.url()}, {"token", joinToken(through, room, identity)}});
  return peer.waitFor([](const QJsonObject& e) { return e["event"] == "joined"; });
}

bool hears(BrowserPeer& peer, const QString& from, double hz) {
  return peer.waitFor([&](const QJsonObject& e) {
    return e["event"] == "level" && e["from"] == from && e["rms"].toDouble() > 0.05 &&
           std::abs(e["peakHz"].toDouble() - hz) < 20;
  });
}

QStringList identities(const std::optional<QJsonObject>& listing) {
  QStringList out;
  for (const auto& p : listing.value_or(QJsonObject())["participants"].toArray()) {
    out << p.toObject()["identity"].toString();
  }
  out.sort();
  return out;
}

TEST(LiveKitCluster, TwoNodesOverOneRedisEachHostACallAndProxyTheOther) {
  if (tovrin::testing::skippedFor({LiveKitServer::missing(), RedisServer::missing(), BrowserPeer::missing()})) {
    return;
  }
  RedisServer redis;
  ASSERT_TRUE(redis.start()) << redis.error().toStdString();
  // Far apart, so the region-aware selector keeps a new room on the node that was asked for it.
  const QList<LiveKitCluster::Region> regions{{"north", 60, 10}, {"south", -30, 20}};
  LiveKitServer north({redis.address(), "north", regions});
  LiveKitServer south({redis.address(), "south", regions}, &north);
  ASSERT_TRUE(north.start()) << north.error().toStdString();
  ASSERT_TRUE(south.start()) << south.error().toStdString();
  const QString northId = north.nodeId();
  const QString southId = south.nodeId();
  ASSERT_FALSE(northId.isEmpty()) << north.log().toStdString();
  ASSERT_FALSE(southId.isEmpty()) << south.log().toStdString();
  ASSERT_NE(northId, southId);

  // One call opened on each node; in the first, the second peer signals through the other node.
  BrowserPeer ann, bob, cat, dan;
  for (BrowserPeer* p : {&ann, &bob, &cat, &dan}) {
    ASSERT_TRUE(p->start()) << p->errors().toStdString();
  }
  ASSERT_TRUE(joined(ann, north, "up", "ann")) << ann.errors().toStdString() << north.log().toStdString();
  ASSERT_TRUE(joined(cat, south, "down", "cat")) << cat.errors().toStdString() << south.log().toStdString();
  ASSERT_TRUE(joined(bob, south, "up", "bob")) << bob.errors().toStdString() << south.log().toStdString();
  ASSERT_TRUE(joined(dan, south, "down", "dan")) << dan.errors().toStdString();

  ann.send({{"cmd", "tone"}, {"hz", 440}});
  dan.send({{"cmd", "tone"}, {"hz", 660}});
  EXPECT_TRUE(hears(bob, "ann", 440)) << bob.dump().toStdString() << bob.errors().toStdString();
  EXPECT_TRUE(hears(cat, "dan", 660)) << cat.dump().toStdString() << cat.errors().toStdString();

  // Where the cluster put each room, from the state its nodes share.
  const auto hosts = redis.command({"HGETALL", "room_node_map"});
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(redis.command({"HGET", "room_node_map", "up"}).value_or(QStringList()), QStringList{northId})
      << hosts->join(' ').toStdString();
  EXPECT_EQ(redis.command({"HGET", "room_node_map", "down"}).value_or(QStringList()), QStringList{southId})
      << hosts->join(' ').toStdString();
  // Either node lists both rooms' participants, wherever they joined.
  for (LiveKitServer* node : {&north, &south}) {
    EXPECT_EQ(identities(node->api("ListParticipants", {{"room", "up"}})), QStringList({"ann", "bob"}))
        << node->error().toStdString();
    EXPECT_EQ(identities(node->api("ListParticipants", {{"room", "down"}})), QStringList({"cat", "dan"}))
        << node->error().toStdString();
  }
}

}  // namespace
