// A stream over a real network: the real helper's live session (x264, 1080p30, its ceiling 8 Mbit/s
// and the encoder's own 6 Mbit/s at that size) sits in the far namespace of the
// network lab, behind one link of 40 ms round trip; the media server and the real viewer
// (`tovrin-stream watch`) sit in the near one. Each transport in one run, side by side: the local
// server's own rooms (the relay, over TCP) and a real livekit-server (WebRTC over UDP). What the
// viewer shows is read back from its window on the display: every change of the picture's middle
// is a new picture (the streamed window is noise that changes all over on every frame).
//
//   clean_*      the link without loss: what the measure itself counts as frozen, and the pictures
//                a second shown in the window beside those the viewer says it decoded (where the
//                window shows fewer, the display's own drawing is the limit); *_decoded_frozen
//                is the viewer's own measure at its decoder: each wait between decoded pictures
//                beyond its freeze limit (three intervals, at least 150 ms), less one interval;
//                the sender's target, median and lowest (an uncapped link should hold the ceiling)
//   loss_*       2 % loss each way: frozen time per minute at the viewer, that is, of each wait for
//                a new picture that is longer than one and a half frame intervals (a picture
//                missing, not jitter), the part beyond one interval; the freezes and the longest
//                wait, the viewer's own freeze count (waits beyond its limit of three intervals),
//                and what its net lines say was lost, asked again (NACK) and asked for (PLI)
//   partition_*  a 1 s partition: from its end to the next whole picture (a unit that follows the
//                one before it without a gap, or a keyframe: the keyframe round over WebRTC) at a
//                room client beside the viewer, and to the next new picture in the viewer window
//                (which may be one decoded from units after a gap); median and longest of the
//                rounds, and the keyframes the sender made meanwhile
//   cap_*        a 4 Mbit/s cap (a bottleneck queue of 125 ms that drops beyond it) under a
//                ceiling of 8 Mbit/s: the target the plan settles at and the rate it sends over the
//                second half, and the frames the viewer did not show of those the plan meant to
//                send, per minute
// Needs root (network namespaces), the harness's display with a window manager, and
// livekit-server. A case that cannot be set up here skips with the reason; one whose stream does
// not come through, or does not come back after the partition, is a fault and fails the run.
//
// TOVRIN_BENCH_SMOKE=1: a few seconds of each, to show that figures come out.
// TOVRIN_BENCH_TRACE=1: the helpers' statistics lines as they come, on standard error.
#include <benchmark/benchmark.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/measures.h"
#include "bench/support/window_pixmap.h"
#include "os/capture/xcb.h"
#include "room/client/room.h"
#include "tests/netlab/net_lab.h"
#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovrin::bench::quantile;
using tovrin::bench::windowOf;
using tovrin::os::capture::XcbConnection;
using tovrin::testing::DevServer;
using tovrin::testing::LiveKitServer;
using tovrin::testing::NetLab;
using tovrin::testing::spinUntil;

NetLab* lab = nullptr;
std::string labMissing;
std::vector<std::string> faults;  // a stream that did not come through: the run fails

bool smoke() {
  const char* s = std::getenv("TOVRIN_BENCH_SMOKE");
  return s && std::string(s) == "1";
}

// 40 ms round trip: 20 ms each way.
constexpr int kDelayMs = 20;
constexpr int kLossPct = 2;
constexpr int kCapKbps = 4000;
constexpr int kCeilingKbps = 8000;
constexpr int kFps = 30;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Whether the window manager lists the window among its clients (the helper streams only those).
bool listed(const XcbConnection& x, xcb_window_t window) {
  auto* c = x.get();
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 256), nullptr);
  bool found = false;
  if (reply != nullptr) {
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    found = std::find(windows, windows + xcb_get_property_value_length(reply) / 4, window) !=
            windows + xcb_get_property_value_length(reply) / 4;
  }
  std::free(reply);
  return found;
}

