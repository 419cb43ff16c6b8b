// The stream frames of the local server without sockets: who may go live and watch, what each
// side is told, and the grants of the tokens.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "devserver/stream_frames.h"

namespace {

using tovrin::devserver::Json;
using tovrin::devserver::StreamFrames;
using tovrin::devserver::StreamFramesDeps;
using tovrin::devserver::StreamRefusal;
using tovrin::devserver::TokenGrants;

struct Sent {
  std::int64_t to;  // 0: everyone
  Json frame;
};

struct Fixture {
  std::map<std::int64_t, std::int64_t> voice{{1, 10}, {2, 10}, {3, 11}};  // user -> channel; 4 in none
  std::vector<Sent> sent;
  std::map<std::string, TokenGrants> grants;  // token -> grants
  StreamFrames frames{StreamFramesDeps{[this](std::int64_t user, const Json& f) {
                                         sent.push_back({user, f});
                                       },
                                       [this](const Json& f) {
                                         sent.push_back({0, f});
                                       },
                                       [this](std::int64_t user) {
                                         const auto it = voice.find(user);
                                         return it == voice.end() ? std::optional<std::int64_t>() : it->second;
                                       },
                                       [this](const QString& room, const QString& identity, const TokenGrants& g) {
                                         const QString token = room + QLatin1Char('/') + identity;
                                         grants[token.toStdString()] = g;
                                         return token;
                                       }}};

  std::optional<StreamRefusal> send(std::int64_t me, const std::string& tag, const Json& d) {
    std::optional<StreamRefusal> refused;
    EXPECT_TRUE(frames.onFrame(me, tag, d, &refused)) << tag;
    return refused;
  }
  std::vector<Json> of(const std::string& tag) const {
    std::vector<Json> out;
    for (const Sent& s : sent) {
      if (s.frame["t"] == tag)
        out.push_back(Json{{"to", s.to}, {"d", s.frame["d"]}});
    }
    return out;
  }
};

TEST(StreamFrames, RefusalsCarryTheCodesTheAsksKnow) {
  struct Case {
    const char* name;
    std::int64_t me;
    const char* tag;
    Json d;
    const char* code;
  };
  const Case cases[] = {
      {"start outside voice", 4, "stream_start", {{"title", "Game"}}, "not_in_voice"},
      {"blank title", 1, "stream_start", {{"title", "  "}}, "empty_title"},
      {"second start", 1, "stream_start", {{"title", "Game"}}, "already_live"},
      {"watch myself", 1, "stream_watch", {{"streamer", 1}}, "bad_target"},
      {"watch nobody live", 1, "stream_watch", {{"streamer", 2}}, "not_live"},
      {"watch from another channel", 3, "stream_watch", {{"streamer", 1}}, "peer_not_in_channel"},
      {"watch outside voice", 4, "stream_watch", {{"streamer", 1}}, "not_in_voice"},
      {"control a non-watcher", 1, "stream_control", {{"viewer", 3}}, "not_watching"},
      {"control while not live", 2, "stream_control", {{"viewer", 1}}, "not_live"},
  };
  Fixture f;
  ASSERT_FALSE(f.send(1, "stream_start", {{"title", "Game"}}));
  for (const Case& c : cases) {
    const auto refused = f.send(c.me, c.tag, c.d);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->code, c.code) << c.name;
  }
  // Refusals changed nothing: one stream, nobody watching.
  const Json streams = f.frames.readyStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["viewers"], Json::array());
}

