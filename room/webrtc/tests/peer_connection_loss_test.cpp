// A far side that vanishes without a word (no data channel to close): ICE's answered keepalives
// notice, which takes libnice's keepalive period and retransmissions, about a minute.
#include "room/webrtc/tests/pair.h"

using namespace tovrin::room::webrtc;
using namespace tovrin::room::webrtc::testing;

namespace {

TEST_F(Pair, AFarSideThatVanishesFailsTheConnection) {
  const QString track = a->addAudioTrack();
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());
  for (const QByteArray& p : opusPackets(10)) {
    a->sendAudio(track, p, 40);
  }
  ASSERT_TRUE(waitUntil([&] { return !bAudio.empty(); }));
  std::vector<ConnectionState> states;
  QObject::connect(b.get(), &PeerConnection::connectionStateChanged, [&](ConnectionState s) { states.push_back(s); });
  a.reset();
  ASSERT_TRUE(waitUntil(
      [&] {
        return !states.empty() &&
               (states.back() == ConnectionState::Failed || states.back() == ConnectionState::Disconnected);
      },
      120000))
      << "the connection still reads as up";
  EXPECT_TRUE(b->isValid());
}

}  // namespace
