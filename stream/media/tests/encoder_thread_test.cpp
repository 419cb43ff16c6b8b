/*
 * Drives the encoder loop with fake encoders and clocks set by hand, mostly one pass at a time on
 * the test's thread. Rig holds the outer ends of the loop's channels: frames and commands go in,
 * encoded units come out. What happened inside is read from the shared EncoderLog, the shared
 * stats and the list of reopen requests. Since the clocks move only when a test moves them,
 * pacing, throttling and timestamps can be checked exactly. The last test runs the real thread
 * function instead.
 */
#include "stream/media/encode/encoder_thread.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <future>

namespace tovrin::stream_media {
namespace {

// What the fake encoders saw, shared with the test after the encoder moved into the loop.
struct EncoderLog {
  std::vector<CapturedFrame> encoded;
  // Counts over all the fakes that share this log, so a key frame forced on a reopened encoder
  // shows up here as well.
  int forced = 0;
  std::vector<std::uint32_t> bitrates;
  int created = 0;
  // The failure it causes clears this flag, while fail_every_encode stays until the test resets
  // it.
  bool fail_next_encode = false;
  bool fail_every_encode = false;
  bool refuse_bitrate = false;
  std::deque<Bytes> outputs;  // AV1 outputs to hand out in order
};

// The NAL types are 9 (delimiter), 5 (IDR) and 1 (plain slice). The slices have three-byte start
// codes on purpose, so the tests can see the loop drop the delimiter and write four-byte codes.
const Bytes kAud{0, 0, 0, 1, 0x09, 0xF0};
const Bytes kIdr{0, 0, 1, 0x65, 0x88, 0x80};
const Bytes kSlice{0, 0, 1, 0x41, 0x9A, 0x02};

// Stands in for a real encoder. For H.264 it makes up a delimiter and a slice, with an IDR first
// and after each forced key frame; for AV1 it hands out the outputs queued in the log.
class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(std::shared_ptr<EncoderLog> log, VideoCodec codec, std::uint32_t max_fps, std::string name)
      : log_(std::move(log)), codec_(codec), max_fps_(max_fps), name_(std::move(name)) {
    log_->created += 1;
  }
  base::Result<std::optional<EncoderOutput>> encode(const CapturedFrame& frame) override {
    // Recorded before the failure check, so failed attempts count as encoded frames too.
    log_->encoded.push_back(frame);
    if (log_->fail_next_encode || log_->fail_every_encode) {
      log_->fail_next_encode = false;
      return base::make_error("fake", "device lost");
    }
    Bytes bytes;
    if (codec_ == VideoCodec::Av1) {
      if (log_->outputs.empty()) {
        // Success without output, as from an encoder that has nothing to give yet.
        return std::optional<EncoderOutput>();
      }
      bytes = log_->outputs.front();
      log_->outputs.pop_front();
    } else {
      bytes = kAud;
      const Bytes& body = (first_ || keyframe_) ? kIdr : kSlice;
      bytes.insert(bytes.end(), body.begin(), body.end());
    }
    // Reached only when a unit is handed out, so a key frame request survives a failed encode.
    first_ = keyframe_ = false;
    return std::optional<EncoderOutput>(EncoderOutput{frame.time_100ns, bytes});
  }
  void force_keyframe() override {
    keyframe_ = true;
    log_->forced += 1;
  }
  base::Result<void> set_bitrate(std::uint32_t bps) override {
    // A refused bitrate is recorded as well.
    log_->bitrates.push_back(bps);
    if (log_->refuse_bitrate) {
      return base::make_error("fake", "refused");
    }
    return {};
  }
  std::string describe() const override { return name_; }
  std::uint32_t max_fps() const override { return max_fps_; }
  VideoCodec codec() const override { return codec_; }
  bool is_x264() const override { return false; }

