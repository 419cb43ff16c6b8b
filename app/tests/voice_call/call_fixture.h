#pragma once

// A call of two application clients on one medium: the local server's own rooms or a real
// livekit-server. A (ann, an admin) speaks into virtual_mic through the native chain and hears on
// spk_a; B (bob) speaks into mic_b and hears on spk_b; both in "lounge".

#include <gtest/gtest.h>

#include <iostream>

#include "app/tests/voice_call/call_client.h"
#include "app/tests/voice_call/call_servers.h"

namespace tovrin::app::testing {

using room::audio::testing::PulseModule;
using room::audio::testing::Recorder;
using room::audio::testing::TonePlayer;

inline bool inRoomOf(const CallClient& viewer, const CallClient& other) {
  const auto& remotes = viewer.call().remotes();
  return remotes && remotes->count(other.myId()) > 0;
}

/// Whether the recording gets loud within the time: a tone that comes back after a loss.
inline bool heardWithin(Recorder& rec, int ms) {
  rec.clear();
  return within(ms, [&] { return rec.onset(0.05).has_value(); });
}

/// How gtest prints a test's medium.
inline void PrintTo(Media media, std::ostream* os) {
  *os << mediaName(media);
}

/// The test's name for one medium, for value-parameterised tests.
inline std::string mediumName(const ::testing::TestParamInfo<Media>& info) {
  return mediaName(info.param);
}

class CallOfTwo : public ::testing::Test {
 protected:
  explicit CallOfTwo(Media media) : servers_(media) {}

  void SetUp() override {
    ASSERT_TRUE(speakerA_.ok() && speakerB_.ok() && speakerC_.ok() && quietMic_.ok() && micBSink_.ok() && micB_.ok())
        << "the harness's sound server is needed (scripts/harness.sh)";
    if (const QString why = servers_.missing(); !why.isEmpty()) {
      if (tovrin::testing::LiveKitServer::mustRun()) {
        FAIL() << why.toStdString();
      }
      GTEST_SKIP() << why.toStdString();
    }
  }

  void TearDown() override {
    if (HasFailure() && servers_.livekit() && a_) {
      const auto listed = servers_.listParticipants(loungeRoom());
      std::cerr << "livekit-server lists: "
                << (listed ? QJsonDocument(*listed).toJson(QJsonDocument::Compact).toStdString() : "nothing") << "\n";
    }
  }

  bool startServer(QStringList extra = {}, QStringList env = {}) {
    const bool ok = servers_.start(std::move(extra), std::move(env));
    EXPECT_TRUE(ok) << servers_.error().toStdString();
    return ok;
  }
  tovrin::testing::DevServer& server() { return servers_.community(); }
  Media media() const { return servers_.media(); }

  std::unique_ptr<CallClient> client(const QString& user, ClientSetup setup) {
    auto c = std::make_unique<CallClient>(servers_.url(), std::move(setup));
    EXPECT_TRUE(c->login(user)) << user.toStdString();
    return c;
  }
  std::unique_ptr<CallClient> client(const QString& user, const QString& input, const QString& output) {
    return client(user, devicesOf(input, output));
  }
  void callOfTwo(ClientSetup a = speakingThroughTheChain(QStringLiteral("virtual_mic"), QStringLiteral("spk_a")),
                 ClientSetup b = devicesOf(QStringLiteral("mic_b"), QStringLiteral("spk_b"))) {
    a_ = client(QStringLiteral("ann"), std::move(a));
    b_ = client(QStringLiteral("bob"), std::move(b));
    ASSERT_TRUE(a_->joinCall(QStringLiteral("lounge")));
    ASSERT_TRUE(b_->joinCall(QStringLiteral("lounge")));
    ASSERT_TRUE(within(20000, [&] { return inRoomOf(*a_, *b_) && inRoomOf(*b_, *a_); }));
  }
  QString loungeRoom() const { return QStringLiteral("voice-%1").arg(a_->channel(QStringLiteral("lounge"))); }

  PulseModule speakerA_{"module-null-sink sink_name=spk_a"};
  PulseModule speakerB_{"module-null-sink sink_name=spk_b"};
  PulseModule speakerC_{"module-null-sink sink_name=spk_c"};
  PulseModule quietMic_{"module-null-source source_name=quiet_mic"};
  // B's microphone: what is played into mic_b_src.
  PulseModule micBSink_{"module-null-sink sink_name=mic_b_src"};
  PulseModule micB_{"module-remap-source source_name=mic_b master=mic_b_src.monitor"};
  CallServers servers_;
  // Declared after the servers: clients end before them.
  std::unique_ptr<CallClient> a_;
  std::unique_ptr<CallClient> b_;
};

/// The same calls on each medium.
class VoiceCall : public CallOfTwo, public ::testing::WithParamInterface<Media> {
 protected:
  VoiceCall() : CallOfTwo(GetParam()) {}
};

}  // namespace tovrin::app::testing
