// Glass to glass: a window turns white at a known CLOCK_MONOTONIC time, the real helper streams it
// through a tovrin-devserver room, and a room client here stamps the first bright picture it
// decodes. Stages: flash to the arrival of the bright unit (capture, encode, send, relay) and
// that unit's decode. TOVRIN_GLASS_FLASHES sets the number of flashes (5 by default).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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
  ~GlassRig() {
    if (helper_.state() != QProcess::NotRunning) {
      helper_.write("{\"t\":\"stop\"}\n");
      if (!helper_.waitForFinished(5000)) {
        helper_.kill();
        helper_.waitForFinished(2000);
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
    return std::nullopt;
  }

  struct Flash {
    double transit_ms = 0;  // flash to the arrival of the first bright unit
    double decode_ms = 0;   // that unit's decode
    double total_ms = 0;
  };

  // One flash to white and back to black; none when no bright picture came within 5 s.
  std::optional<Flash> flash() {
    bright_.reset();
    paint(kWhite);
    flashed_ = Clock::now();
    xcb_flush(x_->get());
    if (!spinUntil([&] { return bright_.has_value(); }, 5000)) {
      return std::nullopt;
    }
    const auto result = *bright_;
    paint(kBlack);
    xcb_flush(x_->get());
    spinUntil([&] { return last_luma_ < 64; }, 5000);
    return result;
  }

 private:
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

void BM_GlassToGlass1080p30(benchmark::State& state) {
  int argc = 1;
  char name[] = "glass_bench";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  if (QCoreApplication::instance() == nullptr) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  GlassRig rig;
  if (const auto error = rig.start()) {
    state.SkipWithError(error->c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::vector<double> transit;
  std::vector<double> decode;
  std::vector<double> total;
  for (auto _ : state) {
    const auto f = rig.flash();
    if (!f) {
      state.SkipWithError("a flash never came through");
      break;
    }
    state.SetIterationTime(f->total_ms / 1000.0);
    transit.push_back(f->transit_ms);
    decode.push_back(f->decode_ms);
    total.push_back(f->total_ms);
  }
  state.counters["median_ms"] = percentile(total, 0.5);
  state.counters["p99_ms"] = percentile(total, 0.99);
  state.counters["transit_median_ms"] = percentile(transit, 0.5);
  state.counters["transit_p99_ms"] = percentile(transit, 0.99);
  state.counters["decode_median_ms"] = percentile(decode, 0.5);
  state.counters["decode_p99_ms"] = percentile(decode, 0.99);
}
BENCHMARK(BM_GlassToGlass1080p30)->UseManualTime()->Iterations(flashes())->Unit(benchmark::kMillisecond);

}  // namespace
