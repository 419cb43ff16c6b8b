/*
 * Builds the running video pipeline for one source and takes it down again. start_pipeline turns
 * the source into a capture target, starts the capture, opens a scaler and an encoder, and then
 * starts the threads. Frames go from the capture through a channel to the encode thread, whose
 * units go through another to the VideoSender on the pump thread; commands and key-frame wakes run
 * back the other way. RunningPipeline owns all of it, and its join order matters, because a stage
 * can end only when the senders that feed it are gone. Ends and changes reach the session as
 * events through post.
 */
#include "stream/src/live/pipeline_start.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/named_thread.h"
#include "os/windows/desktop.h"
#include "stream/media/capture/capture_session.h"
#include "stream/media/capture/capture_test_window.h"
#include "stream/media/capture/scaler.h"
#include "stream/src/ipc.h"
#include "stream/src/live/inject_thread.h"
#include "stream/src/live/receipt_log.h"
#include "stream/src/live/test_pattern.h"
#include "stream/src/live/video_sender.h"
#include "stream/src/live/xtest_backend.h"
#include "stream/src/log.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {
namespace {

auto log() {
  return logger(target::kLive);
}

// Milliseconds on the monotonic clock, so a change of the system time does not disturb the
// VideoSender that uses it.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class RunningPipeline final : public PipelineThreads {
 public:
  // Also the cleanup of a start that failed halfway: an early return in start_pipeline destroys
  // this object with whatever it holds by then. After an explicit stop the steps find little left
  // to do.
  ~RunningPipeline() override {
    stop_inject(3000);
    join_threads(3000);
  }

  void pass_control_packet(std::vector<std::uint8_t> bytes, std::optional<std::string> sender) override {
    if (inject) {
      inject->pass_control_packet(std::move(bytes), std::move(sender));
    }
  }
  void set_controller(const std::optional<std::string>& identity) override {
    if (inject) {
      inject->set_controller(identity);
    }
  }
  // The reset makes a second call do nothing, and control packets that come later are dropped by
  // the null checks above.
  void stop_inject(std::int64_t limit_ms) override {
    if (inject) {
      inject->stop(limit_ms);
      inject.reset();
    }
  }
  // The result is dropped on purpose: the encode thread may have ended already, and its end is
  // reported by an event.
  void send_encoder(const stream_media::EncoderCommand& command) override { (void)encoder_tx.send(command); }
  std::function<void()> keyframe_requester() const override {
    // The function holds its own sender and no pointer to this object, so it may outlive the
    // pipeline.
    return [encoder = encoder_tx]() mutable { (void)encoder.send(stream_media::EncoderCommand::force_keyframe()); };
  }
  void send_pump(PumpCommand command) override { (void)pump_tx.send(std::move(command)); }
  const stream_media::EncoderStats& encoder_stats() const override { return *stats; }
  const PumpCounters& pump_counters() const override { return *counters; }
  std::pair<std::uint64_t, std::uint64_t> capture_counts() const override {
    // Two separate loads, so the count and the total may be a frame apart while the capture runs.
    return {capture_stats->arrived.load(), capture_stats->delay_total_us.load()};
  }
  // Goes down the stream: pump, key-frame gate, capture, the window it captured, encode thread.
  // Each join gets the whole limit and not what is left of it, so several slow stages add up.
  void join_threads(std::int64_t limit_ms) override {
    const auto limit = std::chrono::milliseconds(std::max<std::int64_t>(limit_ms, 0));
    // The command sender goes before the join, so the pump's channel is not held open from here
    // while we wait for it.
    pump_tx.reset();
    if (sender_thread.running() && !sender_thread.join_for(limit)) {
      log()->warn("live: the pump did not end in time");
    }
    if (keyframes) {
      // Its wake holds the frame channel open; the encoder must see the capture end.
      keyframes->close();
    }
    if (capture) {
      // Inside the same limit as the other joins, so an app-gone teardown keeps its budget.
      stream_media::stop_capture(std::move(capture), limit);
    }
    // The helper's own windows close after the capture of them has been stopped, not under it.
    if (test_window) {
      test_window->stop();
      test_window.reset();
    }
    if (pattern) {
      pattern->close();
      pattern.reset();
    }
    // By now the gate and the capture have let go of the frame channel, so the encode thread can
    // run out of input.
    encoder_tx.reset();
    if (encoder_thread.running() && !encoder_thread.join_for(limit)) {
      log()->warn("live: the encode thread did not end in time");
    }
  }

