// The probe loader over a scripted launcher on the fake clock.
#include <gtest/gtest.h>

#include <deque>

#include "app/stream/probe.h"
#include "app/tests/stream/log_capture.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// Hands out the scripted answers in order, one a run; an empty queue answers nullopt, the same as
// a failed run. The argument lists are kept so that tests can count the tries.
class ScriptedLauncher final : public HelperLauncher {
 public:
  std::deque<std::optional<QString>> answers;
  QList<QStringList> runs;

  QCoro::Task<HelperProcessPtr> start(QStringList) override { throw std::runtime_error("not here"); }
  QCoro::Task<std::optional<QString>> runOnce(QStringList args) override {
    runs << args;
    std::optional<QString> a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    co_return a;
  }
};

const QString kGood = QStringLiteral("{\"encoders\":[\"h264\"],\"decoders\":[\"h264\",\"av1\"],\"x264\":true}");

struct Fixture {
  base::FakeTime time;
  ScriptedLauncher launcher;
  std::vector<std::optional<Probe>> results;
  // Declared last: it takes the launcher and the clock by reference and reports into `results`, so
  // these must be built first and destroyed after it.
  ProbeLoader loader{launcher, time, [this](std::optional<Probe> p) { results.push_back(p); }};
};

TEST(ProbeLoader, AGoodFirstTryIsKeptAndNeverRepeated) {
  Fixture f;
  f.launcher.answers = {kGood};
  f.loader.start();
  ASSERT_EQ(f.results.size(), 1u);
  ASSERT_TRUE(f.results[0]);
  EXPECT_EQ(f.results[0]->decoders, (QList<VideoCodec>{VideoCodec::h264, VideoCodec::av1}));
  EXPECT_TRUE(f.results[0]->x264);
  EXPECT_EQ(f.launcher.runs, (QList<QStringList>{{"probe"}}));
  // Neither a second start, nor joining voice, nor a minute passing may run the helper again.
  f.loader.start();
  f.loader.voiceJoined();
  f.time.advance(60000);
  EXPECT_EQ(f.launcher.runs.size(), 1);
}

TEST(ProbeLoader, SecondTryOnVoiceJoinCancelsTheTimerAndThereIsNoThird) {
  Fixture f;
  testing::LogCapture log;
  // The good third answer is bait: a third try would add a filled probe to the results.
  f.launcher.answers = {std::nullopt, std::nullopt, kGood};
  f.loader.start();
  EXPECT_TRUE(log.has(QStringLiteral("stream probe failed; asking again on joining voice or in 30 s")));
  f.time.advance(5000);
  EXPECT_EQ(f.launcher.runs.size(), 1);
  f.loader.voiceJoined();
  EXPECT_EQ(f.launcher.runs.size(), 2);
  f.time.advance(60000);  // the 30 s timer was cancelled
  f.loader.voiceJoined();
  EXPECT_EQ(f.launcher.runs.size(), 2);
  EXPECT_EQ(f.results, (std::vector<std::optional<Probe>>{std::nullopt, std::nullopt}));
}

TEST(ProbeLoader, SecondTryAfterThirtySecondsAndUnreadableOutputCountsAsNothing) {
  Fixture f;
  testing::LogCapture log;
  // Both are valid JSON of the wrong shape: an array where an object is due, then a string where a
  // list of encoders is due.
  f.launcher.answers = {QStringLiteral("[1]"), QStringLiteral("{\"encoders\":\"h264\"}")};
  f.loader.start();
  EXPECT_TRUE(log.has(QStringLiteral("WARNING stream.probe: probe output not understood: ")));
  // The retry is due exactly at kRetryMs: one run a millisecond before it, two runs on it.
  f.time.advance(ProbeLoader::kRetryMs - 1);
  EXPECT_EQ(f.launcher.runs.size(), 1);
  f.time.advance(1);
  EXPECT_EQ(f.launcher.runs.size(), 2);
  EXPECT_EQ(f.loader.tries(), 2);
  f.time.advance(ProbeLoader::kRetryMs * 2);
  f.loader.voiceJoined();
  EXPECT_EQ(f.launcher.runs.size(), 2);
}

}  // namespace
}  // namespace tovrin::app
