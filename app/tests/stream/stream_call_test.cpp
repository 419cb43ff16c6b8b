// Two clients in a call of a real tovrin-devserver stream through the real helpers under the
// harness's X display: A goes live on a test pattern, B watches and its helper's window shows the
// picture; each way of stopping ends the helpers it started, with at most one notice.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/diag/logger.h"
#include "app/tests/stream/helper_tap.h"
#include "app/tests/voice_call/call_client.h"
#include "os/xlib/xlib.h"

// Xlib after everything else: its macros (None, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovrin::app::testing {
namespace {

using room::audio::testing::PulseModule;
using tovrin::testing::DevServer;

// How many colours the middle of the top-level window of process `pid` shows (0: no such
// window): a noise pattern shows hundreds, an empty or black window one or two.
int coloursOfWindowOf(qint64 pid) {
  Display* dpy = os::xlib::open_display();
  if (!dpy) {
    return 0;
  }
  const Atom clients = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  auto cardinals = [&](Window w, Atom what) {
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, what, 0, 4096, False, AnyPropertyType, &type, &format, &n, &left, &data) ==
            Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + n);
    }
    if (data) {
      XFree(data);
    }
    return out;
  };
  int best = 0;
  for (unsigned long w : cardinals(DefaultRootWindow(dpy), clients)) {
    const auto owner = cardinals(Window(w), pidAtom);
    if (owner.empty() || qint64(owner[0]) != pid) {
      continue;
    }
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, Window(w), &attrs) || attrs.map_state != IsViewable || attrs.width < 8 ||
        attrs.height < 8) {
      continue;
    }
    XImage* image = XGetImage(dpy, Window(w), attrs.width / 4, attrs.height / 4, unsigned(attrs.width / 2),
                              unsigned(attrs.height / 2), AllPlanes, ZPixmap);
    if (!image) {
      continue;
    }
    std::set<unsigned long> colours;
    for (int y = 0; y < image->height; y += 4) {
      for (int x = 0; x < image->width; x += 4) {
        colours.insert(XGetPixel(image, x, y));
      }
    }
    XDestroyImage(image);
    best = std::max(best, int(colours.size()));
  }
  XCloseDisplay(dpy);
  return best;
}

// The application log's messages while it lives; any thread may log.
class LogLines {
 public:
  LogLines() {
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_ << r.message;
    });
  }
  ~LogLines() { LogRoot::instance().cancel(id_); }
  bool has(const QString& line) {
    std::lock_guard lock(mutex_);
    return lines_.contains(line);
  }
  /// Everything so far, one message a line: the story of a failed wait.
  std::string all() {
    std::lock_guard lock(mutex_);
    return lines_.join(QLatin1Char('\n')).toStdString();
  }

 private:
  LogRoot::Subscription id_;
  std::mutex mutex_;
  QStringList lines_;
};

// One launcher for the process, as in the program: a helper's end may come after a test that
// started it, and its wait must still find the timers.
HelperLauncher& helpers() {
  static auto* timers = new base::QtTimers;
  static auto* launcher = new ProcessHelperLauncher(QString::fromUtf8(TOVRIN_STREAM_HELPER), *timers);
  return *launcher;
}

class StreamCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helpers' own log lines come through at the fine level: a failed wait shows them.
    LogRoot::instance().setLevel(LogLevel::fine);
    ASSERT_TRUE(speakerB_.ok() && quietMic_.ok()) << "the harness's sound server is needed (scripts/harness.sh)";
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
    ClientSetup streamer = devicesOf(QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
    streamer.launcher = &tapA_;
    a_ = std::make_unique<CallClient>(server_.url(), streamer);
    ClientSetup viewer = devicesOf(QStringLiteral("quiet_mic"), QStringLiteral("spk_b"));
    viewer.launcher = &tapB_;
    b_ = std::make_unique<CallClient>(server_.url(), viewer);
    ASSERT_TRUE(a_->login(QStringLiteral("ann")));
    ASSERT_TRUE(b_->login(QStringLiteral("bob")));
    ASSERT_TRUE(within(30000, [&] { return a_->controller->streamProbe() && b_->controller->streamProbe(); }))
        << "the helpers' probe answers";
    ASSERT_TRUE(a_->joinCall(QStringLiteral("lounge")));
    ASSERT_TRUE(b_->joinCall(QStringLiteral("lounge")));
    ann_ = a_->myId();
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    EXPECT_TRUE(within(15000, [&] { return tapA_.allEnded() && tapB_.allEnded(); })) << "no helper is left running";
    LogRoot::instance().setLevel(LogLevel::info);
  }

  LiveController& live() const { return a_->stream()->live(); }
  WatchController& watch() const { return b_->stream()->watch(); }

  bool goLive() {
    if (!within(20000, [&] { return live().available(); })) {
      return false;
    }
    SourceInfo pattern;
    pattern.id = QStringLiteral("test:640x360:noise");
    pattern.kind = SourceKind::testPattern;
    pattern.title = QStringLiteral("pattern");
    pattern.width = 640;
    pattern.height = 360;
    live().goLive(pattern, StreamQuality{30, 2500, std::nullopt}, StreamEncoder::auto_, false);
    return within(30000, [&] { return live().phase() == LivePhase::live; });
  }
  // B watches A until its viewer counts a shown frame; on failure, what went on.
  ::testing::AssertionResult watchUntilPicture() {
    if (!within(20000, [&] { return watch().canWatch(ann_); })) {
      return ::testing::AssertionFailure() << "B cannot watch A\n" << logged_.all();
    }
    const std::size_t before = tapB_.of(QStringLiteral("watch")).size();
    watch().watch(ann_);
    const bool shown = within(30000, [&] {
      const auto viewers = tapB_.of(QStringLiteral("watch"));
      return viewers.size() > before && watch().watching().value(ann_).phase == WatchPhase::open &&
             firstPictureMs(*viewers.back()).has_value();
    });
    if (shown) {
      return ::testing::AssertionSuccess();
    }
    const auto viewers = tapB_.of(QStringLiteral("watch"));
    auto failure = ::testing::AssertionFailure();
    failure << "no picture; viewers " << viewers.size() << " (before " << before << "), phase "
            << int(watch().watching().value(ann_).phase) << "\n";
    if (viewers.size() > before) {
      failure << viewers.back()->lines.join(QLatin1Char('\n')).toStdString() << "\n";
    }
    return failure << logged_.all();
  }
  std::shared_ptr<TappedHelper> viewerHelper() const { return tapB_.of(QStringLiteral("watch")).back(); }
  std::shared_ptr<TappedHelper> liveHelper() const { return tapA_.of(QStringLiteral("live")).back(); }

  PulseModule speakerB_{"module-null-sink sink_name=spk_b"};
  PulseModule quietMic_{"module-null-source source_name=quiet_mic"};
  DevServer server_{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword}};
  TappedLauncher tapA_{helpers()};
  TappedLauncher tapB_{helpers()};
  std::unique_ptr<CallClient> a_;
  std::unique_ptr<CallClient> b_;
  std::int64_t ann_ = 0;
  LogLines logged_;
};

TEST_F(StreamCall, BWatchesAsTestPatternInTheHelpersWindowAndClosingEndsOnlyTheViewer) {
  ASSERT_TRUE(goLive());
  ASSERT_TRUE(watchUntilPicture()) << "B's viewer shows a picture";
  const std::shared_ptr<TappedHelper> viewer = viewerHelper();
  EXPECT_TRUE(within(15000, [&] { return coloursOfWindowOf(viewer->pid) > 100; }))
      << "the helper's window shows the pattern, not an empty window";

  watch().close(ann_);
  ASSERT_TRUE(within(15000, [&] { return !viewer->running() && watch().watching().isEmpty(); }));
  EXPECT_FALSE(watch().notice()) << watch().notice()->toString().toStdString();
  // The stream goes on for others and for a second watch.
  EXPECT_EQ(live().phase(), LivePhase::live);
  EXPECT_TRUE(liveHelper()->running());
  ASSERT_TRUE(watchUntilPicture()) << "watching again works";
  EXPECT_NE(viewerHelper(), viewer);
}

