/*
 * Moves game sound from its source to a sink on a thread of its own, as 16-bit pieces of 960
 * values, and offers a copy of each piece to a recording when a tap is attached.
 * start_stream_audio() opens the source and then the thread, which runs run_stream_audio() until
 * the block channel closes; stopping therefore begins at the source. The tap in use belongs to the
 * feed thread: one channel brings new taps in and another takes replaced ones back.
 */
#include "stream/src/live/game_audio_feed.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto log() {
  return logger("tovrin_stream::live::audio");
}

class FeedPush {
 public:
  FeedPush(GameAudioSink& sink, std::optional<GameAudioTap>& tap) : sink_(sink), tap_(tap) {}

  // The tap is held by reference, so one swapped in by take_tap_messages() counts from the next
  // push. The recording is offered its copy before the sink is asked, so it can also get a frame
  // that the sink refuses; that refusal is logged and the callback still answers true.
  bool operator()(std::vector<std::int16_t>& pending, Clock::time_point now) {
    return push_pieces(pending, now, [this](std::span<const std::int16_t, 960> values, Clock::time_point instant) {
      if (tap_) {
        GamePiece piece;
        std::copy(values.begin(), values.end(), piece.values.begin());
        piece.instant = instant;
        if (tap_->pieces.try_send(piece) != base::SendStatus::Sent && tap_->refused) {
          ++*tap_->refused;
        }
      }
      if (auto error = sink_.capture_audio_frame(values)) {
        log()->debug("game audio frame refused error={}", *error);
      }
      return true;
    });
  }

 private:
  GameAudioSink& sink_;
  std::optional<GameAudioTap>& tap_;
};

// Empties the channel, so the newest message wins. An item may itself hold nothing, which detaches
// the tap. The replaced tap is sent back so that attach_game_audio_tap() can destroy it away from
// the feed thread.
void take_tap_messages(base::Receiver<std::optional<GameAudioTap>>& taps, base::Sender<GameAudioTap>& returned,
                       std::optional<GameAudioTap>& current) {
  for (;;) {
    auto message = taps.try_recv();
    if (message.status != base::RecvStatus::Item) {
      return;
    }
    if (current) {
      (void)returned.try_send(std::move(*current));  // dropped here when the return is full
    }
    current = std::move(*message.item);
  }
}

void convert(const media::GameAudioFrame& block, std::vector<std::int16_t>& out) {
  out.clear();
  for (const float v : block.samples) {
    out.push_back(to_i16(v));
  }
}

}  // namespace

std::optional<FeedKind> FeedKind::from_tag(std::uint32_t tag, std::uint32_t pid) {
  using Mode = stream_media::LoopbackTarget::Mode;
  switch (tag) {
    case 0:
      return FeedKind{Source::Capture, {Mode::Process, pid}};
    case 1:
      return FeedKind{Source::Capture, {Mode::AllBut, pid}};
    case 2:
      return FeedKind{Source::Marks, {}};
    default:
      return std::nullopt;
  }
}

std::string FeedKind::debug_text() const {
  return source == Source::Marks ? "Marks" : "Capture(" + target.to_string() + ")";
}

// clamp() lets NaN through, and casting NaN to an integer is undefined, hence the test. 0.5 gives
// 16383.5 and so 16383, 2.0 gives 32767 and -1.0 gives -32767; -32768 does not occur.
std::int16_t to_i16(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
}

bool audio_pacing_on(const char* value) {
  return value == nullptr || std::string_view(value) != "1";
}

void log_audio_timeline(const AudioTimeline& t) {
  // At 48 kHz one millisecond is 48 frames, so 480 are logged as 10; the division drops any
  // remainder.
  log()->info(
      "live: game audio timeline frames={} gaps={} longest_gap_ms={} filler_ms={} padded_ms={} trimmed_ms={} "
      "trims={} lost_ms={} pacing=on",
      t.frames, t.gaps, t.longest_gap / 48, t.filler / 48, t.padded / 48, t.trimmed / 48, t.trims, t.lost / 48);
}

