// The real helper streams through a media room (the local server's own, or a real livekit-server)
// to a room client that decodes what it gets.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "os/capture/xcb.h"
#include "os/windows/desktop.h"
#include "room/client/room.h"
#include "stream/media/tests/h264_decoder.h"
#include "stream/src/control_record.h"
#include "stream/tests/stream_servers.h"
#include "stream/tests/x_test_windows.h"

namespace tovrin::stream {
namespace {

using testing::active_window;
using testing::bring_to_front;
using testing::open_solid_window;
using testing::spinUntil;
using testing::StreamServers;
using testing::Transport;

// Null when the variable is not set; SetUp asserts on that before a test gets to use it.
const char* helper() {
  return std::getenv("TOVRIN_STREAM_BIN");
}

// Lets plain test code wait for a coroutine: the continuation stores the value while spinUntil
// waits for up to 15 s. On a timeout the EXPECT records the failure and a default T is returned.
// For the error texts used here that is an empty one, so the test goes on to its next step.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 15000));
  return result.value_or(T{});
}

// Each test runs once per transport. The viewer joins in SetUp, then the test starts the helper,
// steers it with JSON lines on its standard input, follows it through the lines it prints and
// checks what arrives in the room. The signal handlers fill the members while spinUntil waits, so
// tests read them through such a wait instead of right after an action.
class LiveThroughTheRoom : public ::testing::TestWithParam<Transport> {
 protected:
  // The look records the streamer sends the viewer on the control topic, in order.
  void collect_looks(std::vector<bool>& looks) {
    QObject::connect(
        viewer_.get(), &room::Room::dataReceived,
        [&looks](const QByteArray& payload, const QString& topic, const QString& from) {
          const auto r = decode_control_record(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                               static_cast<std::size_t>(payload.size()));
          // Other topics, senders and kinds of record are passed over. The check of r has to stand
          // before r->kind, because a payload that does not decode leaves it empty.
          if (topic == "control" && from == "streamer" && r && std::holds_alternative<ControlLook>(r->kind)) {
            looks.push_back(std::get<ControlLook>(r->kind).on);
          }
        });
  }

  void SetUp() override {
    ASSERT_NE(helper(), nullptr);
    testing::use_helper_sanitizer_options();
    // A transport that cannot run on this machine is skipped, so the other one still gives its
    // result.
    if (const QString why = server_.missing(); !why.isEmpty()) {
      GTEST_SKIP() << why.toStdString();
    }
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
    const auto token = server_.token("stream-9", "viewer-1", "viewer");
    ASSERT_TRUE(token);
    viewer_ = std::make_unique<room::Room>();
    // Connected before the viewer joins, so a track announced during the join is not lost. Each
    // publication gets handlers of its own, for encoded video units and for decoded sound.
    QObject::connect(viewer_.get(), &room::Room::trackSubscribed,
                     [this](room::RemoteTrackPublication* pub, room::RemoteParticipant*) {
                       QObject::connect(pub, &room::RemoteTrackPublication::encodedFrame,
                                        [this](const room::ReceivedEncodedFrame& f) { units_.push_back(f); });
                       const auto name = pub->info().name;
                       QObject::connect(pub, &room::RemoteTrackPublication::pcmFrame,
                                        [this, name](const room::PcmFrame& f) {
                                          // Other audio tracks are left out, so both the frame
                                          // count and the peak speak for game audio alone.
                                          if (name == QStringLiteral("game-audio")) {
                                            ++game_audio_frames_;
                                            for (const auto v : f.samples) {
                                              peak_ = std::max(peak_, static_cast<int>(std::abs(v)));
                                            }
                                          }
                                        });
                     });
    // The task yields an error text, and an empty one means that the join worked.
    ASSERT_TRUE(run(viewer_->connect(server_.url(), *token)).isEmpty());
  }
  void TearDown() override {
    // Tests that get to their end have stopped the helper already; this catches the ones that
    // broke off earlier.
    if (child_.state() != QProcess::NotRunning) {
      child_.kill();
      child_.waitForFinished(5000);
    }
  }