 private:
  std::shared_ptr<EncoderLog> log_;
  VideoCodec codec_;
  std::uint32_t max_fps_;
  std::string name_;
  bool first_ = true;
  bool keyframe_ = false;
};

// Replaces spdlog's default logger during a test and puts the old one back at the end. It is
// declared before the Rig, so the loop is gone before the logger changes back. Only the last 256
// messages are kept.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : sink_->last_formatted()) {
      // Adds one per matching line, however often the text occurs in it.
      n += l.find(text) != std::string::npos;
    }
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// The defaults describe an encoder that already fits the 64 x 48 frames most tests push, so
// nothing reopens unless a test changes something.
struct Options {
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t max_fps = 60;
  std::uint32_t fps = 60;
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  bool scaler = false;
  ResolutionStep step = ResolutionStep::Native;
  std::int64_t wall_subsec_ns = 0;
};

// The loop under a manual clock, with its channels' other ends.
struct Rig {
  explicit Rig(Options o = {}) {
    // Two slots: a third frame sent without a pass in between is refused as full.
    auto [ftx, frx] = base::channel<CapturedFrame>(2);
    auto [ctx, crx] = base::channel<EncoderCommand>();
    auto [utx, urx] = base::channel<EncodedUnit>();
    frames = std::move(ftx);
    commands = std::move(ctx);
    units = std::move(urx);
    // The loop's constructor gets no other word of the size, rate and bitrate in use, so these
    // must match the encoder that is already open.
    stats->width = o.width;
    stats->height = o.height;
    stats->fps = o.fps;
    stats->bitrate_bps = 2'000'000;
    // The callback captures this, so a Rig must stay where it was built. It reads fail_reopen and
    // reopen_max_fps at each call, which lets a test change them midway, and it records requests
    // that fail too.
    auto reopen = [this](const EncoderRequest& r) -> base::Result<std::unique_ptr<VideoEncoder>> {
      requests.push_back(r);
      if (fail_reopen) {
        return base::make_error("fake", "no encoder today");
      }
      return std::unique_ptr<VideoEncoder>(
          std::make_unique<FakeEncoder>(log, r.codec, reopen_max_fps, "reopened " + std::to_string(requests.size())));
    };
    std::unique_ptr<GpuScaler> scaler;
    if (o.scaler) {
      scaler = std::move(GpuScaler::create(o.width, o.height, o.width, o.height).value());
    }
    // The first two clocks read the Rig's fields live; the wall clock reading is copied and stays
    // fixed.
    EncoderClocks clocks{[this] { return mono_us; }, [this] { return capture_100ns; },
                         [s = o.wall_subsec_ns] { return s; }};
    loop = std::make_unique<EncoderLoop>(std::move(frx), std::move(crx), std::move(utx),
                                         std::make_unique<FakeEncoder>(log, o.codec, o.max_fps, "first"), stats, reopen,
                                         std::move(scaler), o.step, clocks);
  }

  // A frame without a picture (size only) or with a small picture.
  CapturedFrame frame(std::uint32_t w, std::uint32_t h, bool picture = false) {
    CapturedFrame f{picture ? std::shared_ptr<const FrameBuffer>(FrameBuffer::make(w, h)) : nullptr, next_time, w, h};
    // The time is in units of 100 ns, so this step is one frame at 60 per second.
    next_time += 166'667;
    return f;
  }
  EncoderLoop::Pass push_and_pass(CapturedFrame f) {
    EXPECT_EQ(frames.try_send(std::move(f)), base::SendStatus::Sent);
    // With a wait of zero the pass handles what is queued and does not block.
    return loop->pass(std::chrono::milliseconds(0));
  }
  std::vector<EncodedUnit> drain() {
    std::vector<EncodedUnit> out;
    while (true) {
      auto got = units.try_recv();
      // Stops on an empty channel as well as on a closed one.
      if (got.status != base::RecvStatus::Item) {
        return out;
      }
      out.push_back(std::move(*got.item));
    }
  }

  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  std::shared_ptr<EncoderStats> stats = std::make_shared<EncoderStats>();
  std::vector<EncoderRequest> requests;
  bool fail_reopen = false;
  std::uint32_t reopen_max_fps = 60;
  std::int64_t mono_us = 5'000'000;
  std::int64_t capture_100ns = 0;
  std::int64_t next_time = 10'000'000;
  base::Sender<CapturedFrame> frames;
  base::Sender<EncoderCommand> commands;
  base::Receiver<EncodedUnit> units;
  // Declared last and so destroyed first, while the fields its callbacks read still exist.
  std::unique_ptr<EncoderLoop> loop;
};