  std::unique_ptr<InjectThread> inject;
  std::unique_ptr<stream_media::CaptureSession> capture;
  // For a test source either this or pattern is set, for other sources neither.
  std::optional<stream_media::CaptureTestWindow> test_window;
  std::optional<TestPatternWindow> pattern;
  // Kept apart from the capture, so capture_counts still works once join_threads has handed the
  // capture away.
  std::shared_ptr<stream_media::CaptureStats> capture_stats;
  // Shared with the encode thread and the VideoSender, which hold their own references.
  std::shared_ptr<stream_media::EncoderStats> stats = std::make_shared<stream_media::EncoderStats>();
  std::shared_ptr<PumpCounters> counters = std::make_shared<PumpCounters>();
  base::Sender<stream_media::EncoderCommand> encoder_tx;
  base::Sender<PumpCommand> pump_tx;
  std::shared_ptr<KeyframeGate> keyframes;
  base::NamedThread encoder_thread;
  base::NamedThread sender_thread;
};

// Finds the window or screen in the desktop's present list, as a handle from the source list may
// be out of date. For a test source it opens the window and stores it in the pipeline, so that the
// window lives as long as its capture.
base::Result<stream_media::CaptureTarget> resolve(const SourceId& source, RunningPipeline& pipeline,
                                                  const std::shared_ptr<const MarksEpoch>& epoch) {
  if (const auto* w = std::get_if<WindowSource>(&source)) {
    auto desktop = os::open_x11_desktop();
    // A desktop that does not open counts as an empty list and ends in the same error as a missing
    // window.
    const auto windows = desktop ? desktop->list_windows() : std::vector<os::WindowInfo>{};
    const bool there = std::any_of(windows.begin(), windows.end(),
                                   [&](const auto& i) { return i.handle == static_cast<std::uint64_t>(w->handle); });
    if (!there) {
      return base::make_error("source", "the window to stream is gone");
    }
    return stream_media::CaptureTarget(stream_media::CaptureWindow{static_cast<std::uint32_t>(w->handle)});
  }
  if (const auto* m = std::get_if<MonitorSource>(&source)) {
    auto desktop = os::open_x11_desktop();
    const auto monitors = desktop ? desktop->list_monitors() : std::vector<os::MonitorInfo>{};
    // The handle is the monitor's own (as the source list gave it), not its place in the list.
    const auto found = std::find_if(monitors.begin(), monitors.end(),
                                    [&](const os::MonitorInfo& i) { return i.handle == m->handle && !i.rect.empty(); });
    if (found == monitors.end()) {
      return base::make_error("source", "that screen is not there any more");
    }
    // The edges become a size: left 1920 and right 4480 give a width of 2560.
    const auto& r = found->rect;
    return stream_media::CaptureTarget(stream_media::CaptureMonitor{
        r.left, r.top, static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)});
  }
  const auto& t = std::get<TestSource>(source);
  if (t.width > 2147483647u || t.height > 2147483647u) {
    return base::make_error("source", "the test pattern is too large");
  }
  // The plain pattern is the helper's own window too when the control receipts are asked for:
  // only that window writes them.
  if (t.variant != TestVariant::Plain || receipt_path_from_env()) {
    PatternPainter painter;
    if (t.variant == TestVariant::Noise) {
      // Behind a shared pointer, so copies of the painter carry on one noise sequence instead of
      // each starting over.
      auto state = std::make_shared<std::uint64_t>(noise_seed_now());
      painter = [state](std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame) {
        paint_noise(*state, pixels, width, frame);
      };
    } else if (t.variant == TestVariant::Sync) {
      // The epoch is asked for at painting time, so the first frame may be what fixes it; the tone
      // then counts from that same instant.
      painter = [epoch](std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame) {
        paint_sync_flash(pixels, width, frame, std::chrono::steady_clock::now() - epoch->get());
      };
    }
    const char* kind = t.variant == TestVariant::Noise ? "noise" : t.variant == TestVariant::Sync ? "marks" : "plain";
    auto opened = open_test_pattern(t.width, t.height, kind, painter);
    if (!opened) {
      return opened.error();
    }
    pipeline.pattern.emplace(std::move(opened).value());
    return stream_media::CaptureTarget(stream_media::CaptureWindow{pipeline.pattern->window()});
  }
  // This call reports failure by throwing; the catch turns that into the error result the other
  // branches give.
  try {
    pipeline.test_window.emplace(stream_media::start_capture_test_window(t.width, t.height));
  } catch (const std::exception& e) {
    return base::make_error("source", std::string("could not open the test pattern: ") + e.what());
  }
  return stream_media::CaptureTarget(stream_media::CaptureWindow{pipeline.test_window->window()});
}

}  // namespace

