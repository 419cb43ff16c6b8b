/*
 * Checks the microphone meter's arithmetic with fixed numbers, then the test tone against the real
 * native library. The clip detector takes its clock from the caller, so its rows must run in time
 * order; the tone tests compare a missing library, which gives no player, with a loaded one whose
 * play throws.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/platform/native_openers.h"
#include "app/sound/mic_levels.h"
#include "app/tests/bridge/run_task.h"

namespace tovrin::app {
namespace {

TEST(MicLevels, FillAndClipping) {
  struct Case {
    double db;
    double fill;
  };
  // The fill is linear from -60 dB to 0 dB, so -30 gives 0.5; values outside are clamped, and NaN
  // counts as empty.
  for (const Case c : {Case{-60, 0}, Case{-90, 0}, Case{-30, 0.5}, Case{0, 1}, Case{3, 1}, Case{std::nan(""), 0}}) {
    EXPECT_DOUBLE_EQ(meterFill(c.db), c.fill) << c.db;
  }

  ClipDetector clip;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(clip.note(i * 400, -0.3));
  }
  EXPECT_TRUE(clip.note(1900, -0.3));   // the fifth within two seconds
  EXPECT_TRUE(clip.note(6900, -20));    // held for five seconds
  EXPECT_FALSE(clip.note(6901, -20));   // then cleared
  EXPECT_FALSE(clip.note(7000, -0.3));  // and counted afresh
  ClipDetector spread;
  for (int i = 0; i < 6; ++i) {
    // Any five neighbours, such as 0 to 2400 ms, span more than 2000 ms.
    EXPECT_FALSE(spread.note(i * 600, 0));  // never five within two seconds
  }
}

TEST(TestTone, NoPlayerWithoutTheLibraryAndTheLibrarysWordsWithIt) {
  NativeOpeners missing(Capabilities::current(), QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  EXPECT_EQ(testing::run(platformTestTone(missing)), nullptr);

  NativeOpeners openers(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  std::shared_ptr<TestTonePlayer> player = testing::run(platformTestTone(openers));
  ASSERT_TRUE(player);
  try {
    testing::run(player->play(QStringLiteral("no-such-sink"), QStringLiteral("No such speaker")));
    ADD_FAILURE() << "played on a speaker that does not exist";
  } catch (const TestToneFailure& f) {
    EXPECT_FALSE(f.problem());
    EXPECT_FALSE(f.message().isEmpty());
  }
}

}  // namespace
}  // namespace tovrin::app
