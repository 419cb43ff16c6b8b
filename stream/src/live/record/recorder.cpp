/*
 * Writes one recording as a series of fMP4 parts, each with a video track and three AAC tracks,
 * all on one 48 kHz clock that counts from start_. accept_video opens part 1 at the first usable
 * keyframe and queues units, while the push methods hand sound to the aligners. mix_record_audio
 * sets the pace: it encodes 10 ms blocks and then writes the queued video they have passed, which
 * may move on to a new part. Write failures there come back as a RecordStop for the caller, while
 * accept_video calls finish itself.
 */
#include "stream/src/live/record/recorder.h"

#include <algorithm>

#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

namespace {

// Bytes per second, in track order. The same index picks the encoder, the SoundTrack value and the
// 960-sample slice of out_, so the orders must agree.
constexpr std::uint32_t kRates[3] = {kMixBytesPerSecond, kGameBytesPerSecond, kVoicesBytesPerSecond};

RecordStop io_stop(const IoError& error) {
  return is_disk_full(error) ? RecordStop::DiskFull : RecordStop::Write;
}

std::string counters_text(const AlignCounters& c) {
  return "trims=" + std::to_string(c.trims) + " trimmed=" + std::to_string(c.trimmed) +
         " pads=" + std::to_string(c.pads) + " padded=" + std::to_string(c.padded) +
         " missing=" + std::to_string(c.missing) + " moves=" + std::to_string(c.moves) +
         " overflow=" + std::to_string(c.overflow) + " restarts=" + std::to_string(c.restarts);
}

}  // namespace

Recorder::Recorder(PartSink& sink, const AacEncoderFactory& encoders, std::function<void()> keyframe_request,
                   std::shared_ptr<RecordingShared> shared, RecordClock::time_point start, Inputs inputs)
    : sink_(sink),
      factory_(encoders),
      keyframe_request_(std::move(keyframe_request)),
      shared_(std::move(shared)),
      start_(start),
      inputs_(inputs) {
  status_.seq = shared_->seq;
  status_.part = 1;
  status_.on = true;
  status_.friends = use_friends();
  status_.mic = use_mic();
}

// Converts an instant to 48 kHz frames since start_: 10 ms is 10,000,000 ns, times 48 over
// 1,000,000, which gives 480. Instants before start_ come out negative.
std::int64_t Recorder::clock_position(RecordClock::time_point instant) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - start_).count();
  return ns * 48 / 1000000;
}

// All three or none: a failure at the second or third encoder destroys those already made, and
// encoders_ is left untouched.
std::variant<Recorder::Encoders, RecordStop> Recorder::open_aac_encoders() {
  Encoders made;
  for (std::size_t t = 0; t < 3; ++t) {
    auto one = factory_.create(kRates[t]);
    if (std::holds_alternative<AacUnavailable>(one)) {
      return RecordStop::NoAac;
    }
    if (const auto* why = std::get_if<std::string>(&one)) {
      record_log().warn("recording: the AAC encoder failed why={}", *why);
      return RecordStop::Write;
    }
    made[t] = std::move(std::get<std::unique_ptr<AacEncoder>>(one));
  }
  return made;
}

std::optional<RecordStop> Recorder::open_start_encoders() {
  auto made = open_aac_encoders();
  if (const auto* stop = std::get_if<RecordStop>(&made)) {
    return *stop;
  }
  start_encoders_ = std::move(std::get<Encoders>(made));
  return std::nullopt;
}

std::variant<std::unique_ptr<Fmp4Writer>, RecordStop> Recorder::open_part_writer(std::unique_ptr<ByteSink> file,
                                                                                 const RecordUnit& key,
                                                                                 Encoders& encoders) {
  std::array<SoundTrackConfig, 3> configs;
  for (std::size_t t = 0; t < 3; ++t) {
    configs[t] = {encoders[t]->config(), kRates[t] * 8};
  }
  // Clamped before narrowing, since a plain cast would wrap: 70000 would become 4464.
  const auto w = static_cast<std::uint16_t>(std::min<std::uint32_t>(key.width, 65535));
  const auto h = static_cast<std::uint16_t>(std::min<std::uint32_t>(key.height, 65535));
  auto made = Fmp4Writer::write_init(std::move(file), *key.unit.data, w, h, configs);
  if (const auto* error = std::get_if<IoError>(&made)) {
    return io_stop(*error);
  }
  return std::move(std::get<std::unique_ptr<Fmp4Writer>>(made));
}