// Returns either a whole pipeline or an error, with nothing left running on an error. The scaler,
// the pointer and the input may be missing without failing the start; the capture, the encoder and
// the threads may not.
base::Result<LivePipeline> start_pipeline(const SourceId& source, const ToLiveStart& start,
                                          std::function<void(LiveEvent)> post,
                                          std::shared_ptr<const MarksEpoch> epoch) {
  // Declared first, so on an early return it is destroyed last: the local channel ends are gone by
  // then and do not hold up its joins.
  auto running = std::make_unique<RunningPipeline>();
  auto target = resolve(source, *running, epoch);
  if (!target) {
    return target.error();
  }
  auto [frames_tx, frames_rx] = base::channel<stream_media::CapturedFrame>(2);
  auto [gone_tx, gone_rx] = base::channel<stream_media::CaptureGone>();
  // A key-frame request wakes the encoder through the frame channel, so it need not wait for a frame.
  auto wake = [frames = frames_tx]() mutable { (void)frames.try_send(stream_media::encoder_wake()); };
  // The wake above had to take its copy of the frame sender before this call moves it away.
  auto capture = stream_media::start_capture(target.value(), 60, std::move(frames_tx), std::move(gone_tx));
  if (!capture) {
    return base::make_error("capture", "could not capture it: " + capture.error().message);
  }
  running->capture = std::move(capture.value());
  running->capture_stats = running->capture->stats();
  if (!stream_media::set_cursor_capture(*running->capture, true)) {
    log()->warn("live: this Windows draws no pointer into the capture");
  }
  const auto src_w = running->capture->width();
  const auto src_h = running->capture->height();
  const auto step = stream_media::step_for_max_height(start.quality.max_height);
  auto [out_w, out_h] = stream_media::size_for_step(src_w, src_h, step);
  std::unique_ptr<stream_media::GpuScaler> scaler;
  if (auto made = stream_media::GpuScaler::create(src_w, src_h, out_w, out_h)) {
    scaler = std::move(made.value());
  } else {
    log()->warn("live: no GPU scaler; streaming at the source size error={}", made.error().message);
    // Without a scaler the frames keep their source size, so the encoder request, the stats and
    // the log must use that size too.
    out_w = src_w;
    out_h = src_h;
  }
  // A failed listing ends the start even when x264 was asked for.
  auto list = stream_media::list_mf_encoders();
  if (!list) {
    return base::make_error("encoder", "no video encoder: " + list.error().message);
  }
  const auto fps = std::max(start.quality.fps, std::uint32_t{1});
  // Only the opening rate is capped. With a maximum of 8000 kbps the encoder opens at 5000, while
  // the VideoSender below still gets 8000 as its ceiling.
  const auto kbps = std::min(start.quality.max_kbps, std::uint32_t{5000});
  const bool x264 = start.encoder == StreamEncoder::Cpu;
  const bool av1 = start.codec == media::VideoCodec::Av1 && !x264;
  if (start.codec == media::VideoCodec::Av1 && x264) {
    log()->info("live: x264 encodes H.264 only asked={}", media::display_name(start.codec));
  }
  const stream_media::EncoderRequest request{
      out_w,
      out_h,
      fps,
      kbps * 1000,
      av1 ? media::VideoCodec::Av1 : media::VideoCodec::H264,
      x264 ? stream_media::StreamEncoder::X264 : stream_media::StreamEncoder::Auto};
  auto encoder = stream_media::open_video_encoder(list.value(), std::nullopt, request);
  if (!encoder) {
    return base::make_error("encoder", "no video encoder opened: " + encoder.error().message);
  }
  // What really opened, which may differ from what was asked. It is read here because the encoder
  // is moved into its thread further down.
  const bool is_x264 = encoder.value()->is_x264();
  log()->info("live: encoding encoder={} source_width={} source_height={} width={} height={} fps={} target_kbps={}",
              encoder.value()->describe(), src_w, src_h, out_w, out_h, fps, kbps);
  // Filled in before the threads start, so they begin with complete values.
  auto& stats = *running->stats;
  stats.width = out_w;
  stats.height = out_h;
  stats.fps = fps;
  stats.bitrate_bps = kbps * 1000;
  stats.codec = static_cast<std::uint8_t>(encoder.value()->codec());

  auto [cmd_tx, cmd_rx] = base::channel<stream_media::EncoderCommand>();
  auto [units_tx, units_rx] = base::channel<media::EncodedUnit>();
  running->encoder_tx = cmd_tx;
  const auto encoders = list.value();
  // Holds its own copy of the encoder list, as the encode thread may call it long after this
  // function has returned.
  stream_media::EncoderReopen reopen = [encoders](const stream_media::EncoderRequest& r) {
    return stream_media::open_video_encoder(encoders, std::nullopt, r);
  };
  auto encoder_thread = start_thread("encode thread: ", [&] {
    return base::NamedThread(
        std::string(thread_name::kVideoEnc),
        [frames = std::make_shared<base::Receiver<stream_media::CapturedFrame>>(std::move(frames_rx)),
         commands = std::make_shared<base::Receiver<stream_media::EncoderCommand>>(std::move(cmd_rx)), units = units_tx,
         enc = std::make_shared<std::unique_ptr<stream_media::VideoEncoder>>(std::move(encoder.value())),
         stats = running->stats, reopen,
         sc = std::make_shared<std::unique_ptr<stream_media::GpuScaler>>(std::move(scaler)), step]() mutable {
          stream_media::run_encoder_thread(std::move(*frames), std::move(*commands), std::move(units), std::move(*enc),
                                           stats, reopen, std::move(*sc), step);
        });
  });
  if (!encoder_thread) {
    return encoder_thread.error();
  }
  running->encoder_thread = std::move(encoder_thread).value();
  // Leaves the encode thread with the last sender, so the units channel closes when that thread
  // ends.
  units_tx.reset();

  auto events_thread = start_thread("capture events thread: ", [&] {
    spawn_detached(thread_name::kCaptureEvents,
                   [gone = std::make_shared<base::Receiver<stream_media::CaptureGone>>(std::move(gone_rx)), post] {
                     // An empty result means the channel closed without a message, as in an
                     // ordinary teardown, and then no event is posted. Nothing joins this thread,
                     // so it holds the receiver and post but nothing of the pipeline.
                     if (gone->recv()) {
                       post(CaptureEnded{});
                     }
                   });
    return true;
  });
  if (!events_thread) {
    return events_thread.error();
  }

  // Set before the pump starts, so the counters agree from the beginning with the rate the encoder
  // was opened at.
  running->counters->current_kbps = kbps;
  auto [pump_tx, pump_rx] = base::channel<PumpCommand>();
  running->pump_tx = pump_tx;
  auto sender = std::make_shared<VideoSender>(
      VideoSender::Ends{std::move(units_rx), std::move(pump_rx), cmd_tx, std::move(wake)}, running->stats,
      running->counters,
      [post](SenderEvent e) {
        if (e == SenderEvent::EncoderEnded) {
          post(EncoderEnded{});
        } else {
          post(CodecChanged{});
        }
      },
      start.quality.max_kbps, steady_ms);
  // Kept so that join_threads can close the gate, whose wake would otherwise hold the frame
  // channel open.
  running->keyframes = sender->keyframes();
  auto sender_thread = start_thread("pump thread: ", [&] {
    return base::NamedThread(std::string(thread_name::kStreamPump), [sender] { sender->run(); });
  });
  if (!sender_thread) {
    return sender_thread.error();
  }
  running->sender_thread = std::move(sender_thread).value();

  const char* no_adapt = std::getenv("TOVRIN_NO_ADAPT");
  const bool adapt = adapt_enabled(no_adapt);
  if (!adapt) {
    log()->info("live: GPU adapt off (TOVRIN_NO_ADAPT=1)");
  }

  // Remote control reaches windows only; a streamed screen refuses it.
  const auto* window = std::get_if<stream_media::CaptureWindow>(&target.value());
  // Stays null for a screen, and also when XTest does not open; the inject thread is created in
  // each case.
  std::unique_ptr<InjectBackend> input;
  if (window != nullptr) {
    if (auto x = os::input::XTestInput::open()) {
      input = std::make_unique<XTestInjectBackend>(std::move(x), window->window);
    }
  }
  // A test source has a window too, so the kinds are told apart in this order. The size is that of
  // the source, not the scaled output.
  const InjectTarget inject_target{window == nullptr                            ? InjectKind::Screen
                                   : std::holds_alternative<TestSource>(source) ? InjectKind::TestWindow
                                                                                : InjectKind::Window,
                                   window != nullptr, PixelSize{src_w, src_h}};
  running->inject = std::make_unique<InjectThread>(
      std::move(input), inject_target, [](const FromLive& m) { send_from_live(m); },
      [post](std::vector<std::uint8_t> look) { post(LookRecord{std::move(look)}); });

  LivePipeline p;
  p.threads = std::move(running);
  // The quality is stored as asked, without the limits put on fps and kbps above.
  p.quality = start.quality;
  p.codec = av1 ? media::VideoCodec::Av1 : media::VideoCodec::H264;
  p.x264 = x264;
  // Says which encoder opened, while x264 above says which was asked for.
  p.encoder_kind = is_x264 ? StreamEncoder::Cpu : StreamEncoder::Auto;
  p.rate_plan = RatePlan(fps, step, adapt);
  return p;
}

}  // namespace tovrin::stream
