/*
 * Runs the encoder side of a stream: takes captured frames from one channel and commands from
 * another, encodes, and sends timestamped units to a third. Each pass() picks a frame (the newest
 * waiting one, or a repeat of the last), applies queued commands, then hands over to handle(),
 * which reopens the encoder if needed, paces, scales, encodes and sends. Commands mostly record
 * what is asked, and handle() brings the encoder in line with it. The loop ends when the frame
 * channel closes, units can no longer be sent, or an encode fails on a codec other than AV1.
 */
#include "stream/media/encode/encoder_thread.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>

#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

namespace {

std::int64_t steady_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// A clock set before 1970 gives -1, which the constructor turns into a timestamp offset of 0.
std::int64_t wall_subsec_ns_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? -1 : ts.tv_nsec;
}

// A failed exchange reloads `seen`, so the loop also ends when another thread has stored a value
// at least as large.
void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t seen = target.load();
  while (value > seen && !target.compare_exchange_weak(seen, value)) {
  }
}

// The picture size the frame really holds: a content size smaller than its buffer wins, so a
// window that shrinks makes the encoder follow it instead of waiting for the old size forever.
std::pair<std::uint32_t, std::uint32_t> source_size(const CapturedFrame& frame) {
  if (!frame.texture) {
    return {frame.width, frame.height};
  }
  // A frame size of 0 means unknown and falls back to the texture. A 1280x720 content in a
  // 1920x1080 texture gives 1280x720.
  const std::uint32_t w = frame.width ? std::min(frame.texture->width, frame.width) : frame.texture->width;
  const std::uint32_t h = frame.height ? std::min(frame.texture->height, frame.height) : frame.texture->height;
  return {w, h};
}

}  // namespace

EncoderClocks EncoderClocks::real() {
  return {steady_us, qpc_now_100ns, wall_subsec_ns_now};
}

// Converts 100 ns units to 90 kHz ticks, rounding down; zero or negative gives 0 and the result
// wraps at 32 bits. For 333333: 333 x 9 = 2997, plus 333 x 9 / 1000 = 2, makes 2999.
std::uint32_t ticks_90khz(std::int64_t delta_100ns) {
  if (delta_100ns <= 0) {
    return 0;
  }
  // delta x 9 / 1000 without overflow: split off whole multiples of 1000.
  const std::uint64_t d = static_cast<std::uint64_t>(delta_100ns);
  const std::uint64_t ticks = (d / 1000) * 9 + (d % 1000) * 9 / 1000;
  return static_cast<std::uint32_t>(ticks);
}

// `encoder` and `stats` must not be null, and `stats` must already hold the size, rate and bitrate
// the encoder was opened with: they become the state that later requests are compared against.
EncoderLoop::EncoderLoop(base::Receiver<CapturedFrame> frames, base::Receiver<EncoderCommand> commands,
                         base::Sender<EncodedUnit> units, std::unique_ptr<VideoEncoder> encoder,
                         std::shared_ptr<EncoderStats> stats, EncoderReopen reopen, std::unique_ptr<GpuScaler> scaler,
                         ResolutionStep step, EncoderClocks clocks)
    : frames_(std::move(frames)),
      commands_(std::move(commands)),
      units_(std::move(units)),
      encoder_(std::move(encoder)),
      stats_(std::move(stats)),
      reopen_(std::move(reopen)),
      scaler_(std::move(scaler)),
      clocks_(std::move(clocks)),
      step_(step) {
  const std::int64_t subsec = clocks_.wall_subsec_ns();
  // Only the low 32 bits of the product are kept, so streams begin at differing timestamps.
  ts_offset_ = subsec < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(subsec) * 2654435761u);
  asked_codec_ = encoder_->codec();
  stats_->codec = static_cast<std::uint8_t>(asked_codec_);
  stats_->set_description(encoder_->describe());
  enc_width_ = stats_->width;
  enc_height_ = stats_->height;
  // At least 1, since the pacing divides by the rate.
  asked_fps_ = std::max(1u, stats_->fps.load());
  asked_bitrate_ = stats_->bitrate_bps;
  start_us_ = clocks_.monotonic_us();
}

EncoderLoop::~EncoderLoop() {
  // The encoder goes last, after everything that might still refer to its output.
  last_frame_.reset();
  sequence_header_.reset();
  reopen_ = nullptr;
  scaler_.reset();
  stats_.reset();
  units_.reset();
  commands_.close();
  frames_.close();
  encoder_.reset();
}