TEST(EncoderThread, NewestFrameWinsAndUnitsAreShaped) {
  Rig rig;
  auto a = rig.frame(64, 48);
  auto b = rig.frame(64, 48);
  const auto newest_time = b.time_100ns;
  ASSERT_EQ(rig.frames.try_send(a), base::SendStatus::Sent);
  ASSERT_EQ(rig.frames.try_send(b), base::SendStatus::Sent);
  EXPECT_EQ(rig.frames.try_send(rig.frame(64, 48)), base::SendStatus::Full);  // capture drops the new one
  EXPECT_EQ(rig.loop->pass(std::chrono::milliseconds(0)), EncoderLoop::Pass::Continue);
  ASSERT_EQ(rig.log->encoded.size(), 1u);
  EXPECT_EQ(rig.log->encoded[0].time_100ns, newest_time);
  // Both frames were taken from the channel; the older one was then skipped without being encoded.
  EXPECT_EQ(rig.stats->frames_taken, 2u);
  EXPECT_EQ(rig.stats->frames_skipped, 1u);
  auto units = rig.drain();
  ASSERT_EQ(units.size(), 1u);
  // The delimiter is gone and the IDR's start code has grown from three bytes to four, which makes
  // the 7 bytes counted below.
  EXPECT_EQ(*units[0].data, (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x80}));
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ(units[0].codec, VideoCodec::H264);
  EXPECT_EQ(rig.stats->units_out, 1u);
  EXPECT_EQ(rig.stats->keyframes_out, 1u);
  EXPECT_EQ(rig.stats->bytes_out, 7u);
  EXPECT_EQ(rig.stats->description(), "first");

  rig.push_and_pass(rig.frame(64, 48));
  units = rig.drain();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_FALSE(units[0].keyframe);
}

TEST(EncoderThread, QuietSourceRepeatsOncePerWait) {
  LogCapture log;
  Rig rig;
  rig.commands.send(EncoderCommand::force_keyframe());
  // Before the first frame nothing happens, commands stay unread.
  EXPECT_EQ(rig.loop->pass(std::chrono::milliseconds(0)), EncoderLoop::Pass::Continue);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.log->forced, 0);

  // The first real frame lets the waiting command be read, so the key frame is forced only now.
  rig.push_and_pass(rig.frame(64, 48));
  EXPECT_EQ(rig.log->forced, 1);
  for (int i = 0; i < 3; ++i) {
    rig.capture_100ns = 50'000'000 + i * 10'000'000;
    rig.loop->pass(std::chrono::milliseconds(0));
  }
  EXPECT_EQ(rig.stats->frames_repeated, 3u);
  EXPECT_EQ(rig.stats->frames_taken, 1u);
  ASSERT_EQ(rig.log->encoded.size(), 4u);
  // A repeat is stamped from the capture clock, not with the old frame's time: the last round set
  // it to 50,000,000 + 2 x 10,000,000.
  EXPECT_EQ(rig.log->encoded[3].time_100ns, 70'000'000);
  EXPECT_EQ(rig.log->encoded[3].width, 64u);
  EXPECT_EQ(rig.drain().size(), 4u);
  // Three repeats give one message, because only the change to quiet is logged.
  EXPECT_EQ(log.count("stream source quiet; the last frame goes out once a second"), 1);
  rig.push_and_pass(rig.frame(64, 48));
  rig.push_and_pass(rig.frame(64, 48));
  EXPECT_EQ(log.count("stream source changed again; repeats stop"), 1);
}