  // Returns once the process runs and has its start message, not once it streams. Tests wait for
  // the live state themselves.
  void start_helper(const std::string& source, bool game_audio = false) {
    const auto token = server_.token("stream-9", "streamer", testing::kStreamerRole);
    ASSERT_TRUE(token);
    child_.setProgram(helper());
    child_.setArguments({"live", "--app-pid", QString::number(QCoreApplication::applicationPid())});
    child_.start();
    ASSERT_TRUE(child_.waitForStarted(10000));
    nlohmann::json start = {{"t", "start"},
                            {"d",
                             {{"url", server_.url().toStdString()},
                              {"token", token->toStdString()},
                              {"source", source},
                              {"quality", {{"max_height", nullptr}, {"fps", 30}, {"max_kbps", 3000}}},
                              {"codec", "h264"},
                              {"game_audio", game_audio}}}};
    child_.write(QByteArray::fromStdString(start.dump() + "\n"));
  }
  // The helper's lines so far, parsed.
  std::vector<nlohmann::json> lines() {
    // Reading takes the bytes out of the process's buffer, so they are added to out_ and the whole
    // text is parsed again on each call. A message that was seen once therefore stays visible to
    // later checks, and a wait can also be met by a line printed long before.
    out_ += child_.readAllStandardOutput();
    std::vector<nlohmann::json> parsed;
    for (const auto& l : out_.split('\n')) {
      if (!l.trimmed().isEmpty()) {
        // With exceptions turned off, a line that has only partly arrived gives a discarded value
        // instead of a throw. Callers test is_object() first, and the next call parses the
        // completed line.
        parsed.push_back(nlohmann::json::parse(l.toStdString(), nullptr, false));
      }
    }
    return parsed;
  }
  // An empty state accepts a message with any state or none, so the same search serves for "stats"
  // and "control", where no state is asked for.
  bool saw(const std::string& t, const std::string& state = "") {
    for (const auto& l : lines()) {
      if (l.is_object() && l["t"] == t && (state.empty() || l["d"]["state"] == state)) {
        return true;
      }
    }
    return false;
  }
  // An empty result means that no ended state has been printed yet, which is why the waits test
  // for a non-empty one.
  std::string end_reason() {
    for (const auto& l : lines()) {
      if (l.is_object() && l["t"] == "state" && l["d"]["state"] == "ended") {
        return l["d"]["reason"].get<std::string>();
      }
    }
    return "";
  }
  // Whether data messages reach the helper's room yet: over LiveKit they come on its subscriber
  // connection, and the server drops those it sends before that is up.
  bool takes_data() {
    if (!server_.livekit()) {
      return true;
    }
    // Reading empties the standard error buffer, so the text is kept in err_. A test that searches
    // the log after calling this has to begin with err_, or it misses the early part.
    err_ += child_.readAllStandardError();
    return err_.contains("streamer: the subscriber connection is connected");
  }
  // A viewer that subscribed after the first keyframe gets one on its request.
  bool has_keyframe() const {
    return std::any_of(units_.begin(), units_.end(), [](const auto& u) { return u.keyframe; });
  }
  // The newest picture the units received so far decode to (the first ones may show the window
  // before its first paint).
  std::optional<stream_media::testing::DecodedPicture> last_picture() {
    // A new decoder gets every unit from the first on, because pictures between keyframes build on
    // earlier ones and the last unit alone would not do. Without a keyframe there is nothing to
    // start from and the result can be empty, so callers wait for has_keyframe() first.
    stream_media::testing::H264Decoder decoder;
    std::vector<stream_media::testing::DecodedPicture> pics;
    for (const auto& u : units_) {
      decoder.decode(*u.data, pics);
    }
    if (pics.empty()) {
      return std::nullopt;
    }
    return pics.back();
  }