// Sent through the frame channel, this ends the wait in pass() early so that queued commands are
// read; it is not counted as a frame.
CapturedFrame encoder_wake() {
  return CapturedFrame{};
}

bool is_encoder_wake(const CapturedFrame& frame) {
  // Capture never sends a frame of no size.
  return !frame.texture && frame.width == 0 && frame.height == 0;
}

// Waits at most `wait` for a frame. A timeout repeats the last frame; before the first frame there
// is nothing to repeat, and commands stay queued.
EncoderLoop::Pass EncoderLoop::pass(std::chrono::milliseconds wait) {
  auto got = frames_.recv_for(wait);
  CapturedFrame frame;
  if (got.status == base::RecvStatus::Closed) {
    return Pass::End;
  }
  if (got.status == base::RecvStatus::Timeout) {
    if (!last_frame_) {
      return Pass::Continue;
    }
    if (!quiet_) {
      spdlog::info("stream source quiet; the last frame goes out once a second");
    }
    // The repeat gets the current capture time; with the old one its timestamp would not move on
    // with the clock.
    frame = CapturedFrame{last_frame_->texture, clocks_.capture_100ns(), last_frame_->width, last_frame_->height};
    stats_->frames_repeated += 1;
    quiet_ = true;
  } else {
    // Newest frame wins: anything already waiting replaces the one in hand. Wakes are no frames.
    std::optional<CapturedFrame> newest;
    // Empties the channel without waiting. Three frames in the queue count as three taken and two
    // skipped.
    for (auto item = std::move(got.item); item; item = frames_.try_recv().item) {
      if (is_encoder_wake(*item)) {
        continue;
      }
      stats_->frames_taken += 1;
      if (newest) {
        stats_->frames_skipped += 1;
      }
      newest = std::move(*item);
    }
    if (!newest) {
      // Only a wake: a key frame asked for goes out now on the last frame; before the first frame
      // the commands wait for it, as they do on a quiet source.
      if (!last_frame_ || !apply_commands()) {
        return Pass::Continue;
      }
      stats_->frames_repeated += 1;
      return handle(
          CapturedFrame{last_frame_->texture, clocks_.capture_100ns(), last_frame_->width, last_frame_->height}, true);
    }
    if (quiet_) {
      spdlog::info("stream source changed again; repeats stop");
    }
    frame = std::move(*newest);
    // A copy stays behind for later repeats before handle() takes the frame.
    last_frame_ = frame;
    quiet_ = false;
  }
  const bool keyframe = apply_commands();
  return handle(std::move(frame), keyframe);
}

// Drains all queued commands and tells whether a key frame was among them. Codec and rate changes
// only set a flag, so several in one batch cost a single reopen in handle().
bool EncoderLoop::apply_commands() {
  bool keyframe = false;
  while (true) {
    auto got = commands_.try_recv();
    if (got.status != base::RecvStatus::Item) {
      return keyframe;
    }
    const EncoderCommand& c = *got.item;
    switch (c.tag) {
      case EncoderCommand::Tag::ForceKeyframe:
        encoder_->force_keyframe();
        keyframe = true;
        break;
      case EncoderCommand::Tag::SetBitrate:
        if (auto r = encoder_->set_bitrate(c.value); r) {
          stats_->bitrate_bps = c.value;
        } else {
          spdlog::debug("encoder refused a bitrate change error={}", r.error().message);
        }
        // Kept even when the encoder refused it, so the next reopen asks for the new bitrate.
        asked_bitrate_ = c.value;
        break;
      case EncoderCommand::Tag::SwitchCodec: {
        const VideoCodec codec = c.flag == 1 ? VideoCodec::Av1 : VideoCodec::H264;
        if (codec != asked_codec_) {
          asked_codec_ = codec;
          reopen_pending_ = true;
        }
        break;
      }
      case EncoderCommand::Tag::SetPlan: {
        const std::uint32_t fps = std::max(1u, c.value);
        if (fps != asked_fps_) {
          reopen_pending_ = true;
        }
        asked_fps_ = fps;
        // A new step needs no reopen flag: handle() derives the target size from it and notices
        // the difference. Values above 3 fall back to Native.
        step_ = c.flag <= 3 ? static_cast<ResolutionStep>(c.flag) : ResolutionStep::Native;
        break;
      }
    }
  }
}

