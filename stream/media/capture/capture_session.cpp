/*
 * Grabs a window or monitor region on a timer thread, sending pooled frames down one channel and
 * the loss of the source down another. start_capture fills a Grabber before starting that thread;
 * a window also gets a detached watchdog that polls for closing or minimising. Both threads hold
 * shared references of their own, so either can outlast the session. Stopping raises both stop
 * flags, then waits for the grab thread alone.
 */
#include "stream/media/capture/capture_session.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace tovrin::stream_media {

namespace {

// Source-over of the premultiplied ARGB pointer image onto BGRX pixels.
void draw_cursor(FrameBuffer& buf, const os::capture::CursorImage& cursor, std::int32_t origin_x,
                 std::int32_t origin_y) {
  // The image is placed by its hotspot and moved from screen to picture coordinates: pointer x
  // 500, hotspot 4 and origin 300 give column 196. Parts outside the picture are skipped below.
  const int cx = cursor.x - cursor.xhot - origin_x;
  const int cy = cursor.y - cursor.yhot - origin_y;
  const int cw = static_cast<int>(cursor.width);
  for (int y = 0; y < static_cast<int>(cursor.height); ++y) {
    const int ty = cy + y;
    if (ty < 0 || ty >= static_cast<int>(buf.height)) {
      continue;
    }
    std::uint8_t* row = buf.row(static_cast<std::uint32_t>(ty));
    for (int x = 0; x < cw; ++x) {
      const int tx = cx + x;
      if (tx < 0 || tx >= static_cast<int>(buf.width)) {
        continue;
      }
      const std::uint32_t argb = cursor.argb[static_cast<std::size_t>(y) * cursor.width + static_cast<std::size_t>(x)];
      const std::uint32_t a = argb >> 24;
      if (a == 0) {
        continue;
      }
      std::uint8_t* p = row + 4 * tx;
      const std::uint32_t inv = 255 - a;
      // The colour already carries its alpha, so only the old pixel is scaled: alpha 128 and
      // colour 128 over 100 give 128 + 100 * 127 / 255 = 177. The sum fits a byte as long as no
      // colour exceeds its alpha.
      p[0] = static_cast<std::uint8_t>((argb & 0xFF) + p[0] * inv / 255);
      p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + p[1] * inv / 255);
      p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + p[2] * inv / 255);
    }
  }
}

os::capture::Target os_target(const CaptureTarget& target) {
  if (const auto* w = std::get_if<CaptureWindow>(&target)) {
    return os::capture::WindowTarget{w->window};
  }
  const auto& m = std::get<CaptureMonitor>(target);
  return os::capture::RegionTarget{m.x, m.y, m.width, m.height};
}

}  // namespace

// Owns the grab thread's source and its frame pool.
struct CaptureSession::Grabber {
  std::unique_ptr<os::capture::Source> source;
  std::atomic<bool> cursor{false};
  std::atomic<bool> stop{false};
  std::int64_t interval_100ns = 166'666;
  base::Sender<CapturedFrame> frames;
  base::Sender<CaptureGone> events;
  std::shared_ptr<CaptureStats> stats;
  std::vector<std::shared_ptr<FrameBuffer>> pool;

  std::shared_ptr<FrameBuffer> take_buffer(std::uint32_t w, std::uint32_t h) {
    for (auto& b : pool) {
      // Reused only when no frame still holds it.
      if (b.use_count() == 1 && b->width == w && b->height == h) {
        return b;
      }
    }
    auto fresh = FrameBuffer::make(w, h);
    // Erasing drops only the pool's reference; a frame still in flight keeps its buffer. It also
    // lets buffers of an old size age out after a resize.
    if (pool.size() >= 6) {
      pool.erase(pool.begin());
    }
    pool.push_back(fresh);
    return fresh;
  }

  void run() {
    auto next = std::chrono::steady_clock::now();
    bool gone = false;
    while (!stop.load()) {
      // Counted from the previous deadline, not from now, so grab time does not stretch the
      // period: 166,666 units make 16.6666 ms.
      next += std::chrono::nanoseconds(interval_100ns * 100);
      const auto now_tp = std::chrono::steady_clock::now();
      if (next < now_tp) {
        next = now_tp;  // behind: no burst to catch up
      }
      if (!gone) {
        // Taken before the read, so the delay below covers reading the pixels and drawing the
        // pointer.
        const std::int64_t t = qpc_now_100ns();
        auto s = source->shape();
        if (!s) {
          // The loop runs on until stop but grabs nothing more, so this thread reports the loss
          // once.
          gone = true;
          events.try_send(CaptureGone{});
        } else if (s->width > 0 && s->height > 0) {
          auto buf = take_buffer(s->width, s->height);
          if (source->read(*s, buf->pixels.data(), buf->stride)) {
            if (cursor.load()) {
              if (auto c = source->cursor()) {
                draw_cursor(*buf, *c, s->screen_x, s->screen_y);
              }
            }
            stats->arrived += 1;
            const auto delay = static_cast<std::uint64_t>(std::max<std::int64_t>(qpc_now_100ns() - t, 0) / 10);
            stats->delay_total_us += delay;
            std::uint64_t seen = stats->delay_max_us.load();
            // A failed exchange reloads seen, so the loop ends once this delay or a larger one is
            // stored.
            while (delay > seen && !stats->delay_max_us.compare_exchange_weak(seen, delay)) {
            }
            // A frame the channel does not take is dropped, and arrived then runs ahead of sent.
            if (frames.try_send(CapturedFrame{buf, t, s->width, s->height}) == base::SendStatus::Sent) {
              stats->sent += 1;
            }
          }
        }
      }
      std::this_thread::sleep_until(next);
    }
  }
};