  StreamServers server_{GetParam()};
  std::unique_ptr<room::Room> viewer_;
  std::vector<room::ReceivedEncodedFrame> units_;
  int game_audio_frames_ = 0;
  int peak_ = 0;
  QProcess child_;
  QByteArray out_;
  QByteArray err_;
};

// A solid picture decodes to one luma almost everywhere (the pointer is drawn into the capture).
void expect_uniform(const stream_media::testing::DecodedPicture& pic, int width, int height, std::optional<int> luma) {
  EXPECT_EQ(pic.width, width);
  EXPECT_EQ(pic.height, height);
  ASSERT_FALSE(pic.luma.empty());
  auto sorted = pic.luma;
  // The median is the picture's main luma, which a small pointer cannot shift as it would an
  // average, and nth_element finds it without a full sort. At least 95 percent of the pixels must
  // lie within 6 of it: for 320x240 that is 72960 of 76800.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const int median = sorted[sorted.size() / 2];
  const auto near =
      std::count_if(pic.luma.begin(), pic.luma.end(), [&](std::uint8_t v) { return std::abs(v - median) <= 6; });
  EXPECT_GE(static_cast<double>(near) / static_cast<double>(pic.luma.size()), 0.95) << "not one colour";
  // Given only where the colour is known. The tolerance of 8 covers rounding and encoding loss.
  if (luma) {
    EXPECT_NEAR(median, *luma, 8);
  }
}

TEST_P(LiveThroughTheRoom, AWindowStreamsAndItsCloseEndsTheStream) {
  auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  // Pure red: BT.709 limited-range luma 63.
  const auto window = open_solid_window(*x, 0xFF0000, 320, 240);
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* attrs = xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), window), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable;
      },
      5000));
  start_helper("w:" + std::to_string(window));
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  // Ten units leave time for the window's first paint, the keyframe makes them decodable, and the
  // stats line shows that the helper reports while it streams.
  ASSERT_TRUE(spinUntil([&] { return units_.size() >= 10 && has_keyframe() && saw("stats"); }, 20000));
  EXPECT_EQ(units_.front().codec, room::MediaCodec::H264);
  const auto pic = last_picture();
  ASSERT_TRUE(pic);
  // Red has a weight of 0.2126 in BT.709, so its limited-range luma is 16 + 219 x 0.2126 = 62.6,
  // rounded to 63.
  expect_uniform(*pic, 320, 240, 63);

  xcb_destroy_window(x->get(), window);
  // xcb only queues the destroy request; without the flush it could stay in the buffer while the
  // test waits for its effect.
  xcb_flush(x->get());
  ASSERT_TRUE(spinUntil([&] { return !end_reason().empty(); }, 10000));
  EXPECT_EQ(end_reason(), "source_ended");
  // No stop was sent: losing the window is enough for the helper to report its reason and exit by
  // itself.
  EXPECT_TRUE(child_.waitForFinished(10000));
}

TEST_P(LiveThroughTheRoom, TheWholeScreenStreamsByTheHandleTheSourceListGives) {
  auto desktop = os::open_x11_desktop();
  ASSERT_TRUE(desktop);
  const auto monitors = desktop->list_monitors();
  ASSERT_FALSE(monitors.empty());
  // The handle goes into the source text just as the listing gave it, so this fails if listing and
  // capture number the monitors differently.
  start_helper("m:" + std::to_string(monitors.front().handle));
  // Waiting for either outcome ends the wait early when the helper gives up, and the next line
  // then prints its reason.
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live") || !end_reason().empty(); }, 20000));
  ASSERT_TRUE(saw("state", "live")) << end_reason();
  // A screen's first keyframe is many packets: one the viewer misses comes again on its request.
  ASSERT_TRUE(spinUntil([&] { return units_.size() >= 3 && has_keyframe(); }, 20000));
  child_.write("{\"t\":\"stop\"}\n");
  ASSERT_TRUE(spinUntil([&] { return !end_reason().empty(); }, 10000));
  EXPECT_EQ(end_reason(), "stop");
  EXPECT_TRUE(child_.waitForFinished(10000));
}