TEST_F(StreamCall, TheStreamersStopEndsBothHelpersWithoutANotice) {
  ASSERT_TRUE(goLive());
  ASSERT_TRUE(watchUntilPicture());
  const std::shared_ptr<TappedHelper> viewer = viewerHelper();
  const std::shared_ptr<TappedHelper> streamer = liveHelper();

  live().stop();
  ASSERT_TRUE(within(15000, [&] { return live().phase() == LivePhase::idle && !streamer->running(); }));
  // The viewer shows that the stream ended, and the watch goes at the latest 10 s later.
  ASSERT_TRUE(within(25000, [&] { return watch().watching().isEmpty() && !viewer->running(); }));
  EXPECT_FALSE(live().notice()) << live().notice()->toString().toStdString();
  EXPECT_FALSE(watch().notice()) << watch().notice()->toString().toStdString();
  EXPECT_TRUE(within(15000, [&] { return tapA_.allEnded() && tapB_.allEnded(); }));
}

TEST_F(StreamCall, LeavingTheCallEndsTheStreamAndTheWatch) {
  ASSERT_TRUE(goLive());
  ASSERT_TRUE(watchUntilPicture());
  const std::shared_ptr<TappedHelper> viewer = viewerHelper();
  const std::shared_ptr<TappedHelper> streamer = liveHelper();

  ASSERT_TRUE(a_->run(a_->call().leave()));
  ASSERT_TRUE(within(15000, [&] { return live().phase() == LivePhase::idle && !streamer->running(); }));
  ASSERT_TRUE(within(25000, [&] { return watch().watching().isEmpty() && !viewer->running(); }));
  const int notices = int(live().notice().has_value()) + int(watch().notice().has_value());
  EXPECT_LE(notices, 1);
}

TEST_F(StreamCall, AfterACommunityServerRestartTheStreamAndTheWatchComeBackOnTheirHelpers) {
  ASSERT_TRUE(goLive());
  ASSERT_TRUE(watchUntilPicture());
  const std::shared_ptr<TappedHelper> viewer = viewerHelper();
  const std::shared_ptr<TappedHelper> streamer = liveHelper();
  LogLines logged;
  const qint64 epochA = a_->controller->world()->epoch;
  const qint64 epochB = b_->controller->world()->epoch;

  // The server closes every link and starts anew; the media rooms stay.
  ASSERT_TRUE(server_.control(QStringLiteral("restart")));
  ASSERT_TRUE(within(20000, [&] {
    return a_->controller->world()->epoch > epochA && b_->controller->world()->epoch > epochB;
  })) << "both clients are back on the server";
  ASSERT_TRUE(within(
      30000,
      [&] {
        return logged.has(QStringLiteral("server restarted: keeping the stream until the call is back")) &&
               live().phase() == LivePhase::live && !live().resuming() && a_->call().phase() == CallPhase::connected;
      }))
      << "the stream is kept and back within the 30 s hold; phase " << int(live().phase()) << ", resuming "
      << live().resuming() << ", call " << int(a_->call().phase()) << "\n"
      << logged.all();
  ASSERT_TRUE(within(30000,
                     [&] {
                       return logged.has(QStringLiteral("watch u%1 back after the server restarted").arg(ann_)) &&
                              watch().watching().value(ann_).phase == WatchPhase::open;
                     }))
      << "the watch is back on a new token\n"
      << logged.all();
  // The same helpers carried on: nothing was restarted or left behind.
  EXPECT_TRUE(streamer->running());
  EXPECT_TRUE(viewer->running());
  EXPECT_EQ(tapA_.of(QStringLiteral("live")).size(), 1u);
  EXPECT_EQ(tapB_.of(QStringLiteral("watch")).size(), 1u);
  EXPECT_FALSE(live().notice()) << live().notice()->toString().toStdString();
  EXPECT_FALSE(watch().notice()) << watch().notice()->toString().toStdString();
  // And the picture keeps coming.
  const qsizetype lines = viewer->lines.size();
  EXPECT_TRUE(within(10000, [&] { return viewer->lines.size() > lines + 2; }));
}

}  // namespace
}  // namespace tovrin::app::testing