// Reads a block in the middle of the viewer window as the display has it, on a thread and X
// connection of its own, and stamps each change.
class PictureWatcher {
 public:
  explicit PictureWatcher(xcb_window_t window) : pixmap_(window) {
    if (pixmap_.ok()) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~PictureWatcher() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  PictureWatcher(const PictureWatcher&) = delete;
  PictureWatcher& operator=(const PictureWatcher&) = delete;

  bool ok() const { return pixmap_.ok(); }
  // The moments the picture changed, from `since` on.
  std::vector<Clock::time_point> changes(Clock::time_point since = {}) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    std::copy_if(changes_.begin(), changes_.end(), std::back_inserter(out),
                 [&](Clock::time_point t) { return t >= since; });
    return out;
  }

 private:
  void run() {
    auto named = Clock::time_point{};
    std::optional<std::uint64_t> last;
    while (!stop_) {
      if (Clock::now() - named > std::chrono::milliseconds(200)) {
        named = Clock::now();
        pixmap_.follow_size();
      }
      const auto sum = read();
      const auto at = Clock::now();
      if (sum && last && *sum != *last) {
        std::lock_guard lock(mutex_);
        changes_.push_back(at);
      }
      if (sum) {
        last = sum;
      }
      // Each read is one round trip to the display; a short rest leaves it to the others.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // An FNV-1a hash of a 32x8 block in the middle.
  std::optional<std::uint64_t> read() {
    const auto block = pixmap_.middle(32, 8);
    if (!block) {
      return std::nullopt;
    }
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint8_t b : *block) {
      h = (h ^ b) * 1099511628211ull;
    }
    return h;
  }

  tovrin::bench::WindowPixmap pixmap_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> changes_;
  std::thread thread_;
};

// The streamed window, 1920x1080 at 60 pictures a second: its top three fifths a noise picture
// that scrolls (the encoder follows it from frame to frame, so it makes no keyframe of its own
// and every frame differs), its bottom two fifths fresh noise from seven bands the display holds
// (the encoder finds nothing to save there and takes all the rate it is given, as in a game's
// busiest scenes).
class NoiseWindow {
 public:
  static constexpr std::uint16_t kWidth = 1920;
  static constexpr std::uint16_t kHeight = 1080;