TEST_P(LiveThroughTheRoom, ATestPatternStreamsUntilStop) {
  start_helper("test:320x240");
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  ASSERT_TRUE(spinUntil([&] { return units_.size() >= 10 && has_keyframe(); }, 20000));
  const auto pic = last_picture();
  ASSERT_TRUE(pic);
  // Only evenness is checked, since the test does not fix the pattern's colour.
  expect_uniform(*pic, 320, 240, std::nullopt);

  // Under a 1,000 kbit/s link the sender settles at or below it (the relay shapes its own links;
  // a LiveKit link is capped in the lossy-link tests, on a real network).
  if (!server_.livekit()) {
    // The start message allows 3000 kbit/s, three times the shaped rate, so a reported target of
    // 1000 or less is well under the limit the helper was given.
    ASSERT_TRUE(server_.dev().control("room-shape stream-9 streamer 1000 0 0"));
    EXPECT_TRUE(spinUntil(
        [&] {
          const auto all = lines();
          return std::any_of(all.begin(), all.end(), [](const nlohmann::json& l) {
            return l.is_object() && l["t"] == "stats" && l["d"]["target_kbps"].get<int>() <= 1000;
          });
        },
        10000));
  }

  child_.write("{\"t\":\"stop\"}\n");
  ASSERT_TRUE(spinUntil([&] { return !end_reason().empty(); }, 10000));
  EXPECT_EQ(end_reason(), "stop");
  EXPECT_TRUE(child_.waitForFinished(10000));
  EXPECT_EQ(child_.exitCode(), 0);
  // The token never reaches the logs.
  const auto token = server_.token("stream-9", "streamer", testing::kStreamerRole);
  // On a passing run nothing has read standard error before this, since the texts after << are
  // built only on failure, so the search covers the whole log.
  EXPECT_FALSE(child_.readAllStandardError().contains(token->toUtf8().left(40)));
}

// The sync-marks pattern carries its tone: the viewer hears the click on "game-audio".
TEST_P(LiveThroughTheRoom, TheSyncMarksToneReachesTheViewerAsGameAudio) {
  // The count of frames alone could be met by silence, so the wait below also asks for a peak
  // above 8000. Its ten seconds leave room for several clicks.
  start_helper("test:320x240:sync", true);
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  // A click comes every 2 s; the rest is silence.
  EXPECT_TRUE(spinUntil([&] { return game_audio_frames_ > 50 && peak_ > 8000; }, 10000))
      << "frames " << game_audio_frames_ << " peak " << peak_;
  EXPECT_TRUE(spinUntil(
      [&] {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [](const nlohmann::json& l) {
          return l.is_object() && l["t"] == "stats" && l["d"]["game_audio"] == true;
        });
      },
      5000));
  EXPECT_TRUE(units_.size() > 0);
  child_.write("{\"t\":\"stop\"}\n");
  ASSERT_TRUE(spinUntil([&] { return !end_reason().empty(); }, 10000));
  EXPECT_EQ(end_reason(), "stop");
  EXPECT_TRUE(child_.waitForFinished(10000));
  EXPECT_EQ(child_.exitCode(), 0);
}

