/*
 * Feeds hand-built mixer snapshots to the game-cut and game-gone rules and checks on which feed
 * each one answers. No sound server or clock takes part: time is just the millisecond number
 * passed with the feed. Each feed also carries the speaker's endpoint id and, when known, whether
 * the speaker is muted. A rule object remembers earlier feeds, so the outcome depends on their
 * order and spacing, and independent scenarios build a rule of their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/voice/game_cut_rule.h"
#include "app/voice/game_gone_rule.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kApp = 100;
constexpr std::int64_t kGame = 4312;

// Inverse of 20 * log10(peak), because the snapshots hold linear peaks while the tests think in
// decibels: 0 dB gives 1.0, -40 dB gives 0.01 and -60 dB gives 0.001.
double peakAt(double db) {
  return std::pow(10.0, db / 20.0);
}

// Volume and peak are set independently: a session at volume 0.95 still reports the peak asked
// for, so a test can change one without moving the other.
MixerSession session(std::int64_t pid, QString name, double db, double volume = 1.0,
                     MixerSessionState state = MixerSessionState::active) {
  MixerSession s;
  s.pid = pid;
  s.name = std::move(name);
  s.state = state;
  s.peak = peakAt(db);
  s.volume = volume;
  return s;
}

// The mix peak is taken from mixDb and not worked out from the sessions. That lets a test build a
// session at -40 dB under a mix at only -60 dB, the contradiction the cut rule looks for. In the
// same way masterDb stays 0.0 when only master is lowered.
MixerSnapshot speakers(double mixDb, std::vector<MixerSession> sessions, double master = 1.0, double masterDb = 0.0) {
  MixerEndpoint e;
  e.id = QStringLiteral("spk");
  e.name = QStringLiteral("Speakers");
  e.masterVolume = master;
  e.masterDb = masterDb;
  e.peak = peakAt(mixDb);
  e.sessions = std::move(sessions);
  return {e};
}

// Must match the id that speakers() gives its endpoint, or the rules find nothing to judge.
const std::optional<QString> kSpeaker = QStringLiteral("spk");

// The session is 20 dB above the mix that should contain it. Feeds at 0 to 4000 ms stay quiet and
// the one at 5000 ms answers, even though the speaker's mute state is never known here.
TEST(GameCutRule, S1AfterFiveSecondsAndAVolumeChangeStartsAgain) {
  GameCutRule rule(kApp);
  for (std::int64_t t = 0; t < 5000; t += 1000) {
    ASSERT_FALSE(rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, t, std::nullopt)) << t;
  }
  const auto cut = rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, 5000, std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->stage, QStringLiteral("S1"));
  EXPECT_EQ(cut->name, QStringLiteral("game.exe"));
  EXPECT_NEAR(cut->sessionDb, -40, 1e-6);
  EXPECT_NEAR(cut->mixDb, -60, 1e-6);
  // One sample, although six feeds led to the answer; the S2 stage below collects five instead.
  EXPECT_EQ(cut->samples.size(), 1u);
  EXPECT_EQ(cut->masterDb, 0.0);
  // Answered once in the run, even when cut again.
  for (std::int64_t t = 6000; t < 20000; t += 1000) {
    EXPECT_FALSE(rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, t, std::nullopt));
  }

  // The volume moves from 1.0 to 0.95 at 3000 ms, which restarts the wait there: 7000 ms is only
  // 4000 ms later, 8000 ms is the full 5000.
  GameCutRule changed(kApp);
  changed.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, 0, std::nullopt);
  changed.feed(speakers(-60, {session(kGame, "game.exe", -40, 0.95)}), kSpeaker, 3000, std::nullopt);
  EXPECT_FALSE(changed.feed(speakers(-60, {session(kGame, "game.exe", -40, 0.95)}), kSpeaker, 7000, std::nullopt));
  EXPECT_TRUE(changed.feed(speakers(-60, {session(kGame, "game.exe", -40, 0.95)}), kSpeaker, 8000, std::nullopt));
}

TEST(GameCutRule, MasterBelowFullForgetsTheTrack) {
  GameCutRule rule(kApp);
  rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, 0, std::nullopt);
  // With the master at full volume this feed would complete the five seconds and answer.
  EXPECT_FALSE(rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}, 0.85), kSpeaker, 5000, std::nullopt));
  // The track starts again from the first full-volume feed.
  EXPECT_FALSE(rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, 6000, std::nullopt));
  // 10000 - 6000 is 4000 ms, still short; the next feed at 11000 ms reaches 5000.
  EXPECT_FALSE(rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, 10000, std::nullopt));
  EXPECT_TRUE(rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), kSpeaker, 11000, std::nullopt));
}

TEST(GameCutRule, S2NeedsFiveFeedsWithinAMinuteAndAnUnmutedSpeaker) {
  // Mix at -100 dB and game at -70 dB, with an empty session name, so the notice has to fall back
  // to "pid 4312".
  const auto snap = [](double mixDb = -100) {
    return speakers(mixDb, {session(kApp, "tovrin", -95), session(kGame, "", -70)});
  };
  struct Case {
    const char* what;
    std::int64_t spacingMs;
    std::optional<bool> speakerMuted;
    bool cut;
  };
  // Five feeds span four gaps: 4 * 10000 ms is 40 s and fits in the minute, 4 * 16000 ms is 64 s
  // and does not. The last case has good spacing but no mute reading.
  const Case cases[] = {
      {"within 60 s", 10000, false, true},
      {"spread over more than 60 s", 16000, false, false},
      {"no speaker reading", 10000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<GameCut> notices;
    // The callback hears of the suspicion separately from the returned cut: one notice for the
    // whole run, and it carries no samples.
    GameCutRule rule(kApp, [&](const GameCut& n) { notices.push_back(n); });
    std::optional<GameCut> cut;
    for (int i = 0; i < 5 && !cut; ++i) {
      cut = rule.feed(snap(), kSpeaker, i * c.spacingMs, c.speakerMuted);
    }
    EXPECT_EQ(cut.has_value(), c.cut) << c.what;
    if (cut) {
      EXPECT_EQ(cut->stage, QStringLiteral("S2"));
      EXPECT_EQ(cut->name, QStringLiteral("pid 4312"));
      EXPECT_EQ(cut->samples.size(), 5u);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_TRUE(notices[0].samples.empty());
    }
  }
  // A mix that carries the game forgets its samples.
  GameCutRule rule(kApp);
  for (int i = 0; i < 4; ++i) {
    rule.feed(snap(), kSpeaker, i * 1000, false);
  }
  // At -74 dB the mix is only 4 dB under the game. Had the four earlier samples survived this
  // feed, the next one would be the fifth and would answer.
  rule.feed(snap(-74), kSpeaker, 4000, false);
  EXPECT_FALSE(rule.feed(snap(), kSpeaker, 5000, false));
}

TEST(GameCutRule, NeverJudgesTheSystemTheAppOrMutedSessions) {
  GameCutRule rule(kApp);
  // The levels are the ones that give S1 for an ordinary session, so only the pid or the mute can
  // hold the rule back. The muted session is built in a lambda because session() has no parameter
  // for it.
  const auto snap = speakers(-60, {session(0, "", -40), session(kApp, "tovrin", -40), [] {
                                     auto s = session(kGame, "game.exe", -40);
                                     s.muted = true;
                                     return s;
                                   }()});
  for (std::int64_t t = 0; t <= 10000; t += 1000) {
    EXPECT_FALSE(rule.feed(snap, kSpeaker, t, false));
  }
  // Without the speaker's endpoint nothing is judged.
  EXPECT_FALSE(rule.feed(speakers(-60, {session(kGame, "game.exe", -40)}), QStringLiteral("other"), 0, false));
}

// The rule is given "game.exe" while the session is called "GAME.EXE", so this also covers
// matching the name without regard to case.
TEST(GameGoneRule, BackOnTheFifthFeedWithinAMinute) {
  // The good state: application at -100 dB, game at -30 dB and mix at -32 dB, 2 dB under the game.
  // Extra sessions are added without changing the mix.
  const auto back = [](std::vector<MixerSession> extra = {}) {
    std::vector<MixerSession> s = {session(kApp, "tovrin", -100), session(kGame, "GAME.EXE", -30)};
    s.insert(s.end(), extra.begin(), extra.end());
    return speakers(-32, s);
  };
  GameGoneRule rule(kApp, QStringLiteral("game.exe"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(rule.feed(back(), kSpeaker, i * 1000, false)) << i;
  }
  EXPECT_TRUE(rule.feed(back(), kSpeaker, 4000, false));

  struct Case {
    const char* what;
    MixerSnapshot snapshot;
    std::optional<bool> muted;
  };
  // Each entry breaks one condition of the good state and leaves the others met. In the last one,
  // for example, the mix is just 3 dB under the game, so only the game's own -82 dB can stop the
  // answer.
  const Case notBack[] = {
      {"speaker muted state unknown", back(), std::nullopt},
      {"another program is louder", back({session(77, "music", -20)}), false},
      {"the mix is more than 6 dB under the game",
       speakers(-40, {session(kApp, "tovrin", -100), session(kGame, "game.exe", -30)}), false},
      {"the application is not silent", speakers(-32, {session(kApp, "tovrin", -50), session(kGame, "game.exe", -30)}),
       false},
      {"the game is too quiet", speakers(-85, {session(kApp, "tovrin", -100), session(kGame, "game.exe", -82)}), false},
  };
  for (const auto& c : notBack) {
    GameGoneRule r(kApp, QStringLiteral("game.exe"));
    bool any = false;
    // Six feeds, one more than the good state needs.
    for (int i = 0; i < 6; ++i) {
      // feed() stands left of the ||, so it still runs once any is true; the other way round
      // short-circuiting would skip it.
      any = r.feed(c.snapshot, kSpeaker, i * 1000, c.muted) || any;
    }
    EXPECT_FALSE(any) << c.what;
  }
}

}  // namespace
}  // namespace tovrin::app
