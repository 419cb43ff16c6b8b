/*
 * Sets up, starts, watches and ends one recording on behalf of the live session. Opening checks
 * the folder and the cap, opens the voice sources and builds the queues, but leaves the receiving
 * ends in the handle; starting moves them into the recorder thread. From then on the session
 * reaches that thread only through the queues and the shared status, whose heartbeat feeds the
 * stall check. Stopping asks through the control queue, waits a bounded time, and then stops the
 * sources.
 */
#include "stream/src/live/record/recording.h"

#include <algorithm>
#include <system_error>

#include "stream/media/capture/game_audio.h"
#include "stream/src/live/record/dev_switches.h"
#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kVideoQueue = 120;
// At 10 ms a piece, 200 pieces hold 2 s of game sound, and the 300 chunks below hold 3 s of
// voices.
constexpr std::size_t kGameRing = 200;
constexpr std::size_t kFriendsChunks = 300;
constexpr auto kStallLimit = 10s;
constexpr auto kStopLimit = 3000ms;
constexpr auto kWorkerLimit = 500ms;

class SystemFriendsCapture final : public FriendsCapture {
 public:
  explicit SystemFriendsCapture(std::unique_ptr<stream_media::GameAudioCapture> capture)
      : capture_(std::move(capture)) {}
  ~SystemFriendsCapture() override { stop(); }
  void stop() override {
    // stop_recording() calls stop() and the destructor calls it again; the move gives the capture
    // away, and this test makes the second call do nothing.
    if (capture_) {
      stream_media::stop_game_audio(std::move(capture_));
    }
  }

 private:
  std::unique_ptr<stream_media::GameAudioCapture> capture_;
};

// Undoes the shared encoding, where zero means no reason and a reason is stored one higher: a code
// of 4 gives the reason whose value is 3. The shift keeps a reason of value 0 apart from "none".
std::optional<RecordStop> stop_of(std::uint8_t code) {
  if (code == 0) {
    return std::nullopt;
  }
  return static_cast<RecordStop>(code - 1);
}

}  // namespace

void RecordingUnitTap::offer(RecordUnit unit) {
  const auto result = sender.try_send(std::move(unit));
  // A closed queue adds to neither count, since then the recorder no longer takes units.
  if (result == base::SendStatus::Sent) {
    ++*sent;
  } else if (result == base::SendStatus::Full) {
    ++*dropped;
  }
}

void RecordAudioRing::offer(const GamePiece& piece) {
  if (sender.try_send(piece) == base::SendStatus::Full) {
    ++*dropped;
  }
}

RecordingServices system_recording_services(std::function<void(const RecordingStatus&)> send_line,
                                            std::function<void()> keyframe_request) {
  RecordingServices services;
  services.send_line = std::move(send_line);
  services.keyframe_request = std::move(keyframe_request);
  services.open_friends = [](std::uint32_t app_pid,
                             base::Sender<MicBlock> blocks) -> base::Result<std::unique_ptr<FriendsCapture>> {
    stream_media::LoopbackTarget target;
    target.mode = stream_media::LoopbackTarget::Mode::Process;
    target.pid = app_pid;
    auto capture = stream_media::start_game_audio(target, std::move(blocks));
    if (!capture) {
      return capture.error();
    }
    return std::unique_ptr<FriendsCapture>(std::make_unique<SystemFriendsCapture>(std::move(capture).value()));
  };
  services.open_mic = [](const std::optional<std::string>& device) { return start_record_mic(device); };
  return services;
}

RecordingHandle::~RecordingHandle() = default;

RecordingStatus RecordingHandle::status_line() const {
  return recording_status(*shared_);
}

RecordingStatus recording_status(const RecordingShared& s) {
  // Loaded once, so that on, the gates and the reason in one line agree even if a stop is asked
  // meanwhile. A requested stop outranks final_reason.
  const auto stop = stop_of(s.stop_request.load());
  RecordingStatus line;
  line.on = s.on && !stop;
  line.ms = s.ms;
  line.bytes = s.bytes;
  line.part = s.part;
  line.seq = s.seq;
  line.reason = stop ? stop : stop_of(s.final_reason.load());
  line.friends = !stop && s.friends;
  line.mic = !stop && s.mic;
  return line;
}