TEST_P(LiveThroughTheRoom, TheControllersKeysReachTheWindowAndAltTabIsBlocked) {
  auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  // X delivers key events only to clients that select them, so the window asks for both presses
  // and releases on this connection.
  const auto window = open_solid_window(*x, 0x00FF00, 320, 240, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE);
  ASSERT_TRUE(bring_to_front(*x, window));
  start_helper("w:" + std::to_string(window));
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  ASSERT_TRUE(spinUntil([&] { return takes_data(); }, 10000)) << err_.toStdString();
  child_.write("{\"t\":\"control\",\"d\":{\"identity\":\"viewer-1\"}}\n");
  // Key records count only from the viewer in control, so the helper has to confirm the grant
  // before the first one is sent.
  ASSERT_TRUE(spinUntil([&] { return saw("control"); }, 5000));

  std::uint32_t seq = 0;
  auto press = [&](std::uint16_t code, bool down) {
    // The braces are evaluated from left to right, so ++seq happens before the inner seq is read
    // and both fields get the same number: 1 and 1 for the first record, 2 and 2 for the next.
    const auto bytes = encode_control_record({now_micros(), ++seq, ControlKey{code, down, seq}});
    const QByteArray payload(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    EXPECT_TRUE(run(viewer_->publishData(payload, "control", true, {"streamer"})).isEmpty());
  };
  press(0x1E, true);  // KeyA: evdev 30, X keycode 38
  press(0x1E, false);
  std::vector<std::pair<int, int>> keys;  // (type, keycode)
  auto drain = [&] {
    while (auto* ev = xcb_poll_for_event(x->get())) {
      // The top bit marks events sent by another client's SendEvent; it is masked off so that the
      // type compares equal either way.
      const int type = ev->response_type & 0x7F;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        keys.emplace_back(type, reinterpret_cast<xcb_key_press_event_t*>(ev)->detail);
      }
      std::free(ev);
    }
  };
  EXPECT_TRUE(spinUntil(
      [&] {
        drain();
        return keys.size() >= 2;
      },
      5000))
      << child_.readAllStandardError().toStdString();
  ASSERT_GE(keys.size(), 2u);
  // X keycodes are evdev codes plus 8, so 30 becomes 38. The order matters too: the press has to
  // come before its release.
  EXPECT_EQ(keys[0], std::make_pair(int{XCB_KEY_PRESS}, 38));
  EXPECT_EQ(keys[1], std::make_pair(int{XCB_KEY_RELEASE}, 38));

  // Alt+Tab never reaches the desktop.
  press(0x38, true);
  press(0x0F, true);
  press(0x38, false);
  // The blocked count shows that the helper has handled the Tab record. Without this wait, finding
  // no Tab below could just mean that it had not been dealt with yet.
  EXPECT_TRUE(spinUntil(
      [&] {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [](const nlohmann::json& l) {
          return l.is_object() && l["t"] == "control" && l["d"]["blocked"].get<int>() >= 1;
        });
      },
      5000));
  drain();
  // Tab is evdev 15, so its X keycode would be 23.
  EXPECT_TRUE(std::none_of(keys.begin(), keys.end(), [](const auto& k) { return k.second == 0x0F + 8; }));
  child_.write("{\"t\":\"stop\"}\n");
  EXPECT_TRUE(child_.waitForFinished(10000));
}

