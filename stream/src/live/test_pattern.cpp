#include "stream/src/live/test_pattern.h"

#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "os/capture/xcb.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClassName = "TovrinStreamNoiseWindow";

void run_pattern_window(base::OneShotSender<std::uint32_t> answer, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<std::atomic<std::uint64_t>> painted, std::uint32_t width, std::uint32_t height,
                        PatternPainter painter) {
  const auto x = os::capture::XcbConnection::open();
  if (!x) {
    return;  // the opener sees the answer channel close
  }
  auto* conn = x->get();
  xcb_screen_t* screen = x->screen();
  const auto w = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(width, 1, 32767));
  const auto h = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(height, 1, 32767));
  const xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(std::strlen(kClassName)), kClassName);
  // WM_CLASS is the instance and the class, each ended by a NUL.
  const std::string wm_class = std::string(kClassName) + '\0' + kClassName + '\0';
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
  xcb_map_window(conn, window);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, window, 0, nullptr);
  x->sync();
  if (!answer.send(window)) {
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
    return;
  }
  std::vector<std::uint32_t> buffer(static_cast<std::size_t>(std::max<std::uint32_t>(width, 1)) *
                                    std::max<std::uint32_t>(height, 1));
  const std::uint32_t row = std::max<std::uint32_t>(width, 1);
  // One put per strip keeps every request well inside the server's limit.
  const std::uint32_t strip = std::max<std::uint32_t>(1, 65536 / row);
  for (std::uint32_t n = 0; !stop->load(); ++n) {
    const auto began = std::chrono::steady_clock::now();
    while (os::capture::XcbEvent ev{xcb_poll_for_event(conn)}) {
    }
    if (painter) {
      painter(buffer, row, n);
      for (std::uint32_t y = 0; y < h; y += strip) {
        const auto rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(strip, h - y));
        xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, w, rows, 0, static_cast<std::int16_t>(y), 0,
                      screen->root_depth, static_cast<std::uint32_t>(rows) * w * 4,
                      reinterpret_cast<const std::uint8_t*>(buffer.data() + static_cast<std::size_t>(y) * row));
      }
    } else {
      const std::uint32_t pixel = (n * 7919u) & 0xFFFFFFu;
      xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &pixel);
      const xcb_rectangle_t rect{0, 0, w, h};
      xcb_poly_fill_rectangle(conn, window, gc, 1, &rect);
    }
    xcb_flush(conn);
    painted->fetch_add(1);
    const auto spent = std::chrono::steady_clock::now() - began;
    if (spent < 8ms) {
      std::this_thread::sleep_for(8ms - spent);
    }
  }
  xcb_free_gc(conn, gc);
  xcb_destroy_window(conn, window);
  xcb_flush(conn);
}

double one_decimal(double v) {
  return std::round(v * 10.0) / 10.0;
}

}  // namespace

void paint_noise(std::uint64_t& state, std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame) {
  if (width == 0) {
    return;
  }
  const std::size_t rows = pixels.size() / width;
  std::vector<std::uint32_t> base(width);
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint32_t red = (3 * ((frame + i / 2) % 256)) / 4;
    const std::uint32_t blue = (3 * ((4 * frame + i) % 256)) / 4;
    base[i] = red << 16 | blue;
  }
  auto step = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t green = (3 * ((2 * frame + r) % 256)) / 4;
    std::uint32_t* out = pixels.data() + r * width;
    std::uint32_t i = 0;
    for (; i + 1 < width; i += 2) {
      const std::uint64_t bits = step();
      out[i] = (base[i] | green << 8) + (static_cast<std::uint32_t>(bits) & 0x3F3F3Fu);
      out[i + 1] = (base[i + 1] | green << 8) + (static_cast<std::uint32_t>(bits >> 32) & 0x3F3F3Fu);
    }
    if (i < width) {
      out[i] = (base[i] | green << 8) + (static_cast<std::uint32_t>(step()) & 0x3F3F3Fu);
    }
  }
}

base::Result<TestPatternWindow> open_test_pattern(std::uint32_t width, std::uint32_t height, const std::string& kind,
                                                  PatternPainter painter, std::chrono::milliseconds limit) {
  TestPatternWindow w;
  w.kind_ = kind;
  w.stop_ = std::make_shared<std::atomic<bool>>(false);
  w.painted_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [tx, rx] = base::oneshot<std::uint32_t>();
  auto answer = std::make_shared<base::OneShotSender<std::uint32_t>>(std::move(tx));
  try {
    w.thread_ = base::NamedThread("tovrin-stream-" + kind,
                                  [answer, stop = w.stop_, painted = w.painted_, width, height, painter] {
                                    run_pattern_window(std::move(*answer), stop, painted, width, height, painter);
                                  });
  } catch (const std::system_error& e) {
    return base::make_error("source", std::string("could not open the test pattern: ") + e.what());
  }
  answer.reset();
  // A display that never answers must not hold the start for ever.
  auto handle = rx.recv_for(limit);
  if (handle.status != base::RecvStatus::Item) {
    w.stop_->store(true);
    w.thread_.join_for(1000ms);
    return base::make_error("source", "could not open the test pattern");
  }
  w.window_ = *handle.item;
  std::this_thread::sleep_for(100ms);  // the window settles before capture starts
  w.started_ = std::chrono::steady_clock::now();
  return w;
}

void TestPatternWindow::close() {
  if (!stop_ || stop_->exchange(true)) {
    return;
  }
  if (thread_.running()) {
    thread_.join_for(std::chrono::seconds(3));
  }
  const double secs =
      std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  const auto n = painted_->load();
  logger(target::kLive)
      ->info("live: noise test source closed kind={} painted={} secs={:.1f} per_second={:.1f}", kind_, n,
             one_decimal(secs), one_decimal(static_cast<double>(n) / secs));
}

TestPatternWindow::~TestPatternWindow() {
  close();
}

}  // namespace tovrin::stream
