// What start-up gives every voice room: whether the capture chain counts, the statistics switch
// and the audio report after a join, from the kit the voice start opened and the host's answers.
#include <gtest/gtest.h>

#include <QVariantMap>

#include "app/start/session_wiring.h"
#include "app/tests/stream/log_capture.h"
#include "app/tests/voice/session_fixture.h"
#include "app/tests/voice_room/scripted_link.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::drain;
using testing::FakeChain;
using testing::LogCapture;
using testing::ScriptedRender;

// The fake chains need a library reference but must not reach native code, so the path leads
// nowhere. The object is static so that it outlives each chain made with it.
NativeLib& unboundLib() {
  static NativeLib lib(QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  return lib;
}

// Answers for the one statistics variable and gives a null string for any other name. The value is
// captured by copy, so the lookup stays valid after the caller's argument is gone.
EnvLookup envWith(QString stats) {
  return [stats](const char* name) { return QByteArray(name) == "TOVRIN_VOICE_STATS" ? stats : QString(); };
}

TEST(VoiceRoomWiring, TheChainCountsOnlyWhileItsStateSaysTheHookIsInstalled) {
  base::FakeTime time;
  VoiceKit none;
  const VoiceRoomConfig without = voiceRoomConfig(none, {}, time, envWith({}));
  EXPECT_FALSE(without.captureChainOpen);
  EXPECT_FALSE(without.captureHookInstalled) << "no chain, nothing to ask";

  struct Case {
    const char* what;
    std::optional<CaptureChainState> state;
    bool installed;
  };
  for (const Case& c : {Case{"no state read", std::nullopt, false},
                        Case{"not installed", CaptureChainState{.installed = false, .frames = 0}, false},
                        Case{"installed", CaptureChainState{.installed = true, .frames = 0}, true}}) {
    SCOPED_TRACE(c.what);
    auto chain = std::make_shared<FakeChain>(unboundLib());
    // The state is "not installed" while the configuration is built and changes only afterwards. A
    // value remembered at start-up would therefore be false in the last case, where true is
    // expected.
    chain->chainState = CaptureChainState{.installed = false};
    VoiceKit kit;
    kit.captureChain = chain;
    const VoiceRoomConfig config = voiceRoomConfig(kit, {}, time, envWith({}));
    // Holds even when no state can be read: an open chain and an installed hook are two separate
    // answers.
    EXPECT_TRUE(config.captureChainOpen);
    ASSERT_TRUE(config.captureHookInstalled);
    chain->chainState = c.state;
    EXPECT_EQ(config.captureHookInstalled(), c.installed) << "read when asked, not at start-up";
  }
}

TEST(VoiceRoomWiring, StatisticsLinesOnlyWithTheSwitchAtOne) {
  base::FakeTime time;
  VoiceKit kit;
  // The value must be exactly 1; an unset variable, 0 and even the word true leave the statistics
  // lines off.
  for (const auto& [value, on] : std::vector<std::pair<QString, bool>>{{QStringLiteral("1"), true},
                                                                       {QString(), false},
                                                                       {QStringLiteral("0"), false},
                                                                       {QStringLiteral("true"), false}}) {
    SCOPED_TRACE(value.toStdString());
    EXPECT_EQ(voiceRoomConfig(kit, {}, time, envWith(value)).logStats, on);
  }
}

TEST(VoiceRoomWiring, AfterAJoinTheHostsTwoReportsThenBothChainsAreLogged) {
  base::FakeTime time;
  LogCapture logs;
  QStringList asked;
  // The method is noted before the answer is chosen, so asked shows both which requests were made
  // and their order.
  HostCall host = [&asked](QString method, QVariant) -> QCoro::Task<HostAnswer> {
    asked << method;
    if (method == QLatin1String("voiceDsp"))
      co_return HostAnswer{true, QVariantMap{{"blocked", true}, {"refusals", 3}}};
    // Not skipped, both counts zero and no caller: this is the answer that must read as "no
    // communications request since the last call".
    if (method == QLatin1String("audioRole"))
      co_return HostAnswer{true, QVariantMap{{"installed", true},
                                             {"skipped", false},
                                             {"why", QString()},
                                             {"render", 0},
                                             {"capture", 0},
                                             {"caller", QString()}}};
    // An empty answer for any other method; such a request would still fail the check on asked.
    co_return HostAnswer{};
  };
  auto capture = std::make_shared<FakeChain>(unboundLib());
  QStringList journal;
  auto render = std::make_shared<ScriptedRender>(&journal);
  render->next = RenderChainState{.installed = true};
  VoiceKit kit;
  kit.captureChain = capture;
  kit.renderChain = render;
  const VoiceRoomConfig config = voiceRoomConfig(kit, host, time, envWith({}));
  EXPECT_EQ(config.renderChain, render);
  ASSERT_TRUE(config.onRoomUp);

  // Returns without a task to wait for, so drain() is what lets the reports run.
  config.onRoomUp();
  drain();
  EXPECT_EQ(asked, (QStringList{QStringLiteral("voiceDsp"), QStringLiteral("audioRole")}));
  EXPECT_TRUE(logs.has(QStringLiteral("INFO voice: Windows voice capture DSP blocked (refused 3x)")));
  EXPECT_TRUE(logs.has(QStringLiteral("INFO voice: audio role: no communications request since the last call")));
  // The host's two reports come at once, while the chain lines wait for 5 s on the fake clock.
  // Checking for their absence first shows that the wait is real.
  EXPECT_FALSE(logs.has(QStringLiteral("voice: capture chain ")));
  time.advance(5000);
  drain();
  EXPECT_TRUE(logs.has(QStringLiteral("voice: capture chain "))) << logs.lines().join('\n').toStdString();
  EXPECT_TRUE(logs.has(QStringLiteral("voice: render hook: installed")));

  // Each join reports again.
  config.onRoomUp();
  time.advance(5000);
  drain();
  // Two requests per join, so four after the second; a report made only once per configuration
  // would leave two.
  EXPECT_EQ(asked.size(), 4);
}

TEST(VoiceRoomWiring, AHostWithoutTheReportsLeavesOnlyTheChainLines) {
  base::FakeTime time;
  LogCapture logs;
  // Each request gets a default answer, as from a host that does not know the methods. The reports
  // must then write nothing, and must not stop the chain lines that follow 5 s later.
  HostCall host = [](QString, QVariant) -> QCoro::Task<HostAnswer> { co_return HostAnswer{}; };
  VoiceKit kit;
  kit.captureChain = std::make_shared<FakeChain>(unboundLib());
  const VoiceRoomConfig config = voiceRoomConfig(kit, host, time, envWith({}));
  config.onRoomUp();
  time.advance(5000);
  drain();
  // The searched texts are short pieces of the report lines, so either report fails the test in
  // other wordings too.
  EXPECT_FALSE(logs.has(QStringLiteral("voice capture DSP")));
  EXPECT_FALSE(logs.has(QStringLiteral("audio role")));
  EXPECT_TRUE(logs.has(QStringLiteral("voice: capture chain ")));
}

}  // namespace
}  // namespace tovrin::app
