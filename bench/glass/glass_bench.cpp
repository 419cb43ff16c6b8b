// Glass to glass: a window turns white at a known CLOCK_MONOTONIC time, the real helper streams it
// through a tovrin-devserver room, a room client here stamps the first bright picture it decodes,
// and the real viewer (`tovrin-stream watch`) draws it in its window, which is read back from the
// display. Stages: flash to the arrival of the bright unit (capture, encode, send, relay), that
// unit's decode, and flash to the bright picture in the viewer window. Two sources: a still window
// that only changes when it flashes, and one that redraws every 16 ms as a game does, so the
// capture runs on its own clock. TOVRIN_GLASS_FLASHES sets the number of flashes (5 by default).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/capture/xcb.h"
#include "room/client/room.h"
#include "tests/support/dev_server.h"
#include "tovrin-client/tests/h264_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xFFFFFF;
// The redrawing source's two dark shades, one per redraw.
constexpr std::uint32_t kDarkA = 0x101010;
constexpr std::uint32_t kDarkB = 0x080808;
constexpr int kRedrawMs = 16;

enum class Source { Still, Redrawing };

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The mean luma of the picture's middle quarter: the pointer and the edges stay out of it.
double middle_luma(const tovrin::client::testing::DecodedPicture& pic) {
  if (pic.width < 4 || pic.height < 4) {
    return 0;
  }
  double sum = 0;
  std::size_t n = 0;
  for (int y = pic.height / 4; y < pic.height * 3 / 4; y += 4) {
    for (int x = pic.width / 4; x < pic.width * 3 / 4; x += 4) {
      sum += pic.luma[static_cast<std::size_t>(y) * pic.width + x];
      ++n;
    }
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

// The window, the room, the helper and the decoder of one run.
class GlassRig {
 public:
  explicit GlassRig(Source source) : source_(source) {}
  ~GlassRig() {
    redraw_.stop();
    for (QProcess* p : {&watch_, &helper_}) {
      if (p->state() != QProcess::NotRunning) {
        p->write("{\"t\":\"stop\"}\n");
        if (!p->waitForFinished(5000)) {
          p->kill();
          p->waitForFinished(2000);
        }
      }
    }
    if (x_ && window_ != 0) {
      xcb_destroy_window(x_->get(), window_);
      xcb_flush(x_->get());
    }
  }

  // An error text when the rig could not be set up.
  std::optional<std::string> start() {
    const char* helper = std::getenv("TOVRIN_STREAM_BIN");
    if (helper == nullptr || std::getenv("TOVRIN_DEVSERVER") == nullptr) {
      return "TOVRIN_STREAM_BIN and TOVRIN_DEVSERVER are needed";
    }
    x_ = tovrin::os::capture::XcbConnection::open();
    if (!x_) {
      return "no X display";
    }
    if (!server_.start()) {
      return "the devserver did not start: " + server_.error().toStdString();
    }
    open_window();
    const auto viewer_token = server_.query("room-token glass viewer viewer");
    const auto streamer_token = server_.query("room-token glass streamer publisher");
    if (!viewer_token || !streamer_token) {
      return "no room tokens";
    }
    QObject::connect(&viewer_, &tovrin::room::Room::trackSubscribed,
                     [this](tovrin::room::RemoteTrackPublication* pub, tovrin::room::RemoteParticipant*) {
                       QObject::connect(pub, &tovrin::room::RemoteTrackPublication::encodedFrame,
                                        [this](const tovrin::room::ReceivedEncodedFrame& f) { on_unit(f); });
                     });
    const auto url = QStringLiteral("ws://127.0.0.1:%1").arg(server_.port());
    std::optional<QString> joined;
    auto connecting = viewer_.connect(url, *viewer_token);
    auto done = connecting.then([&](QString error) { joined = error; });
    if (!spinUntil([&] { return joined.has_value(); }, 15000) || !joined->isEmpty()) {
      return "the viewer did not join";
    }

    helper_.setProgram(QString::fromLocal8Bit(helper));
    helper_.setArguments({"live", "--app-pid", QString::number(QCoreApplication::applicationPid())});
    helper_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper_.start();
    if (!helper_.waitForStarted(10000)) {
      return "the helper did not start";
    }
    const nlohmann::json line = {{"t", "start"},
                                 {"d",
                                  {{"url", "ws://127.0.0.1:" + std::to_string(server_.port())},
                                   {"token", streamer_token->toStdString()},
                                   {"source", "w:" + std::to_string(window_)},
                                   {"quality", {{"max_height", 1080}, {"fps", 30}, {"max_kbps", 8000}}},
                                   {"codec", "h264"},
                                   {"game_audio", false}}}};
    helper_.write(QByteArray::fromStdString(line.dump() + "\n"));
    if (!spinUntil([&] { return !pictures_.empty() && last_luma_ < 64; }, 30000)) {
      return "no dark picture came through";
    }
    if (source_ == Source::Redrawing) {
      QObject::connect(&redraw_, &QTimer::timeout, [this] { redraw(); });
      redraw_.start(kRedrawMs);
    }
    if (auto error = start_viewer(url, *server_.query("room-token glass viewer-window viewer"))) {
      return error;
    }
    return std::nullopt;
  }

  struct Flash {
    double transit_ms = 0;  // flash to the arrival of the first bright unit
    double decode_ms = 0;   // that unit's decode
    double total_ms = 0;    // flash to the bright picture decoded here
    double window_ms = 0;   // flash to the bright picture in the viewer window
  };

  // One flash to white and back to dark; none when no bright picture came within 5 s.
  std::optional<Flash> flash() {
    bright_.reset();
    std::optional<Clock::time_point> shown;
    if (source_ == Source::Redrawing) {
      white_ = true;  // the next redraw is white, as a game's next frame would be
    } else {
      paint(kWhite);
      flashed_ = Clock::now();
      xcb_flush(x_->get());
    }
    if (!poll_until([&] {
          if (!shown && flashed_ && window_luma() > 128) {
            shown = Clock::now();
          }
          return bright_.has_value() && shown.has_value();
        })) {
      return std::nullopt;
    }
    auto result = *bright_;
    result.window_ms = ms_between(*flashed_, *shown);
    white_ = false;
    flashed_.reset();
    if (source_ == Source::Still) {
      paint(kBlack);
      xcb_flush(x_->get());
    }
    poll_until([&] { return last_luma_ < 64 && window_luma() < 64; });
    return result;
  }

 private:
  // Polls as often as the loop turns: a sleep between reads would be added to every figure.
  template <typename Done>
  bool poll_until(Done done, int limit_ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > limit_ms) {
        return false;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      // Half a millisecond between reads of the display, so the capture is not crowded out.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  }

  void redraw() {
    paint(white_ ? kWhite : (++redraws_ % 2 == 0 ? kDarkA : kDarkB));
    xcb_flush(x_->get());
    if (white_ && !flashed_) {
      flashed_ = Clock::now();
    }
  }

  // The real viewer, told to watch the same room; its window is found by its process id.
  std::optional<std::string> start_viewer(const QString& url, const QString& token) {
    watch_.setProgram(helper_.program());
    watch_.setArguments({"watch", "--app-pid", QString::number(QCoreApplication::applicationPid())});
    watch_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    watch_.start();
    if (!watch_.waitForStarted(10000)) {
      return "the viewer did not start";
    }
    const nlohmann::json hello = {{"t", "hello"},
                                  {"d",
                                   {{"url", url.toStdString()},
                                    {"token", token.toStdString()},
                                    {"streamer", "streamer"},
                                    {"title", "glass bench"},
                                    {"fullscreen", false},
                                    {"show_stats", false},
                                    {"volume", 0.0}}}};
    watch_.write(QByteArray::fromStdString(hello.dump() + "\n"));
    if (!spinUntil([&] { return (viewer_window_ = window_of(watch_.processId())) != 0; }, 30000)) {
      return "the viewer window did not show (a window manager is needed)";
    }
    if (!poll_until([&] { return window_luma() < 64 && window_luma() >= 0; }, 30000)) {
      return "the viewer window shows no picture";
    }
    return std::nullopt;
  }

  xcb_window_t window_of(qint64 pid) const {
    auto* c = x_->get();
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, x_->root(), x_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 256), nullptr);
    xcb_window_t found = 0;
    if (reply != nullptr) {
      const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
      const int n = xcb_get_property_value_length(reply) / 4;
      for (int i = 0; i < n && found == 0; ++i) {
        auto* p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, windows[i], x_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (p != nullptr && xcb_get_property_value_length(p) == 4 &&
            *static_cast<const std::uint32_t*>(xcb_get_property_value(p)) == static_cast<std::uint32_t>(pid)) {
          found = windows[i];
        }
        std::free(p);
      }
    }
    std::free(reply);
    return found;
  }

  // The mean of a 16 x 16 block in the middle of the viewer window, as the display shows it; -1
  // when it cannot be read.
  double window_luma() {
    auto* c = x_->get();
    if (!viewer_middle_) {
      auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, viewer_window_), nullptr);
      if (geometry == nullptr) {
        return -1;
      }
      viewer_middle_ = {static_cast<std::int16_t>(geometry->width / 2 - 8),
                        static_cast<std::int16_t>(geometry->height / 2 - 8)};
      std::free(geometry);
    }
    const auto [x, y] = *viewer_middle_;
    auto* image =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, viewer_window_, x, y, 16, 16, ~0u), nullptr);
    double luma = -1;
    if (image != nullptr && xcb_get_image_data_length(image) >= 16 * 16 * 4) {
      const std::uint8_t* p = xcb_get_image_data(image);
      double sum = 0;
      for (int i = 0; i < 16 * 16; ++i) {
        sum += (p[4 * i] + p[4 * i + 1] + p[4 * i + 2]) / 3.0;  // B, G, R, X
      }
      luma = sum / 256;
    }
    std::free(image);
    return luma;
  }

  void open_window() {
    auto* c = x_->get();
    window_ = xcb_generate_id(c);
    const std::uint32_t values[] = {kBlack};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_->root(), 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual, XCB_CW_BACK_PIXEL, values);
    const char* title = "glass bench";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_->atom("_NET_WM_NAME"), x_->atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    // No decorations, so the whole 1920x1080 stays on the screen.
    const std::uint32_t motif[] = {2, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_->atom("_MOTIF_WM_HINTS"), x_->atom("_MOTIF_WM_HINTS"), 32,
                        5, motif);
    const auto pid = static_cast<std::uint32_t>(QCoreApplication::applicationPid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, window_, 0, nullptr);
    xcb_map_window(c, window_);
    x_->sync();
    spinUntil(
        [&] {
          auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr);
          const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
          std::free(attrs);
          return viewable;
        },
        5000);
    paint(kBlack);
    xcb_flush(c);
  }

  void paint(std::uint32_t rgb) {
    auto* c = x_->get();
    xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, kWidth, kHeight};
    xcb_poly_fill_rectangle(c, window_, gc_, 1, &all);
  }

  void on_unit(const tovrin::room::ReceivedEncodedFrame& f) {
    if (!f.data) {
      return;
    }
    const auto arrived = Clock::now();
    std::vector<tovrin::client::testing::DecodedPicture> pics;
    decoder_.decode(*f.data, pics);
    const auto decoded = Clock::now();
    for (const auto& pic : pics) {
      last_luma_ = middle_luma(pic);
      pictures_.push_back(last_luma_);
      if (flashed_ && !bright_ && last_luma_ > 128) {
        bright_ = Flash{ms_between(*flashed_, arrived), ms_between(arrived, decoded), ms_between(*flashed_, decoded)};
      }
    }
  }

  Source source_;
  QTimer redraw_;
  bool white_ = false;
  std::uint64_t redraws_ = 0;
  QProcess watch_;
  xcb_window_t viewer_window_ = 0;
  std::optional<std::pair<std::int16_t, std::int16_t>> viewer_middle_;
  std::unique_ptr<tovrin::os::capture::XcbConnection> x_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  DevServer server_;
  tovrin::room::Room viewer_;
  QProcess helper_;
  tovrin::client::testing::H264Decoder decoder_;
  std::vector<double> pictures_;
  double last_luma_ = 255;
  std::optional<Clock::time_point> flashed_;
  std::optional<Flash> bright_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

