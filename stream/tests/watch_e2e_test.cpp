// The real helper watches a live helper's test pattern through a media room: the local server's own
// or a real livekit-server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "os/capture/xcb.h"
#include "stream/tests/stream_servers.h"
#include "stream/tests/x_test_windows.h"

namespace tovrin::stream {
namespace {

using testing::bring_to_front;
using testing::cardinal;
using testing::open_solid_window;
using testing::spinUntil;
using testing::StreamServers;
using testing::Transport;

// Null when TOVRIN_STREAM_BIN is unset; SetUp fails on that before a test body can hand it to
// QProcess.
const char* helper() {
  return std::getenv("TOVRIN_STREAM_BIN");
}

// One helper process and the JSON lines it wrote.
struct Helper {
  QProcess process;
  // All standard output since the start. It is kept whole because lines() parses it afresh on each
  // call, so a count such as of("closed").size() covers the entire run.
  QByteArray out;

  // Gives the test's own process id as --app-pid. ASSERT_TRUE needs a function returning void and
  // leaves just this function: the caller goes on after a failed start.
  void start(const char* command) {
    process.setProgram(helper());
    process.setArguments({command, "--app-pid", QString::number(QCoreApplication::applicationPid())});
    process.start();
    ASSERT_TRUE(process.waitForStarted(10000));
  }
  // One message is one line: dump() without an indent holds no raw line break, so the added one
  // ends the message.
  void write(const nlohmann::json& line) { process.write(QByteArray::fromStdString(line.dump() + "\n")); }
  // Safe to call while a line is still arriving: the half line parses to a discarded value that
  // of() passes over, and the next call parses it again with its rest.
  std::vector<nlohmann::json> lines() {
    out += process.readAllStandardOutput();
    std::vector<nlohmann::json> parsed;
    for (const auto& l : out.split('\n')) {
      if (!l.trimmed().isEmpty()) {
        // The last argument turns exceptions off, so bad JSON gives a discarded value instead of
        // ending the test.
        parsed.push_back(nlohmann::json::parse(l.toStdString(), nullptr, false));
      }
    }
    return parsed;
  }
  // The "d" parts of the messages of type t in the order they were written, so back() is the
  // newest.
  std::vector<nlohmann::json> of(const std::string& t) {
    std::vector<nlohmann::json> found;
    for (auto& l : lines()) {
      if (l.is_object() && l["t"] == t) {
        found.push_back(l["d"]);
      }
    }
    return found;
  }
  // A test that stops at a failed ASSERT leaves its helpers running; they are killed here so that
  // they do not outlive it.
  ~Helper() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
};

// One room, "stream-5", on a media server of the transport under test, with a helper that streams
// into it and one that watches. Most tests call start_live(), then start_watch(), and wait for
// showing() before they try anything, so that a later failure is about the step tested and not
// about the connection.
class WatchThroughTheRoom : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_NE(helper(), nullptr);
    // A transport that cannot run here skips the test; one that is there but does not start fails
    // it.
    if (const QString why = server_.missing(); !why.isEmpty()) {
      GTEST_SKIP() << why.toStdString();
    }
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
  }
  std::string url() const { return server_.url().toStdString(); }
  // Every token is for the room "stream-5", which the deletion test names too. A failure is
  // recorded here and gives an empty string, so the caller still sends its message.
  std::string token(const char* identity, const char* grant) {
    const auto t = server_.token("stream-5", identity, grant);
    EXPECT_TRUE(t);
    return t.value_or(QString()).toStdString();
  }
  // The default source makes pictures of the size showing() expects by default. A window is
  // streamed by "w:" and its id, and then the window itself must be 320x240 for showing() to hold
  // without arguments.
  void start_live(const std::string& source = "test:320x240") {
    live_.start("live");
    live_.write({{"t", "start"},
                 {"d",
                  {{"url", url()},
                   {"token", token("streamer", testing::kStreamerRole)},
                   {"source", source},
                   {"quality", {{"max_height", nullptr}, {"fps", 30}, {"max_kbps", 2000}}},
                   {"codec", "h264"},
                   {"game_audio", false}}}});
  }
  // The identity "viewer-1" is for watching; the control test asks for a second token under
  // "viewer-1-control".
  void start_watch() {
    watch_.start("watch");
    watch_.write({{"t", "hello"},
                  {"d",
                   {{"url", url()},
                    {"token", token("viewer-1", "viewer")},
                    {"streamer", "Streamer"},
                    {"title", "A test pattern"},
                    {"fullscreen", false},
                    {"show_stats", false},
                    {"volume", 1.0}}}});
  }
  // A status line that shows the pattern's pictures arriving.
  bool showing(std::uint32_t width = 320, std::uint32_t height = 240) {
    // Looks at every status line so far, so once true it stays true, even if the picture stops
    // later. More than five frames are needed: a line with frames 5 does not count, one with 6
    // does.
    const auto status = watch_.of("status");
    return std::any_of(status.begin(), status.end(), [&](const nlohmann::json& d) {
      return d["width"] == width && d["height"] == height && d["frames"].get<std::uint64_t>() > 5;
    });
  }
  // The newest state, or empty before the first one, so a wait goes on instead of reading a
  // missing line. Being the newest matters for "granted", which comes both before and after
  // "controlling".
  std::string control_state() {
    const auto control = watch_.of("control");
    return control.empty() ? std::string() : control.back()["state"].get<std::string>();
  }
  // What both helpers said, for a wait that ran out: the picture's whole road.
  std::string story() {
    // Reading standard error empties it, so a second call shows only what came since. The tests
    // stream this into an ASSERT, which evaluates it just on failure; called on success, it would
    // take away the log lines that some tests check afterwards.
    const auto status = watch_.of("status");
    return "last status: " + (status.empty() ? std::string("none") : status.back().dump()) + "\n--- watch ---\n" +
           watch_.process.readAllStandardError().toStdString() + "\n--- live ---\n" +
           live_.process.readAllStandardError().toStdString() + "\n--- media server ---\n" + server_.media_log();
  }
  std::string closed_reason() {
    const auto closed = watch_.of("closed");
    return closed.empty() ? std::string() : closed.back()["reason"].get<std::string>();
  }

