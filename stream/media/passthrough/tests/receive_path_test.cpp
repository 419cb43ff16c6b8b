// Rooms of a process whose media engine decodes in pass-through mode: received units come up
// still encoded, in the pass-through decoder's buffers, and key-frame requests ride on them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>

#include <memory>
#include <vector>

#include "room/client/room.h"
#include "room/server/room_server.h"
#include "room/token.h"
#include "stream/media/passthrough/video_decoder_factory.h"
#include "tests/support/dev_server.h"

namespace tovrin::stream_media {
namespace {

using room::ReceivedVideoFrame;
using room::RemoteTrackPublication;
using room::Room;
using tovrin::testing::spinUntil;

const QByteArray kSecret = "test-secret-for-rooms";

class PassthroughDecoding : public ::testing::Environment {
 public:
  void SetUp() override {
    // QCoreApplication keeps references to argc and argv for as long as it lives, so both are
    // static rather than locals of SetUp.
    static int argc = 1;
    static char name[] = "stream_passthrough_receive_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    MediaGlue glue;
    // Set before a test creates a Room. The glue object goes away at once, so the mode has to hold
    // for the process and not for this object.
    ASSERT_TRUE(glue.set_video_decode_mode(VideoDecodeMode::Passthrough));
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const kPassthrough = ::testing::AddGlobalTestEnvironment(new PassthroughDecoding);

QString token(const QString& identity) {
  room::TokenClaims c;
  c.issuer = "devkey";
  c.identity = identity;
  c.name = identity;
  // Starts 5 seconds in the past, so that whole-second rounding cannot make a fresh token look not
  // yet valid.
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = "stream-1";
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  c.video.canPublishData = true;
  return room::mint_token(c, kSecret);
}

// Turns a coroutine into a blocking call by spinning the event loop for up to 15 seconds. On a
// timeout it records a failure and returns a default T, so T needs a default constructor.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 15000));
  return result.value_or(T{});
}

// Fills 40 bytes with the mark, so a test can tell from the contents which unit arrived.
media::EncodedUnit unit(std::uint8_t mark, bool key) {
  return {std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(40, mark)), 0u,
          media::VideoCodec::H264, key};
}

// Holds a share of the buffer, so the raw pointer from unit() stays valid while the entry is in
// got_.
struct Received {
  std::shared_ptr<room::VideoFrameBuffer> buffer;
  bool after_gap = false;
  EncodedVideoFrameBuffer* unit() const { return as_encoded_buffer(buffer); }
};

class ReceivePath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(server_.port());
    ASSERT_TRUE(run(streamer_.connect(url, token("ann"))).isEmpty());
    ASSERT_TRUE(run(viewer_.connect(url, token("bob"))).isEmpty());
    // Connected before publishing, so the subscription signal cannot be missed.
    QObject::connect(&viewer_, &Room::trackSubscribed, [this](RemoteTrackPublication* pub, room::RemoteParticipant*) {
      publication_ = pub;
      QObject::connect(pub, &RemoteTrackPublication::videoFrame, [this](const ReceivedVideoFrame& f) {
        got_.push_back({f.frame.buffer, f.afterGap});
      });
    });
    sid_ = run(streamer_.publishVideo(
                   source_, {"screen", room::TrackSource::ScreenShare, room::MediaCodec::H264, 1'000'000, 30}))
               .sid;
    ASSERT_FALSE(sid_.isEmpty());
    ASSERT_TRUE(spinUntil([&] { return publication_ != nullptr; }));
    // Takes the request that subscribing raises; left in place, it would be mistaken for one of a
    // test's own.
    ASSERT_TRUE(spinUntil([&] { return source_->takeKeyframeRequest(); })) << "the subscription's own request";
  }

  // Sends one unit and waits until something has come up at the viewer, so units land in got_ one
  // at a time. Not usable for a unit that gets lost: the wait would run out.
  bool send(std::uint8_t mark, bool key) {
    const auto before = got_.size();
    return source_->captureEncodedFrame(unit(mark, key)) && spinUntil([&] { return got_.size() > before; });
  }

  // Declared first and so destroyed last, after both rooms connected to it.
  room::RoomServer server_{room::RoomServerConfig{"devkey", kSecret, {}, 7}};
  Room streamer_;
  Room viewer_;
  std::shared_ptr<room::EncodedVideoSource> source_ = std::make_shared<room::EncodedVideoSource>(320, 240);
  QString sid_;
  RemoteTrackPublication* publication_ = nullptr;
  std::vector<Received> got_;
};

TEST_F(ReceivePath, UnitsComeUpInThePassThroughDecodersBuffers) {
  ASSERT_TRUE(send(1, true));
  ASSERT_TRUE(send(2, false));
  ASSERT_TRUE(send(3, false));
  ASSERT_EQ(got_.size(), 3u);
  const std::uint64_t decoder = got_[0].unit() ? got_[0].unit()->source_id() : 0;
  EXPECT_GT(decoder, 0u);
  for (std::size_t i = 0; i < got_.size(); ++i) {
    const EncodedVideoFrameBuffer* u = got_[i].unit();
    ASSERT_NE(u, nullptr) << i;
    EXPECT_EQ(u->codec_kind(), EncodedCodecKind::H264);
    EXPECT_EQ(u->is_keyframe(), i == 0);
    EXPECT_EQ(u->source_id(), decoder);
    EXPECT_EQ(u->frame_id(), i);
    EXPECT_EQ(u->width(), 320);
    ASSERT_TRUE(u->bytes());
    EXPECT_EQ(*u->bytes(), std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i + 1)));
    EXPECT_FALSE(got_[i].after_gap);
  }

  // A new subscription gets a new decoder, whose frame ids start again.
  publication_->setSubscribed(false);
  ASSERT_TRUE(spinUntil([&] { return !publication_->subscribed(); }));
  publication_->setSubscribed(true);
  ASSERT_TRUE(spinUntil([&] { return publication_->subscribed(); }));
  // Empties the list so that got_[0] is the first unit of the new subscription; decoder keeps the
  // old id as a plain number.
  got_.clear();
  ASSERT_TRUE(send(4, true));
  ASSERT_NE(got_[0].unit(), nullptr);
  EXPECT_NE(got_[0].unit()->source_id(), decoder);
  EXPECT_EQ(got_[0].unit()->frame_id(), 0u);
}

