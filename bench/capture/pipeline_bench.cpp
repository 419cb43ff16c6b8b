/*
 * Measures how many frames get from a live X window through capture and optional scaling to H.264
 * encoding on two cores. A painter thread keeps the window changing, the capture passes frames
 * over a channel to an encoder thread, and the benchmark thread takes the finished units and
 * counts them. Running counts are read before and after the timed stretch, so the warm-up drops
 * out of their differences. Order matters at both ends: the window is up before the capture
 * starts, and the capture stops before the encoder thread is joined.
 */
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/capture/synthetic.h"
#include "os/capture/xcb.h"
#include "stream/media/capture/capture_session.h"
#include "stream/media/encode/encoder_thread.h"

namespace tovrin::bench {
namespace {

// A full-size window that plays synthetic content at 60 frames a second, like a game.
class PaintedWindow {
 public:
  PaintedWindow(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {
    x_ = os::capture::XcbConnection::open();
    auto* screen = x_->screen();
    window_ = xcb_generate_id(x_->get());
    // Values go in the order of the mask bits: back pixel 0, then override-redirect 1, which keeps
    // a window manager from moving or framing the window.
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(x_->get(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x_->get(), window_);
    gc_ = xcb_generate_id(x_->get());
    xcb_create_gc(x_->get(), gc_, window_, 0, nullptr);
    const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
    for (int i = 0; i < kPictures; ++i) {
      const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      auto* addr = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
      // Times 0, 4 up to 28: at 1080p the square moves 52 px right and 28 px down from one picture
      // to the next.
      std::memcpy(addr, synthetic_picture(w, h, i * 4)->pixels.data(), bytes);
      segs_[i] = xcb_generate_id(x_->get());
      xcb_shm_attach(x_->get(), segs_[i], static_cast<std::uint32_t>(id), 0);
      // The reply proves the server has handled the attach. The segment can then be marked for
      // removal: it lives on until both sides detach, and does not outlast a crash.
      std::free(xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
      shmctl(id, IPC_RMID, nullptr);
      addrs_[i] = addr;
    }
    // Started last, because paint() uses the window, the graphics context and all the segments.
    painter_ = std::thread([this] { paint(); });
  }
  ~PaintedWindow() {
    // The painter must be joined before the segments go, since it may still be putting a picture
    // from one of them.
    stop_ = true;
    painter_.join();
    for (int i = 0; i < kPictures; ++i) {
      xcb_shm_detach(x_->get(), segs_[i]);
      shmdt(addrs_[i]);
    }
    xcb_destroy_window(x_->get(), window_);
    xcb_flush(x_->get());
  }
  std::uint32_t id() const { return window_; }

 private:
  static constexpr int kPictures = 8;
  void paint() {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop_; ++i) {
      xcb_shm_put_image(x_->get(), window_, gc_, static_cast<std::uint16_t>(w_), static_cast<std::uint16_t>(h_), 0, 0,
                        static_cast<std::uint16_t>(w_), static_cast<std::uint16_t>(h_), 0, 0, 24,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segs_[i % kPictures], 0);
      // Waits until the server has handled the put, so requests cannot pile up faster than it
      // draws.
      std::free(xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
      // Steps from the previous deadline, not from now, so the time spent drawing does not lower
      // the rate.
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
  }
  std::uint32_t w_, h_;
  std::unique_ptr<os::capture::XcbConnection> x_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_shm_seg_t segs_[kPictures]{};
  std::uint8_t* addrs_[kPictures]{};
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

// Source 1920x1080 window; step and encoder as given; counts units over the run.
void BM_CaptureToEncode(benchmark::State& state, stream_media::ResolutionStep step, std::uint32_t fps,
                        stream_media::StreamEncoder kind) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display");
    for (auto _ : state) {
    }
    return;
  }
  // Pinned to two cores; threads started from here inherit it.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  CPU_SET(1, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  const char* secs_env = std::getenv("TOVRIN_PIPELINE_SECONDS");
  // Unset gives 2 seconds; text that is no number parses as 0 and is raised to 1.
  const int seconds = secs_env ? std::max(1, std::atoi(secs_env)) : 2;

  for (auto _ : state) {
    PaintedWindow window(1920, 1080);
    // Time for the window to be mapped and for about 12 frames (200 / 16.667) to be painted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto [tw, th] = stream_media::size_for_step(1920, 1080, step);
    const stream_media::EncoderRequest request{tw, th, fps, 6'000'000, stream_media::VideoCodec::H264, kind};
    // Captures nothing, so the same function opens the first encoder here and goes to the encoder
    // thread for later use.
    auto reopen = [](const stream_media::EncoderRequest& r) {
      return stream_media::open_video_encoder({}, std::nullopt, r, std::string(TOVRIN_X264_PATH));
    };
    auto encoder = reopen(request);
    if (!encoder.ok()) {
      state.SkipWithError(encoder.error().message.c_str());
      return;
    }
    state.SetLabel(encoder.value()->describe());
    auto stats = std::make_shared<stream_media::EncoderStats>();
    stats->width = tw;
    stats->height = th;
    stats->fps = fps;
    stats->bitrate_bps = request.bitrate;
    std::unique_ptr<stream_media::GpuScaler> scaler;
    // The scaler stays null when the step keeps the source width.
    if (tw != 1920) {
      scaler = std::move(stream_media::GpuScaler::create(1920, 1080, tw, th).value());
    }
    // Frames go from capture to encoder with a bound of 2; the other channels carry the capture's
    // end, encoder commands and the encoded units coming back here.
    auto [ftx, frx] = base::channel<stream_media::CapturedFrame>(2);
    auto [etx, erx] = base::channel<stream_media::CaptureGone>();
    auto [ctx, crx] = base::channel<stream_media::EncoderCommand>();
    auto [utx, urx] = base::channel<media::EncodedUnit>();
    // The capture is asked for 60 a second whatever the encoder's rate, so at 30 fps "captured"
    // can be about twice "due".
    auto capture =
        stream_media::start_capture(stream_media::CaptureWindow{window.id()}, 60, std::move(ftx), std::move(etx));
    if (!capture.ok()) {
      state.SkipWithError(capture.error().message.c_str());
      return;
    }
    std::thread encoder_thread([frx = std::move(frx), crx = std::move(crx), utx = std::move(utx),
                                enc = std::move(encoder.value()), stats, reopen, scaler = std::move(scaler),
                                step]() mutable {
      stream_media::run_encoder_thread(std::move(frx), std::move(crx), std::move(utx), std::move(enc), stats, reopen,
                                       std::move(scaler), step);
    });
    // Warm-up of one second, then count.
    const auto warm_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Units are taken and dropped here, so none from the warm-up wait in the channel to be counted
    // later.
    while (std::chrono::steady_clock::now() < warm_end) {
      urx.recv_for(std::chrono::milliseconds(100));
    }
    const auto taken0 = stats->frames_taken.load();
    const auto arrived0 = capture.value()->stats()->arrived.load();
    const auto count0 = stats->encode_count.load();
    const auto us0 = stats->encode_us_total.load();
    std::uint64_t delivered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // A timeout is not counted; the short wait lets the loop check the clock again, at most
      // about 50 ms late.
      if (urx.recv_for(std::chrono::milliseconds(50)).status == base::RecvStatus::Item) {
        ++delivered;
      }
    }
    const auto calls = stats->encode_count.load() - count0;
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["due"] = static_cast<double>(fps) * seconds;
    state.counters["captured"] = static_cast<double>(capture.value()->stats()->arrived.load() - arrived0);
    state.counters["taken"] = static_cast<double>(stats->frames_taken.load() - taken0);
    // 240,000 us over 60 calls gives 4 ms; no calls gives 0 instead of a division by zero.
    state.counters["encode_avg_ms"] =
        calls ? static_cast<double>(stats->encode_us_total.load() - us0) / calls / 1000 : 0;
    state.counters["encode_max_ms"] = static_cast<double>(stats->encode_us_max.load()) / 1000;
    // No stop command is sent to the encoder thread, so the join depends on the capture ending
    // first.
    stream_media::stop_capture(std::move(capture.value()));
    encoder_thread.join();
  }
}

// One iteration is a whole run with its own setup and warm-up, so the counters carry the result,
// not the time. At 30 fps and the default 2 seconds, "due" is 60.
BENCHMARK_CAPTURE(BM_CaptureToEncode, openh264_1080p30, stream_media::ResolutionStep::Native, 30,
                  stream_media::StreamEncoder::Auto)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureToEncode, x264_1080p30, stream_media::ResolutionStep::Native, 30,
                  stream_media::StreamEncoder::X264)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureToEncode, x264_720p60, stream_media::ResolutionStep::P720, 60,
                  stream_media::StreamEncoder::X264)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tovrin::bench
