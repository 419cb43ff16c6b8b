/*
 * Records a microphone through the sound server and hands it on as timed chunks of stereo float.
 * The stream's callback passes samples to the framing, which queues blocks on one channel; a
 * pacing thread takes them off and queues fixed-size chunks on a second channel for the caller. A
 * capture thread owns the stream and shares the stop, finished and dropped state with the handle.
 * Shutdown runs along the same path: the capture thread ends, its block sender goes, and the pacer
 * ends on the closed channel.
 */
#include "stream/src/live/record/mic.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "os/audio/pulse.h"
#include "stream/src/live/record/audio_pacer.h"
#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

namespace {

using namespace std::chrono_literals;

// 480 stereo pairs, which is 10 ms at the 48 kHz the stream is opened with.
constexpr std::size_t kChunkValues = 960;

// Error code that tells a failed connection from a failed device; `run_mic_capture` compares
// against it to choose its message.
constexpr const char* kNoServer = "sound_server";

// The stream is closed before its connection goes.
struct PulseMicStream final : os::audio::Stream {
  std::unique_ptr<os::audio::Pulse> pulse;
  // Members are destroyed in reverse order, so this one has to stay declared after `pulse`.
  std::unique_ptr<os::audio::Stream> stream;
};

// Body of the capture thread. It answers once through `opened`: an empty text when the stream
// runs, otherwise the reason it does not. After that it only waits for a stop or a lost device,
// while the samples arrive through the callback.
void run_mic_capture(std::optional<std::string> device, base::Sender<MicBlock> blocks,
                     std::shared_ptr<MicCapture> state, std::shared_ptr<base::OneShotSender<std::string>> opened,
                     const MicStreamOpener& open_stream) {
  auto finish = [&state] { state->finished = true; };
  auto framing = std::make_shared<MicFraming>(std::move(blocks), state);
  auto lost = std::make_shared<std::atomic<bool>>(false);
  // A chosen device that goes ends the capture (the keeper opens it again); the default one is
  // moved by the server to the new default.
  auto stream = open_stream(
      device.value_or(std::string()),
      [framing](const float* samples, std::size_t frames, std::int64_t captured_us) {
        framing->take(samples, frames, captured_us);
      },
      [lost] { lost->store(true); }, device ? os::audio::Follow::Chosen : os::audio::Follow::Default);
  if (!stream) {
    const char* step = stream.error().code == kNoServer ? "sound server: "
                       : device                         ? "GetDevice: "
                                                        : "GetDefaultAudioEndpoint: ";
    opened->send(step + stream.error().message);
    finish();
    return;
  }
  if (!opened->send(std::string())) {
    state->stop = true;  // nobody waits for this microphone any more
  }
  // The stop flag is seen within 100 ms.
  while (!state->stop && !lost->load()) {
    std::this_thread::sleep_for(100ms);
  }
  if (lost->load() && !state->stop) {
    record_log().warn("recording: mic lost error={}", "the device went away");
  }
  stream.value().reset();  // no callback runs after this, so the block sender can go
  // With the stream's callback gone this drops the remaining reference to the framing, and its
  // block sender with it, which is what lets the pacer end.
  framing.reset();
  finish();
}

class PulseMic final : public MicHandle {
 public:
  PulseMic(std::shared_ptr<MicCapture> state, base::NamedThread capture, base::NamedThread pacer)
      : state_(std::move(state)), capture_(std::move(capture)), pacer_(std::move(pacer)) {}
  ~PulseMic() override { stop(); }

  // True when the capture ended by itself, for example because a chosen device went away. An end
  // that was asked for does not count.
  bool ended() const override { return state_->finished && !state_->stop; }