RecordingStatus log_recording_stopped(RecordStop reason, std::uint32_t seq) {
  record_log().info("recording: stopped ({}) after 0 s, 0 MB, 0 parts, dropped 0 video frames, trims 0",
                    wire_name(reason));
  RecordingStatus line;
  line.reason = reason;
  line.seq = seq;
  return line;
}

std::variant<std::unique_ptr<RecordingHandle>, RecordStop> open_recording(const RecordSpec& spec, std::uint32_t app_pid,
                                                                          RecordingServices services) {
  const auto hook = rec_test_hook_from_env();
  const std::uint64_t cap = record_cap_bytes_from_env(spec.cap_mb);

  const auto folder = check_record_folder(spec.folder, spec.default_folder, *services.volumes);
  if (const auto* stop = std::get_if<RecordStop>(&folder)) {
    return *stop;
  }
  const auto& checked = std::get<RecordFolder>(folder);
  // Room is made before the sink is created. An error here ends the attempt, unlike a voice source
  // that doesn't open, which is only logged.
  const auto capped = enforce_record_cap(spec.folder, cap, {});
  if (!capped) {
    record_log().warn("recording: the cap could not be enforced error={}", capped.error().message);
    return RecordStop::Folder;
  }
  if (const auto& removed = capped.value(); removed.removed_files > 0) {
    record_log().info("recording: cap removed {} files ({} MB)", removed.removed_files,
                      removed.removed_bytes / 1048576);
  }

  auto handle = std::make_unique<RecordingHandle>();
  auto& h = *handle;
  RecorderInit init;
  init.sink = std::make_unique<PartSink>(spec.folder, spec.title, local_stamp_now(), cap, hook, checked.part_limit,
                                         *services.volumes);
  init.friends_gate = spec.friends_open;
  init.mic_gate = spec.mic_open;

  // Blocks go from the capture through an unbounded queue to the pacer thread, and from there as
  // chunks through a bounded queue to the recorder. If either step fails, init.friends stays empty
  // and the recording goes on without these voices.
  if (spec.voices) {
    auto [capture_tx, capture_rx] = base::channel<MicBlock>();  // unbounded: the capture never waits
    auto capture = services.open_friends(app_pid, std::move(capture_tx));
    if (!capture) {
      record_log().warn("recording: the friends' sound did not open error={}", capture.error().message);
    } else {
      h.friends_capture_ = std::move(capture).value();
      auto [chunk_tx, chunk_rx] = base::channel<MicChunk>(kFriendsChunks);
      // Nobody reads a count of the friends' dropped chunks, so none is kept.
      auto pacer = spawn_mic_pacer("tovrin-rec-friends", std::move(capture_rx), std::move(chunk_tx), nullptr);
      if (!pacer) {
        record_log().warn("recording: no pacing thread error={}", pacer.error().message);
      } else {
        h.workers_.push_back(std::move(pacer).value());
        init.friends = std::move(chunk_rx);
      }
    }
  }

  // Held here for a while because the keeper that takes it over needs the control queue, which is
  // made further down.
  std::unique_ptr<MicHandle> mic_handle;
  if (spec.mic) {
    auto mic = services.open_mic(spec.mic_device);
    if (!mic) {
      record_log().warn("recording: the microphone did not open error={}", mic.error().message);
    } else {
      auto& source = mic.value();
      mic_handle = std::move(source.handle);
      init.mic = std::move(source.chunks);
    }
  }
  h.friends_present_ = init.friends.has_value();
  h.mic_present_ = init.mic.has_value();

  // The shift rounds down to whole units of 2^30 bytes: a cap of 1610612736 bytes is logged as 1.
  record_log().info("recording: started (voices {}, mic {}, cap {} GB, fat32 {})", h.friends_present_ ? "on" : "off",
                    h.mic_present_ ? "on" : "off", cap >> 30, checked.fat32 ? "yes" : "no");

  // One counter for the whole recording: each new game ring shares it, so the total survives a
  // change of ring.
  h.game_dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [video_tx, video_rx] = base::channel<RecordUnit>(kVideoQueue);
  // Made without a capacity, so unlike the video queue it has no limit at which a gate or stop
  // message would be refused.
  auto [control_tx, control_rx] = base::channel<RecorderControl>();
  h.units_ = std::move(video_tx);
  h.control_ = std::move(control_tx);
  init.video = std::move(video_rx);
  init.control = std::move(control_rx);
  h.shared_ = std::make_shared<RecordingShared>();
  h.shared_->seq = spec.seq;
  h.units_sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The pump's drop count lives in the shared status: the recorder reads it to notice a loss.
  h.units_dropped_ = std::shared_ptr<std::atomic<std::uint64_t>>(h.shared_, &h.shared_->units_dropped);

  if (mic_handle) {
    // The keeper gets its own copies of the opener and the device name, as services is moved into
    // the handle below and spec belongs to the caller.
    auto open_mic = services.open_mic;
    const auto device = spec.mic_device;
    auto keeper = std::make_unique<MicKeeper>(
        h.control_, [open_mic, device] { return open_mic(device); }, device.has_value(), std::move(mic_handle));
    h.keeper_ = start_mic_keeper(std::move(keeper), services.start_keeper);
  }
  h.init_ = std::move(init);
  h.services_ = std::move(services);
  return handle;
}