TEST(EncoderThread, AKeyFrameAskedForGoesOutAtOnce) {
  {
    // A still source sends nothing after its first frame: the wake brings the key frame, on the
    // last frame, without the once-a-second repeat, so the pass may wait far longer than this.
    LogCapture log;
    Rig rig;
    rig.push_and_pass(rig.frame(64, 48));
    rig.drain();
    // The command goes in before the wake. A wake read first would find nothing asked for and
    // encode nothing, and the request would then wait for the next frame.
    rig.commands.send(EncoderCommand::force_keyframe());
    ASSERT_EQ(rig.frames.try_send(encoder_wake()), base::SendStatus::Sent);
    rig.capture_100ns = 90'000'000;
    auto passed = std::async(std::launch::async, [&] { return rig.loop->pass(std::chrono::minutes(10)); });
    const bool at_once = passed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A future from std::async blocks in its destructor until the task ends. Without closing the
    // channel, a failed check would hang for the rest of the ten minutes.
    if (!at_once) {
      rig.frames.reset();  // ends the waiting pass
    }
    ASSERT_TRUE(at_once) << "the encoder waited for a frame instead";
    EXPECT_EQ(passed.get(), EncoderLoop::Pass::Continue);
    const auto units = rig.drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].keyframe);
    ASSERT_EQ(rig.log->encoded.size(), 2u);
    EXPECT_EQ(rig.log->encoded[1].width, 64u);
    EXPECT_EQ(rig.log->encoded[1].time_100ns, 90'000'000);
    EXPECT_TRUE(rig.requests.empty()) << "the wake is no frame of its own size";
    EXPECT_EQ(rig.stats->frames_taken, 1u);
    EXPECT_EQ(rig.stats->frames_repeated, 1u);
    EXPECT_EQ(log.count("stream source quiet"), 0);

    // A wake with no key frame asked for encodes nothing.
    ASSERT_EQ(rig.frames.try_send(encoder_wake()), base::SendStatus::Sent);
    // A wake still gets the waiting commands read, so the new bitrate reaches the encoder although
    // no frame is encoded.
    rig.commands.send(EncoderCommand::set_bitrate(1'000'000));
    EXPECT_EQ(rig.loop->pass(std::chrono::milliseconds(0)), EncoderLoop::Pass::Continue);
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_EQ(rig.log->bitrates, std::vector<std::uint32_t>{1'000'000});

    // Waiting behind real frames, a wake neither counts as one nor replaces the newest.
    auto newest = rig.frame(64, 48);
    // The wake is queued first and the real frame behind it, so one pass takes both.
    ASSERT_EQ(rig.frames.try_send(encoder_wake()), base::SendStatus::Sent);
    rig.push_and_pass(newest);
    EXPECT_EQ(rig.log->encoded.back().time_100ns, newest.time_100ns);
    EXPECT_EQ(rig.stats->frames_taken, 2u);
    EXPECT_EQ(rig.stats->frames_skipped, 0u);
  }
  {
    // Before the first frame there is nothing to encode again: the request waits for it.
    Rig rig;
    rig.commands.send(EncoderCommand::force_keyframe());
    ASSERT_EQ(rig.frames.try_send(encoder_wake()), base::SendStatus::Sent);
    EXPECT_EQ(rig.loop->pass(std::chrono::milliseconds(0)), EncoderLoop::Pass::Continue);
    EXPECT_EQ(rig.log->forced, 0);
    EXPECT_TRUE(rig.log->encoded.empty());
  }
  {
    // Paced to 30 of 60 frames, the frame right after a request is not the one paced away.
    Rig rig({.fps = 30});
    rig.push_and_pass(rig.frame(64, 48));
    rig.mono_us += 16'667;
    rig.push_and_pass(rig.frame(64, 48));
    ASSERT_EQ(rig.log->encoded.size(), 1u) << "the second frame is paced away";
    rig.mono_us += 16'667;
    rig.push_and_pass(rig.frame(64, 48));
    rig.drain();
    rig.mono_us += 16'667;
    rig.commands.send(EncoderCommand::force_keyframe());
    // Frames one and three went out and two was paced away, so this fourth one would be dropped by
    // the same rhythm. The request lets it through.
    rig.push_and_pass(rig.frame(64, 48));
    const auto units = rig.drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].keyframe);
  }
}