#ifdef TOVRIN_DEVELOPER_HOOKS
std::vector<std::vector<std::string>> csv_lines(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string f; std::getline(cells, f, ',');) {
      fields.push_back(f);
    }
    // getline yields no field after a final comma, so the last empty one is added here. "1,30,1,,"
    // gives four fields in the loop and the fifth from this check, which keeps column numbers
    // steady.
    if (!line.empty() && line.back() == ',') {
      fields.emplace_back();
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The helper's own test window: the controller's keys go in, another viewer's are refused, and
// the window's receipts hold exactly what the inject log says was sent.
TEST_P(LiveThroughTheRoom, TheControllersKeysTypeIntoTheTestWindowAsTheReceiptsShow) {
  // The process id keeps parallel test processes apart. Both transports run under the same id, so
  // the folder is emptied first and one run does not read the other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("live-inject-" + std::to_string(QCoreApplication::applicationPid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto inject_log = dir / "inject.csv";
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("TOVRIN_DEV_CONTROL_INJECT_LOG", QString::fromStdString(inject_log.string()));
  // This replaces the child's whole environment, hence the start from the system's own, and it
  // takes effect only if set before the process starts.
  child_.setProcessEnvironment(env);

  const auto other_token = server_.token("stream-9", "viewer-2", "viewer");
  ASSERT_TRUE(other_token);
  // A second viewer in the same room, who is not given control, to send the record that has to be
  // refused.
  room::Room other;
  ASSERT_TRUE(run(other.connect(server_.url(), *other_token)).isEmpty());

  auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  start_helper("test:320x240");
  QByteArray err;
  // Adds what has newly arrived before searching, so a text is found whether it came just now or
  // in an earlier read.
  const auto logged = [&](const char* text) {
    err += child_.readAllStandardError();
    return err.contains(text);
  };
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  ASSERT_TRUE(spinUntil([&] { return takes_data(); }, 10000)) << err_.toStdString();
  // takes_data() may have taken the start of the log already. Over the relay it reads nothing,
  // err_ is empty and the next logged() collects everything.
  err = err_;
  // Another window is in front when control starts, so the helper has to bring its own forward.
  const auto mine = open_solid_window(*x, 0x808080, 200, 150);
  ASSERT_TRUE(bring_to_front(*x, mine));
  child_.write("{\"t\":\"control\",\"d\":{\"identity\":\"viewer-1\"}}\n");
  ASSERT_TRUE(spinUntil([&] { return logged("the test window to the front"); }, 10000));
  EXPECT_TRUE(logged("live: control: the test window to the front how=set_foreground")) << err.toStdString();
  EXPECT_TRUE(logged("live: control: rectangles capture=320x240 frame=320x240 client=320x240 capture_is_frame=true"))
      << err.toStdString();

  std::uint32_t seq = 0;
  // The sender is a parameter so that both viewers can use it. They share one sequence, which goes
  // on counting across the refused record.
  const auto press = [&](room::Room& from, std::uint16_t code, bool down) {
    ++seq;
    const auto bytes = encode_control_record({now_micros(), seq, ControlKey{code, down, seq}});
    const QByteArray payload(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    EXPECT_TRUE(run(from.publishData(payload, "control", true, {"streamer"})).isEmpty());
  };
  press(*viewer_, 0x1E, true);  // KeyA
  press(*viewer_, 0x1E, false);
  press(other, 0x30, true);       // KeyB from someone who does not control
  press(*viewer_, 0x8048, true);  // ArrowUp, an E0 key
  press(*viewer_, 0x8048, false);
  press(*viewer_, 0x38, true);  // Alt+Tab: the Tab stays back
  press(*viewer_, 0x0F, true);
  press(*viewer_, 0x38, false);
  // Eight records went out. The one from viewer-2 is in neither count, the Tab is the one blocked,
  // and two for KeyA, two for ArrowUp and two for Alt make the six sent.
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [](const nlohmann::json& l) {
          return l.is_object() && l["t"] == "control" && l["d"]["blocked"] == 1 && l["d"]["sent"] == 6;
        });
      },
      10000))
      << err.toStdString();
  child_.write("{\"t\":\"stop\"}\n");
  ASSERT_TRUE(child_.waitForFinished(10000));
  // Called for its side effect: it collects what the helper wrote up to its exit, so the checks
  // below see the complete log.
  logged("");
  EXPECT_EQ(err.count("live: a control packet from someone else; refused sender=viewer-2"), 1) << err.toStdString();
  EXPECT_TRUE(err.contains("not_allowed=1")) << err.toStdString();

  // seq, the record's five columns (kind, code, down, -, -), its time, taken, handled, outcome.
  std::vector<std::string> outcomes;
  std::vector<std::tuple<std::string, int, int, std::uint64_t>> sent;  // direction, scan, extended, taken
  for (const auto& f : csv_lines(inject_log)) {
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[1], "1") << "key records only";
    outcomes.push_back(f[9]);
    if (f[9] == "sent") {
      // The log holds the code in decimal with the extended bit included: ArrowUp's 0x8048 is
      // 32840, which splits into scan code 72 and extended 1, while KeyA is 30 and 0.
      const int code = std::stoi(f[2]);
      sent.emplace_back(f[3] == "1" ? "keydown" : "keyup", code & 0x7FFF, (code & 0x8000) != 0 ? 1 : 0,
                        std::stoull(f[7]));
    }
  }
  // In order of sending: KeyA down and up, ArrowUp down and up, Alt down, the blocked Tab, Alt up.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"sent", "sent", "sent", "sent", "sent", "blocked", "sent"}))
      << "no line for the refused sender";
  std::vector<std::tuple<std::string, int, int, std::uint64_t>> typed;
  for (const auto& f : csv_lines(dir / "inject.receipt.csv")) {
    ASSERT_EQ(f.size(), 4u);
    // The receipts may hold other events too; only key events have a counterpart in the inject
    // log.
    if (f[0] == "keydown" || f[0] == "keyup") {
      typed.emplace_back(f[0], std::stoi(f[1]), std::stoi(f[2]), std::stoull(f[3]));
    }
  }
  // Has to be an ASSERT, because the loop uses one index for both lists.
  ASSERT_EQ(typed.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::get<0>(typed[i]), std::get<0>(sent[i]));
    EXPECT_EQ(std::get<1>(typed[i]), std::get<1>(sent[i]));
    EXPECT_EQ(std::get<2>(typed[i]), std::get<2>(sent[i]));
    EXPECT_GE(std::get<3>(typed[i]), std::get<3>(sent[i])) << "a receipt comes after its record was taken";
  }
  xcb_destroy_window(x->get(), mine);
  xcb_flush(x->get());
  std::filesystem::remove_all(dir);
}
#endif