  // Declared before the helpers and so destroyed after them: both processes are gone before their
  // server is.
  StreamServers server_{GetParam()};
  Helper live_;
  Helper watch_;
};

TEST_P(WatchThroughTheRoom, ThePatternShowsUntilStop) {
  start_live();
  start_watch();
  ASSERT_TRUE(spinUntil([&] { return showing(); }, 40000)) << story();
  watch_.write({{"t", "stop"}});
  ASSERT_TRUE(spinUntil([&] { return !closed_reason().empty(); }, 10000));
  EXPECT_EQ(closed_reason(), "stop");
  // Counted over all output so far: the reason must be given once, not once for each step of the
  // shutdown.
  EXPECT_EQ(watch_.of("closed").size(), 1u);
  EXPECT_TRUE(watch_.process.waitForFinished(10000));
  EXPECT_EQ(watch_.process.exitCode(), 0);
  // It ended by its own shutdown, not by the guard that cuts a late teardown short.
  const auto err = watch_.process.readAllStandardError();
  EXPECT_FALSE(err.contains("the teardown took too long")) << err.toStdString();
  EXPECT_TRUE(err.contains("watch: left the room")) << err.toStdString();
}

// The statistics line carries what the room measured: its round trip, how long units waited in it
// and its route; the video's jitter buffer is logged from the second reading on.
TEST_P(WatchThroughTheRoom, TheNetLineCarriesTheRoomsRoundTripAndBuffer) {
  start_live();
  start_watch();
  ASSERT_TRUE(spinUntil([&] { return showing(); }, 40000)) << story();
  // Each read empties the helper's standard error, so the pieces are joined here; the jitter
  // buffer line may come in an earlier piece than the one being read when rtt_ms appears.
  QByteArray err;
  ASSERT_TRUE(spinUntil(
      [&] {
        err += watch_.process.readAllStandardError();
        const auto nets = watch_.of("net");
        // The first net lines may come without rtt_ms, so the wait is for the newest line to have
        // it. This also makes back() below valid.
        return !nets.empty() && nets.back().contains("rtt_ms") && err.contains("watch: jitter buffer kind=video");
      },
      60000))
      << story() << err.toStdString();
  const auto net = watch_.of("net").back();
  EXPECT_GT(net["rtt_ms"].get<double>(), 0.0) << net.dump();
  EXPECT_GE(net["buffer_ms"].get<double>(), 0.0) << net.dump();
  // Helpers and media server run on one machine, so the media takes a direct host route over
  // loopback and no relay is named.
  EXPECT_EQ(net["route"], "host") << net.dump();
  EXPECT_EQ(net["network"], "loopback") << net.dump();
  EXPECT_FALSE(net.contains("relay")) << net.dump();
  EXPECT_GT(net["packets"].get<std::uint64_t>(), 0u) << net.dump();
  // Received video came up through the pass-through decoder, not straight from the room.
  EXPECT_TRUE(err.contains("Video decoding disabled: received access units are passed through undecoded"))
      << err.toStdString();
  watch_.write({{"t", "stop"}});
  EXPECT_TRUE(watch_.process.waitForFinished(10000));
}

