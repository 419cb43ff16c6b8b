// The pure answers of the in-app variants: the headset's capture size and one-shot answers, and
// the link readings, intervals, byte rate and status of an in-app stream room.
#include <gtest/gtest.h>

#include "app/stream/in_app_live.h"
#include "app/stream/stream_link.h"

namespace tovrin::app {
namespace {

TEST(InAppLive, HeadsetCaptureSizes) {
  struct Case {
    std::optional<qint64> maxHeight;
    qint64 fps;
    CaptureSize want;
  };
  const Case cases[] = {
      {std::nullopt, 60, {30, 1920, 1080}},
      {721, 30, {30, 1280, 720}},
      {2160, 24, {24, 1920, 1080}},
      {481, 60, {30, 852, 480}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(headsetCapture(StreamQuality{c.fps, 8000, c.maxHeight}), c.want) << c.maxHeight.value_or(0);
}

TEST(InAppLive, OneShotAnswers) {
  EXPECT_EQ(inAppRunOnce({"probe"}), QStringLiteral("{\"encoders\":[\"h264\"],\"decoders\":[\"h264\"]}"));
  EXPECT_EQ(inAppRunOnce({"sources", "--app-pid", "1"}),
            QStringLiteral("{\"sources\":[{\"id\":\"screen\",\"kind\":\"monitor\",\"title\":\"Headset "
                           "screen\",\"width\":1920,\"height\":1080,\"detected\":true}]}"));
  EXPECT_EQ(inAppRunOnce({"live"}), std::nullopt);
  EXPECT_EQ(inAppRunOnce({}), std::nullopt);
}

QList<StatsReport> reports(double pairRtt, const QString& candidateType = QStringLiteral("srflx"), double lost = 5) {
  return {
      {"in",
       "inbound-rtp",
       {{"kind", "video"},
        {"transportId", "t"},
        {"packetsReceived", 1000},
        {"packetsLost", lost},
        {"nackCount", "7"},
        {"pliCount", 2},
        {"jitter", 0.004}}},
      {"t", "transport", {{"selectedCandidatePairId", "p"}}},
      {"p", "candidate-pair", {{"currentRoundTripTime", pairRtt}, {"localCandidateId", "l"}}},
      {"p2", "candidate-pair", {{"currentRoundTripTime", 0.05}, {"nominated", true}, {"state", "succeeded"}}},
      {"l", "local-candidate", {{"candidateType", candidateType}, {"relayProtocol", "quic"}, {"networkType", "wifi"}}},
  };
}

TEST(StreamLink, Readings) {
  const auto r = linkReadingOf(reports(0.02));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packets, 1000);
  EXPECT_EQ(r->lost, 5);
  EXPECT_EQ(r->nacks, 7);  // numbers may come as text
  EXPECT_DOUBLE_EQ(r->jitterMs, 4.0);
  EXPECT_DOUBLE_EQ(*r->rttMs, 20.0);
  EXPECT_EQ(r->route, QStringLiteral("srflx"));
  EXPECT_EQ(r->relay, std::nullopt);  // "quic" is none of the three
  EXPECT_EQ(r->network, QStringLiteral("wifi"));
  // A pair without a round-trip time falls back to the nominated, succeeded one.
  EXPECT_DOUBLE_EQ(*linkReadingOf(reports(0))->rttMs, 50.0);
  EXPECT_EQ(linkReadingOf(reports(0.02, QStringLiteral("unknown")))->route, std::nullopt);
  EXPECT_EQ(linkReadingOf(reports(0.02, QStringLiteral("host"), -3))->lost, 0);
  // Audio only: no reading.
  EXPECT_EQ(linkReadingOf({{"a", "inbound-rtp", {{"mediaType", "audio"}}}}), std::nullopt);
}

TEST(StreamLink, IntervalsAfterARestartCountFromZero) {
  StreamLinkReading prev;
  prev.packets = 1000;
  prev.lost = 10;
  StreamLinkReading cur;
  cur.packets = 1500;
  cur.lost = 8;
  cur.rttMs = 12;
  const FromWatchNet n = linkInterval(prev, cur);
  EXPECT_EQ(n.packets, 500);
  EXPECT_EQ(n.lost, 0);  // went down: 0
  EXPECT_EQ(n.rttMs, 12);
  EXPECT_FALSE(n.bufferMs);
  cur.packets = 900;  // restarted
  EXPECT_EQ(linkInterval(prev, cur).packets, 900);
  EXPECT_EQ(linkInterval(std::nullopt, cur).lost, 8);
}

TEST(StreamLink, ByteRateStatusAndCodec) {
  ByteRate rate;
  EXPECT_EQ(rate.kbps(100'000, 1000), 0);       // first reading
  EXPECT_EQ(rate.kbps(std::nullopt, 1500), 0);  // kept the previous one
  EXPECT_EQ(rate.kbps(1'100'000, 2000), 8000);
  EXPECT_EQ(rate.kbps(50, 3000), 0);    // counter restarted
  EXPECT_EQ(rate.kbps(1050, 3000), 0);  // no time passed
  rate.reset();
  EXPECT_EQ(rate.kbps(1'000'000, 4000), 0);

  EXPECT_EQ(codecOfMime(QStringLiteral("video/H264")), VideoCodec::h264);
  EXPECT_EQ(codecOfMime(QStringLiteral("AV1")), VideoCodec::av1);
  EXPECT_EQ(codecOfMime(QStringLiteral("video/VP8")), std::nullopt);
  EXPECT_EQ(codecOfMime(std::nullopt), std::nullopt);

  const FromWatchStatus s = streamStatus(300.4, 29.97, 1920, 1080, 8000, QStringLiteral("video/H264"));
  EXPECT_EQ(s.frames, 300);
  EXPECT_EQ(statsLine(s), QStringLiteral("1920x1080 · 30 fps · 8000 kbps · H.264"));
  EXPECT_EQ(statsLine(std::nullopt), std::nullopt);
  EXPECT_EQ(streamStatus(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt).width, 0);
}

}  // namespace
}  // namespace tovrin::app
