/*
 * Moves encoded units from the encoder's channel to the current video source, and turns the
 * source's key-frame requests and rate wishes into encoder commands. run() repeats pass(), which
 * waits for one unit, applies queued commands, polls the source and only then sends the unit.
 * Rates reach the encoder through set_rate(), which also publishes them in the shared counters.
 * The sender's own state has no lock, so passes must not overlap.
 */
#include "stream/src/live/video_sender.h"

#include <algorithm>

#include "stream/src/live/record/recorder.h"
#include "stream/src/log.h"

namespace tovrin::stream {

// 90 ticks are 1000 us, hence the factor 100/9; multiplying first keeps the fraction until the
// end. One wrap and 0 ticks give 47721858844 us.
std::int64_t extended_timestamp_us(std::uint64_t wraps, std::uint32_t ticks) {
  return static_cast<std::int64_t>(((wraps << 32) + ticks) * 100 / 9);
}

// From 0xFFFFFF00 to 0x100 the difference is +512, a wrap; from 1000 back to 900 it is -100, so a
// late unit adds no wrap.
bool timestamp_wrapped(std::uint32_t previous, std::uint32_t next) {
  // Below the previous value yet ahead of it in modular terms: the counter went past 2^32.
  return next<previous&& static_cast<std::int32_t>(next - previous)> 0;
}

VideoSender::VideoSender(Ends ends, std::shared_ptr<stream_media::EncoderStats> stats,
                         std::shared_ptr<PumpCounters> counters, std::function<void(SenderEvent)> post,
                         std::uint32_t upload_cap_kbps, std::function<std::int64_t()> monotonic_ms)
    : ends_(std::move(ends)),
      stats_(std::move(stats)),
      counters_(std::move(counters)),
      post_(std::move(post)),
      now_ms_(std::move(monotonic_ms)),
      cap_kbps_(upload_cap_kbps),
      start_ms_(now_ms_()),
      keyframes_(std::make_shared<KeyframeGate>(ends_.encoder, std::move(ends_.wake_encoder), counters_, now_ms_)),
      current_kbps_(counters_->current_kbps.load()) {}

VideoSender::~VideoSender() {
  set_source(nullptr);
  keyframes_->close();
}

void VideoSender::run() {
  while (pass(std::chrono::milliseconds(50)) == Pass::Continue) {
  }
}

VideoSender::Pass VideoSender::pass(std::chrono::milliseconds wait) {
  auto received = ends_.units.recv_for(wait);
  if (received.status == base::RecvStatus::Closed) {
    keyframes_->close();
    post_(SenderEvent::EncoderEnded);
    return Pass::End;
  }
  // Commands are drained before the unit goes out, so a new source or codec already applies to the
  // unit received in this pass.
  for (;;) {
    auto command = ends_.commands.try_recv();
    if (command.status == base::RecvStatus::Closed) {
      keyframes_->close();
      return Pass::End;
    }
    if (command.status == base::RecvStatus::Timeout) {
      break;
    }
    handle(*command.item);
  }
  if (source_) {
    poll_source();
  }
  if (received.item) {
    send_unit(std::move(*received.item));
  }
  return Pass::Continue;
}

void VideoSender::handle(const PumpCommand& command) {
  if (const auto* set = std::get_if<SetVideoSource>(&command)) {
    set_source(set->source);
    source_codec_ = set->codec;
    // The new source has no earlier frame to build on, so units are dropped until a key frame
    // comes.
    wait_keyframe_ = true;
    mismatch_reported_ = false;
  } else if (const auto* cap = std::get_if<SetUploadCap>(&command)) {
    cap_kbps_ = cap->kbps;
    if (estimate_) {
      estimate_->set_ceiling(cap->kbps);
    }
    // A room target outranks the link estimate; with neither, a cap of 8000 gives 5000 and a cap
    // of 2000 gives 2000.
    const auto rate = room_target_kbps_ ? std::max(std::min(cap->kbps, *room_target_kbps_), kFloorKbps)
                      : estimate_       ? std::max(std::min(cap->kbps, estimate_->kbps()), kFloorKbps)
                                        : std::min(cap->kbps, std::uint32_t{5000});
    logger(target::kLive)->info("live: new upload cap cap_kbps={} to_kbps={}", cap->kbps, rate);
    set_rate(rate);
  } else if (const auto* tap = std::get_if<SetRecordTap>(&command)) {
    tap_ = tap->tap;
  }
}

void VideoSender::set_source(std::shared_ptr<LiveVideoSource> source) {
  if (source_) {
    source_->set_keyframe_hook(nullptr);
  }
  source_ = std::move(source);
  if (source_) {
    // The hook may be called on the source's thread; the weak pointer makes a late call do nothing
    // once the gate is gone.
    source_->set_keyframe_hook([gate = std::weak_ptr<KeyframeGate>(keyframes_)] {
      if (const auto g = gate.lock()) {
        g->request();
      }
    });
  }
}

void VideoSender::set_rate(std::uint32_t kbps) {
  current_kbps_ = kbps;
  counters_->current_kbps.store(kbps);
  (void)ends_.encoder.send(stream_media::EncoderCommand::set_bitrate(kbps * 1000));
}

void VideoSender::poll_source() {
  if (source_->take_keyframe_request()) {
    keyframes_->request();
  }
  keyframes_->settle();
  if (const auto bps = source_->take_rate_update()) {
    const auto asked = static_cast<std::uint32_t>(std::min<std::uint64_t>(*bps / 1000, UINT32_MAX));
    // The first room target ends the estimate for good: nothing clears the target, and later link
    // reports are taken but ignored.
    room_target_kbps_ = asked;
    estimate_.reset();
    change_rate(asked);
  }
  if (const auto report = source_->take_link_report(); report && !room_target_kbps_) {
    follow_link(*report);
  }
}

void VideoSender::follow_link(const LinkReport& report) {
  if (!estimate_) {
    estimate_.emplace(current_kbps_, cap_kbps_);
  }
  if (const auto kbps = estimate_->update(report)) {
    logger(target::kLive)->debug("live: link estimate loss={:.3f} kbps={}", estimate_->loss(), *kbps);
    change_rate(*kbps);
  }
}

void VideoSender::change_rate(std::uint32_t asked_kbps) {
  // The floor is applied last and wins: 100 asked gives 300, even under a lower cap.
  const auto rate = std::max(std::min(cap_kbps_, asked_kbps), kFloorKbps);
  if (rate != current_kbps_) {
    logger(target::kLive)
        ->info("live: rate change t_ms={} req_kbps={} from_kbps={} to_kbps={}", now_ms_() - start_ms_, asked_kbps,
               current_kbps_, rate);
    set_rate(rate);
  }
}

void VideoSender::send_unit(media::EncodedUnit unit) {
  if (!source_) {
    return;
  }
  // Posted once per SetVideoSource, however many units of the wrong codec arrive.
  if (unit.codec != source_codec_) {
    if (!mismatch_reported_) {
      mismatch_reported_ = true;
      post_(SenderEvent::CodecChanged);
    }
    return;
  }
  if (wait_keyframe_ && !unit.keyframe) {
    return;
  }
  if (sent_before_ && timestamp_wrapped(previous_ts_, unit.timestamp)) {
    ++wraps_;
  }
  const auto ts_us = extended_timestamp_us(wraps_, unit.timestamp);
  const auto width = stats_->width.load();
  const auto height = stats_->height.load();
  const auto bytes = unit.data ? unit.data->size() : 0;
  if (source_->capture_encoded_frame(unit, ts_us, width, height)) {
    ++counters_->frames_sent;
    counters_->bytes_sent += bytes;
  }
  // The recording gets the unit even if the source refused it.
  if (tap_) {
    tap_->offer(RecordUnit{unit, RecordClock::now(), width, height});
  }
  wait_keyframe_ = false;
  sent_before_ = true;
  previous_ts_ = unit.timestamp;
}

}  // namespace tovrin::stream