int flashes() {
  const char* n = std::getenv("TOVRIN_GLASS_FLASHES");
  const int value = n != nullptr ? std::atoi(n) : 5;
  return std::clamp(value, 1, 1000);
}

void glass_to_glass(benchmark::State& state, Source source) {
  int argc = 1;
  char name[] = "glass_bench";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  if (QCoreApplication::instance() == nullptr) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  GlassRig rig(source);
  if (const auto error = rig.start()) {
    state.SkipWithError(error->c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::vector<double> transit;
  std::vector<double> decode;
  std::vector<double> total;
  std::vector<double> window;
  for (auto _ : state) {
    const auto f = rig.flash();
    if (!f) {
      state.SkipWithError("a flash never came through");
      break;
    }
    state.SetIterationTime(f->window_ms / 1000.0);
    transit.push_back(f->transit_ms);
    decode.push_back(f->decode_ms);
    total.push_back(f->total_ms);
    window.push_back(f->window_ms);
  }
  const std::pair<const char*, const std::vector<double>*> stages[] = {
      {"window", &window}, {"decoded", &total}, {"transit", &transit}, {"decode", &decode}};
  for (const auto& [stage, values] : stages) {
    state.counters[std::string(stage) + "_median_ms"] = percentile(*values, 0.5);
    state.counters[std::string(stage) + "_p99_ms"] = percentile(*values, 0.99);
  }
}

void BM_GlassToGlass1080p30Still(benchmark::State& state) {
  glass_to_glass(state, Source::Still);
}
BENCHMARK(BM_GlassToGlass1080p30Still)->UseManualTime()->Iterations(flashes())->Unit(benchmark::kMillisecond);

void BM_GlassToGlass1080p30Redrawing(benchmark::State& state) {
  glass_to_glass(state, Source::Redrawing);
}
BENCHMARK(BM_GlassToGlass1080p30Redrawing)->UseManualTime()->Iterations(flashes())->Unit(benchmark::kMillisecond);

}  // namespace
