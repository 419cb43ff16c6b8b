// Glass to glass: a window turns bright at a known CLOCK_MONOTONIC time, the real helper streams
// it through a tovrin-devserver room or a real livekit-server, a room client here stamps the first
// bright unit it receives and decodes, and the real viewer (`tovrin-stream watch`) draws it in its
// window, which is read back from the display. Stages, each as median and p99:
//   capture  the mark to the capture of the first bright unit (the wait for the capture's tick,
//            and for a free encoder when frames are skipped)
//   send     that capture to the unit's arrival here: read-back, encode, send, relay
//            (on the relay only: over livekit-server a unit's time is stamped by the connection
//            as it takes the encoded unit, after the encode, not at the capture)
//   transit  capture + send;  decode: that unit's decode here;  decoded: the mark to it
//   draw     the viewer window bright, less the decode here;  window: the mark to it
//   browser_window  over livekit-server: the mark to the bright picture in LiveKit's browser
//            client watching the same stream (what our receiving side adds shows beside it)
//
// Two sources. The still window only changes when it flashes. The redrawing window paints a new
// 1080p frame every 1/30 s as a game does (bars moving across the whole frame) and marks a frame by
// turning its middle white; it runs with the helper's default encoder (OpenH264 here) and with
// x264, on the relay and on livekit-server. Two references beside them: ffmpeg's own road on the
// redrawing window (x11grab, x264 zerolatency and MPEG-TS over UDP, decoded here with libavcodec),
// and LiveKit's browser client through the same livekit-server: one headless Chromium publishes
// a canvas of the same redrawing picture at 1080p30, a second one watches it and reads the middle
// of each frame its video element presents (tests/browser/glass.html); both pages stamp with the
// system's real-time clock, so their difference is the mark to the picture on the viewer's side.
//
// TOVRIN_GLASS_FLASHES sets the marks per run (5 by default).
#include <benchmark/benchmark.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <QCoreApplication>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/measures.h"
#include "bench/support/window_pixmap.h"
#include "os/capture/xcb.h"
#include "room/client/room.h"
#include "stream/media/tests/h264_decoder.h"
#include "tests/support/browser_peer.h"
#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using tovrin::os::capture::XcbConnection;
using tovrin::testing::BrowserPeer;
using tovrin::testing::DevServer;
using tovrin::testing::LiveKitServer;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr auto kFrame = std::chrono::microseconds(33333);  // 30 frames a second
constexpr double kFrameMs = std::chrono::duration<double, std::milli>(kFrame).count();
constexpr int kBright = 128;
constexpr int kDark = 64;

enum class Source { Still, Redrawing };
enum class Transport { Relay, LiveKit };

// The media rooms: the devserver's own relay, or a real livekit-server on 127.0.0.1 whose tokens
// the devserver signs with that server's key.
class MediaServers {
 public:
  explicit MediaServers(Transport transport) : transport_(transport) {}

  std::optional<std::string> start() {
    if (std::getenv("TOVRIN_DEVSERVER") == nullptr) {
      return "TOVRIN_DEVSERVER is needed";
    }
    QStringList args;
    QStringList env;
    if (transport_ == Transport::LiveKit) {
      if (const QString missing = LiveKitServer::missing(); !missing.isEmpty()) {
        return missing.toStdString();
      }
      livekit_ = std::make_unique<LiveKitServer>();
      if (!livekit_->start()) {
        return "livekit-server did not start: " + livekit_->error().toStdString();
      }
      args << "--media-url" << livekit_->url() << "--room-key" << livekit_->key();
      env << "TOVRIN_ROOM_SECRET=" + QString::fromLatin1(livekit_->secret());
    }
    dev_ = std::make_unique<DevServer>(args, env);
    if (!dev_->start()) {
      return "the devserver did not start: " + dev_->error().toStdString();
    }
    return std::nullopt;
  }
  QString url() const { return livekit_ ? livekit_->url() : QStringLiteral("ws://127.0.0.1:%1").arg(dev_->port()); }
  std::optional<QString> token(const char* identity, const char* role) {
    return dev_->query(QStringLiteral("room-token glass %1 %2").arg(identity, role));
  }
  // Over LiveKit a participant that may not subscribe gets no data sent to it: the streamer's
  // token may do both there.
  const char* streamer_role() const { return transport_ == Transport::LiveKit ? "streamer" : "publisher"; }
  // Whether a received unit's time is the sender's capture time.
  bool capture_times() const { return transport_ == Transport::Relay; }

