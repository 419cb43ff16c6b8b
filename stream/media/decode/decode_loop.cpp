/*
 * Decodes received H.264 and AV1 units one at a time, puts each picture in a slot that holds one,
 * and sends an event for it. run_decode_loop starts the loop and feeds handle until the channel
 * closes; start must have succeeded first, because the software decoder is used without a check.
 * H.264 falls back from the main decoder to OpenH264 and then stays there, while AV1 has no second
 * decoder and ends with Av1Unavailable. After a failed decode the main or AV1 decoder is dropped,
 * and a keyframe is requested so that decoding can start afresh.
 */
#include "stream/media/decode/decode_loop.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stream/media/decode/decoder_availability.h"
#include "stream/media/decode/viewer_log.h"
#include "stream/media/encode/av1_sequence_header.h"

namespace tovrin::stream_media {

namespace {

// A decoder may take in units before it gives a picture, so only 30 feeds with no picture between
// them count as one failure.
constexpr std::uint32_t kEmptyFeedLimit = 30;
// Failures count only while no picture comes between them: the third moves H.264 to OpenH264, the
// twentieth ends AV1.
constexpr std::uint32_t kH264FailureLimit = 3;
constexpr std::uint32_t kAv1FailureLimit = 20;
constexpr auto kKeyframeAskAgain = std::chrono::seconds(1);
// One picture's time at 60 a second; a unit whose handling takes longer is counted as slow.
constexpr auto kSlowWork = std::chrono::nanoseconds(16'667'000);
constexpr auto kPacePeriod = std::chrono::seconds(10);

struct ObuSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The maximum frame size of the first sequence header OBU the unit carries, if it parses.
std::optional<ObuSize> sequence_header_size(ByteView unit) {
  std::size_t pos = 0;
  while (pos < unit.size()) {
    const std::uint8_t header = unit[pos];
    // Without the size bit there is no telling where the next OBU starts, so the walk ends.
    if ((header & 0x02) == 0) {
      return std::nullopt;
    }
    // The extension bit adds one more header byte before the size.
    std::size_t at = pos + 1 + ((header & 0x04) != 0 ? 1 : 0);
    std::uint64_t size = 0;
    bool complete = false;
    // The size is LEB128: seven bits a byte, lowest first, with the top bit set while more follow.
    // Bytes 0x85 0x01 give 5 + (1 << 7) = 133.
    for (int i = 0; i < 8 && at < unit.size(); ++i) {
      const std::uint8_t byte = unit[at++];
      size |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    // The test of complete must come first: when the unit ends right after the header, at can lie
    // past the end and the subtraction would wrap.
    if (!complete || size > unit.size() - at) {
      return std::nullopt;
    }
    // Bits 3 to 6 hold the OBU type, and 1 is a sequence header: 0x0A & 0x78 is 0x08.
    if ((header & 0x78) == 0x08) {
      const Av1SequenceInfo info = parse_av1_sequence_header(unit.subspan(at, static_cast<std::size_t>(size)));
      if (info.status == 2 || info.max_width == 0 || info.max_height == 0) {
        return std::nullopt;
      }
      return ObuSize{info.max_width, info.max_height};
    }
    pos = at + static_cast<std::size_t>(size);
  }
  return std::nullopt;
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

DecoderSource real_decoders() {
  return DecoderSource{
      [] { return h264_mf_decoder_available(); },
      [](VideoCodec codec, std::uint32_t width, std::uint32_t height) { return open_mf_decoder(codec, width, height); },
      [] { return open_openh264_decoder(); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

// The first timestamp is taken as it is, and later ones add their signed distance from the one
// before. After 4294967290, a timestamp of 5 is 11 ticks on and gives 4294967301. Steps must stay
// below half the 32-bit range, or they read as going the other way.
std::int64_t TimestampUnwrapper::extend(std::uint32_t timestamp) {
  if (last_) {
    // The signed difference follows a wrap forward and a small step back alike.
    extended_ += static_cast<std::int32_t>(timestamp - *last_);
  } else {
    extended_ = timestamp;
  }
  last_ = timestamp;
  return extended_;
}

DecodeLoop::DecodeLoop(std::shared_ptr<LatestFrameSlot> slot, base::Sender<DecodeEvent> events, bool cpu_chosen,
                       DecoderSource source, std::shared_ptr<spdlog::logger> log)
    : slot_(std::move(slot)),
      events_(std::move(events)),
      cpu_chosen_(cpu_chosen),
      source_(std::move(source)),
      log_(log ? std::move(log) : viewer_logger(kDecodeTarget)) {}

DecodeLoop::~DecodeLoop() = default;

bool DecodeLoop::start() {
  h264_.use_openh264 = cpu_chosen_ || !source_.h264_main_available();
  if (cpu_chosen_) {
    log_->info("H.264 decode: openh264 on the CPU, as chosen");
  }
  // Opened even when the main decoder is in use, because handle_h264 can switch to it in the
  // middle of the stream.
  auto soft = source_.open_soft();
  if (!soft.ok()) {
    log_->error("openh264 decoder failed to start error={}", soft.error().message);
    return false;
  }
  soft_ = std::move(soft).value();
  open_h264_decoder();
  // Starts the first report period here; left at the clock's zero, the first unit could trigger a
  // report at once.
  last_report_ = source_.now();
  return true;
}

void DecodeLoop::open_h264_decoder() {
  if (h264_.use_openh264 || h264_.decoder) {
    return;
  }
  const auto began = source_.now();
  // The size is a fixed starting value; the size reported for a picture comes from the picture
  // itself. A failed open is not tried again, since use_openh264 is never cleared.
  auto opened = source_.open_main(VideoCodec::H264, 1920, 1080);
  if (!opened.ok()) {
    log_->warn("H.264 Media Foundation decoder would not open; openh264 decodes error={}", opened.error().message);
    h264_.use_openh264 = true;
    return;
  }
  h264_.decoder = std::move(opened).value();
  log_->info("H.264 decode: Media Foundation on_gpu={} open_ms={}", h264_.decoder->on_gpu(),
             whole_ms(source_.now() - began));
}

void DecodeLoop::handle(const ReceivedUnit& unit) {
  if (previous_arrival_) {
    max_gap_ = std::max(max_gap_, unit.arrival - *previous_arrival_);
  }
  previous_arrival_ = unit.arrival;
  ++pace_units_;
  const auto began = source_.now();
  // Runs for every unit, even one that is then dropped, so the unwrapper sees each step and both
  // codecs share one time line. 3000 ticks become 333333 units of 100 ns.
  const std::int64_t time = decoder_time(unwrap_.extend(unit.timestamp));
  if (unit.codec == VideoCodec::H264) {
    handle_h264(unit, time);
  } else {
    handle_av1(unit, time);
  }
  const auto work = source_.now() - began;
  max_work_ = std::max(max_work_, work);
  if (work > kSlowWork) {
    ++slow_;
  }
  report_pace();
}

// Driven by units, not by a timer: silence logs nothing, and the first unit after a long pause
// brings the report with that gap in it.
void DecodeLoop::report_pace() {
  const auto now = source_.now();
  if (now - last_report_ < kPacePeriod) {
    return;
  }
  log_->info("viewer decode pace units={} max_gap_ms={} max_work_ms={} slow={}", pace_units_, whole_ms(max_gap_),
             whole_ms(max_work_), slow_);
  // previous_arrival_ is kept, so a gap that spans two periods counts in the later one.
  pace_units_ = 0;
  max_gap_ = {};
  max_work_ = {};
  slow_ = 0;
  last_report_ = now;
}

void DecodeLoop::handle_h264(const ReceivedUnit& unit, std::int64_t time) {
  const ByteView bytes = unit.bytes ? ByteView(*unit.bytes) : ByteView();
  if (h264_.use_openh264) {
    decode_soft(bytes);
    return;
  }
  if (!h264_.decoder && !unit.keyframe) {
    // A new decoder starts only on a keyframe. The request for it may have been lost (a sender
    // drops requests that come too close together), so it is repeated once a second.
    if (h264_.asked_at && unit.arrival - *h264_.asked_at >= kKeyframeAskAgain) {
      // Moving the mark spaces the requests: after a failure at 0 s, a unit at 0.4 s is dropped
      // silently, one at 1.1 s asks again, and the next request waits until 2.1 s or later.
      h264_.asked_at = unit.arrival;
      send(KeyframeNeeded{});
    }
    return;
  }
  if (!h264_.decoder) {
    open_h264_decoder();
    // The failed open has switched to OpenH264, and this unit is a keyframe, so it goes there at
    // once instead of being lost.
    if (!h264_.decoder) {
      decode_soft(bytes);
      return;
    }
  }
  auto fed = feed_mf_decoder(*h264_.decoder, bytes, time);
  if (!fed.ok()) {
    // h264_failed sends the request; this marks its time, so the repeat above waits a full second.
    h264_.asked_at = unit.arrival;
    h264_failed(fed.error().message);
    return;
  }
  auto pictures = std::move(fed).value();
  if (pictures.empty()) {
    if (++h264_.empty_feeds >= kEmptyFeedLimit) {
      h264_.asked_at = unit.arrival;
      h264_failed(fmt::format("{} units without a picture", kEmptyFeedLimit));
    }
    return;
  }
  h264_.failures = 0;
  h264_.empty_feeds = 0;
  // One unit may give several pictures. Each gets its own event, but the slot keeps only the last
  // one not yet taken.
  for (auto& picture : pictures) {
    emit(std::move(picture), VideoCodec::H264, false);
  }
}

void DecodeLoop::h264_failed(const std::string& error) {
  // Read before the reset, because the log lines below still need it.
  const bool on_gpu = h264_.decoder && h264_.decoder->on_gpu();
  h264_.decoder.reset();
  h264_.empty_feeds = 0;
  ++h264_.failures;
  if (h264_.failures < kH264FailureLimit) {
    log_->warn("H.264 Media Foundation decode failed; a new decoder at the next keyframe error={} on_gpu={}", error,
               on_gpu);
  } else {
    h264_.use_openh264 = true;
    log_->warn(
        "H.264 Media Foundation decode keeps failing; openh264 decodes from the next keyframe error={} "
        "on_gpu={} failures={}",
        error, on_gpu, h264_.failures);
  }
  // Needed on both paths: neither a new decoder nor OpenH264, which has not seen the earlier
  // units, can start in the middle of a picture sequence.
  send(KeyframeNeeded{});
}

// An error and a picture are handled independently, so one result can cause both a request and a
// frame. Errors are not counted, as there is no further decoder to fall back to.
void DecodeLoop::decode_soft(ByteView bytes) {
  SoftDecodeResult result = soft_->decode(bytes);
  if (result.error) {
    log_->debug("decode error; asking for a keyframe error={}", *result.error);
    send(KeyframeNeeded{});
  }
  if (result.picture) {
    emit(std::move(*result.picture), VideoCodec::H264, true);
  }
}

void DecodeLoop::handle_av1(const ReceivedUnit& unit, std::int64_t time) {
  // An AV1 unit releases the main H.264 decoder; if H.264 returns, a new one opens at a keyframe.
  h264_.decoder.reset();
  if (av1_given_up_ || (av1_wait_keyframe_ && !unit.keyframe)) {
    return;
  }
  const ByteView bytes = unit.bytes ? ByteView(*unit.bytes) : ByteView();
  std::optional<Av1Size> frame_size;
  bool size_known = false;
  if (unit.keyframe) {
    const Av1FrameSize found = find_av1_sequence_header(bytes);
    if (found.found) {
      frame_size = Av1Size{found.width, found.height};
    }
    if (auto header = sequence_header_size(bytes)) {
      av1_last_size_ = {header->width, header->height};
      size_known = true;
    }
  }
  if (!av1_) {
    if (frame_size) {
      av1_last_size_ = *frame_size;
      size_known = true;
    }
    // The size from find_av1_sequence_header wins over the one from sequence_header_size. If this
    // unit gave neither, 1920x1080 is used, not a size remembered from earlier.
    const Av1Size open_size = size_known ? av1_last_size_ : Av1Size{1920, 1080};
    if (!unit.keyframe) {
      send(KeyframeNeeded{});
      return;
    }
    if (!open_av1(open_size)) {
      return;
    }
  } else if (frame_size && *frame_size != av1_open_size_) {
    // frame_size is set only on keyframes, so the old decoder is replaced where a new one can
    // start.
    log_->info("AV1 size changed; new decoder size={}x{}", frame_size->width, frame_size->height);
    av1_.reset();
    if (!open_av1(*frame_size)) {
      return;
    }
  }
  // Reached only with an open decoder; a size refused in open_av1 returns earlier and leaves the
  // wait set.
  av1_wait_keyframe_ = false;
  auto fed = feed_mf_decoder(*av1_, bytes, time);
  if (!fed.ok()) {
    av1_failed(fed.error().message, av1_->on_gpu());
    return;
  }
  auto pictures = std::move(fed).value();
  // A unit without a picture is neither success nor failure here: the count stays as it was.
  if (!pictures.empty()) {
    av1_failures_ = 0;
  }
  for (auto& picture : pictures) {
    emit(std::move(picture), VideoCodec::Av1, false);
  }
}

bool DecodeLoop::open_av1(Av1Size size) {
  if (!picture_size_allowed(size.width, size.height)) {
    // A size from the stream, not a limit of this PC: a failed unit, not the end of AV1.
    av1_failed(
        fmt::format("AV1 picture of {}x{} is above {}x{}", size.width, size.height, kMaxPictureSide, kMaxPictureSide),
        false);
    return false;
  }
  auto opened = source_.open_main(VideoCodec::Av1, size.width, size.height);
  // Unlike a refused size, this is final at the first try: handle_av1 drops every later unit.
  if (!opened.ok()) {
    log_->error("AV1 decoder failed to open; this PC cannot show AV1 error={}", opened.error().message);
    av1_given_up_ = true;
    send(Av1Unavailable{});
    return false;
  }
  av1_ = std::move(opened).value();
  av1_open_size_ = size;
  return true;
}

void DecodeLoop::av1_failed(const std::string& error, bool on_gpu) {
  log_->warn("AV1 decode failed error={} on_gpu={}", error, on_gpu);
  av1_.reset();
  av1_wait_keyframe_ = true;
  // Failures 1 to 19 ask for a keyframe; the twentieth sends Av1Unavailable instead.
  if (++av1_failures_ < kAv1FailureLimit) {
    send(KeyframeNeeded{});
    return;
  }
  av1_given_up_ = true;
  log_->error("AV1 decode keeps failing; given up failures={}", av1_failures_);
  send(Av1Unavailable{});
}

void DecodeLoop::emit(Nv12Picture picture, VideoCodec codec, bool cpu) {
  auto frame = std::make_shared<DecodedFrame>();
  frame->generation = ++generation_;
  frame->width = picture.width;
  frame->height = picture.height;
  frame->picture = std::move(picture);
  // Built before the frame is moved into the slot, since the pointer is null afterwards. The put
  // comes before the send, so the event never runs ahead of its picture.
  const Decoded event{codec, cpu, frame->width, frame->height};
  slot_->put(std::move(frame));
  send(event);
}

void DecodeLoop::send(DecodeEvent event) {
  events_.send(std::move(event));
}

void run_decode_loop(base::Receiver<ReceivedUnit> units, std::shared_ptr<LatestFrameSlot> slot,
                     base::Sender<DecodeEvent> events, bool cpu_chosen, DecoderSource source) {
  DecodeLoop loop(std::move(slot), std::move(events), cpu_chosen, std::move(source), nullptr);
  if (!loop.start()) {
    return;
  }
  while (auto unit = units.recv()) {
    loop.handle(*unit);
    unit.reset();  // the unit's bytes go as soon as it is handled
  }
}

}  // namespace tovrin::stream_media
