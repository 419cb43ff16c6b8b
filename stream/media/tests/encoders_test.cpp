/*
 * Checks how a video encoder is chosen and opened, which bitrates it settles on, and whether its
 * output decodes back to the source pictures. The choice tests feed tables and encoder lists to
 * the selection functions, then open encoders with an empty list or through a fake hardware
 * backend. That backend is process-wide state, installed before the list is made and removed at
 * the end of its test. The software tests push moving pictures through a real encoder, decode the
 * result and compare luma. Log checks work by swapping spdlog's default logger for one that writes
 * to memory.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "stream/media/encode/mf_encoder.h"
#include "stream/media/encode/openh264_encoder.h"
#include "stream/media/encode/video_encoder.h"
#include "stream/media/encode/x264_encoder.h"
#include "stream/media/tests/h264_decoder.h"
#include "stream/media/tests/pattern.h"

namespace tovrin::stream_media {
namespace {

using testing::H264Decoder;
using testing::moving_pattern;

// Captures log lines for one test.
class LogCapture {
 public:
  // The sink keeps the last 64 lines and drops older ones. The current default logger is saved
  // before it is replaced, so the destructor can put it back.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    // Level name and message only, without a timestamp, so a test can match fixed text such as
    // "warning no AV1 encoder opened".
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
  // tests log as before.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Matches within one line at a time; text that spans two log calls is not found.
  bool contains(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(EncoderChoice, CeilingsVendorIdsAndThreads) {
  struct Ceil {
    std::uint32_t height, fps;
    VideoCodec codec;
    std::uint32_t kbps;
  };
  // Rows sit on both sides of each limit: for H.264, 720 rows at 30 fps allow 3000 kbps and 721
  // rows allow 6000. A step from 30 to 31 fps also moves to a higher ceiling, and AV1 gets lower
  // ceilings than H.264.
  const Ceil ceilings[] = {
      {720, 30, VideoCodec::H264, 3000},  {721, 30, VideoCodec::H264, 6000},  {1080, 31, VideoCodec::H264, 10000},
      {1081, 30, VideoCodec::Av1, 6000},  {1440, 60, VideoCodec::Av1, 10000}, {1441, 30, VideoCodec::H264, 20000},
      {4320, 60, VideoCodec::Av1, 18000}, {480, 31, VideoCodec::Av1, 3000},
  };
  for (const auto& c : ceilings) {
    EXPECT_EQ(kbps_ceiling(c.height, c.fps, c.codec), c.kbps) << c.height << "/" << c.fps;
  }
  EXPECT_EQ(parse_vendor_id("VEN_10DE"), 0x10DEu);
  // Repeated prefixes and a leading plus are accepted, but trailing text rejects the whole id. The
  // digits are hexadecimal, so "100000000" is 2^32, one more than 32 bits can hold, and gives no
  // value instead of wrapping to 0.
  EXPECT_EQ(parse_vendor_id("VEN_VEN_1002"), 0x1002u);
  EXPECT_EQ(parse_vendor_id("+8086"), 0x8086u);
  EXPECT_EQ(parse_vendor_id("VEN_10DE&DEV_1"), std::nullopt);
  EXPECT_EQ(parse_vendor_id("software"), std::nullopt);
  EXPECT_EQ(parse_vendor_id("VEN_"), std::nullopt);
  EXPECT_EQ(parse_vendor_id("100000000"), std::nullopt);
  // The lookup ignores case; an id without a known name comes back in upper case.
  EXPECT_EQ(vendor_name("ven_10de"), "NVIDIA");
  EXPECT_EQ(vendor_name("VEN_8086"), "Intel");
  EXPECT_EQ(vendor_name("ven_abcd"), "VEN_ABCD");
  // Half the processors, held between 2 and 8: 5 gives 2 after rounding down, 1 gives 0 and is
  // raised to 2, 64 gives 32 and is cut to 8.
  for (auto [cpus, threads] : {std::pair{16u, 8u}, {5u, 2u}, {1u, 2u}, {64u, 8u}, {0u, 2u}, {12u, 6u}}) {
    EXPECT_EQ(x264_threads_for(cpus), threads) << cpus;
  }
}

TEST(EncoderChoice, X264ThreadsCountTheProcessorsTheProcessMayUse) {
  // Masks as sched_getaffinity gives them, also wider than the 1024 of a plain cpu_set_t.
  struct Case {
    // Processor numbers to set in the mask; each must be below width, which counts bits.
    std::vector<int> cpus;
    std::size_t width;
    unsigned count;
    std::uint32_t threads;
  };
  const Case cases[] = {
      {{0, 1}, 1024, 2, 2},
      {{3}, 1024, 1, 2},
      {{}, 1024, 0, 2},
      {{0, 2, 4, 6, 8, 10}, 1024, 6, 3},
      {{1500, 1501, 2000, 2047}, 2048, 4, 2},
  };
  for (const auto& c : cases) {
    // The size is in bytes, rounded up to whole mask words: 2048 bits take 256 bytes. The _S
    // macros and cpus_in_mask must all get this same size, or they would miss high processors or
    // run past the mask.
    const std::size_t bytes = CPU_ALLOC_SIZE(c.width);
    cpu_set_t* mask = CPU_ALLOC(c.width);
    ASSERT_NE(mask, nullptr);
    // CPU_ALLOC does not clear the memory, so stray bits would be counted without this.
    CPU_ZERO_S(bytes, mask);
    for (int cpu : c.cpus) {
      CPU_SET_S(static_cast<std::size_t>(cpu), bytes, mask);
    }
    // The widest row sets bit 2047, the last one of its mask, so a count that stopped at 1024 bits
    // would give 0 instead of 4.
    EXPECT_EQ(cpus_in_mask(mask, bytes), c.count) << c.cpus.size() << " of " << c.width;
    EXPECT_EQ(x264_threads_for(cpus_in_mask(mask, bytes)), c.threads);
    CPU_FREE(mask);
  }

  // Pinned to two processors, as `taskset -c 0,1` would: two threads, however many the machine has.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  // Skips before the affinity is changed, so there is nothing to restore on this way out.
  if (CPU_COUNT(&before) < 2) {
    GTEST_SKIP() << "the test runs on fewer than two processors";
  }
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the two lowest processors from the allowed set, since a container or cpuset may not
  // permit 0 and 1.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  // Both values are read while the thread is pinned and checked only after the old mask is back,
  // so the rest of the process does not stay on two processors.
  const unsigned pinned = usable_cpus();
  const std::uint32_t threads = x264_preset(60).threads;
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 2u);
  EXPECT_EQ(threads, 2u);
  EXPECT_EQ(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&before)));
}

TEST(EncoderChoice, PickPrefersTheCaptureAdapterAndBgra) {
  const AdapterLuid capture{7, 0};
  const AdapterLuid other{9, 0};
  // The order matters because a Listed pick holds an index into this vector. Entry 0 is on the
  // capture adapter but fails the BGRA condition, so index 2 wins for H.264.
  const std::vector<MfEncoderInfo> list = {
      {"no-bgra", "VEN_10DE", capture, false, true, VideoCodec::H264},
      {"elsewhere", "VEN_1002", other, true, true, VideoCodec::H264},
      {"here", "VEN_8086", capture, true, true, VideoCodec::H264},
      {"av1", "VEN_8086", other, true, true, VideoCodec::Av1},
  };
  using K = EncoderPick::Kind;
  EXPECT_EQ(choose_encoder_pick(list, capture, VideoCodec::H264), (EncoderPick{K::Listed, 2}));
  // When no entry is on the capture adapter, the first usable one of the codec is taken, here
  // index 1; another adapter's hardware still comes before the CPU.
  EXPECT_EQ(choose_encoder_pick(list, AdapterLuid{1, 1}, VideoCodec::H264), (EncoderPick{K::Listed, 1}));
  EXPECT_EQ(choose_encoder_pick(list, capture, VideoCodec::Av1), (EncoderPick{K::Listed, 3}));
  // With nothing usable, H.264 goes to the CPU encoder, while AV1 is reported as missing because
  // there is no software pick for it.
  EXPECT_EQ(choose_encoder_pick({list[0]}, capture, VideoCodec::H264), (EncoderPick{K::Cpu, 0}));
  EXPECT_EQ(choose_encoder_pick({}, capture, VideoCodec::Av1), (EncoderPick{K::Missing, 0}));
  EXPECT_TRUE(any_hw_av1_encoder(list));
  EXPECT_FALSE(any_hw_av1_encoder({list[0], list[1]}));
}

TEST(EncoderChoice, EmptyListFallsBackToOpenH264) {
  // With no backend installed, listing succeeds with an empty list; it is not an error.
  auto listed = list_mf_encoders();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value().empty());
  LogCapture log;
  const EncoderRequest h264{320, 180, 30, 2'000'000, VideoCodec::H264, StreamEncoder::Auto};
  auto enc = open_video_encoder({}, std::nullopt, h264);
  ASSERT_TRUE(enc.ok()) << enc.error().message;
  EXPECT_EQ(enc.value()->describe(), "openh264, software (CPU)");
  // Using the CPU encoder for an H.264 request is silent. Only the change of codec below logs a
  // warning.
  EXPECT_TRUE(log.lines().empty());

  EncoderRequest av1 = h264;
  av1.codec = VideoCodec::Av1;
  auto fallback = open_video_encoder({}, std::nullopt, av1);
  ASSERT_TRUE(fallback.ok());
  // The codec has to be read from the opened encoder, since it can differ from the requested one.
  EXPECT_EQ(fallback.value()->codec(), VideoCodec::H264);
  EXPECT_TRUE(log.contains("warning no AV1 encoder opened; H.264 instead error=no encoder for this codec on this PC"));

  // An explicit x264 request has no fallback: without the library, opening fails instead of
  // choosing openh264.
  EncoderRequest x264 = h264;
  x264.encoder = StreamEncoder::X264;
  auto missing = open_video_encoder({}, std::nullopt, x264, std::string("/nonexistent/libtovrin-x264.so"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "x264 is not installed (libtovrin-x264.so beside tovrin-stream)");
  EXPECT_FALSE(x264_installed("libtovrin-x264.so"));  // never a search-path load
}

// A hardware backend that lists encoders but can be told to fail their opening.
class FakeTransform final : public HardwareTransform {
 public:
  // The first flag is what has_codec_api reports. The second makes only the MaxBitRate setting
  // fail, which drives MfEncoder into constant rate.
  explicit FakeTransform(bool codec_api, bool refuse_peak = false) : codec_api_(codec_api), refuse_peak_(refuse_peak) {}
  // Succeeds for any frame, even an empty one, and passes the frame's time through, so a failed
  // encode in a test must come from the caller.
  base::Result<std::optional<EncoderOutput>> encode(const CapturedFrame& frame) override {
    return std::optional<EncoderOutput>(EncoderOutput{frame.time_100ns, Bytes{0, 0, 0, 1, 0x65}});
  }
  bool has_codec_api() const override { return codec_api_; }
  base::Result<void> set_codec_value(CodecSetting setting, std::uint32_t value) override {
    if (refuse_peak_ && setting == CodecSetting::MaxBitRate) {
      return base::make_error("refused", "E_INVALIDARG");
    }
    values[setting] = value;
    return {};
  }
  // Holds the last accepted value of each setting; a refused one is not recorded. Reading an unset
  // key through operator[] inserts and returns 0.
  std::map<CodecSetting, std::uint32_t> values;

 private:
  bool codec_api_;
  bool refuse_peak_;
};

// Tests keep their own shared pointer to this object after installing it, so they can change the
// list or make opening fail between two calls.
class FakeBackend final : public HardwareEncoderBackend {
 public:
  std::vector<MfEncoderInfo> listed;
  bool fail_open = false;
  // Filters the current list on each call, so clearing it later makes encoders disappear that an
  // earlier listing returned.
  std::vector<MfEncoderInfo> enumerate(VideoCodec codec) override {
    std::vector<MfEncoderInfo> out;
    for (const auto& e : listed) {
      if (e.codec == codec) {
        out.push_back(e);
      }
    }
    return out;
  }
  base::Result<std::unique_ptr<HardwareTransform>> open(const MfEncoderInfo&, const EncoderRequest&) override {
    if (fail_open) {
      return base::make_error("open", "SetOutputType: refused");
    }
    return std::unique_ptr<HardwareTransform>(std::make_unique<FakeTransform>(true));
  }
};

TEST(EncoderChoice, HardwareFallbacks) {
  auto backend = std::make_shared<FakeBackend>();
  backend->listed = {{"Fake H264", "VEN_10DE", std::nullopt, true, true, VideoCodec::H264},
                     {"Fake AV1", "VEN_10DE", std::nullopt, true, true, VideoCodec::Av1}};
  set_hardware_encoder_backend(backend);
  const auto list = list_mf_encoders().value();
  // The backend answers for one codec at a time, so two entries mean that both codecs were
  // queried. H.264 comes first, which makes index 1 below the AV1 encoder.
  ASSERT_EQ(list.size(), 2u);
  const EncoderRequest av1{320, 180, 60, 2'000'000, VideoCodec::Av1, StreamEncoder::Auto};

  auto hw = open_video_encoder(list, std::nullopt, av1);
  ASSERT_TRUE(hw.ok());
  EXPECT_EQ(hw.value()->describe(), "NVIDIA AV1, hardware");

  LogCapture log;
  // Opening now fails in two stages: AV1 hardware, then H.264 hardware, and openh264 is what
  // remains. Each stage leaves its own warning, checked below.
  backend->fail_open = true;
  auto cpu = open_video_encoder(list, std::nullopt, av1);
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(cpu.value()->describe(), "openh264, software (CPU)");
  EXPECT_TRUE(log.contains("no AV1 encoder opened; H.264 instead error=Fake AV1: SetOutputType: refused"));
  EXPECT_TRUE(log.contains("hardware encoder failed to open; using the CPU encoder=Fake H264"));

  backend->listed.clear();  // the encoders vanish between listing and opening
  // The old list still names the encoder, but opening looks it up again and finds nothing. The
  // error is "vanished" and not the fake's refusal, so the lookup comes before the backend's open.
  auto vanished = open_mf_encoder({EncoderPick::Kind::Listed, 1}, list, av1);
  ASSERT_FALSE(vanished.ok());
  EXPECT_EQ(vanished.error().message, "Fake AV1 vanished");
  // An index past the two entries gives an error and does not read outside the list.
  EXPECT_FALSE(open_mf_encoder({EncoderPick::Kind::Listed, 5}, list, av1).ok());
  set_hardware_encoder_backend(nullptr);
}

TEST(MfEncoderRates, PeakVbrCapsAndConstantRateDoesNot) {
  const EncoderRequest req{1920, 1080, 60, 12'000'000, VideoCodec::H264, StreamEncoder::Auto};
  auto vbr_transform = std::make_unique<FakeTransform>(true);
  // Borrowed before the move; valid only as long as the encoder that now owns the transform.
  auto* vbr_values = vbr_transform.get();
  MfEncoder vbr("VEN_8086", VideoCodec::H264, req, std::move(vbr_transform));
  EXPECT_TRUE(vbr.peak_vbr());
  // The mean rate stops at the 10000 kbps ceiling for 1080 rows at 60 fps, while the peak keeps
  // the full 12 Mbit/s requested. After the change to 15 Mbit/s the mean stays at 10 and only the
  // peak rises.
  EXPECT_EQ(vbr.opening_rate(), 10'000'000u);
  EXPECT_EQ(vbr_values->values[CodecSetting::MaxBitRate], 12'000'000u);
  // Two seconds of pictures: 60 fps times 2.
  EXPECT_EQ(vbr_values->values[CodecSetting::GopSize], 120u);
  ASSERT_TRUE(vbr.set_bitrate(15'000'000).ok());
  EXPECT_EQ(vbr_values->values[CodecSetting::MeanBitRate], 10'000'000u);
  EXPECT_EQ(vbr_values->values[CodecSetting::MaxBitRate], 15'000'000u);
  vbr.force_keyframe();
  EXPECT_EQ(vbr_values->values[CodecSetting::ForceKeyFrame], 1u);

  // This transform refuses the peak setting, so the encoder falls back to constant rate. The mean
  // then takes the whole 15 Mbit/s, with no cap.
  auto cbr_transform = std::make_unique<FakeTransform>(true, true);
  auto* cbr_values = cbr_transform.get();
  MfEncoder cbr("VEN_1002", VideoCodec::H264, req, std::move(cbr_transform));
  EXPECT_FALSE(cbr.peak_vbr());
  EXPECT_EQ(cbr_values->values[CodecSetting::RateControlMode], kRateControlCbr);
  ASSERT_TRUE(cbr.set_bitrate(15'000'000).ok());
  EXPECT_EQ(cbr_values->values[CodecSetting::MeanBitRate], 15'000'000u);

  // Without a codec API a rate change is an error, not a silent no-op.
  MfEncoder bare("VEN_1002", VideoCodec::Av1, req, std::make_unique<FakeTransform>(false));
  ASSERT_FALSE(bare.set_bitrate(1'000'000).ok());
  EXPECT_EQ(bare.set_bitrate(1'000'000).error().message, "no codec API");
  EXPECT_FALSE(bare.encode(CapturedFrame{}).ok());
}

// Totals from one run: units are encoder outputs, pictures are what the decoder gave back. The
// size and colour space are those of the last picture, and min_psnr only ever falls, so it shows
// the worst one.
struct RoundTrip {
  int units = 0;
  int keyframes = 0;
  int pictures = 0;
  double min_psnr = 99;
  int width = 0;
  int height = 0;
  int colorspace = 0;
  bool first_is_idr = false;
};

// Encodes and decodes frame by frame, comparing each decoded picture with its source. Pairing is
// by count, so the encoder must keep the input order and skip no frame.
RoundTrip round_trip(VideoEncoder& enc, std::uint32_t w, std::uint32_t h, int frames) {
  RoundTrip rt;
  H264Decoder decoder;
  ReadBack reference;
  std::vector<std::vector<std::uint8_t>> sources;
  for (int i = 0; i < frames; ++i) {
    // Times are in 100 ns units, about 33.3 ms apart for 30 fps: frame 3 is at 1'999'999.
    const auto frame = moving_pattern(w, h, i, 1'000'000 + i * 333'333);
    auto src = read_back_frame(reference, frame, w, h, w, h);
    // Copies the first w*h bytes, the luma plane, because the decoder may deliver a picture only
    // after later frames have been read back.
    sources.emplace_back(src.value().begin(), src.value().begin() + static_cast<long>(w) * h);
    auto out = enc.encode(frame);
    EXPECT_TRUE(out.ok()) << out.error().message;
    // An empty result is a valid answer for a skipped frame; it adds no unit, so callers notice it
    // in the totals.
    if (!out.ok() || !out.value()) {
      continue;
    }
    EXPECT_EQ(out.value()->time, frame.time_100ns);
    const Bytes unit = split_nal_units(out.value()->bytes);
    const bool idr = has_idr_slice(unit);
    if (rt.units == 0) {
      rt.first_is_idr = idr;
    }
    ++rt.units;
    rt.keyframes += idr;
    std::vector<testing::DecodedPicture> pictures;
    EXPECT_GE(decoder.decode(unit, pictures), 0);
    for (const auto& p : pictures) {
      const auto& s = sources[static_cast<std::size_t>(rt.pictures)];
      rt.min_psnr = std::min(rt.min_psnr, testing::psnr(p.luma.data(), s.data(), s.size()));
      rt.width = p.width;
      rt.height = p.height;
      rt.colorspace = p.colorspace;
      ++rt.pictures;
    }
  }
  return rt;
}

TEST(SoftwareEncoders, OpenH264RoundTrip) {
  auto enc = open_video_encoder({}, std::nullopt, {160, 96, 30, 3'000'000, VideoCodec::H264, StreamEncoder::Auto});
  ASSERT_TRUE(enc.ok());
  const auto rt = round_trip(*enc.value(), 160, 96, 12);
  EXPECT_EQ(rt.units, 12);
  EXPECT_EQ(rt.pictures, 12);
  EXPECT_TRUE(rt.first_is_idr);
  // Twelve frames stay within one keyframe interval, so only the first is an IDR.
  EXPECT_EQ(rt.keyframes, 1);
  EXPECT_EQ(rt.width, 160);
  EXPECT_EQ(rt.height, 96);
  EXPECT_EQ(rt.colorspace, AVCOL_SPC_BT709);
  EXPECT_GT(rt.min_psnr, 30.0);

  // A rate change starts a new library encoder with a keyframe; a forced keyframe comes next.
  ASSERT_TRUE(enc.value()->set_bitrate(1'000'000).ok());
  // Frame times must keep rising across calls: the round trip ended at 4'666'663.
  auto after = enc.value()->encode(moving_pattern(160, 96, 20, 9'000'000));
  ASSERT_TRUE(after.ok() && after.value());
  EXPECT_TRUE(has_idr_slice(after.value()->bytes));
  // A normal frame in between shows that the keyframe request is used up once, so the next IDR can
  // only come from force_keyframe.
  auto plain = enc.value()->encode(moving_pattern(160, 96, 21, 9'300'000));
  ASSERT_TRUE(plain.ok() && plain.value());
  EXPECT_FALSE(has_idr_slice(plain.value()->bytes));
  enc.value()->force_keyframe();
  auto forced = enc.value()->encode(moving_pattern(160, 96, 22, 9'600'000));
  ASSERT_TRUE(forced.ok() && forced.value());
  EXPECT_TRUE(has_idr_slice(forced.value()->bytes));

  // A new picture size re-parameterises with a keyframe; odd sizes round down to even.
  auto resized = enc.value()->encode(moving_pattern(121, 67, 23, 9'900'000));
  ASSERT_TRUE(resized.ok() && resized.value());
  EXPECT_TRUE(has_idr_slice(resized.value()->bytes));
  // A fresh decoder can start here only because the resized picture is a self-contained keyframe.
  H264Decoder decoder;
  std::vector<testing::DecodedPicture> pics;
  decoder.decode(split_nal_units(resized.value()->bytes), pics);
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].width, 120);
  EXPECT_EQ(pics[0].height, 66);

  auto too_big = enc.value()->encode(CapturedFrame{FrameBuffer::make(4096, 1716), 0, 4096, 1716});
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.error().message.starts_with("openh264 encode: "));
  // The size is a valid one, so the missing texture alone causes this error.
  EXPECT_EQ(enc.value()->encode(CapturedFrame{nullptr, 0, 160, 96}).error().message,
            "the software encoder needs a GPU texture to read back");
}

TEST(SoftwareEncoders, OpenH264IsSetUpOnceAtOpen) {
  auto opened = open_video_encoder({}, std::nullopt, {320, 180, 30, 2'000'000, VideoCodec::H264, StreamEncoder::Auto});
  ASSERT_TRUE(opened.ok());
  // Borrowed from the result, which keeps ownership. A non-null cast also proves that Auto with an
  // empty list chose openh264.
  auto* enc = dynamic_cast<OpenH264Encoder*>(opened.value().get());
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->setups(), 1u);
  auto first = enc->encode(moving_pattern(320, 180, 0, 0));
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_TRUE(has_idr_slice(first.value()->bytes));
  EXPECT_EQ(enc->setups(), 1u) << "the first picture of the opened size needs no new encoder";
  // A first picture of another size changes the parameters only.
  auto other = open_video_encoder({}, std::nullopt, {320, 180, 30, 2'000'000, VideoCodec::H264, StreamEncoder::Auto});
  ASSERT_TRUE(other.ok());
  auto* resized = dynamic_cast<OpenH264Encoder*>(other.value().get());
  auto small = resized->encode(moving_pattern(160, 96, 0, 0));
  ASSERT_TRUE(small.ok() && small.value());
  EXPECT_TRUE(has_idr_slice(small.value()->bytes));
  H264Decoder decoder;
  std::vector<testing::DecodedPicture> pics;
  decoder.decode(split_nal_units(small.value()->bytes), pics);
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].width, 160);
  // Still one setup although the picture went from 320x180 to 160x96.
  EXPECT_EQ(resized->setups(), 1u);
}

TEST(SoftwareEncoders, X264RoundTripThroughTheLibrary) {
  ASSERT_TRUE(x264_installed(TOVRIN_X264_PATH));
  // The explicit x264 choice outranks the requested AV1 codec, so the stream is H.264.
  auto enc = open_video_encoder({}, std::nullopt, {160, 96, 30, 3'000'000, VideoCodec::Av1, StreamEncoder::X264},
                                std::string(TOVRIN_X264_PATH));
  ASSERT_TRUE(enc.ok()) << enc.error().message;
  EXPECT_TRUE(enc.value()->is_x264());
  EXPECT_EQ(enc.value()->codec(), VideoCodec::H264);
  EXPECT_EQ(enc.value()->max_fps(), 60u);
  const auto rt = round_trip(*enc.value(), 160, 96, 12);
  EXPECT_EQ(rt.units, 12);
  EXPECT_EQ(rt.pictures, 12);
  EXPECT_TRUE(rt.first_is_idr);
  EXPECT_EQ(rt.colorspace, AVCOL_SPC_BT709);
  EXPECT_GT(rt.min_psnr, 30.0);

  enc.value()->force_keyframe();
  auto forced = enc.value()->encode(moving_pattern(160, 96, 30, 9'000'000));
  ASSERT_TRUE(forced.ok() && forced.value());
  EXPECT_TRUE(has_idr_slice(forced.value()->bytes));
  // Another size is skipped until the encoder is reopened.
  LogCapture log;
  auto other = enc.value()->encode(moving_pattern(200, 96, 31, 9'300'000));
  // A skipped frame is a success without output, so callers must check both the result and the
  // optional.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value().has_value());
  EXPECT_TRUE(log.contains("x264: a frame of another size skipped until the reopen frame=200x96 opened=160x96"));
  auto* x264 = dynamic_cast<X264Encoder*>(enc.value().get());
  ASSERT_NE(x264, nullptr);
  // Rates are given in bits per second and kept in kbps: 2'500'000 becomes 2500, and 99'000'000 is
  // cut to the ceiling.
  ASSERT_TRUE(x264->set_bitrate(2'500'000).ok());
  EXPECT_EQ(x264->kbps(), 2500u);
  ASSERT_TRUE(x264->set_bitrate(99'000'000).ok());
  EXPECT_EQ(x264->kbps(), 3000u);  // the 720-row, 30 fps ceiling
}

TEST(SoftwareEncoders, X264RatesAndRefusals) {
  ASSERT_TRUE(x264_installed(TOVRIN_X264_PATH));
  struct Case {
    EncoderRequest req;
    std::uint32_t kbps;
  };
  // The result is the smaller of request and ceiling: 3000 stays below 10000, while 12000 is cut
  // to 10000 at 60 fps and to 6000 at 30.
  const Case cases[] = {
      {{1920, 1080, 60, 3'000'000, VideoCodec::H264, StreamEncoder::X264}, 3000},
      {{1920, 1080, 60, 12'000'000, VideoCodec::H264, StreamEncoder::X264}, 10000},
      {{1920, 1080, 30, 12'000'000, VideoCodec::H264, StreamEncoder::X264}, 6000},
  };
  for (const auto& c : cases) {
    auto enc = open_x264_encoder(TOVRIN_X264_PATH, c.req);
    ASSERT_TRUE(enc.ok()) << enc.error().message;
    // A cast to a reference throws on the wrong type, so no null check is needed.
    EXPECT_EQ(dynamic_cast<X264Encoder&>(*enc.value()).kbps(), c.kbps);
  }
  auto refused = open_x264_encoder(TOVRIN_X264_PATH, {161, 96, 0, 1'000'000, VideoCodec::H264, StreamEncoder::X264});
  ASSERT_FALSE(refused.ok());
  // The message repeats the request as given, with the rate converted to kbps.
  EXPECT_EQ(refused.error().message, "x264 refused 161x96 at 0 fps, 1000 kbps, preset veryfast");
  const auto settings = x264_preset(0);
  // Even at 0 fps the keyframe interval is not zero.
  EXPECT_EQ(settings.keyint, 2u);
}

TEST(SoftwareEncoders, LoaderRefusesAnotherBuild) {
  // The file loads but reports another build number, and is refused with both numbers in the
  // message.
  auto wrong = load_x264_library(TOVRIN_WRONG_X264_PATH);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, std::string(TOVRIN_WRONG_X264_PATH) + " is x264 build 164, this helper wants 165");
  auto absent = load_x264_library("/nonexistent/libtovrin-x264.so");
  ASSERT_FALSE(absent.ok());
  // Only the path prefix is compared, not the reason that follows it.
  EXPECT_TRUE(absent.error().message.starts_with("/nonexistent/libtovrin-x264.so: "));
}

}  // namespace
}  // namespace tovrin::stream_media