// Takes one frame through to a sent unit. Continue also covers frames dropped on the way; End
// stops the thread. `key_asked` lets the frame past the pacing.
EncoderLoop::Pass EncoderLoop::handle(CapturedFrame frame, bool key_asked) {
  const auto [src_w, src_h] = source_size(frame);
  // Without a scaler a textured frame can only be encoded at its own size, so the step is ignored.
  const ResolutionStep in_force = (!frame.texture || scaler_) ? step_ : ResolutionStep::Native;
  const auto [target_w, target_h] = size_for_step(src_w, src_h, in_force);

  bool replaced = false;
  if (target_w != enc_width_ || target_h != enc_height_ || reopen_pending_) {
    const std::int64_t now = clocks_.monotonic_us();
    // Whole seconds are compared, so a failed reopen blocks the next try for two full seconds: 1.9
    // s divides to 1 and still waits. Meanwhile the frame goes on to the old encoder.
    const bool throttled = last_failed_reopen_us_ && (now - *last_failed_reopen_us_) / 1'000'000 <= 1;
    if (!throttled) {
      // A stream running on x264 asks for x264 again; otherwise the choice is left open.
      const EncoderRequest request{target_w,     target_h,
                                   asked_fps_,   asked_bitrate_,
                                   asked_codec_, encoder_->is_x264() ? StreamEncoder::X264 : StreamEncoder::Auto};
      auto opened = reopen_(request);
      if (!opened) {
        spdlog::warn("encoder could not be reopened; keeping the old one error={}", opened.error().message);
        last_failed_reopen_us_ = now;
      } else {
        // The old encoder is released only here, after the new one has opened, so a failed reopen
        // leaves a working one.
        encoder_ = std::move(opened.value());
        encoder_->force_keyframe();
        // The codec obtained may differ from the one asked for; later switch commands are compared
        // with what is really running.
        asked_codec_ = encoder_->codec();
        stats_->codec = static_cast<std::uint8_t>(asked_codec_);
        stats_->set_description(encoder_->describe());
        stats_->width = target_w;
        stats_->height = target_h;
        stats_->fps = std::max(1u, std::min(encoder_->max_fps(), asked_fps_));
        enc_width_ = target_w;
        enc_height_ = target_h;
        // The saved header describes the old encoder's stream and must not be put in front of the
        // new one's key frames.
        sequence_header_.reset();
        last_failed_reopen_us_.reset();
        reopen_pending_ = false;
        replaced = true;
        if (scaler_) {
          if (auto r = scaler_->resize(target_w, target_h); !r) {
            spdlog::warn("scaler could not change size; the stream goes on at the source size error={}",
                         r.error().message);
            // This frame is dropped. With no scaler the next textured frame targets its own size,
            // and a differing encoder size leads to another reopen.
            scaler_.reset();
            return Pass::Continue;
          }
        }
      }
    }
  }

  // Pacing down to the frame rate in force; a carry keeps the average right.
  const std::uint32_t rate = std::max(1u, std::min(encoder_->max_fps(), asked_fps_));
  // A new rate makes the old carry meaningless; with have_last_ cleared, the next frame counts as
  // a full interval and goes out.
  if (rate != pace_fps_) {
    pace_fps_ = rate;
    interval_us_ = 1'000'000 / rate;
    have_last_ = false;
    carry_us_ = 0;
  }
  const std::int64_t now = clocks_.monotonic_us() - start_us_;
  if (replaced || key_asked) {
    // A new encoder, or a key frame someone waits for: this frame goes, the pacing restarts.
    have_last_ = true;
    last_paced_us_ = now;
    carry_us_ = 0;
  } else if (rate < kSourceFrameRate) {
    // Time since the last frame plus the carry must fill one interval. At 30 fps (33333 us) with
    // frames every 16667 us, one is skipped carrying 16667, and the next reaches 33334 and goes,
    // carrying 1. The cap of three intervals limits the burst after a long gap.
    const std::int64_t acc =
        have_last_ ? std::min(3 * interval_us_, std::max<std::int64_t>(0, now - last_paced_us_) + carry_us_)
                   : interval_us_;
    have_last_ = true;
    last_paced_us_ = now;
    // A tenth of an interval is allowed for early arrivals. A skipped frame also moves
    // last_paced_us_, so its time must live on in the carry.
    if (acc + interval_us_ / 10 < interval_us_) {
      stats_->frames_skipped += 1;
      carry_us_ = acc;
      return Pass::Continue;
    }
    carry_us_ = std::max<std::int64_t>(0, acc - interval_us_);
  }

  CapturedFrame to_encode = frame;
  if (scaler_ && frame.texture) {
    auto scaled = scaler_->scale(frame);
    if (!scaled) {
      spdlog::warn("scaling failed; the stream goes on at the source size error={}", scaled.error().message);
      scaler_.reset();
      return Pass::Continue;
    }
    to_encode = std::move(scaled.value());
  }

  const std::int64_t t0 = clocks_.monotonic_us();
  auto result = encoder_->encode(to_encode);
  // Failed calls and calls without output count in the totals too; last_encode_us is set only when
  // a unit came out.
  const auto d = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clocks_.monotonic_us() - t0));
  stats_->encode_count += 1;
  stats_->encode_us_total += d;
  atomic_max(stats_->encode_us_max, d);
  if (!result) {
    // An AV1 failure costs this frame and requests H.264, while a failure of any other codec ends
    // the stream.
    if (encoder_->codec() == VideoCodec::Av1) {
      spdlog::warn("AV1 encode failed; H.264 from the next frame error={}", result.error().message);
      asked_codec_ = VideoCodec::H264;
      reopen_pending_ = true;
      // A reopen that failed before stays throttled: repeated AV1 errors must not turn into a
      // reopen attempt on every frame.
      return Pass::Continue;
    }
    spdlog::warn("encode failed; the stream stops error={}", result.error().message);
    return Pass::End;
  }
  // The encoder may take a frame without giving a unit yet; that is no error.
  if (!result.value()) {
    return Pass::Continue;
  }
  stats_->last_encode_us = d;
  const EncoderOutput& output = *result.value();

  Bytes data;
  // H.264 units keep room in front for the room client's header: it sends them without a copy.
  std::size_t room = 0;
  bool keyframe = false;
  const VideoCodec codec = encoder_->codec();
  if (codec == VideoCodec::H264) {
    room = media::kHeaderRoom;
    data = split_nal_units(output.bytes, room);
    // The first `room` bytes are reserved, so the search starts behind them, and bytes_out below
    // leaves them out.
    keyframe = has_idr_slice(ByteView(data).subspan(room));
  } else if (auto header = extract_av1_sequence_header(output.bytes)) {
    sequence_header_ = std::move(header);
    data = output.bytes;
    keyframe = true;
  } else {
    keyframe = is_av1_keyframe(output.bytes);
    // A key frame that arrives without a sequence header gets the saved one, so a decoder can
    // start there.
    data = (keyframe && sequence_header_) ? insert_av1_sequence_header(output.bytes, *sequence_header_) : output.bytes;
  }
  stats_->units_out += 1;
  stats_->bytes_out += data.size() - room;
  if (keyframe) {
    stats_->keyframes_out += 1;
  }

  // Timestamps count from the first sent unit, which gets exactly ts_offset_.
  const std::int64_t delta = ts_base_ ? output.time - *ts_base_ : 0;
  std::uint32_t ts = ticks_90khz(delta) + ts_offset_;
  // The signed difference survives the 32-bit wrap: after 0xFFFFFFFF, a value of 5 is 6 ahead and
  // passes. Equal or backward times become last + 1, so timestamps keep rising.
  if (ts_base_ && static_cast<std::int32_t>(ts - last_ts_) <= 0) {
    ts = last_ts_ + 1;
  }
  EncodedUnit unit{media::SharedBytes::behindRoom(std::make_shared<Bytes>(std::move(data)), room), ts, codec, keyframe};
  if (units_.send(std::move(unit)) != base::SendStatus::Sent) {
    return Pass::End;
  }
  // Timestamp state advances only after a successful send.
  last_ts_ = ts;
  if (!ts_base_) {
    ts_base_ = output.time;
  }
  return Pass::Continue;
}

// Blocks until the loop ends. The one-second wait sets the pace of repeats on a quiet source, and
// leaving the function destroys the loop, which closes the channels.
void run_encoder_thread(base::Receiver<CapturedFrame> frames, base::Receiver<EncoderCommand> commands,
                        base::Sender<EncodedUnit> units, std::unique_ptr<VideoEncoder> encoder,
                        std::shared_ptr<EncoderStats> stats, EncoderReopen reopen, std::unique_ptr<GpuScaler> scaler,
                        ResolutionStep step) {
  EncoderLoop loop(std::move(frames), std::move(commands), std::move(units), std::move(encoder), std::move(stats),
                   std::move(reopen), std::move(scaler), step, EncoderClocks::real());
  while (loop.pass(std::chrono::seconds(1)) == EncoderLoop::Pass::Continue) {
  }
}

}  // namespace tovrin::stream_media