// Each part gets new encoders, which emit their priming again, so the packet counts and first
// offsets start over with it. sound_base is the part's start in 48 kHz frames after mix_start_.
void Recorder::reset_part_sound(std::uint64_t sound_base) {
  part_sound_base_ = sound_base;
  part_mixed_ = 0;
  track_packets_ = {};
  track_written_ = {};
  first_offset_ = {};
}

void Recorder::accept_video(RecordUnit unit) {
  if (!on_) {
    return;
  }
  ++frames_in_;
  const std::uint64_t dropped = shared_->units_dropped.load();
  // A changed drop count means a unit is missing from the stream, so the units after it may refer
  // to a picture that was never received.
  const bool lost = dropped != dropped_seen_;
  dropped_seen_ = dropped;
  const bool av1 = unit.unit.codec == media::VideoCodec::Av1;

  if (!writer_) {
    // Part 1 can only begin on a keyframe with data, after start_key_wait. Units before that are
    // counted as skipped.
    if (av1 || !key_wait_start_ || !unit.unit.keyframe || !unit.unit.data) {
      ++frames_skipped_;
      return;
    }
    Encoders encoders;
    if (start_encoders_) {
      encoders = std::move(*start_encoders_);
      start_encoders_.reset();
    } else {
      auto made = open_aac_encoders();
      if (const auto* stop = std::get_if<RecordStop>(&made)) {
        finish(*stop, *stop == RecordStop::NoAac);
        return;
      }
      encoders = std::move(std::get<Encoders>(made));
    }
    auto file = sink_.open_part(1);
    if (const auto* stop = std::get_if<RecordStop>(&file)) {
      finish(*stop, false);
      return;
    }
    auto writer = open_part_writer(std::move(std::get<std::unique_ptr<PartWriter>>(file)), unit, encoders);
    if (const auto* stop = std::get_if<RecordStop>(&writer)) {
      finish(*stop, false);
      return;
    }
    // A unit captured before the wait began (still queued) waited no time at all.
    key_wait_ = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(unit.captured - *key_wait_start_));
    key_wait_start_.reset();
    writer_ = std::move(std::get<std::unique_ptr<Fmp4Writer>>(writer));
    encoders_ = std::move(encoders);
    has_last_ = true;
    last_stamp_ = unit.unit.timestamp;
    epoch_ = 0;
    video_base_ = unit.unit.timestamp;
    first_unit_ = unit.captured;
    // A first guess at where video time 0 lies on the clock. Units that arrive before mixing
    // starts can still move it earlier.
    mix_start_ = clock_position(unit.captured);
    part_video_base_ = 0;
    reset_part_sound(0);
    highest_time_ = 0;
    last_step_ = 0;
    blocks_ = 0;
    mixing_started_ = false;
    waiting_ = false;
    fat32_cut_pending_ = false;
    video_.clear();
    // The first unit is queued too, not written here. It goes out once the first block has been
    // mixed, since 0 is less than 480.
    video_.emplace_back(0, std::move(unit));
    return;
  }

  if (lost || av1) {
    // One request per wait. Further losses before the next keyframe do not ask again.
    if (!waiting_) {
      keyframe_request_();
    }
    waiting_ = true;
    if (av1) {
      ++frames_skipped_;
      return;
    }
  }
  if (waiting_ && !unit.unit.keyframe) {
    ++frames_skipped_;
    return;
  }
  waiting_ = false;
  const std::uint32_t stamp = unit.unit.timestamp;
  // The 32-bit stamp has wrapped when it is smaller but the signed difference is negative: from
  // 0xFFFFFF00 to 0x100 the difference is 0xFFFFFE00. A step back from 1000 to 900 gives 100 and
  // leaves the epoch alone.
  if (has_last_ && stamp < last_stamp_ && static_cast<std::int32_t>(last_stamp_ - stamp) < 0) {
    ++epoch_;
  }
  has_last_ = true;
  last_stamp_ = stamp;
  const std::uint64_t extended = (epoch_ << 32) + stamp;
  const std::uint64_t time = extended > video_base_ ? extended - video_base_ : 0;
  if (!mixing_started_) {
    // Each unit's capture position less its video time estimates where time 0 lies, and the
    // earliest estimate wins. 8/15 turns 90 kHz ticks into 48 kHz frames: if the first unit came
    // at 4800 and one with time 3000 at 6000, then 6000 - 1600 moves the start to 4400.
    mix_start_ = std::min(mix_start_, clock_position(unit.captured) - static_cast<std::int64_t>(time * 8 / 15));
  }
  if (time > highest_time_) {
    last_step_ = time - highest_time_;
    highest_time_ = time;
  }
  video_.emplace_back(time, std::move(unit));
}