void run_stream_audio(base::Receiver<media::GameAudioFrame>& frames, base::Receiver<std::optional<GameAudioTap>>& taps,
                      base::Sender<GameAudioTap>& returned, GameAudioSink& sink, bool pacing) {
  std::optional<GameAudioTap> tap;
  FeedPush push(sink, tap);
  std::vector<std::int16_t> converted;
  converted.reserve(media::GameAudioFrame::kValues);
  if (!pacing) {
    std::vector<std::int16_t> pending;
    while (auto block = frames.recv()) {
      take_tap_messages(taps, returned, tap);
      convert(*block, pending);
      push(pending, Clock::now());
      pending.clear();
    }
    return;
  }
  AudioTimeline timeline;
  AudioPacer<std::int16_t, Clock> pacer(11520, &timeline);
  auto reported = Clock::now();
  for (;;) {
    take_tap_messages(taps, returned, tap);
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the pacer is due. A wait
    // that ends with neither a block nor a close goes on to fill().
    auto next = frames.recv_for(std::chrono::ceil<std::chrono::milliseconds>(pacer.wait_time(Clock::now())));
    if (next.status == base::RecvStatus::Closed) {
      log_audio_timeline(timeline);
      return;
    }
    if (next.status == base::RecvStatus::Item) {
      convert(*next.item, converted);
      pacer.accept(std::span<const std::int16_t>(converted), next.item->position, Clock::now(), push);
    } else {
      pacer.fill(Clock::now(), push);
    }
    if (Clock::now() - reported >= 60s) {
      log_audio_timeline(timeline);
      reported = Clock::now();
    }
  }
}

base::Result<GameAudioFeed> start_stream_audio(const FeedKind& kind, std::shared_ptr<GameAudioSink> sink, bool pacing,
                                               const MarksEpoch& epoch) {
  auto [frames_tx, frames_rx] = base::channel<media::GameAudioFrame>();
  auto [tap_tx, tap_rx] = base::channel<std::optional<GameAudioTap>>();
  auto [return_tx, return_rx] = base::channel<GameAudioTap>(4);
  GameAudioFeed feed;
  if (kind.source == FeedKind::Source::Capture) {
    auto capture = stream_media::start_game_audio(kind.target, std::move(frames_tx));
    if (!capture) {
      return capture.error();
    }
    feed.capture = std::move(capture).value();
  } else {
    feed.tone = std::make_unique<MarksTone>(start_marks_tone(std::move(frames_tx), epoch));
  }
  // Thread bodies must be copyable; the channel ends travel in shared boxes.
  auto rx = std::make_shared<base::Receiver<media::GameAudioFrame>>(std::move(frames_rx));
  auto taps = std::make_shared<base::Receiver<std::optional<GameAudioTap>>>(std::move(tap_rx));
  auto back = std::make_shared<base::Sender<GameAudioTap>>(std::move(return_tx));
  try {
    // The thread shares ownership of the sink, so a feed that outlasts stop_stream_audio() still
    // has one to write to.
    feed.thread = base::NamedThread("tovrin-stream-audio", [rx, taps, back, sink, pacing] {
      run_stream_audio(*rx, *taps, *back, *sink, pacing);
      rx->close();
      back->reset();
    });
  } catch (const std::system_error& e) {
    // The source is already running when the thread fails to start, so it is stopped before the
    // error is returned.
    if (feed.capture) {
      stream_media::stop_game_audio(std::move(feed.capture));
    }
    feed.tone.reset();
    return base::make_error("game_audio", std::string("game audio thread: ") + e.what());
  }
  feed.tap_control = std::move(tap_tx);
  feed.tap_return = std::move(return_rx);
  return feed;
}

void stop_stream_audio(GameAudioFeed feed, std::chrono::milliseconds limit) {
  // One deadline is shared by the waits below: with 1000 ms, a capture that takes 700 leaves 300
  // for the join. Past the deadline left() gives 0, not a negative time.
  const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, 1000ms);
  const auto left = [until] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                    0ms);
  };
  if (feed.capture) {
    stream_media::stop_game_audio(std::move(feed.capture), left());
  }
  if (feed.tone) {
    feed.tone->stop();
  }
  if (feed.thread.running() && !feed.thread.join_for(left())) {
    log()->warn("the game audio feed did not end in time");
  }
}

void attach_game_audio_tap(GameAudioFeed& feed, std::optional<GameAudioTap> tap) {
  // Taps sent back earlier are destroyed here, on the caller's thread, which also frees places in
  // the return channel before the feed gives back the next one.
  while (feed.tap_return.try_recv().status == base::RecvStatus::Item) {
  }
  (void)feed.tap_control.send(std::move(tap));
}

}  // namespace tovrin::stream