TEST_P(LiveThroughTheRoom, ARecordRequestWritesAnMp4ThatFfprobeReads) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("live-record-" + std::to_string(QCoreApplication::applicationPid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  start_helper("test:320x240");
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  // The sequence number 3 comes back in the helper's recording lines, which ties an answer to this
  // request.
  const nlohmann::json record = {{"t", "record"},
                                 {"d",
                                  {{"spec",
                                    {{"folder", folder.string()},
                                     {"default_folder", false},
                                     {"title", "e2e"},
                                     {"cap_mb", 0},
                                     {"voices", false},
                                     {"mic", false},
                                     {"friends_open", false},
                                     {"mic_open", false},
                                     {"seq", 3}}}}}};
  child_.write(QByteArray::fromStdString(record.dump() + "\n"));
  // A started recording counts only once bytes have been written, so it is not stopped while still
  // empty. For the end, the byte count is not looked at.
  const auto recording = [&](bool on) {
    for (const auto& l : lines()) {
      if (l.is_object() && l["t"] == "recording" && l["d"]["on"] == on && l["d"]["seq"] == 3 &&
          (!on || l["d"]["bytes"].get<std::uint64_t>() > 0)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(spinUntil([&] { return recording(true); }, 15000)) << child_.readAllStandardError().toStdString();
  child_.write("{\"t\":\"record\",\"d\":{\"spec\":null}}\n");
  // The file is examined only after the helper reports that recording is off, as an MP4 may not be
  // readable before it has been finished.
  ASSERT_TRUE(spinUntil([&] { return recording(false); }, 10000));

  std::vector<std::filesystem::path> files;
  // The search goes into subfolders, so it does not depend on how the helper arranges its files.
  // The folder was emptied before, so a single MP4 has to be this recording.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".mp4") {
      files.push_back(entry.path());
    }
  }
  ASSERT_EQ(files.size(), 1u);
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                          QString::fromStdString(files[0].string())});
  // Also false when ffprobe cannot be started, so the tool has to be installed for this test.
  ASSERT_TRUE(probe.waitForFinished(20000));
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  EXPECT_TRUE(probe.readAllStandardOutput().contains("h264,320,240"));

  child_.write("{\"t\":\"stop\"}\n");
  ASSERT_TRUE(spinUntil([&] { return !end_reason().empty(); }, 10000));
  std::filesystem::remove_all(folder);
}