std::optional<RecordStop> spawn_rec_thread(RecordingHandle& handle, bool friends_gate, bool mic_gate) {
  // init_ is filled by open_recording() and emptied here, so its absence marks a handle that was
  // already started. The gates passed in replace those from the spec, which may be out of date by
  // now.
  if (!handle.init_) {
    return std::nullopt;
  }
  // The thread body must be copyable; the init travels in a shared box.
  auto init = std::make_shared<RecorderInit>(std::move(*handle.init_));
  handle.init_.reset();
  init->friends_gate = friends_gate;
  init->mic_gate = mic_gate;
  const auto start = handle.services_.now();
  auto& shared = *handle.shared_;
  const bool friends_present = init->friends.has_value();
  const bool mic_present = init->mic.has_value();
  // The status is filled in before the thread exists, so a status line asked right after the start
  // already shows the recording on. If a stop has been claimed, it is left alone.
  if (shared.stop_request.load() == 0) {
    shared.ms = 0;
    shared.bytes = 0;
    shared.part = 1;
    shared.friends = friends_gate && friends_present;
    shared.mic = mic_gate && mic_present;
    shared.final_reason = 0;
    shared.on = true;
  }
  // The thread owns a copy of the services and shares the status and the init box, and never
  // touches the handle: stop_recording() may give up waiting and free the handle while the thread
  // still runs. The box also keeps the sink alive for the Recorder.
  auto services = std::make_shared<RecordingServices>(handle.services_);
  auto status = handle.shared_;
  try {
    handle.thread_ = base::NamedThread("tovrin-rec", [init, services, status, start, friends_present, mic_present] {
      Recorder recorder(*init->sink, *services->aac, services->keyframe_request, status, start,
                        Recorder::Inputs{friends_present, mic_present, init->friends_gate, init->mic_gate});
      // No game queue at first; it arrives as a control message from new_record_audio_ring().
      RecorderQueues queues{std::move(init->video), std::move(init->control), std::nullopt, std::move(init->friends),
                            std::move(init->mic)};
      run_recorder(recorder, std::move(queues), services->send_line, services->now, status);
    });
  } catch (const std::system_error& e) {
    record_log().warn("recording: no thread error={}", e.what());
    // Takes back the on set above. The init is already spent, so the handle can't be started
    // again, only stopped.
    shared.on = false;
    return RecordStop::Write;
  }
  // The stall clock runs from the start, so a thread that never completes its first steps is
  // noticed too.
  handle.stall_heartbeat_ = 0;
  handle.stall_since_ = start;
  return std::nullopt;
}