TEST(StreamFrames, GoLiveWatchHandOverAndStop) {
  Fixture f;
  ASSERT_FALSE(f.send(1, "stream_start", {{"title", "Game"}, {"fps", 60}}));
  const auto token = f.of("stream_token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["to"], 1);
  EXPECT_EQ(token[0]["d"]["streamer"], 1);
  EXPECT_EQ(token[0]["d"]["room"], "stream-1");
  const TokenGrants streamer = f.grants.at(token[0]["d"]["token"].get<std::string>());
  EXPECT_TRUE(streamer.publish && streamer.publishData && streamer.subscribe);
  const auto live = f.of("stream_state");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["to"], 0);
  EXPECT_EQ(live[0]["d"],
            (Json{{"user", 1}, {"live", true}, {"channel_id", 10}, {"resumed", false}, {"title", "Game"}}));

  f.sent.clear();
  ASSERT_FALSE(f.send(2, "stream_watch", {{"streamer", 1}, {"control", true}, {"decoders", {"h264"}}}));
  const auto viewerToken = f.of("stream_token");
  ASSERT_EQ(viewerToken.size(), 1u);
  EXPECT_EQ(viewerToken[0]["to"], 2);
  const TokenGrants viewer = f.grants.at(viewerToken[0]["d"]["token"].get<std::string>());
  EXPECT_TRUE(!viewer.publish && viewer.subscribe && !viewer.publishData);
  const auto told = f.of("stream_watch");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (Json{{"to", 1}, {"d", {{"viewer", 2}, {"decoders", {"h264"}}}}}));
  EXPECT_EQ(f.of("stream_viewers").back()["d"]["viewers"], Json::array({2}));

  f.sent.clear();
  ASSERT_FALSE(f.send(1, "stream_control", {{"viewer", 2}}));
  const auto grant = f.of("stream_control_token");
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0]["to"], 2);
  EXPECT_EQ(grant[0]["d"]["to"], "u1");
  const TokenGrants control = f.grants.at(grant[0]["d"]["token"].get<std::string>());
  EXPECT_TRUE(!control.publish && control.subscribe && control.publishData);
  EXPECT_EQ(f.of("stream_control").back()["d"], (Json{{"streamer", 1}, {"controller", 2}, {"identity", "u2-control"}}));
  EXPECT_EQ(f.frames.readyStreams()[0]["controller"], 2);

  // Taking control back: an empty payload.
  ASSERT_FALSE(f.send(1, "stream_control", Json::object()));
  EXPECT_EQ(f.of("stream_control").back()["d"], (Json{{"streamer", 1}}));

  ASSERT_FALSE(f.send(1, "stream_recording", {{"on", true}}));
  EXPECT_EQ(f.of("stream_recording").back()["d"], (Json{{"user", 1}, {"on", true}}));
  ASSERT_FALSE(f.send(1, "stream_rate", {{"fps", 30}}));
  EXPECT_EQ(f.of("stream_rate").back()["d"], (Json{{"streamer", 1}, {"fps", 30}}));
  EXPECT_EQ(f.frames.readyStreams()[0]["fps"], 30);
  EXPECT_EQ(f.frames.readyStreams()[0]["recording"], true);

  f.sent.clear();
  ASSERT_FALSE(f.send(1, "stream_stop", Json::object()));
  EXPECT_EQ(f.of("stream_state").back()["d"]["live"], false);
  EXPECT_TRUE(f.frames.readyStreams().empty());
}

TEST(StreamFrames, ResumeKeepsTheStreamAndLeavingEndsWatches) {
  Fixture f;
  ASSERT_FALSE(f.send(1, "stream_start", {{"title", "Game"}}));
  ASSERT_FALSE(f.send(2, "stream_watch", {{"streamer", 1}}));
  ASSERT_FALSE(f.send(1, "stream_control", {{"viewer", 2}}));
  f.sent.clear();
  ASSERT_FALSE(f.send(1, "stream_start", {{"title", "Game"}, {"resume", true}}));
  EXPECT_EQ(f.of("stream_state").back()["d"]["resumed"], true);
  EXPECT_EQ(f.frames.readyStreams()[0]["viewers"], Json::array({2}));

  // The controlling viewer leaves voice: the streamer hears of the leave and of control gone.
  f.sent.clear();
  f.frames.leftVoice(2);
  EXPECT_EQ(f.of("stream_leave").back(), (Json{{"to", 1}, {"d", {{"viewer", 2}}}}));
  EXPECT_EQ(f.of("stream_control").back()["d"], (Json{{"streamer", 1}}));
  EXPECT_EQ(f.frames.readyStreams()[0]["viewers"], Json::array());
  f.frames.leftVoice(1);
  EXPECT_TRUE(f.frames.readyStreams().empty());
}

TEST(StreamFrames, OtherTagsAreNotStreamFrames) {
  Fixture f;
  std::optional<StreamRefusal> refused;
  EXPECT_FALSE(f.frames.onFrame(1, "voice_join", Json::object(), &refused));
  EXPECT_FALSE(f.frames.onFrame(1, "stream_bogus", Json::object(), &refused));
  EXPECT_FALSE(refused);
}

}  // namespace