TEST_P(WatchThroughTheRoom, ADeletedRoomEndsTheWatchAfterFourSeconds) {
  start_live();
  start_watch();
  ASSERT_TRUE(spinUntil([&] { return showing(); }, 40000)) << story();
  ASSERT_TRUE(server_.delete_room(QStringLiteral("stream-5"))) << server_.error().toStdString();
  // Started after the deletion has returned, so a little of the four seconds may already be gone;
  // the lower bound of 3500 ms leaves room for that.
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(spinUntil([&] { return !closed_reason().empty(); }, 15000));
  // "ended" tells the room's end apart from the viewer's own "stop" and from "eof".
  EXPECT_EQ(closed_reason(), "ended");
  EXPECT_GE(since.elapsed(), 3500);
  EXPECT_TRUE(watch_.process.waitForFinished(10000));
  EXPECT_EQ(watch_.process.exitCode(), 0);
}

// Needs no live helper and no token: the input is closed before any message is written. The reason
// is read after the exit, since QProcess keeps the output of a finished process.
TEST_P(WatchThroughTheRoom, InputEndingBeforeTheHelloClosesWithEof) {
  watch_.start("watch");
  watch_.process.closeWriteChannel();
  ASSERT_TRUE(watch_.process.waitForFinished(10000));
  EXPECT_EQ(closed_reason(), "eof");
  EXPECT_EQ(watch_.process.exitCode(), 0);
}

// The top-level window of a process, from the window manager's client list.
xcb_window_t window_of(const os::capture::XcbConnection& x, qint64 pid) {
  // The length is in units of four bytes, so up to 256 windows are read.
  auto* reply = xcb_get_property_reply(
      x.get(), xcb_get_property(x.get(), 0, x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 256), nullptr);
  xcb_window_t found = 0;
  if (reply != nullptr) {
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    // The length comes in bytes and a window id has four: 12 bytes are 3 windows.
    const int n = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < n && found == 0; ++i) {
      if (cardinal(x, windows[i], "_NET_WM_PID", XCB_ATOM_CARDINAL) == static_cast<std::uint32_t>(pid)) {
        found = windows[i];
      }
    }
  }
  // XCB replies are allocated with malloc and belong to the caller; free accepts the null of a
  // failed request.
  std::free(reply);
  return found;
}

// Where the green "Take control" label is on the window's bottom bar, in root coordinates.
std::optional<std::pair<int, int>> take_control_button(const os::capture::XcbConnection& x, xcb_window_t window) {
  auto* geometry = xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr);
  // The window manager may have put the window inside a frame, which makes the geometry's x and y
  // relative to that frame. Translating (0, 0) to the root gives the position the fake pointer
  // needs.
  auto* origin =
      xcb_translate_coordinates_reply(x.get(), xcb_translate_coordinates(x.get(), window, x.root(), 0, 0), nullptr);
  std::optional<std::pair<int, int>> at;
  if (geometry != nullptr && origin != nullptr) {
    const int w = geometry->width;
    // Only the lowest 44 rows are fetched, so green in the picture above them cannot be taken for
    // the label.
    const int bar = 44;
    const int top = geometry->height - bar;
    auto* image =
        xcb_get_image_reply(x.get(),
                            xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, static_cast<std::int16_t>(top),
                                          static_cast<std::uint16_t>(w), bar, ~0u),
                            nullptr);
    // Guards the reads below, which take four bytes a pixel: a window 1280 wide needs 1280 * 44 *
    // 4 = 225280 bytes.
    if (image != nullptr && xcb_get_image_data_length(image) >= w * bar * 4) {
      const std::uint8_t* p = xcb_get_image_data(image);
      long sx = 0;
      long sy = 0;
      long n = 0;
      for (int y = 0; y < bar; ++y) {
        for (int xx = 0; xx < w; ++xx) {
          const std::uint8_t* px = p + 4 * (y * w + xx);  // B, G, R, X
          // Green must be bright and stand out from red and blue. A pixel of B 90, G 200, R 80
          // passes with leads of 110 and 120; white and grey fail, as their channels are equal.
          if (px[1] > 140 && px[1] - px[2] > 60 && px[1] - px[0] > 30) {
            sx += xx;
            sy += y;
            ++n;
          }
        }
      }
      // A few stray pixels are not a label. Without one the result is empty and the caller's wait
      // tries again.
      if (n > 10) {
        // The mean of the green pixels, moved from the bar to the window by `top` and to the root
        // by the origin.
        at = std::pair{origin->dst_x + static_cast<int>(sx / n), origin->dst_y + top + static_cast<int>(sy / n)};
      }
    }
    std::free(image);
  }
  std::free(geometry);
  std::free(origin);
  return at;
}