void send_record_gate(RecordingHandle& handle, bool friends, bool mic) {
  handle.control_.send(RecorderGate{friends, mic});  // a closed queue: the recorder has ended
}

RecordAudioRing new_record_audio_ring(RecordingHandle& handle) {
  auto [tx, rx] = base::channel<GamePiece>(kGameRing);
  handle.control_.send(RecorderGameAudio{std::move(rx)});
  return {std::move(tx), handle.game_dropped_};
}

// Call it repeatedly: a changed heartbeat restarts the clock, an unchanged one is measured against
// it. If the last change was seen at 100 s, a call at 110 s still gives nothing, as the limit must
// be exceeded, and one at 111 s gives TooSlow.
std::optional<RecordStop> rec_thread_stuck(RecordingHandle& handle, RecordClock::time_point now) {
  if (!handle.thread_.running()) {
    return std::nullopt;
  }
  std::optional<RecordStop> verdict;
  if (handle.thread_.finished()) {
    verdict = RecordStop::Write;
  } else if (const auto beat = handle.shared_->heartbeat.load(); beat != handle.stall_heartbeat_) {
    handle.stall_heartbeat_ = beat;
    handle.stall_since_ = now;
  } else if (now - handle.stall_since_ > kStallLimit) {
    record_log().warn("recording: the rec thread is stuck");
    verdict = RecordStop::TooSlow;
  }
  if (!verdict || !handle.shared_->on) {
    return std::nullopt;
  }
  std::uint8_t none = 0;
  // Claims the stop for the caller. From here on the loop discards its events and ends at its next
  // test, and the thread's guard stays silent.
  if (!handle.shared_->stop_request.compare_exchange_strong(none, static_cast<std::uint8_t>(*verdict) + 1)) {
    return std::nullopt;
  }
  return verdict;
}

void stop_recording(std::unique_ptr<RecordingHandle> handle, RecordStop reason) {
  if (!handle) {
    return;
  }
  auto& h = *handle;
  const auto began = RecordClock::now();
  // Covers a handle that was never started and one whose thread could not be created. No recorder
  // exists to report the end, so the line is sent from here.
  if (!h.thread_.running()) {
    // Dropping the init closes its queues and the microphone's chunk receiver.
    h.init_.reset();
    if (h.services_.send_line) {
      h.services_.send_line(log_recording_stopped(reason, h.shared_->seq));
    }
  } else {
    auto [done_tx, done_rx] = base::oneshot<bool>();
    const auto sent =
        h.control_.send(RecorderStop{reason, std::make_shared<base::OneShotSender<bool>>(std::move(done_tx))});
    // No answer also comes when the recorder ended by itself before reading the message. The tests
    // of on and stop_request keep the warning for a recording that is really unfinished.
    if (sent == base::SendStatus::Sent && done_rx.recv_for(kStopLimit).status != base::RecvStatus::Item &&
        h.shared_->on && h.shared_->stop_request.load() == 0) {
      record_log().warn("recording: the file did not finish in time");
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(RecordClock::now() - began);
    // The thread gets what is left of the 3000 ms: after 1200 ms of waiting, 1800 ms. The floor of
    // 50 ms lets a thread that has just answered still be joined.
    if (!h.thread_.join_for(std::max<std::chrono::milliseconds>(kStopLimit - spent, 50ms))) {
      record_log().warn("recording: the rec thread did not end in time");
    }
  }
  // Stopped before the workers are joined, because the pacer among them lives on the capture's
  // blocks. Each join has its own limit of 500 ms.
  if (h.friends_capture_) {
    h.friends_capture_->stop();
  }
  if (h.keeper_) {
    h.keeper_->stop();
  }
  for (auto& worker : h.workers_) {
    worker.join_for(kWorkerLimit);
  }
  record_log().info("recording: the pump's units sent={} dropped={}", h.units_sent_->load(), h.units_dropped_->load());
  if (const auto pieces = h.game_dropped_->load(); pieces > 0) {
    record_log().info("recording: game audio pieces dropped pieces={}", pieces);
  }
}

}  // namespace tovrin::stream