  // May be called again, as the destructor does after an explicit stop. `stopped_` is a plain
  // bool, so calls must not overlap.
  void stop() override {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    if (state_->dropped > 0) {
      record_log().info("recording: microphone frames dropped frames={}", state_->dropped.load());
    }
    // Set before the joins, since the capture thread leaves its wait loop on this flag. It is
    // joined first because the pacer ends once the capture has let go of the block channel.
    state_->stop = true;
    // A capture stuck in the sound server must not hold the recording's stop.
    capture_.join_for(1000ms);
    pacer_.join_for(500ms);
  }

 private:
  std::shared_ptr<MicCapture> state_;
  base::NamedThread capture_;
  base::NamedThread pacer_;
  bool stopped_ = false;
};

}  // namespace

MicFraming::MicFraming(base::Sender<MicBlock> blocks, std::shared_ptr<MicCapture> state)
    : blocks_(std::move(blocks)), state_(std::move(state)), framer_(0) {
  // `ready_` is cleared but kept between calls, so the sound callback seldom has to allocate.
  ready_.reserve(8);
}

// Called from the stream's callback with interleaved stereo; null samples stand for a gap of
// `frames` frames, pushed as silence to keep positions going.
void MicFraming::take(const float* samples, std::size_t frames, std::int64_t captured_us) {
  // Positions follow the device's own capture times; the framer re-anchors past 40 ms.
  const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, captured_us)) * 10;
  if (samples == nullptr) {
    framer_.push_silence(static_cast<std::uint32_t>(frames), at, ready_);
  } else {
    framer_.push(std::span(samples, frames * 2), at, ready_);
  }
  for (const auto& block : ready_) {
    const auto sent = blocks_.try_send(block);
    // A closed channel means the pacer is gone, so the capture is told to stop. A full one costs
    // this block, which is counted, and does not hold up the callback.
    if (sent == base::SendStatus::Closed) {
      state_->stop = true;
    } else if (sent == base::SendStatus::Full) {
      ++state_->dropped;
    }
  }
  ready_.clear();
}

void pace_record_mic(base::Receiver<MicBlock>& blocks, base::Sender<MicChunk>& chunks,
                     std::atomic<std::uint64_t>* dropped) {
  AudioPacer<float, RecordClock> pacer(7680);
  auto offer = [&](std::span<const float, kChunkValues> values, RecordClock::time_point instant) {
    MicChunk chunk;
    std::copy(values.begin(), values.end(), chunk.values.begin());
    chunk.instant = instant;
    const auto sent = chunks.try_send(chunk);
    if (sent == base::SendStatus::Full && dropped != nullptr) {
      ++*dropped;
    }
    // A full channel drops the chunk but keeps the pacer going; only a closed one ends it.
    return sent != base::SendStatus::Closed;
  };
  auto push = [&](std::vector<float>& pending, RecordClock::time_point now) {
    return push_pieces(pending, now, offer);
  };
  for (;;) {
    // Checked on each pass so that a missing reader is noticed even when the pacer has nothing to
    // send.
    if (chunks.receiver_gone()) {
      return;
    }
    // Rounded up: a remaining 0.4 ms cut to 0 would make the loop spin until the time came.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pacer.wait_time(RecordClock::now()));
    auto next = blocks.recv_for(wait);
    if (next.status == base::RecvStatus::Closed) {
      return;
    }
    const bool open =
        next.status == base::RecvStatus::Timeout
            ? pacer.fill(RecordClock::now(), push)
            : pacer.accept(std::span<const float>(next.item->samples), next.item->position, RecordClock::now(), push);
    if (!open) {
      return;
    }
  }
}

base::Result<base::NamedThread> spawn_mic_pacer(std::string name, base::Receiver<MicBlock> blocks,
                                                base::Sender<MicChunk> chunks,
                                                std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                                const ThreadStarter& start) {
  // Thread bodies must be copyable; the channel ends travel in shared boxes.
  auto rx = std::make_shared<base::Receiver<MicBlock>>(std::move(blocks));
  auto out = std::make_shared<base::Sender<MicChunk>>(std::move(chunks));
  // Starting a thread may throw std::system_error; callers get it as an ordinary error result.
  try {
    return start(std::move(name), [rx, out, dropped] {
      pace_record_mic(*rx, *out, dropped.get());
      // Let go of both ends here, not when the thread object goes.
      rx->close();
      out->reset();
    });
  } catch (const std::system_error& e) {
    return base::make_error("thread", e.what());
  }
}

