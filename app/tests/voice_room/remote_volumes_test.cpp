// Friend volumes: the formula, the reported and limited gains, playback off, identities that are
// not users, and the level sampler's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/tests/voice_room/scripted_link.h"

namespace tovrin::app::testing {
namespace {

// The steps run in a fixed order: playback off gives 0 whatever the rest says, the volume is
// clamped to 0..2, a gain that is NaN or infinite counts as 0 dB, and the product is capped last.
// With 40 dB and volume 2 the product is 2 × 100 = 200, which the cap turns into 10; infinity must
// not reach the cap, so volume 0.5 stays 0.5.
TEST(EffectiveVolume, ClampsTheVolumeAndAppliesTheGain) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    bool playing;
    double gainDb;
    double volume;
    double expected;
  };
  const Case cases[] = {
      {true, 6.0, 2.0, 3.990524},                           // 2 × 10^(6/20)
      {true, 0.0, nan, 1.0},                                // a NaN volume counts as 1
      {true, 0.0, 5.0, 2.0},                                // volumes stop at 2
      {true, 0.0, -1.0, 0.0},     {true, nan, 0.5, 0.5},    // an unknown gain is no gain
      {true, inf, 0.5, 0.5},      {true, 40.0, 2.0, 10.0},  // the result stops at 10
      {false, 6.0, 2.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(effectiveVolume(c.playing, c.gainDb, c.volume), c.expected, 1e-5)
        << c.playing << " " << c.gainDb << " " << c.volume;
  }
  EXPECT_EQ(clampVolume(nan), 1.0);
  EXPECT_EQ(clampVolume(5), 2.0);
}

TEST(StatsReaders, LevelAndTotalsComeFromTheFirstInboundReportThatHasThem) {
  const std::vector<StatsReport> reports = {
      {"o", "outbound-rtp", {{"audioLevel", 0.9}, {"totalSamplesDuration", 9.0}, {"totalAudioEnergy", 9.0}}},
      {"a", "inbound-rtp", {{"audioLevel", "loud"}, {"totalSamplesDuration", 1.0}}},
      {"b", "inbound-rtp", {{"audioLevel", 0.25}, {"totalSamplesDuration", 2.0}, {"totalAudioEnergy", 0.5}}},
  };
  EXPECT_EQ(audioLevelOf(reports), 0.25);
  ASSERT_TRUE(audioTotals(reports));
  EXPECT_EQ(audioTotals(reports)->duration, 2.0);
  EXPECT_EQ(audioTotals(reports)->energy, 0.5);
  EXPECT_FALSE(audioLevelOf({reports[0]}));
  EXPECT_FALSE(audioTotals({reports[1]}));
}

// The journal is declared first because the link and the render hook keep raw pointers to it. The
// room is declared last, so it is destroyed first, while everything it was given still exists.
class VolumesTest : public ::testing::Test {
 protected:
  VolumesTest() {
    VoiceRoomConfig config;
    render = std::make_shared<ScriptedRender>(&journal);
    config.renderChain = render;
    room = std::make_unique<LiveKitVoiceRoom>(
        config,
        [this](const LinkOptions&) {
          // The room asks for its link through this factory; the copy kept in link lets a test
          // change the script and read the volumes afterwards.
          auto l = std::make_shared<ScriptedLink>(&journal);
          l->addRemote("u7");
          l->addRemote("u8");
          l->addRemote("guest");
          link = l;
          return l;
        },
        time, time);
    auto done = start(room->connect(QStringLiteral("ws://rooms"), QStringLiteral("tok"), std::nullopt, std::nullopt));
    drain();
    EXPECT_TRUE(done->done && !done->error);
  }
  void boostOn() {
    RenderChainState s;
    s.installed = s.enabled = true;
    render->next = s;
    room->mixCheck();
    // The second check differs from the first only in its frame count, so the hook is seen
    // installed, enabled and moving.
    s.frames = 10;
    render->next = s;
    room->mixCheck();
  }