std::optional<RecordStop> Recorder::write_video(std::uint64_t time, RecordUnit unit) {
  if (!writer_) {
    return std::nullopt;
  }
  // The cut waits for a keyframe because a part must open with one. next_part then writes this
  // unit as the new part's first sample, at time 0.
  if (unit.unit.keyframe && fat32_cut_pending_) {
    return next_part(time, std::move(unit), "fat32");
  }
  const std::uint64_t dts = time > part_video_base_ ? time - part_video_base_ : 0;
  auto pushed = writer_->push_video(*unit.unit.data, dts, unit.unit.keyframe);
  if (const auto* error = std::get_if<IoError>(&pushed)) {
    return io_stop(*error);
  }
  if (std::get<Fmp4Writer::Pushed>(pushed) == Fmp4Writer::Pushed::SpsChanged) {
    return next_part(time, std::move(unit), "size change");
  }
  ++frames_written_;
  // The pending flag keeps this to one keyframe request per part. Until that keyframe comes, units
  // still go to the current part, so it grows somewhat past the limit.
  if (const auto limit = sink_.part_limit(); limit && !fat32_cut_pending_ && writer_->offset() >= *limit) {
    fat32_cut_pending_ = true;
    keyframe_request_();
  }
  return std::nullopt;
}

std::optional<RecordStop> Recorder::next_part(std::uint64_t time, RecordUnit unit, const char* why) {
  // The new encoders are made before the old part is drained, so a failure here leaves the current
  // part open and intact.
  auto made = open_aac_encoders();
  if (const auto* stop = std::get_if<RecordStop>(&made)) {
    return *stop;
  }
  if (!writer_) {
    return std::nullopt;
  }
  // This must come before writer_ and encoders_ are replaced, because the last packets and the
  // index belong to the old part.
  auto drained = drain_aac_encoders();
  if (const auto* stop = std::get_if<RecordStop>(&drained)) {
    return *stop;
  }
  closed_bytes_ += std::get<std::uint64_t>(drained);
  ++parts_;
  auto file = sink_.open_part(parts_);
  if (const auto* stop = std::get_if<RecordStop>(&file)) {
    return *stop == RecordStop::DiskFull ? RecordStop::DiskFull : RecordStop::Folder;
  }
  Encoders encoders = std::move(std::get<Encoders>(made));
  auto writer = open_part_writer(std::move(std::get<std::unique_ptr<PartWriter>>(file)), unit, encoders);
  if (const auto* stop = std::get_if<RecordStop>(&writer)) {
    return *stop;
  }
  writer_ = std::move(std::get<std::unique_ptr<Fmp4Writer>>(writer));
  encoders_ = std::move(encoders);
  part_video_base_ = time;
  // The cut on the sound's scale: a time of 900000 ticks (10 s) becomes 480000 frames.
  reset_part_sound(time * 8 / 15);
  fat32_cut_pending_ = false;
  auto pushed = writer_->push_video(*unit.unit.data, 0, true);
  if (const auto* error = std::get_if<IoError>(&pushed)) {
    return io_stop(*error);
  }
  ++frames_written_;
  record_log().info("recording: part {} ({})", parts_, why);
  status_.part = parts_;
  update_status();
  events_.push_back(status_);
  return std::nullopt;
}

void Recorder::push_game(std::span<const std::int16_t> values, RecordClock::time_point instant) {
  if (!on_) {
    return;
  }
  std::array<float, 960> floats{};
  // Values beyond 960, which is 480 stereo frames, are ignored. A shorter piece is passed on at
  // its own length.
  const std::size_t n = std::min(values.size(), floats.size());
  for (std::size_t i = 0; i < n; ++i) {
    floats[i] = static_cast<float>(values[i]) / 32767.0f;
  }
  game_.push(std::span<const float>(floats.data(), n), clock_position(instant));
}

void Recorder::push_friends(std::span<const float> values, RecordClock::time_point instant) {
  if (on_) {
    friends_.push(values, clock_position(instant));
  }
}

void Recorder::push_mic(std::span<const float> values, RecordClock::time_point instant) {
  if (on_) {
    mic_.push(values, clock_position(instant));
  }
}

void Recorder::set_gate(bool friends, bool mic) {
  inputs_.friends_wanted = friends;
  inputs_.mic_wanted = mic;
  // A source counts only when it is both present and wanted, so wanting an absent microphone
  // changes nothing and sends no status. Mixing reads the same two conditions for each block.
  if (on_ && (status_.friends != use_friends() || status_.mic != use_mic())) {
    status_.friends = use_friends();
    status_.mic = use_mic();
    push_status();
  }
}

