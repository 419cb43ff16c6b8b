/*
 * Runs the video sender by hand, one pass at a time, between a fake encoder side and a fake room
 * source. Encoded units and commands go in through channels; units come out at the source, while
 * keyframe and bitrate commands come out on the encoder's channel. The clock is a plain number
 * that the tests move, so the one-second keyframe limit needs no real waiting. A source has to be
 * attached before units, requests or rates have anywhere to go or come from.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "stream/src/live/video_sender.h"

namespace tovrin::stream {
namespace {

using media::EncodedUnit;
using media::VideoCodec;
using stream_media::EncoderCommand;

// Records a unit before answering with accept, so got also holds the refused ones. The take_
// methods hand a value out once and clear it, so a test sets it again for each pass that should
// see one.
class FakeSource final : public LiveVideoSource {
 public:
  struct Got {
    std::int64_t ts_us;
    std::uint32_t width, height;
    bool key;
    // Kept to compare addresses: equal pointers show that the payload was shared, not copied.
    const void* bytes;
  };
  bool capture_encoded_frame(const EncodedUnit& unit, std::int64_t ts_us, std::uint32_t w, std::uint32_t h) override {
    got.push_back({ts_us, w, h, unit.keyframe, unit.data->data()});
    return accept;
  }
  bool take_keyframe_request() override { return std::exchange(keyframe, false); }
  void set_keyframe_hook(std::function<void()> h) override { hook = std::move(h); }
  std::optional<std::uint64_t> take_rate_update() override { return std::exchange(rate, std::nullopt); }
  std::optional<LinkReport> take_link_report() override { return std::exchange(report, std::nullopt); }

  std::vector<Got> got;
  bool accept = true;
  bool keyframe = false;
  std::function<void()> hook;
  std::optional<std::uint64_t> rate;
  std::optional<LinkReport> report;
};

EncodedUnit unit(std::uint32_t ts, bool key, VideoCodec codec = VideoCodec::H264) {
  // The fixed payload of 100 bytes makes the byte counter easy to foresee: two units sent are 200
  // bytes.
  return {std::make_shared<const std::vector<std::uint8_t>>(100, std::uint8_t{1}), ts, codec, key};
}

class SenderTest : public ::testing::Test {
 protected:
  // The sender gets the receiving ends for units and commands and the sending end for encoder
  // commands. The test keeps the opposite ends and resets one to play a side that has gone away.
  // The rate starts at 5000 kbps under an upload cap of 8000.
  SenderTest() {
    auto [utx, urx] = base::channel<EncodedUnit>();
    auto [ctx, crx] = base::channel<PumpCommand>();
    auto [etx, erx] = base::channel<EncoderCommand>();
    units = std::move(utx);
    commands = std::move(ctx);
    encoder = std::move(erx);
    stats->width = 1280;
    stats->height = 720;
    counters->current_kbps = 5000;
    sender = std::make_unique<VideoSender>(
        VideoSender::Ends{std::move(urx), std::move(crx), std::move(etx), [this] { ++wakes; }}, stats, counters,
        [this](SenderEvent e) { events.push_back(e); }, 8000, [this] { return now_ms; });
  }
  VideoSender::Pass step() { return sender->pass(std::chrono::milliseconds(0)); }
  void feed(EncodedUnit u) {
    (void)units.send(std::move(u));
    step();
  }
  // Empties the channel, so a call also clears commands that a later check must not see.
  std::vector<EncoderCommand> taken() {
    std::vector<EncoderCommand> out;
    while (auto c = encoder.try_recv().item) {
      out.push_back(*c);
    }
    return out;
  }
  void attach(VideoCodec codec = VideoCodec::H264) {
    (void)commands.send(SetVideoSource{source, codec});
    step();
  }

  base::Sender<EncodedUnit> units;
  base::Sender<PumpCommand> commands;
  base::Receiver<EncoderCommand> encoder;
  std::shared_ptr<stream_media::EncoderStats> stats = std::make_shared<stream_media::EncoderStats>();
  std::shared_ptr<PumpCounters> counters = std::make_shared<PumpCounters>();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::vector<SenderEvent> events;
  int wakes = 0;
  std::int64_t now_ms = 10'000;
  // Declared last and so destroyed first, while the counters, events and clock that its callbacks
  // reach are still alive.
  std::unique_ptr<VideoSender> sender;
};

TEST_F(SenderTest, UnitsWaitForASourceThenForAKeyFrame) {
  // This key frame comes before there is a source and is lost. It does not count as a start for
  // the source attached next, which is why the delta at 3000 is held back.
  feed(unit(0, true));
  EXPECT_EQ(counters->frames_sent, 0u);
  attach();
  feed(unit(3000, false));
  EXPECT_TRUE(source->got.empty());
  feed(unit(6000, true));
  feed(unit(9000, false));
  ASSERT_EQ(source->got.size(), 2u);
  // Timestamps run at 90 kHz, so a tick is 100/9 us: 6000 ticks give 66,666 us in whole numbers.
  EXPECT_EQ(source->got[0].ts_us, 6000 * 100 / 9);
  EXPECT_EQ(source->got[0].width, 1280u);
  EXPECT_EQ(counters->frames_sent, 2u);
  EXPECT_EQ(counters->bytes_sent, 200u);

  // A refused unit moves no counter but clears the wait all the same.
  source->accept = false;
  attach();
  feed(unit(12000, true));
  source->accept = true;
  feed(unit(15000, false));
  EXPECT_EQ(counters->frames_sent, 3u);
  // One more than was counted as sent, because the fake also recorded the refused unit at 12000.
  EXPECT_EQ(source->got.size(), 4u);
}

TEST_F(SenderTest, ACodecMismatchIsReportedOncePerSource) {
  attach(VideoCodec::H264);
  for (int i = 0; i < 3; ++i) {
    feed(unit(i * 3000, true, VideoCodec::Av1));
  }
  EXPECT_TRUE(source->got.empty());
  EXPECT_EQ(events, std::vector<SenderEvent>{SenderEvent::CodecChanged});
  attach(VideoCodec::H264);
  feed(unit(9000, true, VideoCodec::Av1));
  EXPECT_EQ(events.size(), 2u);
  attach(VideoCodec::Av1);
  feed(unit(12000, true, VideoCodec::Av1));
  EXPECT_EQ(source->got.size(), 1u);
}

TEST_F(SenderTest, KeyFrameRequestsAreSpacedBySeconds) {
  attach();
  // The second runs from the last forwarded request. The one sent at 1000 starts a new second, so
  // the request at 1500 is held, and one command at 2100 answers both.
  const std::int64_t request_at[] = {0, 300, 600, 999, 1000, 1500, 2100};
  const bool forwarded[] = {true, false, false, false, true, false, true};
  const auto start = now_ms;
  for (std::size_t i = 0; i < std::size(request_at); ++i) {
    now_ms = start + request_at[i];
    source->keyframe = true;
    step();
    const auto cmds = taken();
    EXPECT_EQ(cmds.size(), forwarded[i] ? 1u : 0u) << request_at[i];
    if (!cmds.empty()) {
      EXPECT_EQ(cmds[0].tag, EncoderCommand::Tag::ForceKeyframe);
    }
  }
  // Counts what the source raised, not what was forwarded: seven requests against three commands.
  EXPECT_EQ(counters->keyframe_requests, std::size(request_at));
}

TEST_F(SenderTest, ARequestInsideTheSecondIsHeldUntilItEnds) {
  attach();
  const auto start = now_ms;
  struct Pass {
    std::int64_t at;
    bool request;
    bool forwarded;
  } passes[] = {{0, true, true}, {300, true, false}, {999, false, false}, {1000, false, true}, {1600, false, false}};
  // The request held at 300 goes out at 1000 without a new one, and the pass at 1600 shows that
  // sending it cleared it.
  for (const Pass& p : passes) {
    now_ms = start + p.at;
    source->keyframe = p.request;
    step();
    EXPECT_EQ(taken().size(), p.forwarded ? 1u : 0u) << p.at;
  }
}

TEST_F(SenderTest, ARequestTheSourceHearsGoesToTheEncoderWithoutWaitingForAPass) {
  attach();
  ASSERT_TRUE(source->hook) << "the source was given no hook";
  const auto start = now_ms;
  source->hook();  // on the source's own thread, between two passes
  // No pass has run since the hook was called, so the command and the wake come from the hook
  // itself.
  auto cmds = taken();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].tag, EncoderCommand::Tag::ForceKeyframe);
  EXPECT_EQ(wakes, 1);

  // The same second's limit as for polled requests, shared with them.
  now_ms = start + 300;
  source->hook();
  source->keyframe = true;
  step();
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(wakes, 1);
  now_ms = start + 1000;
  step();
  EXPECT_EQ(taken().size(), 1u) << "the held request goes when its second is over";
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(counters->keyframe_requests, 3u);

  // A new source takes over the hook; once the sender has ended, a request reaches nothing.
  auto first = source;
  source = std::make_shared<FakeSource>();
  attach();
  EXPECT_FALSE(first->hook);
  ASSERT_TRUE(source->hook);
  commands.reset();
  EXPECT_EQ(step(), VideoSender::Pass::End);
  // Moves well past the one-second limit, so that limit cannot be the reason why the hook reaches
  // nothing.
  now_ms += 5000;
  source->hook();
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(wakes, 2);
}

TEST_F(SenderTest, RoomTargetsAndUploadCaps) {
  attach();
  struct Step {
    std::optional<std::uint64_t> target_bps;
    std::optional<std::uint32_t> cap;
    std::optional<std::uint32_t> sent_kbps;  // SetBitrate, if any
  };
  // One sender runs all the rows, so cap and target carry over: raising the cap from 200 to 20000
  // brings back 7000 without a new target. Targets are cut to whole kbps, so 7,000,999 bits per
  // second becomes 7000.
  const Step steps[] = {
      {std::nullopt, 9000, 5000},                // no target yet: the cap, at most 5000
      {250'000, std::nullopt, 300},              // the floor
      {12'000'000, std::nullopt, 9000},          // the cap
      {12'000'000, std::nullopt, std::nullopt},  // unchanged: nothing sent
      {7'000'999, std::nullopt, 7000},
      {std::nullopt, 200, 300},     // a cap below the floor
      {std::nullopt, 20000, 7000},  // the last target rules
  };
  for (const auto& s : steps) {
    if (s.cap) {
      (void)commands.send(SetUploadCap{*s.cap});
    }
    source->rate = s.target_bps;
    step();
    const auto cmds = taken();
    if (s.sent_kbps) {
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_EQ(cmds[0].tag, EncoderCommand::Tag::SetBitrate);
      EXPECT_EQ(cmds[0].value, *s.sent_kbps * 1000);
      EXPECT_EQ(counters->current_kbps, *s.sent_kbps);
    } else {
      EXPECT_TRUE(cmds.empty());
    }
  }
}

TEST_F(SenderTest, WithoutARoomTargetTheRateFollowsTheLinkReports) {
  attach();
  // Reports carry running totals, so the sender has to work from the difference to the one before.
  // 100 NACKs for 250 packets are 40 %, which takes 5000 down to 4000. The test's clock stands
  // still throughout.
  LinkReport totals{0, 0, std::nullopt, 0.004};
  const auto second = [&](std::uint64_t packets, std::uint64_t nacks) {
    totals.packets_sent += packets;
    totals.nacks += nacks;
    source->report = totals;
    step();
    const auto cmds = taken();
    EXPECT_LE(cmds.size(), 1u);
    return cmds.empty() ? std::nullopt : std::optional<std::uint32_t>(cmds[0].value / 1000);
  };
  EXPECT_EQ(second(0, 0), std::nullopt);  // the first report only starts the count
  EXPECT_EQ(second(250, 100), 4000u);     // NACKs for 40 % of the packets: down by a fifth
  EXPECT_EQ(counters->current_kbps, 4000u);
  EXPECT_EQ(second(250, 100), 3200u);
  EXPECT_EQ(second(250, 10), std::nullopt);  // 4 %: holds
  // 3200 plus 8 % is 3456.
  EXPECT_EQ(second(250, 0), 3456u);          // clean: back up
  std::optional<std::uint32_t> last;
  // At the cap the rate stops changing and no command comes, so last keeps the final rate that was
  // sent.
  for (int i = 0; i < 20; ++i) {
    if (const auto kbps = second(250, 0)) {
      last = kbps;
    }
  }
  EXPECT_EQ(last, 8000u) << "clean seconds climb to the upload cap";

  (void)commands.send(SetUploadCap{2000});
  step();
  ASSERT_EQ(taken().size(), 1u);
  EXPECT_EQ(counters->current_kbps, 2000u) << "the estimate keeps under a lowered cap";
  EXPECT_EQ(second(250, 0), std::nullopt) << "and climbs no higher";

  // A room that sets targets of its own is followed instead.
  source->rate = 6'000'000;
  (void)commands.send(SetUploadCap{8000});
  step();
  taken();
  EXPECT_EQ(counters->current_kbps, 6000u);
  // NACKs for 80 % of the packets would cut the sender's own estimate, but must not move a rate
  // the room has set.
  EXPECT_EQ(second(250, 200), std::nullopt);
  EXPECT_EQ(counters->current_kbps, 6000u);
}

TEST_F(SenderTest, TimestampsContinueAcrossTheWrap) {
  struct Case {
    std::uint32_t previous, next;
    bool wrapped;
  };
  // From 0xFFFFFF00 to 0x100 is 512 ticks forward modulo 2^32, so it is a wrap. From 0x80000000 to
  // 0x7FFFFFFF the number falls too, but by a single tick, which is a step back.
  const Case cases[] = {{0xFFFFFF00u, 0x100u, true},
                        {0x100u, 0x200u, false},
                        {0x200u, 0x100u, false},
                        {0x80000000u, 0x7FFFFFFFu, false},
                        {0x7FFFFFFFu, 0x80000000u, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp_wrapped(c.previous, c.next), c.wrapped) << c.previous << " -> " << c.next;
  }

  attach();
  feed(unit(0xFFFFFF00u, true));
  feed(unit(0x100u, false));
  feed(unit(0x50u, false));  // a step back is no second wrap
  ASSERT_EQ(source->got.size(), 3u);
  EXPECT_GT(source->got[1].ts_us, source->got[0].ts_us);
  EXPECT_EQ(source->got[1].ts_us, extended_timestamp_us(1, 0x100u));
  EXPECT_EQ(source->got[2].ts_us, extended_timestamp_us(1, 0x50u));
}

TEST_F(SenderTest, TheRecordingTapGetsTheSameBytes) {
  // With room for one unit and nobody reading yet, the first fills the channel and the second is
  // counted as dropped.
  auto [tx, rx] = base::channel<RecordUnit>(1);
  RecordingUnitTap tap{tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<std::atomic<std::uint64_t>>(0)};
  (void)commands.send(SetRecordTap{tap});
  attach();
  // The recording must get its units even while the room refuses them.
  source->accept = false;
  feed(unit(0, true));
  feed(unit(3000, false));
  EXPECT_EQ(*tap.sent, 1u);
  EXPECT_EQ(*tap.dropped, 1u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.item);
  EXPECT_EQ(got.item->unit.data->data(), source->got[0].bytes);
}

TEST_F(SenderTest, EndsWhenAnInputCloses) {
  // Closed commands are an ordinary end and raise no event, unlike the closed unit channel in the
  // next test.
  commands.reset();
  EXPECT_EQ(step(), VideoSender::Pass::End);
  EXPECT_TRUE(events.empty());
}

TEST_F(SenderTest, TheEncoderGoneIsReported) {
  units.reset();
  EXPECT_EQ(step(), VideoSender::Pass::End);
  EXPECT_EQ(events, std::vector<SenderEvent>{SenderEvent::EncoderEnded});
}

}  // namespace
}  // namespace tovrin::stream
