/*
 * Checks how reports about audio devices are read and how the microphone question is answered.
 * Hand-built maps must have the right field types to become structs, and ready-made structs are
 * turned into a log level and a text. No real host is needed: askMicPermission gets small
 * coroutines that give an empty answer, refuse or throw.
 */
#include "app/platform/audio_role.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

// A complete report that audioRoleOf accepts; render can be replaced, so a test can spoil that
// field and leave the rest right.
QVariantMap role(QVariant render = qlonglong(2)) {
  return {{"installed", true}, {"skipped", false},        {"why", ""},
          {"render", render},  {"capture", qlonglong(1)}, {"caller", "webrtc"}};
}

TEST(AudioRole, ReportsNeedEveryFieldOfItsType) {
  EXPECT_TRUE(audioRoleOf(role()));
  // 2.0 arrives as a double and is refused although it is a whole number: the type counts, not the
  // value.
  EXPECT_FALSE(audioRoleOf(role(2.0))) << "a real render count";
  auto missing = role();
  missing.remove("caller");
  EXPECT_FALSE(audioRoleOf(missing));
  EXPECT_FALSE(audioRoleOf(QVariant(QStringLiteral("x"))));
  EXPECT_TRUE(voiceDspOf(QVariantMap{{"blocked", true}, {"refusals", 3}}));
  EXPECT_FALSE(voiceDspOf(QVariantMap{{"blocked", 1}, {"refusals", 3}}));
}

TEST(AudioRole, LineByTheFirstRuleThatApplies) {
  struct Case {
    AudioRole role;
    LogLevel level;
    QString line;
  };
  // The first row has installed false as well as skipped true and still gets the skipped text, so
  // that rule comes first.
  const Case cases[] = {
      {{false, true, "x", 0, 0, ""}, LogLevel::warning, "audio role: redirect skipped (TOVRIN_COMM_ROLE=1)"},
      {{false, false, "no hook", 0, 0, ""}, LogLevel::warning, "audio role: redirect NOT installed (no hook)"},
      {{true, false, "", 0, 0, ""}, LogLevel::info, "audio role: no communications request since the last call"},
      {{true, false, "", 2, 1, "webrtc"},
       LogLevel::info,
       "audio role: libwebrtc asked for the communications device: render 2, capture 1 (first caller webrtc); "
       "opened the console default instead"},
  };
  for (const auto& c : cases) {
    const auto [level, line] = audioRoleLine(c.role);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(line, c.line);
  }
  EXPECT_EQ(voiceDspLine({true, 4}).second, "Windows voice capture DSP blocked (refused 4x)");
  EXPECT_EQ(voiceDspLine({false, 0}).first, LogLevel::warning);
}

TEST(AudioRole, HeadsetMakers) {
  // Case is ignored, but a longer name that only begins with the maker does not match.
  const std::pair<std::optional<QString>, bool> cases[] = {{QStringLiteral("Oculus"), true},
                                                           {QStringLiteral("META"), true},
                                                           {QStringLiteral("Meta Platforms"), false},
                                                           {std::nullopt, false}};
  for (const auto& [maker, meta] : cases) {
    EXPECT_EQ(isMetaHeadsetMaker(maker), meta) << maker.value_or("none").toStdString();
  }
}

TEST(AudioRole, PermissionFallsBackToGrantedWithoutAHost) {
  HostCall none = [](QString, QVariant) -> QCoro::Task<HostAnswer> { co_return HostAnswer{}; };
  HostCall refuses = [](QString, QVariant) -> QCoro::Task<HostAnswer> { co_return HostAnswer{true, false}; };
  HostCall fails = [](QString, QVariant) -> QCoro::Task<HostAnswer> {
    throw HostCallError("platform");
    // Never reached, but it makes the lambda a coroutine: the exception then comes out at the
    // co_await and not from the call itself.
    co_return HostAnswer{};
  };
  // Each flag starts as the opposite of its expected value, so a question that never finished
  // fails the test.
  bool a = false;
  bool b = true;
  bool c = false;
  [&]() -> QCoro::Task<void> {
    a = co_await askMicPermission(none);
    b = co_await askMicPermission(refuses);
    c = co_await askMicPermission(fails);
  }();
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
}

}  // namespace
}  // namespace tovrin::app