 private:
  Transport transport_;
  std::unique_ptr<LiveKitServer> livekit_;
  std::unique_ptr<DevServer> dev_;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The mean luma of a plane's middle quarter: the marker covers it, the pointer and the edges stay
// out of it.
double middle_luma(const std::uint8_t* plane, int stride, int width, int height) {
  if (width < 4 || height < 4) {
    return 0;
  }
  double sum = 0;
  std::size_t n = 0;
  for (int y = height / 4; y < height * 3 / 4; y += 4) {
    for (int x = width / 4; x < width * 3 / 4; x += 4) {
      sum += plane[static_cast<std::size_t>(y) * stride + x];
      ++n;
    }
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

// Runs the loop until `done` or `limit_ms`. A short timer wakes it, so conditions that other
// threads set are seen too; units are handled as soon as they come, not on a polling beat.
bool wait_until(const std::function<bool()>& done, int limit_ms = 5000) {
  QTimer wake;
  wake.setTimerType(Qt::PreciseTimer);
  wake.start(1);
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The window being streamed, drawn on its own thread and X connection: decoding here never delays
// one of its frames. The marker is the still window turning white, or the redrawing window's
// middle quarter turning white; `marked_at` is when the frame that shows it was sent to the server.
class SourceWindow {
 public:
  SourceWindow(Source source, XcbConnection& x) : source_(source), x_(x) {
    auto* c = x_.get();
    window_ = xcb_generate_id(c);
    const std::uint32_t values[] = {kBlack};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_.root(), 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_.screen()->root_visual, XCB_CW_BACK_PIXEL, values);
    const char* title = "glass bench";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_.atom("_NET_WM_NAME"), x_.atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    // No decorations, so the whole 1920x1080 stays on the screen.
    const std::uint32_t motif[] = {2, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_.atom("_MOTIF_WM_HINTS"), x_.atom("_MOTIF_WM_HINTS"), 32,
                        5, motif);
    const auto pid = static_cast<std::uint32_t>(QCoreApplication::applicationPid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, window_, 0, nullptr);
    xcb_map_window(c, window_);
    x_.sync();
    thread_ = std::thread([this] { run(); });
  }
  ~SourceWindow() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    xcb_destroy_window(x_.get(), window_);
    xcb_flush(x_.get());
  }
  SourceWindow(const SourceWindow&) = delete;
  SourceWindow& operator=(const SourceWindow&) = delete;

  xcb_window_t id() const { return window_; }

  bool viewable() const {
    auto* c = x_.get();
    auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr);
    const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    return viewable;
  }

  void mark(bool on) {
    {
      std::lock_guard lock(mutex_);
      wanted_ = on;
      marked_at_.reset();
    }
    changed_.notify_all();
  }
  std::optional<Clock::time_point> marked_at() {
    std::lock_guard lock(mutex_);
    return marked_at_;
  }

 private:
  void run() {
    bool shown = true;  // paint the first frame whatever it is
    auto next = Clock::now();
    std::unique_lock lock(mutex_);
    for (std::uint64_t frame = 0; !stop_; ++frame) {
      if (source_ == Source::Still) {
        changed_.wait(lock, [&] { return stop_ || wanted_ != shown; });
      } else {
        changed_.wait_until(lock, next, [&] { return stop_; });
      }
      if (stop_) {
        break;
      }
      const bool on = wanted_;
      lock.unlock();
      paint(frame, on);
      const auto sent = Clock::now();
      xcb_flush(x_.get());
      lock.lock();
      if (on != shown && on == wanted_) {
        marked_at_ = sent;
      }
      // A frame clock, as a game's: a late frame does not bring a burst of catching up. After each
      // mark it slips by a random part of a frame, so the marks fall at every phase of the
      // capture's own clock instead of one run's chance phase.
      const bool unmarked = shown && !on;
      shown = on;
      next = std::max(next + kFrame, Clock::now());
      if (unmarked) {
        next += std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, kFrame.count() - 1)(random_));
      }
    }
  }

  void fill(std::uint32_t rgb, const std::vector<xcb_rectangle_t>& rects) {
    xcb_change_gc(x_.get(), gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(x_.get(), window_, gc_, static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  void paint(std::uint64_t frame, bool on) {
    if (source_ == Source::Still) {
      fill(on ? kWhite : kBlack, {{0, 0, kWidth, kHeight}});
      return;
    }
    // Dark bars of four shades that move 24 px a frame over the whole window, then the marker.
    constexpr int kBar = 96;
    const int shift = static_cast<int>((frame * 24) % (4 * kBar));
    std::vector<xcb_rectangle_t> shade[4];
    for (int x = -4 * kBar; x < kWidth; x += kBar) {
      const int left = x + shift;
      const int index = ((x + 4 * kBar) / kBar) % 4;
      if (left + kBar > 0 && left < kWidth) {
        shade[index].push_back({static_cast<std::int16_t>(left), 0, kBar, kHeight});
      }
    }
    static constexpr std::uint32_t kShades[4] = {0x181818, 0x303030, 0x204020, 0x102040};
    for (int i = 0; i < 4; ++i) {
      fill(kShades[i], shade[i]);
    }
    fill(on ? kWhite : kBlack, {{kWidth / 4, kHeight / 4, kWidth / 2, kHeight / 2}});
  }

  Source source_;
  XcbConnection& x_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool wanted_ = false;
  bool stop_ = false;
  std::optional<Clock::time_point> marked_at_;
  std::mt19937 random_{std::random_device{}()};
  std::thread thread_;
};

// Reads the middle of the viewer window as the display has it, on a thread and X connection of its
// own, and stamps the first bright read after it is armed.
class WindowWatcher {
 public:
  explicit WindowWatcher(xcb_window_t window) : pixmap_(window) {
    if (pixmap_.ok()) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~WindowWatcher() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  WindowWatcher(const WindowWatcher&) = delete;
  WindowWatcher& operator=(const WindowWatcher&) = delete;

  // -1 until the window could be read.
  double luma() const { return luma_.load(); }
  void arm() {
    std::lock_guard lock(mutex_);
    shown_.reset();
    armed_ = true;
  }
  std::optional<Clock::time_point> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void run() {
    auto checked = Clock::time_point{};
    while (!stop_) {
      if (Clock::now() - checked > std::chrono::milliseconds(200)) {
        checked = Clock::now();
        pixmap_.follow_size();
      }
      const double value = read();
      const auto at = Clock::now();
      luma_ = value;
      if (value > kBright) {
        std::lock_guard lock(mutex_);
        if (armed_) {
          shown_ = at;
          armed_ = false;
        }
      }
      // Each read is one round trip; a short rest keeps the display free for the others.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  double read() {
    const auto block = pixmap_.middle(16, 16);
    if (!block) {
      return -1;
    }
    const std::uint8_t* p = block->data();
    double sum = 0;
    for (int i = 0; i < 16 * 16; ++i) {
      sum += (p[4 * i] + p[4 * i + 1] + p[4 * i + 2]) / 3.0;  // B, G, R, X
    }
    return sum / 256;
  }

  tovrin::bench::WindowPixmap pixmap_;
  std::atomic<double> luma_{-1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool armed_ = false;
  std::optional<Clock::time_point> shown_;
  std::thread thread_;
};

// What one mark took, from the mark's frame on.
struct Mark {
  double transit_ms = 0;             // to the arrival of the first bright unit here
  double decode_ms = 0;              // that unit's decode here
  double decoded_ms = 0;             // to the bright picture decoded here
  double window_ms = 0;              // to the bright picture in the viewer window (none for the reference)
  std::optional<double> browser_ms;  // to it in a browser watching the same stream, where one does
  // For splitting the transit: the mark and the arrival on this clock, and the capture times the
  // sender stamped on the bright unit and on the dark one before it (ms from its first frame).
  Clock::time_point marked;
  Clock::time_point arrived;
  std::optional<double> bright_capture_ms;
  std::optional<double> dark_capture_ms;
};

// The transit split at the capture: the sender's capture clock starts at an unknown moment on
// ours, but each mark bounds it: the bright unit was captured after the mark, the dark one before.
// The tightest of those bounds over every mark places the clock (to about a frame / marks), and
// then each mark's wait for the capture and its capture-to-arrival follow. None without stamps.
struct TransitSplit {
  std::vector<double> capture_ms;  // mark to the capture that saw it
  std::vector<double> send_ms;     // that capture to the arrival here: read, encode, send, relay
};
std::optional<TransitSplit> split_transit(const std::vector<Mark>& marks) {
  std::optional<double> origin;  // the capture clock's zero, in ms after the first mark
  for (const auto& m : marks) {
    if (!m.bright_capture_ms) {
      return std::nullopt;
    }
    const double lower = ms_between(marks.front().marked, m.marked) - *m.bright_capture_ms;
    origin = std::max(origin.value_or(lower), lower);
  }
  // Each dark unit was captured before its mark: the clock's zero lies below every such bound. A
  // zero above one means the stamps do not run on one capture clock (a restarted encoder).
  for (const auto& m : marks) {
    if (origin && m.dark_capture_ms &&
        ms_between(marks.front().marked, m.marked) - *m.dark_capture_ms < *origin - kFrameMs) {
      return std::nullopt;
    }
  }
  if (!origin) {
    return std::nullopt;
  }
  TransitSplit split;
  for (const auto& m : marks) {
    const double captured = *origin + *m.bright_capture_ms;  // ms after the first mark
    split.capture_ms.push_back(captured - ms_between(marks.front().marked, m.marked));
    split.send_ms.push_back(ms_between(marks.front().marked, m.arrived) - captured);
  }
  return split;
}

// What a receiver here decoded: the last picture's middle and the first bright one after `arm`.
// Written from the thread that decodes, read from the bench's.
class Received {
 public:
  struct Bright {
    Clock::time_point arrived;
    Clock::time_point decoded;
    std::optional<double> capture_ms;
    std::optional<double> previous_capture_ms;
  };
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    bright_.reset();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  // `capture_ms`: the sender's capture stamp on the unit, where it has one.
  void note(Clock::time_point arrived, Clock::time_point decoded, double luma,
            std::optional<double> capture_ms = std::nullopt) {
    std::lock_guard lock(mutex_);
    last_luma_ = luma;
    ++pictures_;
    if (armed_ && !bright_ && luma > kBright) {
      bright_ = Bright{arrived, decoded, capture_ms, previous_capture_ms_};
    }
    previous_capture_ms_ = capture_ms;
  }
  std::optional<Bright> bright() {
    std::lock_guard lock(mutex_);
    return bright_;
  }
  bool dark() {
    std::lock_guard lock(mutex_);
    return pictures_ > 0 && last_luma_ < kDark;
  }

 private:
  std::mutex mutex_;
  bool armed_ = false;
  std::uint64_t pictures_ = 0;
  double last_luma_ = 255;
  std::optional<double> previous_capture_ms_;
  std::optional<Bright> bright_;
};

// One mark, from dark on both ends; none when it was not dark or the bright picture did not come.
// `window` is the viewer window's reader, if there is one; `also_seen`, where given, tells when a
// further viewer of the same stream saw it. The mark lasts until every one of them did: ended
// when the first did, it is a frame or two that a viewer which drops frames may never show. The
// limits are generous: a sanitizer build on a loaded machine decodes a 1080p unit in a quarter of
// a second.
std::optional<Mark> mark_once(SourceWindow& source, Received& received, WindowWatcher* window,
                              const std::function<bool()>& also_seen = {}) {
  const bool dark = wait_until(
      [&] { return received.dark() && (window == nullptr || (window->luma() >= 0 && window->luma() < kDark)); }, 15000);
  if (!dark) {
    return std::nullopt;
  }
  received.arm();
  if (window != nullptr) {
    window->arm();
  }
  source.mark(true);
  std::optional<Received::Bright> bright;
  std::optional<Clock::time_point> shown;
  std::optional<Clock::time_point> marked;
  bool seen_also = false;
  // The drawing thread stamps the mark once its frame is sent: on a loaded machine a viewer may
  // show that frame before the stamp is taken.
  const bool came = wait_until(
      [&] {
        marked = source.marked_at();
        bright = received.bright();
        if (window != nullptr) {
          shown = window->shown();
        }
        seen_also = !also_seen || also_seen();
        return marked && bright && (window == nullptr || shown) && seen_also;
      },
      15000);
  source.mark(false);
  received.disarm();
  // A bright picture that came before the mark was not drawn by it.
  const bool before = came && (bright->arrived < *marked || (shown && *shown < *marked));
  if (!came || before) {
    std::fprintf(stderr,
                 "glass: a mark did not come through: marked=%d here=%d window=%d other viewer=%d, bright before the "
                 "mark=%d\n",
                 marked.has_value(), bright.has_value(), window == nullptr || shown.has_value(), seen_also, before);
    return std::nullopt;
  }
  Mark m;
  m.transit_ms = ms_between(*marked, bright->arrived);
  m.decode_ms = ms_between(bright->arrived, bright->decoded);
  m.decoded_ms = ms_between(*marked, bright->decoded);
  m.window_ms = shown ? ms_between(*marked, *shown) : 0;
  m.marked = *marked;
  m.arrived = bright->arrived;
  m.bright_capture_ms = bright->capture_ms;
  m.dark_capture_ms = bright->previous_capture_ms;
  return m;
}

// One process that must end with the rig: asked to stop on its input, killed when it does not.
void stop_process(QProcess& p, const QByteArray& stop_line) {
  if (p.state() == QProcess::NotRunning) {
    return;
  }
  if (!stop_line.isEmpty()) {
    p.write(stop_line);
  }
  p.closeWriteChannel();
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished(2000);
  }
}

// One helper process with its command; its log goes to the bench's. The test environment keeps Qt
// off the display: the viewer window must be on it.
bool start_helper(QProcess& p, const QString& program, const QString& command) {
  p.setProgram(program);
  p.setArguments({command, "--app-pid", QString::number(QCoreApplication::applicationPid())});
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  p.setProcessEnvironment(env);
  p.start();
  return p.waitForStarted(10000);
}

// Milliseconds on the real-time clock, the browsers' own (performance.timeOrigin + now()).
double real_time_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}
// A moment on this bench's clock as the browsers would stamp it.
double browser_time_ms(Clock::time_point t) {
  const auto now = Clock::now();
  return real_time_ms(std::chrono::system_clock::now()) + ms_between(now, t);
}

// LiveKit's browser client watching a video track in headless Chromium (tests/browser/glass.html):
// it reports each turn of the middle of the presented picture from dark to bright and back.
class BrowserWatch {
 public:
  ~BrowserWatch() { peer_.send(QJsonObject{{"cmd", "quit"}}); }

  BrowserPeer& peer() { return peer_; }
  std::optional<std::string> start(const QString& url, const QString& token) {
    if (!peer_.start()) {
      return "Chromium did not start: " + peer_.errors().toStdString();
    }
    peer_.send(QJsonObject{{"cmd", "join"}, {"url", url}, {"token", token}});
    if (!peer_.waitFor([](const QJsonObject& e) { return e["event"] == "joined"; })) {
      return "Chromium did not join: " + peer_.errors().toStdString();
    }
    return std::nullopt;
  }
  // Until its latest turn is to dark; the turns are taken from its record in order.
  bool wait_dark(int limit_ms = 30000) {
    return wait_until(
        [&] {
          for (const auto& e : peer_.events("seen", true)) {
            dark_ = !e["bright"].toBool();
          }
          return dark_;
        },
        limit_ms);
  }
  // When it showed the next bright picture, on the real-time clock.
  std::optional<double> bright_at(int limit_ms = 15000) {
    const auto seen =
        peer_.first([](const QJsonObject& e) { return e["event"] == "seen" && e["bright"].toBool(); }, limit_ms);
    if (!seen) {
      return std::nullopt;
    }
    return (*seen)["at"].toDouble();
  }
  // The same as far as it has reported yet, without waiting.
  bool bright_yet() {
    const auto seen = peer_.events("seen");
    return std::any_of(seen.begin(), seen.end(), [](const QJsonObject& e) { return e["bright"].toBool(); });
  }

 private:
  BrowserPeer peer_;
  bool dark_ = false;
};

// The source window, the room, the streaming helper, the viewer helper and a decoder here.
class GlassRig {
 public:
  // `encoder` is the start line's choice: "auto" (OpenH264 on a machine without a hardware
  // encoder) or "x264".
  // `browser`: LiveKit's browser client watches the stream too (over LiveKit), as a second measure
  // of the same pictures that leaves out this project's receiving side.
  GlassRig(Source source, const char* encoder, Transport transport = Transport::Relay, bool browser = false)
      : source_kind_(source), encoder_(encoder), servers_(transport), browser_wanted_(browser) {}
  ~GlassRig() {
    watcher_.reset();
    stop_process(helper_, "{\"t\":\"stop\"}\n");
    stop_process(watch_, "{\"t\":\"stop\"}\n");
    source_.reset();
  }

  // An error text when the rig could not be set up.
  std::optional<std::string> start() {
    const char* helper = std::getenv("TOVRIN_STREAM_BIN");
    if (helper == nullptr) {
      return "TOVRIN_STREAM_BIN is needed";
    }
    x_ = XcbConnection::open();
    if (!x_) {
      return "no X display";
    }
    if (auto error = servers_.start()) {
      return error;
    }
    source_ = std::make_unique<SourceWindow>(source_kind_, *x_);
    if (!wait_until([&] { return source_->viewable(); })) {
      return "the source window did not show";
    }
    const auto viewer_token = servers_.token("viewer", "viewer");
    const auto window_token = servers_.token("viewer-window", "viewer");
    const auto streamer_token = servers_.token("streamer", servers_.streamer_role());
    if (!viewer_token || !window_token || !streamer_token) {
      return "no room tokens";
    }
    QObject::connect(&viewer_, &tovrin::room::Room::trackSubscribed,
                     [this](tovrin::room::RemoteTrackPublication* pub, tovrin::room::RemoteParticipant*) {
                       QObject::connect(pub, &tovrin::room::RemoteTrackPublication::encodedFrame,
                                        [this](const tovrin::room::ReceivedEncodedFrame& f) { on_unit(f); });
                     });
    const auto url = servers_.url();
    std::optional<QString> joined;
    auto connecting = viewer_.connect(url, *viewer_token);
    auto done = connecting.then([&](QString error) { joined = error; });
    if (!wait_until([&] { return joined.has_value(); }, 15000) || !joined->isEmpty()) {
      return "the viewer did not join";
    }
    // The viewer window before the stream: it is in the room for the first key frame.
    if (auto error = start_watch(QString::fromLocal8Bit(helper), url, *window_token)) {
      return error;
    }

    if (!start_helper(helper_, QString::fromLocal8Bit(helper), "live")) {
      return "the helper did not start";
    }
    const nlohmann::json line = {{"t", "start"},
                                 {"d",
                                  {{"url", url.toStdString()},
                                   {"token", streamer_token->toStdString()},
                                   {"source", "w:" + std::to_string(source_->id())},
                                   {"quality", {{"max_height", 1080}, {"fps", 30}, {"max_kbps", 8000}}},
                                   {"codec", "h264"},
                                   {"encoder", encoder_},
                                   {"game_audio", false}}}};
    // The helper's once-a-second statistics: a rate under 30 says the encoder falls behind.
    QObject::connect(&helper_, &QProcess::readyReadStandardOutput, [this] {
      while (helper_.canReadLine()) {
        const auto parsed = nlohmann::json::parse(helper_.readLine().toStdString(), nullptr, false);
        if (parsed.is_object() && parsed.value("t", "") == "stats" && parsed["d"].contains("fps")) {
          fps_.push_back(parsed["d"]["fps"].get<double>());
        }
      }
    });
    helper_.write(QByteArray::fromStdString(line.dump() + "\n"));
    if (!wait_until([&] { return received_.dark(); }, 30000)) {
      return "no dark picture came through";
    }
    if (!wait_until([&] { return watcher_->luma() >= 0 && watcher_->luma() < kDark; }, 30000)) {
      return "the viewer window shows no picture";
    }
    if (browser_wanted_) {
      if (const QString missing = BrowserPeer::missing(); !missing.isEmpty()) {
        return missing.toStdString();
      }
      const auto token = servers_.token("browser-viewer", "viewer");
      if (!token) {
        return "no room token";
      }
      browser_ = std::make_unique<BrowserWatch>();
      if (auto error = browser_->start(url, *token)) {
        return error;
      }
      if (!browser_->wait_dark()) {
        return "the browser shows no dark picture: " + browser_->peer().dump().toStdString();
      }
    }
    return std::nullopt;
  }

  // The browser's bright picture may come after ours: the mark is over once both saw it.
  std::optional<Mark> mark() {
    if (browser_ && !browser_->wait_dark()) {
      return std::nullopt;
    }
    auto m = mark_once(*source_, received_, watcher_.get(),
                       browser_ ? std::function<bool()>([this] { return browser_->bright_yet(); }) : nullptr);
    if (m && browser_) {
      const auto at = browser_->bright_at();
      if (!at) {
        return std::nullopt;
      }
      m->browser_ms = *at - browser_time_ms(m->marked);
    }
    return m;
  }
  // The helper's once-a-second rate: under 30 says the encoder falls behind.
  void add_counters(benchmark::State& state) {
    if (!fps_.empty()) {
      state.counters["helper_fps_median"] = tovrin::bench::quantile(fps_, 0.5);
    }
  }

 private:
  std::optional<std::string> start_watch(const QString& program, const QString& url, const QString& token) {
    if (!start_helper(watch_, program, "watch")) {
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
    xcb_window_t window = 0;
    if (!wait_until(
            [&] {
              (void)watch_.readAllStandardOutput();  // its status lines are not read here
              return (window = tovrin::bench::windowOf(*x_, watch_.processId())) != 0;
            },
            30000)) {
      return "the viewer window did not show (a window manager is needed)";
    }
    watcher_ = std::make_unique<WindowWatcher>(window);
    return std::nullopt;
  }

  void on_unit(const tovrin::room::ReceivedEncodedFrame& f) {
    if (!f.data) {
      return;
    }
    const auto arrived = Clock::now();
    std::vector<tovrin::stream_media::testing::DecodedPicture> pics;
    decoder_.decode(*f.data, pics);
    const auto decoded = Clock::now();
    for (const auto& pic : pics) {
      received_.note(arrived, decoded, middle_luma(pic.luma.data(), pic.width, pic.width, pic.height),
                     servers_.capture_times() ? std::optional<double>(f.timestamp / 90.0) : std::nullopt);
    }
  }

  Source source_kind_;
  std::string encoder_;
  std::unique_ptr<XcbConnection> x_;
  MediaServers servers_;
  bool browser_wanted_;
  std::unique_ptr<BrowserWatch> browser_;
  std::unique_ptr<SourceWindow> source_;
  tovrin::room::Room viewer_;
  QProcess watch_;
  QProcess helper_;
  std::unique_ptr<WindowWatcher> watcher_;
  tovrin::stream_media::testing::H264Decoder decoder_;
  Received received_;
  std::vector<double> fps_;
};

// The reference's receiving end: MPEG-TS over UDP, demuxed and decoded with libavformat and
// libavcodec (one thread, low delay) on a thread of its own.
class TsReceiver {
 public:
  TsReceiver(std::uint16_t port, Received& received) : received_(received) {
    thread_ = std::thread([this, port] { run(port); });
  }
  ~TsReceiver() {
    stop_ = true;
    thread_.join();
  }
  TsReceiver(const TsReceiver&) = delete;
  TsReceiver& operator=(const TsReceiver&) = delete;

 private:
  void run(std::uint16_t port) {
    AVFormatContext* format = avformat_alloc_context();
    format->interrupt_callback = {[](void* self) { return static_cast<TsReceiver*>(self)->stop_.load() ? 1 : 0; },
                                  this};
    format->flags |= AVFMT_FLAG_NOBUFFER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "overrun_nonfatal", "1", 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    if (avformat_open_input(&format, url.c_str(), av_find_input_format("mpegts"), &options) < 0) {
      av_dict_free(&options);
      return;  // the context is freed on failure
    }
    av_dict_free(&options);
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (!stop_ && av_read_frame(format, packet) >= 0) {
      const auto arrived = Clock::now();
      const AVStream* stream = format->streams[packet->stream_index];
      if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
        if (codec == nullptr) {
          const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
          codec = avcodec_alloc_context3(h264);
          codec->thread_count = 1;
          codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
          avcodec_open2(codec, h264, nullptr);
        }
        if (avcodec_send_packet(codec, packet) >= 0) {
          while (avcodec_receive_frame(codec, frame) == 0) {
            received_.note(arrived, Clock::now(),
                           middle_luma(frame->data[0], frame->linesize[0], frame->width, frame->height));
          }
        }
      }
      av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  Received& received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A free UDP port on the loopback, for the reference's stream.
std::optional<std::uint16_t> free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The reference: the redrawing window grabbed from the screen by ffmpeg (x11grab, libx264
// ultrafast/zerolatency at the stream's rate), sent as MPEG-TS over UDP and decoded here.
class ReferenceRig {
 public:
  ~ReferenceRig() {
    if (ffmpeg_.state() != QProcess::NotRunning) {
      ffmpeg_.terminate();
      if (!ffmpeg_.waitForFinished(5000)) {
        ffmpeg_.kill();
        ffmpeg_.waitForFinished(2000);
      }
    }
    receiver_.reset();
    source_.reset();
  }

  std::optional<std::string> start() {
    const char* display = std::getenv("DISPLAY");
    x_ = XcbConnection::open();
    if (!x_ || display == nullptr) {
      return "no X display";
    }
    source_ = std::make_unique<SourceWindow>(Source::Redrawing, *x_);
    if (!wait_until([&] { return source_->viewable(); })) {
      return "the source window did not show";
    }
    const auto port = free_udp_port();
    if (!port) {
      return "no UDP port";
    }
    receiver_ = std::make_unique<TsReceiver>(*port, received_);
    ffmpeg_.setProgram("ffmpeg");
    // A common low-latency ffmpeg stream of the screen's corner, where the window is.
    QStringList args =
        QStringLiteral("-hide_banner -loglevel error -nostdin -f x11grab -framerate 30 -draw_mouse 0").split(' ');
    args << "-video_size" << QStringLiteral("%1x%2").arg(kWidth).arg(kHeight) << "-i"
         << QString::fromLocal8Bit(display) + "+0,0";
    args << QStringLiteral(
                "-c:v libx264 -preset ultrafast -tune zerolatency -b:v 8M -maxrate 8M -bufsize 1M -g 60 "
                "-pix_fmt yuv420p -f mpegts")
                .split(' ');
    args << QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(*port);
    ffmpeg_.setArguments(args);
    ffmpeg_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg_.start();
    if (!ffmpeg_.waitForStarted(10000)) {
      return "ffmpeg did not start";
    }
    if (!wait_until([&] { return received_.dark(); }, 30000)) {
      return "no dark picture came through ffmpeg";
    }
    return std::nullopt;
  }

  std::optional<Mark> mark() { return mark_once(*source_, received_, nullptr); }
  void add_counters(benchmark::State&) {}

 private:
  std::unique_ptr<XcbConnection> x_;
  std::unique_ptr<SourceWindow> source_;
  Received received_;
  std::unique_ptr<TsReceiver> receiver_;
  QProcess ffmpeg_;
};

// The browser reference: two headless Chromiums with LiveKit's client on one livekit-server, one
// publishing the flashing canvas, the other watching it. Both stamp on the real-time clock, so
// the mark's frame to the bright frame on the viewer's side is their difference.
class ChromiumRig {
 public:
  ChromiumRig() : servers_(Transport::LiveKit) {}
  ~ChromiumRig() { publisher_.send(QJsonObject{{"cmd", "quit"}}); }

  std::optional<std::string> start() {
    if (const QString missing = BrowserPeer::missing(); !missing.isEmpty()) {
      return missing.toStdString();
    }
    if (auto error = servers_.start()) {
      return error;
    }
    const auto publisher_token = servers_.token("browser-publisher", "publisher");
    const auto viewer_token = servers_.token("browser-viewer", "viewer");
    if (!publisher_token || !viewer_token) {
      return "no room tokens";
    }
    if (auto error = viewer_.start(servers_.url(), *viewer_token)) {
      return error;
    }
    if (!publisher_.start()) {
      return "Chromium did not start: " + publisher_.errors().toStdString();
    }
    publisher_.send(QJsonObject{{"cmd", "join"}, {"url", servers_.url()}, {"token", *publisher_token}});
    if (!publisher_.waitFor([](const QJsonObject& e) { return e["event"] == "joined"; })) {
      return "Chromium did not join: " + publisher_.errors().toStdString();
    }
    publisher_.send(QJsonObject{
        {"cmd", "publish"}, {"width", kWidth}, {"height", kHeight}, {"fps", 30}, {"kbps", 8000}, {"codec", "h264"}});
    if (!publisher_.waitFor([](const QJsonObject& e) { return e["event"] == "published"; })) {
      return "Chromium did not publish: " + publisher_.errors().toStdString();
    }
    if (!viewer_.wait_dark()) {
      return "no dark picture came through Chromium: " + viewer_.peer().dump().toStdString();
    }
    return std::nullopt;
  }

  std::optional<Mark> mark() {
    if (!viewer_.wait_dark()) {
      return std::nullopt;
    }
    publisher_.events("marked", true);
    publisher_.send(QJsonObject{{"cmd", "mark"}, {"on", true}});
    const auto marked = publisher_.first([](const QJsonObject& e) { return e["event"] == "marked"; }, 15000);
    const auto shown = viewer_.bright_at();
    publisher_.send(QJsonObject{{"cmd", "mark"}, {"on", false}});
    if (!marked || !shown) {
      return std::nullopt;
    }
    Mark m;
    m.window_ms = *shown - (*marked)["at"].toDouble();
    return m;
  }
  // What the browsers made of the canvas: the size sent and received, the frames drawn, encoded
  // and decoded (the canvas draws 30 a second; fewer encoded is the browser's own frame dropping),
  // and on the log what it says limited its encoder.
  void add_counters(benchmark::State& state) {
    const auto stats = [](BrowserPeer& peer, const char* kind) {
      peer.events(kind, true);
      peer.send(QJsonObject{{"cmd", "stats"}});
      const auto done = peer.first([](const QJsonObject& e) { return e["event"] == "stats-done"; }, 10000);
      const auto found = peer.events(kind, true);
      peer.events("stats-done", true);
      return done && !found.isEmpty() ? std::optional<QJsonObject>(found.last()) : std::nullopt;
    };
    const auto sent = stats(publisher_, "send-stats");
    const auto received = stats(viewer_.peer(), "video-stats");
    if (sent) {
      state.counters["sent_width"] = (*sent)["frameWidth"].toDouble();
      state.counters["sent_frames"] = (*sent)["framesEncoded"].toDouble();
      state.counters["drawn_frames"] = (*sent)["drawn"].toDouble();
    }
    if (received) {
      state.counters["received_width"] = (*received)["frameWidth"].toDouble();
      state.counters["received_frames"] = (*received)["framesDecoded"].toDouble();
    }
    // The encoder's and decoder's names are only given to a page that may capture; the reason
    // for fewer frames is.
    std::fprintf(stderr, "chromium: what limited the encoder: %s\n",
                 sent ? (*sent)["limitation"].toString().toUtf8().constData() : "?");
  }

 private:
  MediaServers servers_;
  BrowserWatch viewer_;
  BrowserPeer publisher_;
};

int marks() {
  const char* n = std::getenv("TOVRIN_GLASS_FLASHES");
  const int value = n != nullptr ? std::atoi(n) : 5;
  return std::clamp(value, 1, 1000);
}

std::unique_ptr<QCoreApplication> application() {
  // The helpers started from here take their own sanitizer options, where the run gives them.
  if (const QByteArray options = qgetenv("TOVRIN_HELPER_ASAN_OPTIONS"); !options.isEmpty()) {
    qputenv("ASAN_OPTIONS", options);
  }
  static int argc = 1;
  static char name[] = "glass_bench";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() != nullptr) {
    return nullptr;
  }
  return std::make_unique<QCoreApplication>(argc, argv);
}

// Each stage's median and p99 as counters; the iteration time is the first stage's.
void report(benchmark::State& state, const std::vector<std::pair<const char*, std::vector<double>>>& stages) {
  for (const auto& [stage, values] : stages) {
    state.counters[std::string(stage) + "_median_ms"] = tovrin::bench::quantile(values, 0.5);
    state.counters[std::string(stage) + "_p99_ms"] = tovrin::bench::quantile(values, 0.99);
  }
  state.counters["samples"] = static_cast<double>(stages.front().second.size());
}

// What a rig measures: the viewer window and a decoder here (ours), only the decoder here
// (ffmpeg), or only the picture on the viewer's side (the browsers).
enum class Ends { WindowAndHere, Here, Window };

// Sets up a rig, marks once per iteration and reports each stage.
template <typename Rig>
void run_marks(benchmark::State& state, Rig& rig, Ends ends) {
  const bool window = ends != Ends::Here;
  if (const auto error = rig.start()) {
    state.SkipWithError(error->c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::vector<Mark> marks;
  std::vector<double> shown, decoded, transit, decode, draw, browser;
  for (auto _ : state) {
    const auto m = rig.mark();
    if (!m) {
      state.SkipWithError("a mark never came through");
      break;
    }
    state.SetIterationTime((window ? m->window_ms : m->decoded_ms) / 1000.0);
    marks.push_back(*m);
    shown.push_back(m->window_ms);
    decoded.push_back(m->decoded_ms);
    transit.push_back(m->transit_ms);
    decode.push_back(m->decode_ms);
    draw.push_back(m->window_ms - m->decoded_ms);
    if (m->browser_ms) {
      browser.push_back(*m->browser_ms);
    }
  }
  if (marks.empty()) {
    return;
  }
  if (ends == Ends::Window) {
    report(state, {{"window", shown}});
    rig.add_counters(state);
    return;
  }
  std::vector<std::pair<const char*, std::vector<double>>> stages = {
      {"decoded", decoded}, {"transit", transit}, {"decode", decode}};
  if (window) {
    stages.insert(stages.begin(), {"window", shown});
    stages.push_back({"draw", draw});
  }
  if (!browser.empty()) {
    stages.push_back({"browser_window", browser});
  }
  if (marks.size() > 1) {
    if (auto split = split_transit(marks)) {
      stages.push_back({"capture", std::move(split->capture_ms)});
      stages.push_back({"send", std::move(split->send_ms)});
    }
  }
  report(state, stages);
  rig.add_counters(state);
}

// The rig's sockets go with deferred deletes: they are run before the application object goes.
template <typename Rig, typename... Args>
void with_rig(benchmark::State& state, Ends ends, Args... args) {
  const auto app = application();
  {
    Rig rig(args...);
    run_marks(state, rig, ends);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BM_GlassToGlass1080p30Still(benchmark::State& state) {
  with_rig<GlassRig>(state, Ends::WindowAndHere, Source::Still, "auto");
}
BENCHMARK(BM_GlassToGlass1080p30Still)->UseManualTime()->Iterations(marks())->Unit(benchmark::kMillisecond);

void BM_GlassToGlass1080p30Redrawing(benchmark::State& state) {
  with_rig<GlassRig>(state, Ends::WindowAndHere, Source::Redrawing, "auto");
}
BENCHMARK(BM_GlassToGlass1080p30Redrawing)->UseManualTime()->Iterations(marks())->Unit(benchmark::kMillisecond);

// The same with the helper's x264 encoder, the one a user can pick in the settings.
void BM_GlassToGlass1080p30RedrawingX264(benchmark::State& state) {
  with_rig<GlassRig>(state, Ends::WindowAndHere, Source::Redrawing, "x264");
}
BENCHMARK(BM_GlassToGlass1080p30RedrawingX264)->UseManualTime()->Iterations(marks())->Unit(benchmark::kMillisecond);

// The same two through a real livekit-server; LiveKit's browser client watches the stream too.
void BM_GlassToGlass1080p30RedrawingLiveKit(benchmark::State& state) {
  with_rig<GlassRig>(state, Ends::WindowAndHere, Source::Redrawing, "auto", Transport::LiveKit, true);
}
BENCHMARK(BM_GlassToGlass1080p30RedrawingLiveKit)->UseManualTime()->Iterations(marks())->Unit(benchmark::kMillisecond);

void BM_GlassToGlass1080p30RedrawingX264LiveKit(benchmark::State& state) {
  with_rig<GlassRig>(state, Ends::WindowAndHere, Source::Redrawing, "x264", Transport::LiveKit, true);
}
BENCHMARK(BM_GlassToGlass1080p30RedrawingX264LiveKit)
    ->UseManualTime()
    ->Iterations(marks())
    ->Unit(benchmark::kMillisecond);

// LiveKit's browser client on both ends through the same server: a canvas of the redrawing
// picture to the frame the other browser's video element presents.
void BM_ReferenceChromium1080p30RedrawingLiveKit(benchmark::State& state) {
  with_rig<ChromiumRig>(state, Ends::Window);
}
BENCHMARK(BM_ReferenceChromium1080p30RedrawingLiveKit)
    ->UseManualTime()
    ->Iterations(marks())
    ->Unit(benchmark::kMillisecond);

// ffmpeg's own low-latency road on the same redrawing window, to the decoded picture.
void BM_ReferenceFfmpeg1080p30Redrawing(benchmark::State& state) {
  with_rig<ReferenceRig>(state, Ends::Here);
}
BENCHMARK(BM_ReferenceFfmpeg1080p30Redrawing)->UseManualTime()->Iterations(marks())->Unit(benchmark::kMillisecond);

}  // namespace