// Polls in 250 ms steps and ends after its first report. Minimising must last: first seen at 0 s,
// it is reported by a poll at least 2 s later, and a poll that finds the window restored starts
// the count again.
void run_capture_watchdog(base::Sender<CaptureGone> events, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<os::capture::WindowWatch> watch) {
  if (!watch) {
    return;
  }
  bool minimised = false;
  std::chrono::steady_clock::time_point minimised_since{};
  while (!stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (stop->load()) {
      return;
    }
    const os::capture::WindowState state = watch->state();
    if (!state.exists) {
      events.try_send(CaptureGone{});
      return;
    }
    if (state.minimised) {
      const auto now = std::chrono::steady_clock::now();
      if (!minimised) {
        minimised = true;
        minimised_since = now;
      } else if (now - minimised_since >= std::chrono::seconds(2)) {
        events.try_send(CaptureGone{});
        return;
      }
    } else {
      minimised = false;
    }
  }
}

base::Result<std::unique_ptr<CaptureSession>> start_capture(const CaptureTarget& target, std::uint32_t max_fps,
                                                            base::Sender<CapturedFrame> frames,
                                                            base::Sender<CaptureGone> events) {
  return start_capture(os::capture::x11_screen(), target, max_fps, std::move(frames), std::move(events));
}

base::Result<std::unique_ptr<CaptureSession>> start_capture(std::shared_ptr<os::capture::Screen> screen,
                                                            const CaptureTarget& target, std::uint32_t max_fps,
                                                            base::Sender<CapturedFrame> frames,
                                                            base::Sender<CaptureGone> events) {
  std::unique_ptr<CaptureSession> session(new CaptureSession());
  auto g = std::make_shared<CaptureSession::Grabber>();
  auto source = screen->open(os_target(target));
  if (!source) {
    return source.error();
  }
  g->source = std::move(source.value());
  // Read here so the session has a size before the first frame; width_ and height_ keep it, while
  // each frame carries its own.
  const auto shape = g->source->shape();
  if (!shape) {
    return base::make_error("x11", "CreateFor the source: the window has gone");
  }
  session->width_ = shape->width;
  session->height_ = shape->height;
  g->interval_100ns = 10'000'000 / (max_fps ? max_fps : 60);
  g->frames = std::move(frames);
  // Copied, not moved, because the watchdog needs a sender too; a closed window may therefore be
  // reported by both threads.
  g->events = events;
  g->stats = session->stats_;
  session->grabber_ = g;
  session->grab_thread_ = base::NamedThread("tovrin-capture", [g] { g->run(); });
  if (const auto* w = std::get_if<CaptureWindow>(&target)) {
    // Never joined: it ends within one 250 ms step of the stop flag.
    std::shared_ptr<os::capture::WindowWatch> watch = screen->watch(w->window);
    base::spawn_detached("tovrin-capture-watch",
                         [events, stop = session->watch_stop_, watch] { run_capture_watchdog(events, stop, watch); });
  }
  return session;
}

bool set_cursor_capture(CaptureSession& session, bool on) {
  if (!session.grabber_ || !session.grabber_->source->has_cursor()) {
    return false;
  }
  session.grabber_->cursor = on;
  return true;
}

void CaptureSession::stop(std::chrono::milliseconds limit) {
  watch_stop_->store(true);
  if (grabber_) {
    grabber_->stop = true;
    grab_thread_.join_for(limit);
    // Drops only the session's reference; a thread that outlasted the limit still holds its own.
    // The null pointer also lets the destructor's call after stop_capture return without waiting
    // again.
    grabber_.reset();
  }
}

CaptureSession::~CaptureSession() {
  stop(std::chrono::milliseconds(1000));
}

void stop_capture(std::unique_ptr<CaptureSession> session, std::chrono::milliseconds limit) {
  if (session) {
    session->stop(limit);
  }
}

}  // namespace tovrin::stream_media