  QStringList journal;
  base::FakeTime time;
  std::shared_ptr<ScriptedRender> render;
  std::shared_ptr<ScriptedLink> link;
  std::unique_ptr<LiveKitVoiceRoom> room;
};

TEST_F(VolumesTest, AReportedGainAtVolumeTwoIsKeptUnderTheBoostsHeadroom) {
  room->setVolume(7, 2.0);
  room->setSenderLevels({{7, -6}});  // the friend reports -6: a wanted gain of +6 dB
  EXPECT_NEAR(room->volumeOf("u7"), 2.0, 1e-9) << "no peak known yet: no gain above 0 dB";
  room->seedLevels({{7, LevelMemory{0.0, -30.0}}});
  // An unchanged table applies nothing, so the report goes to -7 and back to -6 to have the gain
  // worked out again with the seeded levels.
  room->setSenderLevels({{7, -7}});
  room->setSenderLevels({{7, -6}});
  // 2 × 10^(6/20) = 3.99: the full +6 dB on top of the volume.
  EXPECT_NEAR(room->volumeOf("u7"), 3.99, 0.01);
  boostOn();
  // Headroom 18 − 6.02 dB: the gain stays +6 dB, and the track drops by the boost.
  EXPECT_NEAR(room->volumeOf("u7"), 0.50, 0.01);
  // The link receives the lowered value, 3.99 × 10^(-18/20) = 0.50, because the render hook adds
  // the 18 dB back after the track.
  EXPECT_NEAR(link->volumes["u7"], 0.50, 0.01);
  // Not a user: played at 0 dB and volume 1, lowered by the boost all the same.
  EXPECT_NEAR(room->volumeOf("guest"), dbToGain(-18), 1e-6);
}

TEST_F(VolumesTest, SenderLevelsAreNegatedAndLimitedAndPlaybackOffSilencesEveryone) {
  // A report of 10 asks for -10 dB and is held at -6; a report of -9 asks for +9 dB and may not
  // pass +6.
  room->setSenderLevels({{7, 10}, {8, -9}});
  EXPECT_NEAR(20 * std::log10(room->volumeOf("u7")), -6.0, 0.01);
  EXPECT_LE(room->volumeOf("u8"), dbToGain(6.0) + 1e-9);
  journal.clear();
  room->setSenderLevels({{7, 10}, {8, -9}});
  EXPECT_TRUE(journal.isEmpty()) << "the same table applies nothing";
  room->setSenderLevels({});
  // The three are u7, u8 and the guest, who never had an entry in the table.
  EXPECT_EQ(journal.filter("volume").size(), 3) << "an emptied table re-applies every volume";
  EXPECT_NEAR(room->volumeOf("u7"), 1.0, 1e-9);

  room->setVolume(8, std::numeric_limits<double>::quiet_NaN());
  EXPECT_NEAR(room->volumeOf("u8"), 1.0, 1e-9);
  room->setPlaybackEnabled(false);
  for (const char* who : {"u7", "u8", "guest"}) {
    EXPECT_EQ(link->volumes[who], 0.0) << who;
  }
  // Levelling goes off while playback is still silent. The report of 10 below would otherwise
  // lower u7 to about 0.50, as it did at the start of this test.
  room->setLevelling(false);
  room->setPlaybackEnabled(true);
  room->setSenderLevels({{7, 10}});
  EXPECT_NEAR(room->volumeOf("u7"), 1.0, 1e-9) << "levelling off: 0 dB";
}

TEST_F(VolumesTest, TheSamplerReadsOnlyHeardAudibleFriendsAndSkipsWhileAPassWaits) {
  // The list is filled before the event is told, so a room that reads it on the event finds all
  // three speakers.
  link->speakers = {"u7", "u8", "guest"};
  link->tell(LinkActiveSpeakersChanged{});
  room->setVolume(8, 0.0);
  link->holdStats = true;
  journal.clear();
  auto first = start(room->levelTick());
  EXPECT_EQ(journal.filter("stats"), QStringList{"stats u7"}) << "u8 at volume 0 and the guest are not sampled";
  auto second = start(room->levelTick());
  EXPECT_EQ(journal.filter("stats").size(), 1) << "a pass is still waiting: the tick is skipped";
  EXPECT_TRUE(second->done);
  link->holdStats = false;
  // Connect was not held, so the last held step is the first pass's statistics read. Clearing
  // holdStats does not free it; it only keeps later reads from waiting.
  link->held.back()->succeed();
  drain();
  EXPECT_TRUE(first->done);
  journal.clear();
  // No new speaker event was told, so this pass shows that a finished pass does not use up the
  // heard friends.
  auto third = start(room->levelTick());
  drain();
  EXPECT_EQ(journal.filter("stats"), QStringList{"stats u7"}) << "still a speaker: heard again";
}

TEST(LevelTotals, WithoutEnergyTotalsTheLevelIsIntegratedFromAZeroFirstSample) {
  LevelTotals totals;
  const std::vector<StatsReport> half = {{"i", "inbound-rtp", {{"audioLevel", 0.5}}}};
  const auto first = totals.add("u7/TR_a", half, 1'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->duration, 0.0);
  EXPECT_EQ(first->energy, 0.0);
  // The times are in microseconds: 250 000 later is 0.25 s, and energy grows by level² × time,
  // 0.5² × 0.25 = 0.0625. The first sample has no earlier time to measure from and adds nothing.
  const auto second = totals.add("u7/TR_a", half, 1'250'000);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->duration, 0.25);
  EXPECT_DOUBLE_EQ(second->energy, 0.25 * 0.25);
  EXPECT_FALSE(totals.add("u7/TR_a", {{"i", "inbound-rtp", {}}}, 1'500'000)) << "no level: nothing";
  // Keeping only another track drops this one's running totals and last time; otherwise the next
  // sample would carry on from 0.25 s instead of 0.
  totals.keepOnly({"u8/TR_b"});
  const auto fresh = totals.add("u7/TR_a", half, 2'000'000);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->duration, 0.0) << "a track no longer kept starts again";
}

}  // namespace
}  // namespace tovrin::app::testing