// Connection failures get the code `kNoServer`, while errors from opening the device pass through
// unchanged.
base::Result<std::unique_ptr<os::audio::Stream>> open_pulse_mic_stream(const std::string& source,
                                                                       os::audio::TimedRecordFn data,
                                                                       os::audio::StreamErrorFn error,
                                                                       os::audio::Follow follow) {
  auto connected = os::audio::Pulse::connect();
  if (!connected) {
    return base::make_error(kNoServer, connected.error().message);
  }
  auto stream = connected.value()->record_timed(source, 48000, 2, std::move(data), std::move(error), follow);
  if (!stream) {
    return stream.error();
  }
  auto owned = std::make_unique<PulseMicStream>();
  owned->pulse = std::move(connected).value();
  owned->stream = std::move(stream).value();
  return std::unique_ptr<os::audio::Stream>(std::move(owned));
}

base::NamedThread start_named_thread(std::string name, std::function<void()> body) {
  return base::NamedThread(std::move(name), std::move(body));
}

base::Result<MicSource> start_record_mic(const std::optional<std::string>& device, const ThreadStarter& start,
                                         const MicStreamOpener& open_stream) {
  auto [block_tx, block_rx] = base::channel<MicBlock>(150);
  auto state = std::make_shared<MicCapture>();
  auto [open_tx, open_rx] = base::oneshot<std::string>();
  auto opened = std::make_shared<base::OneShotSender<std::string>>(std::move(open_tx));
  // Thread bodies must be copyable; the channel ends travel in shared boxes.
  auto tx = std::make_shared<base::Sender<MicBlock>>(std::move(block_tx));
  base::NamedThread capture;
  try {
    capture = start("tovrin-rec-mic", [device, tx, state, opened, open_stream]() mutable {
      // The sender is moved out of its box so that it lives only as long as the capture runs, not
      // as long as the thread object keeps this body.
      run_mic_capture(device, std::move(*tx), state, opened, open_stream);
    });
  } catch (const std::system_error& e) {
    return base::make_error("mic", std::string("mic thread: ") + e.what());
  }
  // Leaves the capture thread's side as the sole holder of the sender, so a thread that ends
  // without answering need not cost the full five seconds.
  opened.reset();
  auto answer = open_rx.recv_for(5000ms);
  if (answer.status != base::RecvStatus::Item) {
    state->stop = true;
    capture.join_for(0ms);  // left to end by itself once it sees the flag
    return base::make_error("mic", "the microphone did not open in time");
  }
  // A non-empty answer is the failure text. The capture thread returns right after sending it, so
  // this join is normally short.
  if (!answer.item->empty()) {
    capture.join_for(1000ms);
    return base::make_error("mic", *answer.item);
  }
  // Room for 300 chunks of 10 ms, so a slow reader can fall about 3 seconds behind before chunks
  // are dropped.
  auto [chunk_tx, chunk_rx] = base::channel<MicChunk>(300);
  auto pacer = spawn_mic_pacer("tovrin-rec-mic-pace", std::move(block_rx), std::move(chunk_tx), nullptr, start);
  if (!pacer) {
    // The capture is already running at this point and has to be stopped here, since no handle
    // exists yet to do it.
    state->stop = true;
    capture.join_for(1000ms);
    return base::make_error("mic", "no pacing thread: " + pacer.error().message);
  }
  return MicSource{std::make_unique<PulseMic>(state, std::move(capture), std::move(pacer).value()),
                   std::move(chunk_rx)};
}

}  // namespace tovrin::stream