void Recorder::set_sources(bool friends_present, bool mic_present) {
  inputs_.friends_present = friends_present;
  inputs_.mic_present = mic_present;
  if (on_ && (status_.friends != use_friends() || status_.mic != use_mic())) {
    status_.friends = use_friends();
    status_.mic = use_mic();
    push_status();
  }
}

// Writes without waiting for the sound to pass the units. writer_ is tested on each round along
// with the queue.
std::optional<RecordStop> Recorder::write_queued_video() {
  while (writer_ && !video_.empty()) {
    auto [time, unit] = std::move(video_.front());
    video_.pop_front();
    if (auto stop = write_video(time, std::move(unit))) {
      return stop;
    }
  }
  return std::nullopt;
}

// Places packets by counting them, 1024 frames each, after the track's first offset in the part.
// packets_ is shared by the three tracks, so it is left empty on each way out.
std::optional<RecordStop> Recorder::write_packets(std::size_t t, bool draining) {
  const std::uint64_t end = part_mixed_;
  const std::uint64_t priming_packets = encoders_[t]->priming_frames() / 1024;
  for (const AacPacket& packet : packets_) {
    // The encoder's priming comes first; dropping it keeps the track's frame 0 on the clock.
    if (track_packets_[t]++ < priming_packets) {
      continue;
    }
    const std::uint64_t at = track_written_[t] * 1024;
    // Draining yields padding past the last mixed frame. With 4800 frames mixed, the packet at
    // 4096 is cut to 704 frames and one at 5120 is left out.
    if (draining && at >= end) {
      break;
    }
    const auto duration = static_cast<std::uint32_t>(draining ? std::min<std::uint64_t>(1024, end - at) : 1024);
    if (auto error =
            writer_->push_audio(static_cast<SoundTrack>(t), packet, first_offset_[t].value_or(0) + at, duration)) {
      packets_.clear();
      return io_stop(*error);
    }
    ++track_written_[t];
  }
  packets_.clear();
  return std::nullopt;
}

std::optional<RecordStop> Recorder::mix_record_audio(std::int64_t target) {
  if (!writer_) {
    return std::nullopt;
  }
  // Only whole blocks are mixed: with mix_start_ at 4400, the first one needs a target of at least
  // 4880.
  while (target >= mix_start_ + static_cast<std::int64_t>((blocks_ + 1) * 480)) {
    const std::int64_t q = mix_start_ + static_cast<std::int64_t>(blocks_ * 480);
    // From here on mix_start_ is fixed. Block positions are computed from it, so moving it later
    // would shift all following sound.
    mixing_started_ = true;
    game_.take(q, in_[0]);
    friends_.take(q, in_[1]);
    mic_.take(q, in_[2]);
    mix_frames(limiter_, in_[0], in_[1], in_[2], use_friends(), use_mic(), out_);
    for (std::size_t t = 0; t < 3; ++t) {
      to_pcm16(std::span<const float>(out_).subspan(t * 960, 960), pcm_);
      if (!encoders_[t]->encode(pcm_, packets_).ok()) {
        packets_.clear();
        return RecordStop::Write;
      }
      // Sound seldom resumes exactly at a cut. A keyframe at frame 1600 is written after block 4
      // ends at 1920, so the new part's sound starts 320 frames in.
      if (!first_offset_[t]) {
        const std::uint64_t here = blocks_ * 480;
        first_offset_[t] = here > part_sound_base_ ? here - part_sound_base_ : 0;
      }
      if (auto stop = write_packets(t, false)) {
        return stop;
      }
    }
    // Both counters advance before any video is written, since write_video may call next_part: the
    // old part's drain needs part_mixed_ to include this block, and the new part's first offset
    // comes from blocks_.
    part_mixed_ += 480;
    ++blocks_;
    while (writer_ && !video_.empty() && video_.front().first * 8 / 15 < blocks_ * 480) {
      auto [time, unit] = std::move(video_.front());
      video_.pop_front();
      if (auto stop = write_video(time, std::move(unit))) {
        return stop;
      }
    }
  }
  return std::nullopt;
}