TEST(EncoderThread, PacingKeepsTheAverageRate) {
  struct Case {
    std::uint32_t asked_fps;
    std::int64_t gap_us;
    int frames;
    int expected_out;
  };
  // Expected counts follow from the time covered: 50 frames at 20 ms are one second, so 30 go out
  // at 30 fps. The 45 fps case has no whole-number step, so dropping every nth frame by a fixed
  // divisor would miss it.
  const Case cases[] = {
      {30, 16'667, 60, 30},  // every second frame
      {30, 20'000, 50, 30},  // three of five
      {60, 16'667, 60, 60},  // no pacing at the source rate
      {45, 16'667, 60, 45},
  };
  for (const auto& c : cases) {
    Rig rig({.fps = c.asked_fps});
    for (int i = 0; i < c.frames; ++i) {
      rig.push_and_pass(rig.frame(64, 48));
      rig.mono_us += c.gap_us;
    }
    EXPECT_NEAR(static_cast<int>(rig.log->encoded.size()), c.expected_out, 1) << c.asked_fps << "/" << c.gap_us;
    // Each frame is either encoded or counted as skipped; none may vanish from the statistics.
    EXPECT_EQ(rig.stats->frames_skipped + rig.log->encoded.size(), static_cast<std::uint64_t>(c.frames));
  }
}

TEST(EncoderThread, ReopensForSizePlanAndCodec) {
  Rig rig({.width = 64, .height = 48});
  rig.push_and_pass(rig.frame(64, 48));
  EXPECT_TRUE(rig.requests.empty());

  // Same rate with a new step: no pending flag, the size alone reopens (no picture: the step applies).
  rig.commands.send(EncoderCommand::set_plan(60, ResolutionStep::P720));
  // Scaled to 720 rows, 1366 becomes 1366 x 720 / 768 = 1280.6, and the request asks for 1280.
  rig.push_and_pass(rig.frame(1366, 768));
  ASSERT_EQ(rig.requests.size(), 1u);
  EXPECT_EQ(rig.requests[0], (EncoderRequest{1280, 720, 60, 2'000'000, VideoCodec::H264, StreamEncoder::Auto}));
  EXPECT_EQ(rig.stats->width, 1280u);
  EXPECT_EQ(rig.stats->description(), "reopened 1");
  // The reopened encoder is told to start with a key frame, even though the fake would do so by
  // itself.
  EXPECT_EQ(rig.log->forced, 1);
  auto units = rig.drain();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[1].keyframe);

  // Both commands are read in the same pass, so the single reopen already asks for the new
  // bitrate.
  rig.commands.send(EncoderCommand::set_bitrate(3'000'000));
  rig.commands.send(EncoderCommand::set_plan(30, ResolutionStep::P720));
  rig.push_and_pass(rig.frame(1366, 768));
  ASSERT_EQ(rig.requests.size(), 2u);
  EXPECT_EQ(rig.requests[1].fps, 30u);
  EXPECT_EQ(rig.requests[1].bitrate, 3'000'000u);
  EXPECT_EQ(rig.stats->bitrate_bps, 3'000'000u);

  rig.log->refuse_bitrate = true;
  rig.commands.send(EncoderCommand::set_bitrate(4'000'000));
  rig.commands.send(EncoderCommand::switch_codec(VideoCodec::Av1));
  // The plan now asks for 30 fps, so the clock moves well past one gap of 33 ms before the next
  // frame.
  rig.mono_us += 100'000;
  rig.push_and_pass(rig.frame(1366, 768));
  ASSERT_EQ(rig.requests.size(), 3u);
  EXPECT_EQ(rig.requests[2].codec, VideoCodec::Av1);
  EXPECT_EQ(rig.requests[2].bitrate, 4'000'000u);
  // The old encoder refused the new rate, so the stats keep 3,000,000, while the request for the
  // next encoder asked for 4,000,000.
  EXPECT_EQ(rig.stats->bitrate_bps, 3'000'000u);
  EXPECT_EQ(rig.stats->codec, 1);
  EXPECT_EQ(rig.stats->fps, 30u);
}

TEST(EncoderThread, ShrinkingContentReopensAtTheContentSize) {
  Rig rig({.width = 200, .height = 100});
  rig.push_and_pass(rig.frame(200, 100, true));
  // The window shrank: its buffer keeps the old size, the content is smaller.
  auto shrunk = rig.frame(200, 100, true);
  // The content size is in the frame's own fields, and the buffer stays at 200 x 100. Odd sides go
  // down to even ones, so 101 x 51 reopens at 100 x 50.
  shrunk.width = 101;
  shrunk.height = 51;
  rig.push_and_pass(shrunk);
  ASSERT_EQ(rig.requests.size(), 1u);
  EXPECT_EQ(rig.requests[0].width, 100u);
  EXPECT_EQ(rig.requests[0].height, 50u);
}

TEST(EncoderThread, ScalerFollowsTheStepAndOnlyWithIt) {
  {
    // At 720 rows the width becomes 200 x 720 / 800 = 180. The encoder must be reopened for that
    // size and must be given the scaled picture, not the source.
    Rig rig({.width = 200, .height = 800, .scaler = true, .step = ResolutionStep::P720});
    rig.push_and_pass(rig.frame(200, 800, true));
    ASSERT_EQ(rig.requests.size(), 1u);
    EXPECT_EQ(rig.requests[0].width, 180u);
    EXPECT_EQ(rig.requests[0].height, 720u);
    ASSERT_EQ(rig.log->encoded.size(), 1u);
    ASSERT_TRUE(rig.log->encoded[0].texture);
    EXPECT_EQ(rig.log->encoded[0].texture->width, 180u);
    EXPECT_EQ(rig.log->encoded[0].texture->height, 720u);
  }
  {
    // A frame with a real picture cannot be shrunk without a scaler, so the step is ignored. The
    // frames without a picture in the reopen test do follow it.
    Rig rig({.width = 200, .height = 800, .scaler = false, .step = ResolutionStep::P720});
    rig.push_and_pass(rig.frame(200, 800, true));
    EXPECT_TRUE(rig.requests.empty());  // no scaler: the source size, no reopen
    EXPECT_EQ(rig.log->encoded.size(), 1u);
  }
}

TEST(EncoderThread, FailedReopensAreThrottledAlsoAfterAv1Errors) {
  LogCapture log;
  Rig rig({.codec = VideoCodec::Av1});
  rig.fail_reopen = true;
  // A failing AV1 encode does not end the loop as an H.264 one does. The old encoder stays in use
  // and fails again, which is why the message comes 60 times.
  rig.log->fail_every_encode = true;
  // Each AV1 error asks for H.264; the reopen fails and must not be retried on every frame.
  for (int i = 0; i < 60; ++i) {
    rig.push_and_pass(rig.frame(64, 48));
    rig.mono_us += 100'000;  // 6 s in all
  }
  EXPECT_EQ(log.count("AV1 encode failed; H.264 from the next frame"), 60);
  // Attempts at 0.1 s (the frame after the first error), 2.1 s and 4.1 s: never closer than 2 whole seconds.
  EXPECT_EQ(rig.requests.size(), 3u);
  EXPECT_EQ(log.count("encoder could not be reopened; keeping the old one error=no encoder today"), 3);
  for (const auto& r : rig.requests) {
    EXPECT_EQ(r.codec, VideoCodec::H264);
  }
  rig.fail_reopen = false;
  rig.log->fail_every_encode = false;
  // The last attempt was at 4.1 s and the clock now stands at 9 s, so the throttle allows another
  // one.
  rig.mono_us += 3'000'000;
  rig.push_and_pass(rig.frame(64, 48));
  EXPECT_EQ(rig.stats->codec, 0);
  // Only the new H.264 encoder gave a unit; the 60 failed frames sent nothing.
  EXPECT_EQ(rig.drain().size(), 1u);
}

TEST(EncoderThread, EndConditions) {
  {
    LogCapture log;
    Rig rig;
    // With H.264 there is no other codec to fall back to, so one error ends the stream.
    rig.log->fail_next_encode = true;
    EXPECT_EQ(rig.push_and_pass(rig.frame(64, 48)), EncoderLoop::Pass::End);
    EXPECT_EQ(log.count("encode failed; the stream stops error=device lost"), 1);
  }
  {
    Rig rig;
    // With the receiving end closed, the unit cannot be delivered and the loop stops.
    rig.units.close();
    EXPECT_EQ(rig.push_and_pass(rig.frame(64, 48)), EncoderLoop::Pass::End);
  }
  {
    Rig rig;
    rig.commands.reset();  // a closed command channel reads as empty
    EXPECT_EQ(rig.push_and_pass(rig.frame(64, 48)), EncoderLoop::Pass::Continue);
    rig.frames.try_send(rig.frame(64, 48));
    rig.frames.reset();  // the queued frame still goes out before the close is seen
    EXPECT_EQ(rig.loop->pass(std::chrono::milliseconds(0)), EncoderLoop::Pass::Continue);
    EXPECT_EQ(rig.loop->pass(std::chrono::milliseconds(0)), EncoderLoop::Pass::End);
    EXPECT_EQ(rig.drain().size(), 2u);
  }
}

// A wall clock reading whose offset lands just below the wrap.
std::int64_t subsec_for_offset_near_wrap() {
  std::uint32_t inverse = 2654435761u;  // Newton's iteration for the inverse modulo 2^32
  for (int i = 0; i < 5; ++i) {
    // The start value is the odd factor itself, which is its own inverse in the lowest three bits.
    // Each step doubles the correct bits: 3, 6, 12, 24, 48. Four steps cover all 32, and the fifth
    // changes nothing.
    inverse *= 2u - 2654435761u * inverse;
  }
  // Walks down from just below the wrap until the matching input is a possible nanosecond part,
  // below one billion. About 23 percent of 32-bit values are, so the search ends close to the top.
  for (std::uint32_t target = 0xFFFFFF00u;; --target) {
    const std::uint32_t ns = target * inverse;
    if (ns < 1'000'000'000u) {
      return ns;
    }
  }
}

TEST(EncoderThread, TimestampsStayIncreasingAcrossTheWrap) {
  const std::int64_t subsec = subsec_for_offset_near_wrap();
  Rig rig({.wall_subsec_ns = subsec});
  // The expected start timestamp is the low 32 bits of this product.
  const std::uint32_t offset = static_cast<std::uint32_t>(static_cast<std::uint64_t>(subsec) * 2654435761u);
  ASSERT_GE(offset, 0xFFF00000u);
  // In 100 ns units measured from the first frame, 166,667 is 16.7 ms or 1500 ticks at 90 kHz,
  // 500,000 is 4500 ticks, and 2,000,000 is 18,000 ticks, enough to pass the wrap. The equal and
  // the earlier time must still move on by one tick.
  std::vector<std::int64_t> times = {1'000'000, 1'166'667, 1'166'667, 1'100'000, 1'500'000, 3'000'000};
  for (auto t : times) {
    auto f = rig.frame(64, 48);
    f.time_100ns = t;
    rig.push_and_pass(f);
  }
  const auto units = rig.drain();
  ASSERT_EQ(units.size(), times.size());
  EXPECT_EQ(units[0].timestamp, offset);
  EXPECT_EQ(units[1].timestamp, offset + 1500u);
  EXPECT_EQ(units[2].timestamp, offset + 1501u);  // equal capture time
  EXPECT_EQ(units[3].timestamp, offset + 1502u);  // earlier capture time
  EXPECT_EQ(units[4].timestamp, offset + 4500u);
  EXPECT_LT(units[5].timestamp, offset);  // wrapped past zero
  for (std::size_t i = 1; i < units.size(); ++i) {
    // The unsigned difference wraps along with the timestamps, so read as signed it stays positive
    // across zero, where a plain comparison would fail.
    EXPECT_GT(static_cast<std::int32_t>(units[i].timestamp - units[i - 1].timestamp), 0) << i;
  }
  // This is 100 million seconds, or 9 x 10^12 ticks, of which the low 32 bits remain. Multiplying
  // by 90,000 before dividing would overflow 64 bits.
  EXPECT_EQ(ticks_90khz(1'000'000'000'000'000), static_cast<std::uint32_t>(9'000'000'000'000ull));
}

TEST(EncoderThread, Av1SequenceHeaderIsKeptForKeyFrames) {
  const Bytes td{0x12, 0x00};
  const Bytes seq{0x0A, 0x02, 0x00, 0x00};
  // Both are frame OBUs (type 6) with two bytes of payload. Bits 5 and 6 of the first payload byte
  // are the frame type: 0 in 0x10 for a key frame, 1 in 0x30 for an inter frame.
  const Bytes key{0x32, 0x02, 0x10, 0x00};
  const Bytes delta{0x32, 0x02, 0x30, 0x00};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  Rig rig({.codec = VideoCodec::Av1});
  rig.log->outputs = {cat({td, seq, key}), cat({td, delta}), cat({td, key})};
  for (int i = 0; i < 3; ++i) {
    rig.push_and_pass(rig.frame(64, 48));
  }
  auto units = rig.drain();
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ(*units[1].data, cat({td, delta}));
  EXPECT_FALSE(units[1].keyframe);
  // The third output came without a sequence header. The loop puts in the one kept from the first,
  // after the temporal delimiter and before the frame, so a decoder can start here.
  EXPECT_EQ(*units[2].data, cat({td, seq, key}));
  EXPECT_TRUE(units[2].keyframe);
  EXPECT_EQ(units[2].codec, VideoCodec::Av1);

  // A reopen forgets the header.
  rig.commands.send(EncoderCommand::set_plan(59, ResolutionStep::Native));
  rig.log->outputs = {cat({td, key})};
  rig.push_and_pass(rig.frame(64, 48));
  units = rig.drain();
  ASSERT_EQ(units.size(), 1u);
  // The kept header belonged to the old encoder, so this key frame goes out as it came.
  EXPECT_EQ(*units[0].data, cat({td, key}));
}

TEST(EncoderThread, RunsOnItsOwnThreadUntilTheCaptureStops) {
  auto [ftx, frx] = base::channel<CapturedFrame>(2);
  auto [ctx, crx] = base::channel<EncoderCommand>();
  auto [utx, urx] = base::channel<EncodedUnit>();
  auto log = std::make_shared<EncoderLog>();
  auto stats = std::make_shared<EncoderStats>();
  stats->width = 64;
  stats->height = 48;
  stats->fps = 60;
  std::thread t(
      run_encoder_thread, std::move(frx), std::move(crx), std::move(utx),
      std::make_unique<FakeEncoder>(log, VideoCodec::H264, 60, "fake"), stats,
      [](const EncoderRequest&) -> base::Result<std::unique_ptr<VideoEncoder>> {
        return base::make_error("fake", "none");
      },
      nullptr, ResolutionStep::Native);
  ftx.send(CapturedFrame{nullptr, 1000, 64, 48});
  // Blocks until the encoder thread has delivered, so no sleep is needed.
  auto unit = urx.recv();
  ASSERT_TRUE(unit.has_value());
  EXPECT_TRUE(unit->keyframe);
  // Closing the frame channel is what ends the thread; joining first would wait forever.
  ftx.reset();
  t.join();
  // The thread's sender went away with it, so the closed channel gives no value instead of
  // blocking.
  EXPECT_FALSE(urx.recv().has_value());
}

}  // namespace
}  // namespace tovrin::stream_media
