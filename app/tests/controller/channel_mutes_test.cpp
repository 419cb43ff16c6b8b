/*
 * Tests how channel mutes are kept in step between local settings, the world model and a server
 * that may share them. A mute shows at once and stays pending in the settings until the server
 * echoes the same flag. Ready frames cause pending and first-time local mutes to be sent. The rig
 * plays the world model and the server, updating its muted set before it passes a frame to the
 * mutes.
 */
#include "app/controller/channel_mutes.h"

#include <gtest/gtest.h>

#include "app/tests/controller/log_lines.h"
#include "app/tests/state/world_test_support.h"

namespace tovrin::app {
namespace {

using test::frame;

const QString kServer = "https://chat.example.org";

// A null list leaves the field out of the frame, as from a server without shared mutes; "[]" means
// a server that has them and knows of none.
std::string readyWith(const char* muted) {
  std::string text =
      R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"ann"},"online":[],"channels":[)"
      R"({"id":10,"name":"a","kind":"text","position":0},{"id":11,"name":"b","kind":"text","position":0},{"id":12,"name":"c","kind":"text","position":0}])";
  if (muted)
    text += std::string(R"(,"muted_channels":)") + muted;
  return text + "}}";
}

struct Rig {
  SettingsPtr settings = AppSettings::defaults();
  bool shared = true;
  std::set<std::int64_t> world;
  std::vector<ClientMuteChannel> sent;
  int saves = 0;
  // Declared last, since the callbacks capture this and read the settings, the muted set and the
  // sent list.
  ChannelMutes mutes{ChannelMutes::Deps{
      .settings = [this] { return settings; },
      .updateSettings =
          [this](SettingsPtr s) {
            settings = std::move(s);
            ++saves;
          },
      .server = [] { return kServer; },
      .sharedSupported = [this] { return shared; },
      .worldMuted = [this] { return world; },
      .channelExists = [](std::int64_t id) { return id >= 10 && id <= 12; },
      .applyToWorld =
          [this](const ServerChannelMuted& f) {
            if (f.muted)
              world.insert(f.channelId);
            else
              world.erase(f.channelId);
          },
      .send =
          [this](const ClientMsg& m) {
            if (auto* f = m.as<ClientMuteChannel>())
              sent.push_back(*f);
            return true;
          },
      .syncMuted = [] {},
      .notify = [] {},
  }};

  // What the world model does with a ready frame before the mutes see it.
  void ready(const char* muted) {
    const auto f = frame(readyWith(muted));
    // A ready frame replaces the whole set, so mutes the server does not list vanish from the
    // world here and can be shown only as pending.
    world.clear();
    if (muted) {
      for (const auto id : f.as<ServerReady>()->mutedChannels.value())
        world.insert(id);
    }
    mutes._sharedMutes(f);
  }
  void echo(std::int64_t channel, bool muted) {
    const auto f = frame(QStringLiteral(R"({"t":"channel_muted","d":{"channel_id":%1,"muted":%2}})")
                             .arg(channel)
                             .arg(muted ? "true" : "false")
                             .toStdString());
    // The world takes the echo first; the mutes then see the frame with the set already changed.
    applyEcho(*f.as<ServerChannelMuted>());
    mutes._sharedMutes(f);
  }
  void applyEcho(const ServerChannelMuted& f) {
    if (f.muted)
      world.insert(f.channelId);
    else
      world.erase(f.channelId);
  }
};

TEST(ChannelMutes, SharedMuteShowsAtOncePendsUntilEchoedAndSurvivesARestart) {
  Rig rig;
  rig.ready("[]");
  // Drops whatever the ready frame caused, so the count below covers the mute alone.
  rig.sent.clear();
  rig.mutes.setChannelMuted(10, true);
  EXPECT_TRUE(rig.mutes.channelMuted(10)) << "shown before the server answers";
  ASSERT_EQ(rig.sent.size(), 1u);
  // Pending mutes are kept in the settings, not just in memory; the restart below relies on that.
  EXPECT_TRUE(rig.settings->mutedPendingIn(kServer).contains(10));
  rig.mutes.setChannelMuted(10, true);
  EXPECT_EQ(rig.sent.size(), 1u) << "already muted: nothing sent";

  // A restart before the echo: a new controller over the same settings.
  Rig after;
  // The settings must be in place before the session opens, because they are the one thing carried
  // over from the first controller.
  after.settings = rig.settings;
  after.mutes.sessionOpened();
  after.ready("[]");
  ASSERT_EQ(after.sent.size(), 1u) << "sent again after the ready";
  EXPECT_EQ(after.sent[0].channelId, 10);
  EXPECT_TRUE(after.mutes.channelMuted(10)) << "shown although the ready's list lacks it";
  // This echo takes 10 out of the world's set, but its flag is not the one waited for, so the
  // pending mute has to stay.
  after.echo(10, false);
  EXPECT_TRUE(after.mutes.pending().contains(10)) << "an echo with the other flag leaves it pending";
  after.echo(10, true);
  EXPECT_FALSE(after.mutes.pending().contains(10));
  EXPECT_TRUE(after.settings->mutedPendingIn(kServer).empty());
}

TEST(ChannelMutes, LocalMutesGoUpOnceAtFirstContact) {
  testing::LogLines log;
  Rig rig;
  // Of 10, 11 and 99, only 10 goes up: 11 is in the ready's list and the rig knows just channels
  // 10 to 12.
  rig.settings = rig.settings->withMuted(kServer, {10, 11, 99});
  rig.ready("[11]");
  ASSERT_EQ(rig.sent.size(), 1u) << "11 is muted there already, 99 is gone";
  EXPECT_EQ(rig.sent[0].channelId, 10);
  EXPECT_FALSE(rig.settings->mutedUploaded.count(kServer)) << "not until the echo";
  rig.echo(10, true);
  // The upload is marked done once the echo confirms it, not when it is sent; a lost send can then
  // be tried again.
  EXPECT_TRUE(rig.settings->mutedUploaded.count(kServer));
  EXPECT_EQ(log.count("app: muted channels sent up to the server"), 1);

  rig.sent.clear();
  rig.ready("[10, 11]");
  EXPECT_TRUE(rig.sent.empty()) << "nothing goes up on later ready frames";

  Rig fresh;
  fresh.ready("[]");
  EXPECT_TRUE(fresh.sent.empty());
  EXPECT_TRUE(fresh.settings->mutedUploaded.count(kServer)) << "no local mutes: uploaded at once";
}

TEST(ChannelMutes, ServerWithoutSharedMutesDropsPendingAndUsesTheLocalSet) {
  Rig rig;
  rig.ready("[]");
  rig.mutes.setChannelMuted(12, true);
  // The mute of 12 is still pending when shared support goes away. It is dropped, not moved to the
  // local set, so 12 shows as unmuted.
  rig.shared = false;
  rig.ready(nullptr);
  EXPECT_TRUE(rig.mutes.pending().empty());
  EXPECT_TRUE(rig.settings->mutedPendingIn(kServer).empty());
  EXPECT_FALSE(rig.mutes.channelMuted(12));
  rig.sent.clear();
  // Without shared support the same call writes the local set and sends nothing, and the mute
  // takes effect from there.
  rig.mutes.setChannelMuted(12, true);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(rig.settings->mutedIn(kServer), (std::set<std::int64_t>{12}));
  EXPECT_TRUE(rig.mutes.channelMuted(12));

  // Ending the session must not bring a pending mute back into the settings.
  rig.mutes.sessionEnded();
  EXPECT_TRUE(rig.settings->mutedPendingIn(kServer).empty());
}

}  // namespace
}  // namespace tovrin::app