// Flushes the three encoders into the open part, then writes the index after the last packet.
// Returns the part's final size and needs writer_ to be set.
std::variant<std::uint64_t, RecordStop> Recorder::drain_aac_encoders() {
  for (std::size_t t = 0; t < 3; ++t) {
    packets_.clear();
    if (!encoders_[t]->drain(packets_).ok()) {
      packets_.clear();
      return RecordStop::Write;
    }
    if (auto stop = write_packets(t, true)) {
      return *stop;
    }
  }
  if (auto error = writer_->write_index()) {
    return io_stop(*error);
  }
  return writer_->offset();
}

void Recorder::update_status() {
  if (writer_) {
    status_.ms = blocks_ * 10;
    status_.bytes = closed_bytes_ + writer_->offset();
  }
  // Once a stop is requested the shared values are left as they are. status_ itself still changes.
  if (shared_->stop_request.load() != 0) {
    return;
  }
  shared_->ms = status_.ms;
  shared_->bytes = status_.bytes;
  shared_->part = status_.part;
  shared_->friends = status_.friends;
  shared_->mic = status_.mic;
  shared_->final_reason = status_.reason ? static_cast<std::uint8_t>(*status_.reason) + 1 : 0;
  // Stored last, so a reader that sees on turn false and then loads final_reason finds the reason
  // already there.
  shared_->on = status_.on;
}

// Queues an event even when a stop request blocks the shared copy. It sends ms and bytes as they
// stand, without recomputing them.
void Recorder::push_status() {
  if (shared_->stop_request.load() == 0) {
    shared_->ms = status_.ms;
    shared_->bytes = status_.bytes;
    shared_->part = status_.part;
    shared_->friends = status_.friends;
    shared_->mic = status_.mic;
    shared_->final_reason = status_.reason ? static_cast<std::uint8_t>(*status_.reason) + 1 : 0;
    shared_->on = status_.on;
  }
  events_.push_back(status_);
}

// Ends the recording once; later calls return at the on_ test. With drain false the part is closed
// without flushing the encoders or writing its index.
void Recorder::finish(RecordStop reason, bool drain) {
  if (!on_) {
    return;
  }
  const bool had_part = writer_ != nullptr;
  if (had_part) {
    status_.ms = blocks_ * 10;
    status_.bytes = closed_bytes_ + writer_->offset();
    update_status();
  }
  std::optional<std::int64_t> pipeline_delay_ms;
  if (had_part) {
    // How much later the first unit was captured than the final mix start implies: 4800 against
    // 4400 is 400 frames, or 8 ms.
    pipeline_delay_ms = (clock_position(first_unit_) - mix_start_) / 48;
    if (drain) {
      auto drained = drain_aac_encoders();
      // A failed drain is only logged. The reason passed in stands, and bytes keeps the size taken
      // before the drain.
      if (const auto* stop = std::get_if<RecordStop>(&drained)) {
        record_log().warn("recording: closing the file failed reason={}", wire_name(*stop));
      } else {
        status_.bytes = closed_bytes_ + std::get<std::uint64_t>(drained);
      }
    }
    writer_.reset();
    encoders_ = {};
    video_.clear();
  } else if (reason == RecordStop::NoAac && !start_encoders_) {
    status_.part = 0;
  }
  const auto counters = align_counters();
  std::uint64_t trims = 0;
  for (const auto& c : counters) {
    // The logged trims figure adds pads to trims over the three inputs; the second log line gives
    // them separately.
    trims += c.trims + c.pads;
  }
  record_log().info("recording: stopped ({}) after {} s, {} MB, {} parts, dropped {} video frames, trims {}",
                    wire_name(reason), status_.ms / 1000, status_.bytes / 1048576, status_.part,
                    shared_->units_dropped.load(), trims);
  std::string inputs = "recording: inputs frames_in=" + std::to_string(frames_in_) +
                       " frames_skipped=" + std::to_string(frames_skipped_) +
                       " frames_written=" + std::to_string(frames_written_);
  if (pipeline_delay_ms) {
    inputs += " pipeline_delay_ms=" + std::to_string(*pipeline_delay_ms);
  }
  if (key_wait_) {
    inputs += " key_wait_ms=" + std::to_string(key_wait_->count());
  }
  inputs += " game={" + counters_text(counters[0]) + "} friends={" + counters_text(counters[1]) + "} mic={" +
            counters_text(counters[2]) + "}";
  record_log().info("{}", inputs);
  key_wait_start_.reset();
  start_encoders_.reset();
  on_ = false;
  status_.on = false;
  status_.friends = false;
  status_.mic = false;
  // Set before push_status, so the last event and the shared final_reason both carry it.
  status_.reason = reason;
  push_status();
}

}  // namespace tovrin::stream