// A key event straight to the window, whoever has the focus.
void send_key(const os::capture::XcbConnection& x, xcb_window_t window, std::uint8_t keycode, bool down) {
  xcb_key_press_event_t ev{};
  ev.response_type = down ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
  ev.detail = keycode;
  ev.time = XCB_CURRENT_TIME;
  ev.root = x.root();
  ev.event = window;
  ev.child = XCB_NONE;
  ev.same_screen = 1;
  // The server sets the top bit of the type on events sent this way, which is why the test masks
  // the type with 0x7F when it reads events.
  xcb_send_event(x.get(), 1, window, down ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(x.get());
}

TEST_P(WatchThroughTheRoom, TakenControlSendsKeysToTheStreamersWindowAndEscapeHeldGivesItBack) {
  auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  // The window asks for key events itself; without that mask the server would not report them to
  // this connection and the test would wait in vain.
  const auto game = open_solid_window(
      *x, 0x0000C0, 320, 240,
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE);  // blue: the green label stands out on it
  ASSERT_TRUE(bring_to_front(*x, game));
  start_live("w:" + std::to_string(game));
  start_watch();
  ASSERT_TRUE(spinUntil([&] { return showing(); }, 40000)) << story();

  // The streamer is told which identity may control, and the viewer gets a token for that same
  // identity; the two strings must match.
  live_.write({{"t", "control"}, {"d", {{"identity", "viewer-1-control"}}}});
  watch_.write({{"t", "control"}, {"d", {{"to", "streamer"}, {"token", token("viewer-1-control", "viewer")}}}});
  ASSERT_TRUE(spinUntil([&] { return control_state() == "granted"; }, 10000)) << story();

  // "Take control", pressed on the watch window.
  const xcb_window_t viewer = window_of(*x, watch_.process.processId());
  ASSERT_NE(viewer, 0u);
  std::optional<std::pair<int, int>> button;
  // The assignment inside the condition keeps the position found last for the click below.
  ASSERT_TRUE(spinUntil([&] { return (button = take_control_button(*x, viewer)).has_value(); }, 10000));
  // The pointer has to be on the label before button 1 goes down, as the press carries no position
  // of its own here. The requests sit in XCB's buffer until the flush.
  xcb_test_fake_input(x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(),
                      static_cast<std::int16_t>(button->first), static_cast<std::int16_t>(button->second), 0);
  xcb_test_fake_input(x->get(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(x->get(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(x->get());
  ASSERT_TRUE(spinUntil([&] { return control_state() == "controlling"; }, 10000)) << story();

  // The game's window in front again; the viewer's keys go through the room and come out there.
  ASSERT_TRUE(bring_to_front(*x, game));
  std::vector<std::pair<int, int>> keys;  // (type, keycode) as the game's window got them
  auto drain = [&] {
    // Polling returns null on an empty queue, so this never blocks. Each event is freed, also the
    // ones that are not keys of the game's window.
    while (auto* ev = xcb_poll_for_event(x->get())) {
      const int type = ev->response_type & 0x7F;
      if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) &&
          reinterpret_cast<xcb_key_press_event_t*>(ev)->event == game) {
        keys.emplace_back(type, reinterpret_cast<xcb_key_press_event_t*>(ev)->detail);
      }
      std::free(ev);
    }
  };
  send_key(*x, viewer, 38, true);  // KeyA
  send_key(*x, viewer, 38, false);
  ASSERT_TRUE(spinUntil(
      [&] {
        drain();
        return keys.size() >= 2;
      },
      10000))
      << story();
  EXPECT_EQ(keys[0], std::make_pair(int{XCB_KEY_PRESS}, 38));
  EXPECT_EQ(keys[1], std::make_pair(int{XCB_KEY_RELEASE}, 38));

  // Escape held a second hands control back; its release sends nothing.
  send_key(*x, viewer, 9, true);
  ASSERT_TRUE(spinUntil([&] { return control_state() == "granted"; }, 5000)) << story();
  send_key(*x, viewer, 9, false);
  // The condition is never true, so this is a plain wait of 300 ms in which a wrongly sent Escape
  // could still arrive before the last drain.
  spinUntil([] { return false; }, 300);
  drain();
  EXPECT_TRUE(std::none_of(keys.begin(), keys.end(), [](const auto& k) { return k.second == 9; }));
  watch_.write({{"t", "stop"}});
  EXPECT_TRUE(watch_.process.waitForFinished(10000));
}

// Runs each test above once for the relay and once for livekit.
INSTANTIATE_TEST_SUITE_P(Transports, WatchThroughTheRoom, ::testing::Values(Transport::relay, Transport::livekit),
                         testing::transport_name);

}  // namespace
}  // namespace tovrin::stream