  NoiseWindow() : x_(XcbConnection::open()) {
    if (!x_) {
      return;
    }
    auto* c = x_->get();
    window_ = xcb_generate_id(c);
    const std::uint32_t black = 0;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_->root(), 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual, XCB_CW_BACK_PIXEL, &black);
    const char* title = "stream link bench";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_->atom("_NET_WM_NAME"), x_->atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    const std::uint32_t motif[] = {2, 0, 0, 0, 0};  // no decorations
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_->atom("_MOTIF_WM_HINTS"), x_->atom("_MOTIF_WM_HINTS"), 32,
                        5, motif);
    // A window's owner is known by it: the helper lists no window without one.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, window_, 0, nullptr);
    scroll_ = noise(kWidth + kScrollSpan, kScrollHeight);
    for (auto& band : bands_) {
      band = noise(kWidth, kHeight - kScrollHeight);
    }
    xcb_map_window(c, window_);
    x_->sync();
    thread_ = std::thread([this] { run(); });
  }
  ~NoiseWindow() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (x_) {
      xcb_free_pixmap(x_->get(), scroll_);
      for (auto pixmap : bands_) {
        xcb_free_pixmap(x_->get(), pixmap);
      }
      xcb_destroy_window(x_->get(), window_);
      xcb_flush(x_->get());
    }
  }
  NoiseWindow(const NoiseWindow&) = delete;
  NoiseWindow& operator=(const NoiseWindow&) = delete;

  xcb_window_t id() const { return window_; }
  bool viewable() const {
    if (!x_) {
      return false;
    }
    auto* c = x_->get();
    auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr);
    const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    return viewable;
  }

 private:
  static constexpr std::uint16_t kScrollHeight = kHeight * 3 / 5;
  static constexpr std::uint16_t kScrollSpan = 512;  // 4 px a picture: a turn in 128 pictures

  xcb_pixmap_t noise(std::uint16_t width, std::uint16_t height) {
    auto* c = x_->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, x_->screen()->root_depth, pixmap, window_, width, height);
    // In bands of rows: a request holds at most 256 kB without the big-requests extension.
    const int rows = std::max(1, 60000 / width);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * rows);
    for (int y = 0; y < height; y += rows) {
      const int n = std::min(rows, height - y);
      for (auto& px : pixels) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        px = static_cast<std::uint32_t>(state_) & 0xFFFFFFu;
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, width, static_cast<std::uint16_t>(n), 0,
                    static_cast<std::int16_t>(y), 0, x_->screen()->root_depth,
                    static_cast<std::uint32_t>(static_cast<std::size_t>(width) * n * 4),
                    reinterpret_cast<const std::uint8_t*>(pixels.data()));
    }
    return pixmap;
  }

  void run() {
    constexpr auto kFrame = std::chrono::microseconds(16667);
    auto next = Clock::now();
    for (std::size_t frame = 0; !stop_; ++frame) {
      const auto shift = static_cast<std::int16_t>((frame * 4) % kScrollSpan);
      xcb_copy_area(x_->get(), scroll_, window_, gc_, shift, 0, 0, 0, kWidth, kScrollHeight);
      xcb_copy_area(x_->get(), bands_[frame % bands_.size()], window_, gc_, 0, 0, 0, kScrollHeight, kWidth,
                    kHeight - kScrollHeight);
      x_->sync();
      next = std::max(next + kFrame, Clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  std::unique_ptr<XcbConnection> x_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  xcb_pixmap_t scroll_ = 0;
  std::array<xcb_pixmap_t, 7> bands_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A room client beside the viewer, which stamps each unit that arrives whole (no gap before it).
class WholeUnits {
 public:
  WholeUnits() {
    QObject::connect(&room_, &tovrin::room::Room::trackSubscribed,
                     [this](tovrin::room::RemoteTrackPublication* pub, tovrin::room::RemoteParticipant*) {
                       QObject::connect(pub, &tovrin::room::RemoteTrackPublication::encodedFrame,
                                        [this](const tovrin::room::ReceivedEncodedFrame& f) {
                                          if (f.data && !f.afterGap) {
                                            whole_.push_back(Clock::now());
                                          }
                                        });
                     });
  }
  std::string join(const QString& url, const QString& token) {
    std::optional<QString> joined;
    auto connecting = room_.connect(url, token);
    auto done = connecting.then([&](QString error) { joined = std::move(error); });
    if (!spinUntil([&] { return joined.has_value(); }, 20000)) {
      return "the room client beside the viewer did not join";
    }
    return joined->toStdString();
  }
  std::optional<Clock::time_point> firstSince(Clock::time_point since) const {
    const auto it = std::lower_bound(whole_.begin(), whole_.end(), since);
    return it == whole_.end() ? std::nullopt : std::optional(*it);
  }

 private:
  tovrin::room::Room room_;
  std::vector<Clock::time_point> whole_;
};

// One helper process and the JSON lines it wrote; its log goes to the bench's.
class Helper {
 public:
  // `env` adds to the bench's environment; with `readErrors` its log is read here (and passed on).
  bool start(const std::vector<std::string>& wrapper, const char* command, const QStringList& env = {},
             bool readErrors = false) {
    QStringList args;
    for (const std::string& w : wrapper) {
      args << QString::fromStdString(w);
    }
    args << QString::fromUtf8(TOVRIN_STREAM_HELPER) << command << "--app-pid"
         << QString::number(QCoreApplication::applicationPid());
    process_.setProgram(args.takeFirst());
    process_.setArguments(args);
    process_.setProcessChannelMode(readErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    for (const QString& e : env) {
      environment.insert(e.section('=', 0, 0), e.section('=', 1));
    }
    process_.setProcessEnvironment(environment);
    process_.start();
    return process_.waitForStarted(10000);
  }
  void write(const nlohmann::json& line) { process_.write(QByteArray::fromStdString(line.dump() + "\n")); }
  // The lines of type `t` that came since the last call for it.
  std::vector<nlohmann::json> take(const std::string& t) {
    read();
    std::vector<nlohmann::json> found;
    for (auto it = lines_.begin(); it != lines_.end();) {
      if ((*it)["t"] == t) {
        found.push_back((*it)["d"]);
        it = lines_.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }
  // The log lines that came since the last call; each is passed on to the bench's own.
  std::vector<std::string> logLines() {
    errors_ += process_.readAllStandardError();
    std::vector<std::string> lines;
    qsizetype end;
    while ((end = errors_.indexOf('\n')) >= 0) {
      lines.push_back(errors_.left(end).toStdString());
      errors_.remove(0, end + 1);
      std::fprintf(stderr, "%s\n", lines.back().c_str());
    }
    return lines;
  }
  bool running() const { return process_.state() == QProcess::Running; }
  qint64 pid() const { return process_.processId(); }
  ~Helper() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

 private:
  void read() {
    out_ += process_.readAllStandardOutput();
    qsizetype end;
    while ((end = out_.indexOf('\n')) >= 0) {
      auto line = nlohmann::json::parse(out_.left(end).toStdString(), nullptr, false);
      out_.remove(0, end + 1);
      if (line.is_object() && line.contains("t")) {
        lines_.push_back(std::move(line));
      }
    }
  }

  QProcess process_;
  QByteArray out_;
  QByteArray errors_;
  std::vector<nlohmann::json> lines_;
};

enum class Transport { relay, livekit };

// Frozen time of the changes in [from, to): each wait over 1.5 intervals, less one interval.
struct Frozen {
  double frozenMs = 0;
  int freezes = 0;
  double longestMs = 0;
  int pictures = 0;
};
Frozen frozenOf(const std::vector<Clock::time_point>& changes, Clock::time_point from, Clock::time_point to,
                double intervalMs) {
  Frozen f;
  std::optional<Clock::time_point> previous = from;
  for (Clock::time_point t : changes) {
    if (t < from || t >= to) {
      continue;
    }
    ++f.pictures;
    const double gap = msBetween(*previous, t);
    f.longestMs = std::max(f.longestMs, gap);
    if (gap > 1.5 * intervalMs) {
      f.frozenMs += gap - intervalMs;
      ++f.freezes;
    }
    previous = t;
  }
  const double tail = msBetween(*previous, to);
  f.longestMs = std::max(f.longestMs, tail);
  if (tail > 1.5 * intervalMs) {
    f.frozenMs += tail - intervalMs;
    ++f.freezes;
  }
  return f;
}

class StreamOverTheLink {
 public:
  explicit StreamOverTheLink(Transport transport) : transport_(transport) {}

  // Empty when both helpers run and the viewer shows the stream; else why not, and whether that
  // is a fault of the stream (rather than of this machine).
  std::string setUp(bool* fault) {
    *fault = false;
    x_ = XcbConnection::open();
    if (!x_) {
      return "no X display: start scripts/harness.sh first";
    }
    source_ = std::make_unique<NoiseWindow>();
    if (!spinUntil([&] { return source_->viewable() && listed(*x_, source_->id()); }, 10000)) {
      return "the streamed window did not show (a window manager is needed)";
    }
    if (!lab->shape({kDelayMs, 0, 0})) {
      return lab->error();
    }
    QStringList args;
    QStringList env;
    if (transport_ == Transport::livekit) {
      if (const QString why = LiveKitServer::missing(); !why.isEmpty()) {
        *fault = LiveKitServer::mustRun();
        return why.toStdString();
      }
      livekit_ = std::make_unique<LiveKitServer>();
      livekit_->setAddress(QString::fromLatin1(NetLab::kNearIp));
      if (!livekit_->start()) {
        return "livekit-server: " + livekit_->error().toStdString();
      }
      args << "--media-url" << livekit_->url() << "--room-key" << livekit_->key();
      env << "TOVRIN_ROOM_SECRET=" + QString::fromLatin1(livekit_->secret());
    }
    server_ = std::make_unique<DevServer>(args, env);
    if (!server_->start()) {
      return "tovrin-devserver did not start: " + server_->error().toStdString();
    }
    std::string url;
    if (transport_ == Transport::livekit) {
      url = livekit_->url().toStdString();
    } else {
      // The far side reaches the local server's loopback port through a forwarder pair.
      const std::string port = std::to_string(server_->port());
      if (!lab->forward(NetLab::Side::near, std::string(NetLab::kNearIp) + ":" + port, "127.0.0.1:" + port) ||
          !lab->forward(NetLab::Side::far, "127.0.0.1:" + port, std::string(NetLab::kNearIp) + ":" + port)) {
        return lab->error();
      }
      url = "ws://127.0.0.1:" + port;
    }
    const auto streamer = server_->query("room-token stream-7 streamer streamer");
    const auto viewer = server_->query("room-token stream-7 viewer-1 viewer");
    const auto beside = server_->query("room-token stream-7 viewer-2 viewer");
    if (!streamer || !viewer || !beside) {
      return "the local server made no room tokens";
    }
    *fault = true;
    if (std::string why = whole_.join(QString::fromStdString(url), *beside); !why.empty()) {
      return why;
    }
    if (!live_.start(lab->wrapper(NetLab::Side::far), "live") ||
        !watch_.start({}, "watch", {"SPDLOG_LEVEL=info,tovrin_stream::watch::window=debug"}, true)) {
      return "a helper did not start";
    }
    live_.write({{"t", "start"},
                 {"d",
                  {{"url", url},
                   {"token", streamer->toStdString()},
                   {"source", "w:" + std::to_string(source_->id())},
                   {"quality", {{"max_height", nullptr}, {"fps", kFps}, {"max_kbps", kCeilingKbps}}},
                   {"codec", "h264"},
                   {"encoder", "x264"},
                   {"game_audio", false}}}});
    watch_.write({{"t", "hello"},
                  {"d",
                   {{"url", url},
                    {"token", viewer->toStdString()},
                    {"streamer", "streamer"},
                    {"title", "the link bench"},
                    {"fullscreen", false},
                    {"show_stats", false},
                    {"volume", 0.0}}}});
    xcb_window_t window = 0;
    if (!spinUntil([&] { return (window = windowOf(*x_, watch_.pid())) != 0 || !watch_.running(); }, 30000) ||
        window == 0) {
      *fault = false;
      return "the viewer window did not show (a window manager is needed)";
    }
    watcher_ = std::make_unique<PictureWatcher>(window);
    if (!watcher_->ok()) {
      *fault = false;
      return "no X connection for the read-back";
    }
    // Streaming once pictures keep coming.
    if (!spinUntil(
            [&] {
              note();
              return watcher_->changes(Clock::now() - std::chrono::seconds(1)).size() > 10 || !live_.running() ||
                     !watch_.running();
            },
            60000) ||
        !live_.running() || !watch_.running()) {
      return "no stream reached the viewer across the link";
    }
    *fault = false;
    return {};
  }

  // Takes what the helpers wrote since the last call.
  void note() {
    static const bool trace = std::getenv("TOVRIN_BENCH_TRACE") != nullptr;
    for (const auto& s : live_.take("stats")) {
      stats_.push_back({Clock::now(), s});
      if (trace) {
        std::fprintf(stderr, "live stats: %s\n", s.dump().c_str());
      }
    }
    for (const auto& n : watch_.take("net")) {
      nets_.push_back({Clock::now(), n});
    }
    // The viewer's own freezes: each wait between decoded pictures beyond its limit.
    for (const std::string& line : watch_.logLines()) {
      if (const auto at = line.find("watch: freeze gap_ms="); at != std::string::npos) {
        freezeGaps_.push_back({Clock::now(), std::atof(line.c_str() + at + std::strlen("watch: freeze gap_ms="))});
      }
    }
    for (const auto& st : watch_.take("status")) {
      freezes_ = st.value("freezes", freezes_);
      statuses_.push_back({Clock::now(), st});
      if (trace) {
        std::fprintf(stderr, "watch status: %s\n", st.dump().c_str());
      }
    }
  }
  void run(int ms) {
    spinUntil(
        [&] {
          note();
          return false;
        },
        ms);
  }
  // The frame interval the plan aims at now.
  double intervalMs() const {
    const int fps = stats_.empty() ? kFps : stats_.back().line.value("target_fps", kFps);
    return 1000.0 / std::max(fps, 1);
  }
  std::uint64_t keyframes() const { return stats_.empty() ? 0 : stats_.back().line.value("keyframes", 0ull); }
  bool alive() const { return live_.running() && watch_.running(); }

  struct Stats {
    Clock::time_point at;
    nlohmann::json line;
  };
  std::vector<Stats> statsSince(Clock::time_point since) const {
    std::vector<Stats> out;
    std::copy_if(stats_.begin(), stats_.end(), std::back_inserter(out), [&](const Stats& s) { return s.at >= since; });
    return out;
  }
  // The viewer's figures of its net lines (each covers the time since the one before) since `since`.
  double netSum(Clock::time_point since, const char* field) const {
    double sum = 0;
    for (const auto& n : nets_) {
      sum += n.at >= since ? n.line.value(field, 0.0) : 0.0;
    }
    return sum;
  }
  // The median of the pictures a second the viewer says it decoded, over its status lines since `since`.
  double viewerFps(Clock::time_point since) const {
    std::vector<double> fps;
    for (const auto& st : statuses_) {
      if (st.at >= since) {
        fps.push_back(st.line.value("fps", 0.0));
      }
    }
    return fps.empty() ? 0 : quantile(fps, 0.5);
  }
  // The viewer's own freezes since `since`: each of its waits between decoded pictures beyond its
  // limit, less one interval, in ms.
  double decodedFrozenMs(Clock::time_point since, Clock::time_point until, double intervalMs) const {
    double sum = 0;
    for (const auto& [at, gap] : freezeGaps_) {
      sum += at >= since && at < until ? std::max(0.0, gap - intervalMs) : 0.0;
    }
    return sum;
  }
  // The viewer's own count of waits beyond its freeze limit.
  std::uint64_t viewerFreezes() const { return freezes_; }
  PictureWatcher& watcher() { return *watcher_; }
  const WholeUnits& whole() const { return whole_; }

 private:
  Transport transport_;
  std::unique_ptr<XcbConnection> x_;
  std::unique_ptr<NoiseWindow> source_;
  std::unique_ptr<LiveKitServer> livekit_;
  std::unique_ptr<DevServer> server_;
  WholeUnits whole_;
  Helper live_;
  Helper watch_;
  std::unique_ptr<PictureWatcher> watcher_;
  std::vector<Stats> stats_;
  std::vector<Stats> nets_;
  std::vector<Stats> statuses_;
  std::vector<std::pair<Clock::time_point, double>> freezeGaps_;
  std::uint64_t freezes_ = 0;
};

void fail(benchmark::State& state, const std::string& name, const std::string& why) {
  faults.push_back(name + ": " + why);
  state.SkipWithError(why.c_str());
}

void BM_StreamOverALink(benchmark::State& state, Transport transport) {
  const std::string name = transport == Transport::livekit ? "livekit" : "relay";
  if (!lab) {
    state.SkipWithError(labMissing.c_str());
    return;
  }
  StreamOverTheLink s(transport);
  bool fault = false;
  if (const std::string why = s.setUp(&fault); !why.empty()) {
    if (fault) {
      fail(state, name, why);
    } else {
      state.SkipWithError(why.c_str());
    }
    return;
  }
  const int measureMs = smoke() ? 6000 : 60000;
  for (auto _ : state) {
    // Clean, then 2 % loss: frozen time per minute.
    s.run(2000);
    auto from = Clock::now();
    s.run(smoke() ? 3000 : 30000);
    const Frozen clean = frozenOf(s.watcher().changes(from), from, Clock::now(), s.intervalMs());
    const double cleanDecodedFps = s.viewerFps(from);
    const double cleanDecodedFrozen = s.decodedFrozenMs(from, Clock::now(), s.intervalMs());
    const double cleanMinutes = msBetween(from, Clock::now()) / 60000.0;
    std::vector<double> cleanTarget;
    for (const auto& st : s.statsSince(from)) {
      cleanTarget.push_back(st.line.value("target_kbps", 0.0));
    }
    if (!lab->shape({kDelayMs, 0, kLossPct})) {
      fail(state, name, lab->error());
      return;
    }
    s.run(2000);
    from = Clock::now();
    const std::uint64_t viewerFreezesBefore = s.viewerFreezes();
    s.run(measureMs);
    const Frozen lossy = frozenOf(s.watcher().changes(from), from, Clock::now(), s.intervalMs());
    const double lossDecodedFps = s.viewerFps(from);
    const double lossDecodedFrozen = s.decodedFrozenMs(from, Clock::now(), s.intervalMs());
    const double lossMinutes = msBetween(from, Clock::now()) / 60000.0;
    const auto lossFrom = from;
    // The net lines of the loss come up to 10 s late.
    s.run(smoke() ? 0 : 10500);
    const double lost = s.netSum(lossFrom, "lost");
    const double packets = s.netSum(lossFrom, "packets");
    const double nacks = s.netSum(lossFrom, "nacks");
    const double plis = s.netSum(lossFrom, "plis");
    const double viewerFreezes = static_cast<double>(s.viewerFreezes() - viewerFreezesBefore);
    if (lossy.pictures == 0 || !s.alive()) {
      fail(state, name, "no picture at the viewer with 2 % loss");
      return;
    }

    // 1 s partitions: from each one's end to the next new picture.
    if (!lab->shape({kDelayMs, 0, 0})) {
      fail(state, name, lab->error());
      return;
    }
    std::vector<double> recovery;
    std::vector<double> shownAgain;
    const std::uint64_t keyframesBefore = s.keyframes();
    for (int round = 0; round < (smoke() ? 1 : 5); ++round) {
      s.run(4000);
      if (!lab->partition(true)) {
        fail(state, name, lab->error());
        return;
      }
      s.run(1000);
      if (!lab->partition(false)) {
        fail(state, name, lab->error());
        return;
      }
      const auto ended = Clock::now();
      if (!spinUntil(
              [&] {
                s.note();
                return s.whole().firstSince(ended) && !s.watcher().changes(ended).empty();
              },
              20000)) {
        fail(state, name, "no whole picture within 20 s of the partition's end");
        return;
      }
      recovery.push_back(msBetween(ended, *s.whole().firstSince(ended)));
      shownAgain.push_back(msBetween(ended, s.watcher().changes(ended).front()));
    }
    s.run(2000);
    const std::uint64_t partitionKeyframes = s.keyframes() - keyframesBefore;

    // A 4 Mbit/s cap under an 8 Mbit/s ceiling: where the plan settles, over the second half.
    if (!lab->shape({kDelayMs, 0, 0, kCapKbps})) {
      fail(state, name, lab->error());
      return;
    }
    const int capMs = smoke() ? 16000 : 90000;
    s.run(capMs / 2);
    from = Clock::now();
    s.run(capMs / 2);
    std::vector<double> target;
    std::vector<double> sent;
    std::vector<double> sentFps;
    double meant = 0;  // frames the plan meant to send, from its frame rate each second
    std::optional<Clock::time_point> previous;
    for (const auto& st : s.statsSince(from)) {
      target.push_back(st.line.value("target_kbps", 0.0));
      sent.push_back(st.line.value("kbps", 0.0));
      sentFps.push_back(st.line.value("fps", 0.0));
      const double fps = st.line.value("target_fps", static_cast<double>(kFps));
      meant += fps * msBetween(previous.value_or(from), st.at) / 1000.0;
      previous = st.at;
    }
    if (target.empty() || !s.alive()) {
      fail(state, name, "no stats from the sender under the cap");
      return;
    }
    // Shown over the same span as the stats lines cover.
    const auto shownSince = s.watcher().changes(from);
    const auto shown =
        std::count_if(shownSince.begin(), shownSince.end(), [&](Clock::time_point t) { return t < *previous; });
    const double capMinutes = msBetween(from, *previous) / 60000.0;

    state.SetIterationTime(quantile(recovery, 0.5) / 1000.0);
    state.counters["clean_frozen_ms_min"] = clean.frozenMs / cleanMinutes;
    state.counters["clean_fps"] = clean.pictures / (cleanMinutes * 60);
    state.counters["clean_decoded_fps"] = cleanDecodedFps;
    state.counters["loss_decoded_fps"] = lossDecodedFps;
    state.counters["clean_decoded_frozen_ms_min"] = cleanDecodedFrozen / cleanMinutes;
    if (!cleanTarget.empty()) {
      state.counters["clean_target_kbps"] = quantile(cleanTarget, 0.5);
      state.counters["clean_target_kbps_min"] = quantile(cleanTarget, 0.0);
    }
    state.counters["loss_decoded_frozen_ms_min"] = lossDecodedFrozen / lossMinutes;
    state.counters["loss_frozen_ms_min"] = lossy.frozenMs / lossMinutes;
    state.counters["loss_freezes_min"] = lossy.freezes / lossMinutes;
    state.counters["loss_longest_ms"] = lossy.longestMs;
    state.counters["loss_fps"] = lossy.pictures / (lossMinutes * 60);
    state.counters["loss_viewer_freezes_min"] = viewerFreezes / lossMinutes;
    if (packets + lost > 0) {
      state.counters["loss_lost_pct"] = 100.0 * lost / (packets + lost);
      state.counters["loss_nacks_min"] = nacks / lossMinutes;
      state.counters["loss_plis_min"] = plis / lossMinutes;
    }
    state.counters["partition_whole_ms_median"] = quantile(recovery, 0.5);
    state.counters["partition_whole_ms_max"] = quantile(recovery, 1.0);
    state.counters["partition_shown_ms_median"] = quantile(shownAgain, 0.5);
    state.counters["partition_keyframes"] = static_cast<double>(partitionKeyframes);
    state.counters["cap_target_kbps"] = quantile(target, 0.5);
    state.counters["cap_sent_kbps"] = quantile(sent, 0.5);
    state.counters["cap_sent_fps"] = quantile(sentFps, 0.5);
    state.counters["cap_dropped_min"] = std::max(0.0, meant - static_cast<double>(shown)) / capMinutes;
  }
  state.SetLabel(name);
}

}  // namespace

int main(int argc, char** argv) {
  // The lab first, and this process into its near side before any thread starts: every socket
  // it opens later, and every program it starts, is then inside.
  static NetLab theLab;
  labMissing = theLab.upAndEnter(NetLab::Side::near);
  lab = labMissing.empty() ? &theLab : nullptr;
  QCoreApplication app(argc, argv);
  for (const auto& [name, transport] :
       {std::pair{"relay", Transport::relay}, std::pair{"livekit", Transport::livekit}}) {
    benchmark::RegisterBenchmark((std::string("BM_StreamOverALink/") + name).c_str(), BM_StreamOverALink, transport)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theLab.down();
  for (const std::string& f : faults) {
    std::fprintf(stderr, "stream_link_bench: fault: %s\n", f.c_str());
  }
  return faults.empty() ? 0 : 1;
}