// With the pointer showing nothing changes at the grant, yet the new controller hears the state
// at once: one look-off record, over either transport's data.
TEST_P(LiveThroughTheRoom, AGrantTellsTheControllerThePointerShows) {
  auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  const auto window = open_solid_window(*x, 0x00FFFF, 320, 240);
  ASSERT_TRUE(bring_to_front(*x, window));
  std::vector<bool> looks;
  // Connected before the helper starts, so the first record after the grant cannot slip past.
  collect_looks(looks);
  start_helper("w:" + std::to_string(window));
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  child_.write("{\"t\":\"control\",\"d\":{\"identity\":\"viewer-1\"}}\n");
  ASSERT_TRUE(spinUntil([&] { return !looks.empty(); }, 5000)) << child_.readAllStandardError().toStdString();
  EXPECT_EQ(looks, std::vector<bool>{false});
  child_.write("{\"t\":\"stop\"}\n");
  EXPECT_TRUE(child_.waitForFinished(10000));
  xcb_destroy_window(x->get(), window);
  xcb_flush(x->get());
}

TEST_P(LiveThroughTheRoom, TheControllerLearnsWhenTheWindowHidesThePointer) {
  auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  auto* c = x->get();
  const auto window = open_solid_window(*x, 0x0000FF, 320, 240);
  ASSERT_TRUE(bring_to_front(*x, window));
  // The pointer rests on the window, which shows an empty cursor the way a game hides it.
  const xcb_pixmap_t empty = xcb_generate_id(c);
  // The cursor uses this one-bit pixmap as both picture and mask. A new pixmap has undefined
  // contents, so its only pixel is set to 0 below, and a mask of 0 draws nothing.
  xcb_create_pixmap(c, 1, empty, window, 1, 1);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t zero = 0;
  xcb_create_gc(c, gc, empty, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t dot{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, empty, gc, 1, &dot);
  const xcb_cursor_t hidden = xcb_generate_id(c);
  xcb_create_cursor(c, hidden, empty, empty, 0, 0, 0, 0, 0, 0, 0, 0);
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &hidden);
  // Windows of earlier tests may still be about: this one goes on top, under the pointer.
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  // The middle of the 320x240 window, where its cursor is the one that applies.
  xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, 160, 120);
  x->sync();

  std::vector<bool> looks;
  collect_looks(looks);
  start_helper("w:" + std::to_string(window));
  ASSERT_TRUE(spinUntil([&] { return saw("state", "live"); }, 20000)) << child_.readAllStandardError().toStdString();
  child_.write("{\"t\":\"control\",\"d\":{\"identity\":\"viewer-1\"}}\n");
  // The new controller hears the state at once (on, unless the desktop was still settling),
  // then look-on records at least once a second.
  ASSERT_TRUE(spinUntil([&] { return !looks.empty(); }, 5000));
  const auto ons = [&] { return std::count(looks.begin(), looks.end(), true); };
  // The window manager may still move the window: the pointer follows it.
  ASSERT_TRUE(spinUntil(
      [&] {
        // Repeated on each turn, because the window may have moved since the last one. Two look-on
        // records are asked for, as a single one could be just the answer to the grant.
        xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, 160, 120);
        xcb_flush(c);
        return ons() >= 2;
      },
      5000))
      << "look records: " << looks.size() << " active: " << (active_window(*x) == window)
      << child_.readAllStandardError().toStdString();

  // The cursor shows again: look off.
  const std::uint32_t arrow = XCB_NONE;
  // With no cursor of its own the window shows its parent's again, which makes the pointer
  // visible.
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &arrow);
  x->sync();
  // Only the newest record counts, since look-on records may still arrive before the change is
  // noticed. The list cannot be empty here after the wait above.
  EXPECT_TRUE(spinUntil([&] { return !looks.back(); }, 3000));
  xcb_free_cursor(c, hidden);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, empty);
  child_.write("{\"t\":\"stop\"}\n");
  EXPECT_TRUE(child_.waitForFinished(10000));
  xcb_destroy_window(c, window);
  xcb_flush(c);
}

// A transport added to this list runs every test of the class, so the tests ask server_.livekit()
// where the two differ.
INSTANTIATE_TEST_SUITE_P(Transports, LiveThroughTheRoom, ::testing::Values(Transport::relay, Transport::livekit),
                         testing::transport_name);

}  // namespace
}  // namespace tovrin::stream