TEST_F(ReceivePath, AKeyframeRequestOnAFrameReachesTheSenderWithTheNextUnit) {
  ASSERT_TRUE(send(1, true));
  ASSERT_TRUE(send(2, false));
  got_[1].unit()->request_keyframe();
  got_[0].unit()->request_keyframe();  // merged with the first
  EXPECT_FALSE(source_->takeKeyframeRequest()) << "asked only when the decoder takes its next unit";
  ASSERT_TRUE(send(3, false));
  ASSERT_TRUE(spinUntil([&] { return source_->takeKeyframeRequest(); }));
  ASSERT_TRUE(send(4, false));
  ASSERT_TRUE(send(5, false));
  // Units 4 and 5 have given the decoder two more chances to ask, so a repeated request would have
  // shown up by now.
  EXPECT_FALSE(source_->takeKeyframeRequest()) << "one request is answered once";
}

TEST_F(ReceivePath, DeltaUnitsAfterAGapAreMarkedUntilTheNextKeyframe) {
  ASSERT_TRUE(send(1, true));
  server_.setLinkShape("stream-1", "ann", {0, 100.0, 0});  // the next unit is lost on the way
  // Captured directly because send would wait for an arrival that cannot come.
  ASSERT_TRUE(source_->captureEncodedFrame(unit(2, false)));
  // The link may be restored only after the server has dropped the unit; earlier, unit 2 could
  // still get through and there would be no gap.
  ASSERT_TRUE(spinUntil([&] { return server_.counters().droppedShaped > 0; }));
  server_.setLinkShape("stream-1", "ann", {});
  ASSERT_TRUE(send(3, false));
  ASSERT_TRUE(send(4, false));
  ASSERT_TRUE(send(5, true));
  ASSERT_TRUE(send(6, false));
  std::vector<bool> marks;
  for (const auto& r : got_) {
    marks.push_back(r.after_gap);
  }
  // The arrivals are units 1, 3, 4, 5 and 6. Unit 4 follows 3 directly but is still marked, as the
  // loss of unit 2 affects it too; key unit 5 ends that. Marked units are delivered, not held.
  EXPECT_EQ(marks, (std::vector<bool>{false, true, true, false, false}));
}

// Gives the first entry of the type, or of the type and id when an id is passed. The pointer leads
// into the list, so the list has to outlive it.
const room::RtcStats* find(const QList<room::RtcStats>& all, const QString& type, const QVariant& id = {}) {
  for (const auto& s : all) {
    if (s.type == type && (!id.isValid() || s.id == id.toString())) {
      return &s;
    }
  }
  return nullptr;
}

// What the room measures comes out in the W3C fields, linked from the track to the candidate.
TEST_F(ReceivePath, StatisticsLinkTheTrackToItsMeasuredRouteAndBuffer) {
  for (std::uint8_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(send(i, i == 0));
  }
  got_.back().unit()->request_keyframe();
  ASSERT_TRUE(send(10, false));
  ASSERT_TRUE(spinUntil([&] { return viewer_.roundTripSeconds() > 0; }));
  const auto all = viewer_.stats(publication_->sid());
  const room::RtcStats* in = find(all, "inbound-rtp");
  ASSERT_NE(in, nullptr);
  // 10 units from the loop plus the one sent after the request.
  EXPECT_EQ(in->fields.value("jitterBufferEmittedCount").toULongLong(), 11u);
  EXPECT_GE(in->fields.value("jitterBufferDelay").toDouble(), 0.0);
  EXPECT_EQ(in->fields.value("jitterBufferTargetDelay").toDouble(), 0.0);
  EXPECT_EQ(in->fields.value("nackCount").toUInt(), 0u);
  // This is the request made on the last frame above; the one from subscribing is not part of the
  // count.
  EXPECT_EQ(in->fields.value("pliCount").toUInt(), 1u);
  const room::RtcStats* transport = find(all, "transport", in->fields.value("transportId"));
  ASSERT_NE(transport, nullptr);
  const room::RtcStats* pair = find(all, "candidate-pair", transport->fields.value("selectedCandidatePairId"));
  ASSERT_NE(pair, nullptr);
  EXPECT_DOUBLE_EQ(pair->fields.value("currentRoundTripTime").toDouble(), viewer_.roundTripSeconds());
  const room::RtcStats* local = find(all, "local-candidate", pair->fields.value("localCandidateId"));
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->fields.value("candidateType").toString(), "host");
  EXPECT_EQ(local->fields.value("networkType").toString(), "loopback");
  EXPECT_EQ(local->fields.value("protocol").toString(), "tcp");
  // A host candidate uses no relay, so the field is left out rather than empty.
  EXPECT_FALSE(local->fields.contains("relayProtocol"));
}

}  // namespace
}  // namespace tovrin::stream_media
