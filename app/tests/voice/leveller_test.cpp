/*
 * Checks the voice leveller in three layers: the decibel arithmetic, the gain and peak remembered
 * for each friend, and the gain control that learns from readings. FriendLevels starts a track at
 * its user's remembered gain, and sample() takes running totals of duration and energy, letting
 * new tracks and volume jumps settle before anything is learned. The Leveller tests feed single
 * readings directly, without that layer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/voice/leveller.h"

namespace tovrin::app {
namespace {

const QString kTrack = QStringLiteral("TR_1");

TEST(LevellerMath, PeaksGainsAndSaving) {
  EXPECT_NEAR(peakBeforeVolume(-0.2, 1), 0.0, 1e-9);  // near full scale: may have clipped
  // Volume 4 is 20*log10(4) = 12.0412 dB. The expected value is 6 minus that, not -0.2 minus it,
  // which would be -12.2412: a reading this near full scale stands for a higher peak than it
  // shows.
  EXPECT_NEAR(peakBeforeVolume(-0.2, 4), -6.0412, 0.001);
  EXPECT_NEAR(peakBeforeVolume(-10, 1), -10, 1e-9);
  EXPECT_NEAR(dbToGain(-6.0206), 0.5, 1e-4);
  // At volume 1 the level lies 8 dB below the reading. Volume 0 and a reading of minus infinity
  // give no level at all.
  EXPECT_NEAR(*levelFromStats(-20, 1), -28, 1e-9);
  EXPECT_EQ(levelFromStats(-20, 0), std::nullopt);
  EXPECT_EQ(levelFromStats(-std::numeric_limits<double>::infinity(), 1), std::nullopt);

  struct Case {
    LevelMemory newer;
    std::optional<LevelMemory> older;
    bool changed;
  };
  // Each memory is a gain and an optional peak. The gain counts as changed from a difference of
  // 0.5 dB (3.5 against 3.0, not 3.4) and the peak from 1 dB (-6 against -7, not -6.9). A newly
  // known peak is a change, but a missing one against a known one is not.
  const Case cases[] = {
      {{3.0, std::nullopt}, std::nullopt, true},
      {{3.4, std::nullopt}, LevelMemory{3.0, std::nullopt}, false},
      {{3.5, std::nullopt}, LevelMemory{3.0, std::nullopt}, true},
      {{3.0, -6.0}, LevelMemory{3.0, std::nullopt}, true},
      {{3.0, -6.0}, LevelMemory{3.0, -6.9}, false},
      {{3.0, -6.0}, LevelMemory{3.0, -7.0}, true},
      {{3.0, std::nullopt}, LevelMemory{3.0, -7.0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changedFrom(c.newer, c.older), c.changed) << c.newer.toString().toStdString();
  }
}

TEST(FriendLevels, GainsAreCappedUnderTheHeldPeak) {
  FriendLevels levels;
  levels.seed({{1, LevelMemory{2, -6.0}}, {2, LevelMemory{2, 20.0}}, {3, LevelMemory{2, std::nullopt}}});
  struct Case {
    std::int64_t user;
    double wanted;
    double gain;
  };
  // The cap leaves 1 dB under full scale: with a peak of -6 the gain may reach -1 - (-6) = 5. A
  // peak of 20 would ask for -21, but the gain stops at -15. User 3 has no peak yet, so a boost is
  // held at 0 while a cut passes.
  const Case cases[] = {
      {1, 8, 5}, {1, 3, 3}, {2, 8, -15}, {3, 4, 0}, {3, -3, -3},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(levels.cappedGain(c.user, c.wanted, 1.0), c.gain, 1e-9) << c.user << " " << c.wanted;
  }
  EXPECT_NEAR(levels.appliedGainOf(1, 1.0), 2, 1e-9);
  EXPECT_NEAR(levels.appliedGainOf(2, 1.0), -15, 1e-9);
  // Unlike cappedGain(), this keeps the seeded 2 dB for a user without a peak.
  EXPECT_NEAR(levels.appliedGainOf(3, 1.0), 2, 1e-9);
}

TEST(FriendLevels, SeedingClampsAndKeepsWhatIsKnown) {
  FriendLevels levels;
  // A gain of 20 is clamped to 15 and an infinite peak is dropped, while the entry itself stays.
  levels.seed({{7, LevelMemory{20, std::numeric_limits<double>::infinity()}}, {4, LevelMemory{-3, -9}}});
  EXPECT_EQ(levels.gainOf(7), 15);
  EXPECT_EQ(levels.peakOf(7), std::nullopt);
  EXPECT_EQ(levels.track(kTrack, 7).leveller.gain(), 15);
  levels.seed({{4, LevelMemory{5, -1}}});  // a user with a gain keeps it
  EXPECT_EQ(levels.gainOf(4), -3);
  EXPECT_EQ(levels.peakOf(4), -9);
  const auto memory = levels.memory();
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0].first, 4);  // the map's order when seeded
  EXPECT_EQ(memory[1], (std::pair<std::int64_t, LevelMemory>{7, LevelMemory{15, std::nullopt}}));
  EXPECT_EQ(levels.gainOf(99), 0);
}

// A sample at a steady loud level: energy grows by 10^(mean/10) per second.
struct Feed {
  double duration = 0;
  double energy = 0;
  // Both fields are totals: 0.25 s at -10 dB adds 0.25 to duration and 0.025 to energy. Dividing
  // the two increases gives 0.1, which is -10 dB again.
  void step(double seconds, double meanDb) {
    duration += seconds;
    energy += seconds * std::pow(10.0, meanDb / 10.0);
  }
};

TEST(FriendLevels, NewTracksAndVolumeChangesSettleBeforeLearning) {
  FriendLevels levels;
  double volume = 1.0;
  auto current = [&] { return volume; };
  Feed f;
  // The first sample learns nothing and hands back the current volume.
  EXPECT_EQ(levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy), 1.0);
  EXPECT_EQ(levels.track(kTrack, 5).settle, 2);
  for (int i = 0; i < 2; ++i) {
    f.step(0.25, -10);
    EXPECT_EQ(levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy), std::nullopt);
  }
  EXPECT_EQ(levels.track(kTrack, 5).settle, 0);
  EXPECT_TRUE(levels.memory().empty());  // nothing learned while settling
  f.step(0.25, -10);
  levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy);
  EXPECT_EQ(levels.memory().size(), 1u);

  struct Change {
    double db;
    std::optional<double> returned;
    int settle;
  };
  // A 0.05 dB change passes unnoticed, 0.5 dB hands back the new volume without settling, and 2 dB
  // also starts two settling samples. The 1 in returned just means that a value is expected; the
  // value itself is compared with volume.
  for (const Change c : {Change{0.05, std::nullopt, 0}, Change{0.5, 1, 0}, Change{2, 1, 2}}) {
    volume = dbToGain(c.db);
    f.step(0.25, -10);
    const std::optional<double> got = levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy);
    EXPECT_EQ(got.has_value(), c.returned.has_value()) << c.db;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, volume);
    }
    EXPECT_EQ(levels.track(kTrack, 5).settle, c.settle) << c.db;
    // Three samples at volume 1 bring the track to rest: one notices the change and two use up the
    // settling. Otherwise the next case would start unsettled.
    volume = 1.0;
    f.step(0.25, -10);
    levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy);  // back to 1, settling again
    f.step(0.25, -10);
    levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy);
    f.step(0.25, -10);
    levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy);
  }

  // A gap of more than half a second pauses the measurement.
  f.step(0.6, -10);
  levels.sample(kTrack, 5, 0.5, current, f.duration, f.energy);
  EXPECT_EQ(levels.track(kTrack, 5).leveller.floor(), -54);
  EXPECT_FALSE(levels.track(kTrack, 5).leveller.active());

  // The same track id for another user starts afresh at that user's gain.
  EXPECT_EQ(levels.track(kTrack, 6).settle, 0);
  EXPECT_FALSE(levels.track(kTrack, 6).lastVolume);
  levels.keep({});
  EXPECT_FALSE(levels.track(kTrack, 6).lastVolume);
}

TEST(Leveller, ASteadySoundIsNoiseFromItsThirdReading) {
  Leveller l;
  l.feed(250000, -100);
  EXPECT_EQ(l.floor(), -90);  // fed as -90
  l.pause(250000);
  EXPECT_EQ(l.floor(), -90);  // a lower floor stays
  Leveller steady;
  steady.pause(1);
  // The first two readings still count as voice; from the third the unchanging level is noise and
  // becomes the floor.
  const bool expected[] = {true, true, false, false};
  for (bool active : expected) {
    steady.feed(250000, -30);
    EXPECT_EQ(steady.active(), active);
  }
  EXPECT_EQ(steady.floor(), -30);
}

TEST(Leveller, TheGainMovesAtMostEightDbASecondAtFirst) {
  Leveller l(-15);
  l.pause(1);
  double before = l.gain();
  double largest = 0;
  // Alternating between -29 and -26 keeps the sound from passing as steady noise. A feed of 250000
  // is a quarter of a second, so 8 dB a second allows 2 dB a step.
  for (int i = 0; i < 24; ++i) {
    l.feed(250000, i % 2 ? -26.0 : -29.0);
    largest = std::max(largest, std::abs(l.gain() - before));
    before = l.gain();
  }
  EXPECT_LE(largest, 2.0 + 1e-9);
  EXPECT_GT(largest, 1.0);  // it did learn, at speed
  EXPECT_GT(l.gain(), -15 + 10);
}

}  // namespace
}  // namespace tovrin::app
