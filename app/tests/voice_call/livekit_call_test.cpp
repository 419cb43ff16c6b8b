// Two clients in a call on a real livekit-server, as that server sees it: its own listing of the
// room's participants and their microphones, and a call that outlives the tokens the community
// server handed out, coming back from a server restart on the token LiveKit refreshed.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "app/tests/voice_call/call_fixture.h"

namespace tovrin::app::testing {
namespace {

constexpr double kToneDb = -15.05;

class LiveKitCall : public CallOfTwo {
 protected:
  LiveKitCall() : CallOfTwo(Media::livekit) {}

  // The listed participant with this identity, or an empty object.
  QJsonObject listed(const QJsonArray& participants, const QString& identity) {
    for (const auto& p : participants) {
      if (p.toObject().value("identity").toString() == identity) {
        return p.toObject();
      }
    }
    return {};
  }
  // Its microphone track, or an empty object.
  static QJsonObject microphoneOf(const QJsonObject& participant) {
    for (const auto& t : participant.value("tracks").toArray()) {
      if (t.toObject().value("source").toString() == QLatin1String("MICROPHONE")) {
        return t.toObject();
      }
    }
    return {};
  }
};

TEST_F(LiveKitCall, TheServersListingShowsBothAsUsersPublishingTheirMicrophones) {
  ASSERT_TRUE(startServer());
  TonePlayer toneA("mic_src", 0.25);
  TonePlayer toneB("mic_b_src", 0.25);
  ASSERT_TRUE(toneA.ok() && toneB.ok());
  callOfTwo();
  const QString ann = QStringLiteral("u%1").arg(a_->myId());
  const QString bob = QStringLiteral("u%1").arg(b_->myId());

  QJsonArray participants;
  ASSERT_TRUE(within(15000,
                     [&] {
                       participants = servers_.listParticipants(loungeRoom()).value_or(QJsonArray());
                       return !microphoneOf(listed(participants, ann)).isEmpty() &&
                              !microphoneOf(listed(participants, bob)).isEmpty();
                     }))
      << "LiveKit lists " << QJsonDocument(participants).toJson().toStdString();
  EXPECT_EQ(participants.size(), 2);
  for (const QString& identity : {ann, bob}) {
    const QJsonObject mic = microphoneOf(listed(participants, identity));
    EXPECT_FALSE(mic.value("muted").toBool()) << identity.toStdString();
    // Audio is the enum's first value, which the JSON form leaves out.
    EXPECT_EQ(mic.value("type").toString(QStringLiteral("AUDIO")), QStringLiteral("AUDIO")) << identity.toStdString();
  }
  EXPECT_EQ(listed(participants, ann).value("name").toString(), QStringLiteral("ann"));

  a_->voice()->setMuted(true);
  EXPECT_TRUE(within(15000, [&] {
    participants = servers_.listParticipants(loungeRoom()).value_or(QJsonArray());
    return microphoneOf(listed(participants, ann)).value("muted").toBool();
  })) << "A's mute shows on the server";
  EXPECT_FALSE(microphoneOf(listed(participants, bob)).value("muted").toBool());

  ASSERT_TRUE(b_->run(b_->voice()->leave()));
  EXPECT_TRUE(within(15000, [&] {
    participants = servers_.listParticipants(loungeRoom()).value_or(QJsonArray({QJsonValue()}));
    return participants.size() == 1 && listed(participants, bob).isEmpty();
  })) << "B's leave takes it off the listing";
}

TEST_F(LiveKitCall, AServerRestartAfterTheHandedOutTokensLapsedRejoinsOnTheTokenLiveKitRefreshed) {
  // LiveKit takes a token up to 60 s past its end: -45 s leaves 15 s to join.
  ASSERT_TRUE(startServer({QStringLiteral("--media-token-life"), QStringLiteral("-45")}));
  TonePlayer toneA("mic_src", 0.25);
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(toneA.ok() && atB.ok());
  callOfTwo();
  ASSERT_NEAR(steadyLevel(atB, 1500), kToneDb, 3.0);
  bool resumedThroughTheServer = false;
  QObject watching;  // ends the watch with the test's body
  for (CallController* call : {&a_->call(), &b_->call()}) {
    QObject::connect(call, &CallController::changed, &watching, [&resumedThroughTheServer, call] {
      resumedThroughTheServer |= call->phase() == CallPhase::resuming;
    });
  }
  // A token minted after both calls' tokens: once LiveKit refuses it, it refuses theirs too.
  const auto later = server().query(QStringLiteral("room-token %1 u999999").arg(loungeRoom()));
  ASSERT_TRUE(later && !later->isEmpty());
  ASSERT_TRUE(within(30000, [&] { return !servers_.livekitTakes(*later); })) << "the handed-out tokens lapse";

  ASSERT_TRUE(servers_.restartMedia()) << servers_.error().toStdString();
  ASSERT_TRUE(within(40000, [&] {
    return b_->call().phase() == CallPhase::connected &&
           std::count(b_->cues.begin(), b_->cues.end(), Cue::reconnected) == 1 && inRoomOf(*b_, *a_) &&
           inRoomOf(*a_, *b_);
  })) << "the call is back";
  EXPECT_FALSE(resumedThroughTheServer) << "the rooms rejoined by themselves, on LiveKit's refreshed tokens";
  EXPECT_EQ(std::count(b_->cues.begin(), b_->cues.end(), Cue::disconnected), 1);
  EXPECT_FALSE(b_->call().notice());
  EXPECT_TRUE(heardWithin(atB, 20000)) << "A is heard again";
  EXPECT_NEAR(steadyLevel(atB, 300), kToneDb, 3.0);
}

}  // namespace
}  // namespace tovrin::app::testing
