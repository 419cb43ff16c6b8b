// Two clients in a call of a real tovrin-devserver stream through the real helpers under the
// harness's X display, with the media rooms on the local server's relay or on a real
// livekit-server: A goes live on a test pattern or on a window of another process, B
// watches and its helper's window shows the picture; A hands B control of the window and takes
// it back, and records the stream to an MP4; each way of stopping ends the helpers it started,
// with at most one notice.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <iostream>
#include <mutex>
#include <set>

#include "app/controller/controller_preferences.h"
#include "app/diag/logger.h"
#include "app/tests/stream/helper_tap.h"
#include "app/tests/stream/test_window_process.h"
#include "app/tests/voice_call/call_client.h"
#include "app/tests/voice_call/call_servers.h"
#include "app/ui/stream/live_strip.h"
#include "os/xlib/xlib.h"

// Xlib after everything else: its macros (None, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovrin::app::testing {
namespace {

using room::audio::testing::PulseModule;

// Samples of the middle of each viewable top-level window of process `pid`, one list a window.
std::vector<std::vector<unsigned long>> middlesOfWindowsOf(qint64 pid) {
  std::vector<std::vector<unsigned long>> out;
  Display* dpy = os::xlib::open_display();
  if (!dpy) {
    return out;
  }
  const Atom clients = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  auto cardinals = [&](Window w, Atom what) {
    std::vector<unsigned long> values;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, what, 0, 4096, False, AnyPropertyType, &type, &format, &n, &left, &data) ==
            Success &&
        data && format == 32) {
      const auto* read = reinterpret_cast<const unsigned long*>(data);
      values.assign(read, read + n);
    }
    if (data) {
      XFree(data);
    }
    return values;
  };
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
    std::vector<unsigned long> samples;
    for (int y = 0; y < image->height; y += 4) {
      for (int x = 0; x < image->width; x += 4) {
        samples.push_back(XGetPixel(image, x, y));
      }
    }
    XDestroyImage(image);
    out.push_back(std::move(samples));
  }
  XCloseDisplay(dpy);
  return out;
}

// How many colours the middle of the top-level window of process `pid` shows (0: no such
// window): a noise pattern shows hundreds, an empty or black window one or two.
int coloursOfWindowOf(qint64 pid) {
  std::size_t best = 0;
  for (const auto& samples : middlesOfWindowsOf(pid)) {
    best = std::max(best, std::set<unsigned long>(samples.begin(), samples.end()).size());
  }
  return int(best);
}

// The share of the middle of the window of process `pid` that shows `rgb`, give or take what
// the video's compression moves a colour.
double shareOfColourInWindowOf(qint64 pid, unsigned long rgb) {
  auto near = [rgb](unsigned long p) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(int((p >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) > 24) {
        return false;
      }
    }
    return true;
  };
  double best = 0;
  for (const auto& samples : middlesOfWindowsOf(pid)) {
    if (!samples.empty()) {
      best = std::max(best, double(std::count_if(samples.begin(), samples.end(), near)) / double(samples.size()));
    }
  }
  return best;
}

// The JSON payloads of the lines tagged `tag`, oldest first.
std::vector<QJsonObject> payloadsOf(const QStringList& lines, const QString& tag) {
  std::vector<QJsonObject> out;
  for (const QString& line : lines) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    if (o.value(QStringLiteral("t")).toString() == tag) {
      out.push_back(o.value(QStringLiteral("d")).toObject());
    }
  }
  return out;
}

// The stream helpers that are still children of this process, whoever started them (the
// one-shot source lists too).
QList<qint64> helperChildren() {
  QList<qint64> out;
  const qint64 me = QCoreApplication::applicationPid();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) {
      continue;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold blanks, so read from its closing bracket.
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    const qsizetype open = text.indexOf('(');
    if (open < 0 || close < open) {
      continue;
    }
    const QList<QByteArray> rest = text.mid(close + 2).split(' ');
    if (rest.size() > 1 && rest[1].toLongLong() == me && text.mid(open + 1, close - open - 1) == "tovrin-stream") {
      out << pid;
    }
  }
  return out;
}

// What the threads of process `pid` are doing, for the story of a failed wait: their stacks
// where gdb is installed, else the kernel's word on where each one waits.
std::string threadsOf(qint64 pid) {
  QProcess gdb;
  gdb.start(QStringLiteral("gdb"), {QStringLiteral("-batch"), QStringLiteral("-p"), QString::number(pid),
                                    QStringLiteral("-ex"), QStringLiteral("thread apply all bt 16")});
  if (gdb.waitForStarted(3000) && gdb.waitForFinished(60000)) {
    return gdb.readAllStandardOutput().toStdString();
  }
  std::string out;
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    auto read = [&](const char* what) {
      QFile f(tasks + QLatin1Char('/') + tid + QLatin1Char('/') + QLatin1String(what));
      return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toStdString() : std::string("?");
    };
    out += tid.toStdString() + " " + read("comm") + " waits in " + read("wchan") + "\n";
  }
  return out;
}

QCoro::Task<void> listSources(LiveController& live, QList<SourceInfo>* out) {
  auto listing = live.sources();
  *out = co_await std::move(listing);
}

template <typename W>
W* keyed(QWidget& root, const QString& key) {
  return root.findChild<W*>(key);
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
  qsizetype count(const QString& line) {
    std::lock_guard lock(mutex_);
    return lines_.count(line);
  }
  bool hasStart(const QString& start) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const QString& l) { return l.startsWith(start); });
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

class StreamCall : public ::testing::TestWithParam<Media> {
 protected:
  void SetUp() override {
    // The helpers' own log lines come through at the fine level: a failed wait shows them.
    LogRoot::instance().setLevel(LogLevel::fine);
    ASSERT_TRUE(speakerB_.ok() && quietMic_.ok()) << "the harness's sound server is needed (scripts/harness.sh)";
    // The helpers run at the sanitizers' usual speed: only this process unwinds in full.
    if (const QByteArray options = qgetenv("TOVRIN_HELPER_ASAN_OPTIONS"); !options.isEmpty()) {
      qputenv("ASAN_OPTIONS", options);
    }
    if (const QString why = servers_.missing(); !why.isEmpty()) {
      if (tovrin::testing::LiveKitServer::mustRun()) {
        FAIL() << why.toStdString();
      }
      GTEST_SKIP() << why.toStdString();
    }
    ASSERT_TRUE(servers_.start()) << servers_.error().toStdString();
    ClientSetup streamer = devicesOf(QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
    streamer.launcher = &tapA_;
    a_ = std::make_unique<CallClient>(servers_.url(), streamer);
    ClientSetup viewer = devicesOf(QStringLiteral("quiet_mic"), QStringLiteral("spk_b"));
    viewer.launcher = &tapB_;
    b_ = std::make_unique<CallClient>(servers_.url(), viewer);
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
    SourceInfo pattern;
    pattern.id = QStringLiteral("test:640x360:noise");
    pattern.kind = SourceKind::testPattern;
    pattern.title = QStringLiteral("pattern");
    pattern.width = 640;
    pattern.height = 360;
    return goLiveOn(pattern);
  }
  bool goLiveOn(const SourceInfo& source) {
    if (!within(20000, [&] { return live().available(); })) {
      return false;
    }
    live().goLive(source, StreamQuality{30, 2500, std::nullopt}, StreamEncoder::auto_, false);
    return within(30000, [&] { return live().phase() == LivePhase::live; });
  }
  // The helper's source list until it offers a window titled `title`.
  std::optional<SourceInfo> listedWindow(const QString& title) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
      QList<SourceInfo> listed;
      if (!a_->run(listSources(live(), &listed))) {
        return std::nullopt;
      }
      for (const SourceInfo& s : listed) {
        if (s.title == title && s.kind == SourceKind::window) {
          return s;
        }
      }
      pump(200);
    }
    return std::nullopt;
  }
  // B watches A until its viewer counts a shown frame; on failure, what went on.
  ::testing::AssertionResult watchUntilPicture() {
    if (!within(20000, [&] { return watch().canWatch(ann_); })) {
      return ::testing::AssertionFailure() << "B cannot watch A\n" << logged_.all();
    }
    const std::size_t before = tapB_.of(QStringLiteral("watch")).size();
    const qint64 asked = tapB_.now();
    watch().watch(ann_);
    const bool shown = within(30000, [&] {
      const auto viewers = tapB_.of(QStringLiteral("watch"));
      return viewers.size() > before && watch().watching().value(ann_).phase == WatchPhase::open &&
             firstPictureMs(*viewers.back()).has_value();
    });
    if (shown) {
      std::cout << "watch to first picture: " << *firstPictureMs(*viewerHelper()) - asked << " ms" << std::endl;
      return ::testing::AssertionSuccess();
    }
    const auto viewers = tapB_.of(QStringLiteral("watch"));
    auto failure = ::testing::AssertionFailure();
    failure << "no picture; viewers " << viewers.size() << " (before " << before << "), phase "
            << int(watch().watching().value(ann_).phase) << "\n";
    if (viewers.size() > before) {
      failure << viewers.back()->lines.join(QLatin1Char('\n')).toStdString() << "\n";
      if (viewers.back()->running()) {
        failure << "the viewer's threads:\n" << threadsOf(viewers.back()->pid) << "\n";
      }
    }
    return failure << logged_.all();
  }
  std::shared_ptr<TappedHelper> viewerHelper() const { return tapB_.of(QStringLiteral("watch")).back(); }
  std::shared_ptr<TappedHelper> liveHelper() const { return tapA_.of(QStringLiteral("live")).back(); }

  PulseModule speakerB_{"module-null-sink sink_name=spk_b"};
  PulseModule quietMic_{"module-null-source source_name=quiet_mic"};
  CallServers servers_{GetParam()};
  TappedLauncher tapA_{helpers()};
  TappedLauncher tapB_{helpers()};
  std::unique_ptr<CallClient> a_;
  std::unique_ptr<CallClient> b_;
  std::int64_t ann_ = 0;
  LogLines logged_;
};

TEST_P(StreamCall, BWatchesAsTestPatternInTheHelpersWindowAndClosingEndsOnlyTheViewer) {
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

TEST_P(StreamCall, TheStreamersStopEndsBothHelpersWithoutANotice) {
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

TEST_P(StreamCall, LeavingTheCallEndsTheStreamAndTheWatch) {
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

TEST_P(StreamCall, AfterACommunityServerRestartTheStreamAndTheWatchComeBackOnTheirHelpers) {
  ASSERT_TRUE(goLive());
  ASSERT_TRUE(watchUntilPicture());
  const std::shared_ptr<TappedHelper> viewer = viewerHelper();
  const std::shared_ptr<TappedHelper> streamer = liveHelper();
  LogLines logged;
  const qint64 epochA = a_->controller->world()->epoch;
  const qint64 epochB = b_->controller->world()->epoch;

  // The server closes every link and starts anew; the media rooms stay.
  ASSERT_TRUE(servers_.community().control(QStringLiteral("restart")));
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

TEST_P(StreamCall, AGoesLiveOnAWindowHandsControlToBAndTakesItBackRecordsItAndStops) {
  constexpr unsigned long kColour = 0x2E86DE;
  const QString title = QStringLiteral("Glider test board");
  TestWindow game(QString::fromUtf8(TOVRIN_TEST_WINDOW), title, kColour);
  ASSERT_TRUE(game.mapped());
  const std::optional<SourceInfo> source = listedWindow(title);
  ASSERT_TRUE(source) << "the helper's source list offers the window\n" << logged_.all();
  ASSERT_TRUE(goLiveOn(*source));
  ASSERT_TRUE(watchUntilPicture());
  const std::shared_ptr<TappedHelper> viewer = viewerHelper();
  const std::shared_ptr<TappedHelper> streamer = liveHelper();
  EXPECT_TRUE(within(15000, [&] { return shareOfColourInWindowOf(viewer->pid, kColour) > 0.6; }))
      << "B's viewer shows A's window, not something else";

  const qint64 bob = b_->myId();
  const std::shared_ptr<const AppLocalizations> en = strings(AppLanguage::en);
  LiveStrip strip(
      live(), [&] { return a_->controller->world(); }, [&]() -> const AppLocalizations& { return *en; });
  auto controlsSent = [&] { return payloadsOf(streamer->sent, QStringLiteral("control")); };
  const QString takenBack = QStringLiteral("watch u%1: control taken back").arg(ann_);

  // Control, through the strip's buttons.
  ASSERT_TRUE(within(15000, [&] { return live().canGiveControl(bob); })) << "B is listed as a watcher";
  ASSERT_TRUE(live().controlOffered());
  QPushButton* give = keyed<QPushButton>(strip, QStringLiteral("live-control-give-bob"));
  ASSERT_NE(give, nullptr);
  give->click();
  ASSERT_TRUE(within(
      20000,
      [&] { return live().controller() == bob && watch().watching().value(ann_).control == ControlState::granted; }))
      << "the server names B and B's viewer holds the grant\n"
      << logged_.all();
  ASSERT_EQ(controlsSent().size(), 1u);
  const QString identity = controlsSent()[0].value(QStringLiteral("identity")).toString();
  ASSERT_FALSE(identity.isEmpty()) << "A's helper is told whose input to take";
  EXPECT_TRUE(within(15000, [&] {
    const auto reports = payloadsOf(streamer->lines, QStringLiteral("control"));
    return !reports.empty() && reports.back().value(QStringLiteral("controller")).toString() == identity;
  })) << "A's helper takes input from B's control identity";
  EXPECT_TRUE(within(5000, [&] {
    const auto states = payloadsOf(viewer->lines, QStringLiteral("control"));
    return !states.empty() && states.back().value(QStringLiteral("state")).toString() == QStringLiteral("granted");
  }));
  EXPECT_NE(keyed<QLabel>(strip, QStringLiteral("live-controlled-by")), nullptr);

  QPushButton* takeBack = keyed<QPushButton>(strip, QStringLiteral("live-control-take-back"));
  ASSERT_NE(takeBack, nullptr);
  takeBack->click();
  ASSERT_TRUE(within(20000, [&] {
    return !live().controller() && watch().watching().value(ann_).control == ControlState::off &&
           logged_.count(takenBack) == 1;
  })) << logged_.all();
  ASSERT_EQ(controlsSent().size(), 2u);
  EXPECT_FALSE(controlsSent()[1].contains(QStringLiteral("identity"))) << "A's helper is told nobody controls";
  EXPECT_TRUE(within(15000, [&] {
    const auto reports = payloadsOf(streamer->lines, QStringLiteral("control"));
    return !reports.empty() && reports.back().value(QStringLiteral("controller")).isNull();
  }));
  EXPECT_NE(keyed<QPushButton>(strip, QStringLiteral("live-control-give-bob")), nullptr)
      << "control can be given again";

  // Given and taken back at once: the server's copy naming B comes after the take back and
  // changes nothing on A; B's viewer ends without control.
  live().giveControl(bob);
  live().takeBackControl();
  ASSERT_TRUE(within(20000, [&] {
    return logged_.has(QStringLiteral("control: a copy from before the take back, ignored")) &&
           logged_.count(takenBack) == 2 && watch().watching().value(ann_).control == ControlState::off;
  })) << logged_.all();
  EXPECT_FALSE(live().controller());
  const auto sentNow = controlsSent();
  EXPECT_EQ(std::count_if(sentNow.begin(), sentNow.end(),
                          [](const QJsonObject& d) { return d.contains(QStringLiteral("identity")); }),
            1)
      << "A's helper was never told B's identity again";

  // Recording through the strip's switch with the default folder: "Tovrin" in the user's Videos
  // folder, made when missing.
  const QString records = a_->videos() + QStringLiteral("/Tovrin");
  ASSERT_FALSE(QDir(records).exists());
  ASSERT_EQ(a_->controller->settings()->streaming.recordFolder, std::nullopt);
  a_->controller->prefs().setStreamSettings(a_->controller->settings()->streaming.copyWith({.record = true}));
  // The strip shows the switch at the controller's next change (its stats come every second).
  QPushButton* toggle = nullptr;
  ASSERT_TRUE(within(15000, [&] {
    toggle = keyed<QPushButton>(strip, QStringLiteral("live-rec-toggle"));
    return toggle && live().recordOffered();
  }));
  toggle->click();
  ASSERT_TRUE(within(30000,
                     [&] {
                       const auto& line = live().recordLine();
                       return live().rec() == LiveController::Rec::on && line && line->on_ && line->ms >= 3000;
                     }))
      << "the server echoes the mark and the helper records\n"
      << logged_.all();
  const std::vector<QJsonObject> specs = payloadsOf(streamer->sent, QStringLiteral("record"));
  ASSERT_EQ(specs.size(), 1u);
  const QJsonObject spec = specs[0].value(QStringLiteral("spec")).toObject();
  EXPECT_EQ(spec.value(QStringLiteral("folder")).toString(), records);
  EXPECT_TRUE(spec.value(QStringLiteral("default_folder")).toBool());
  EXPECT_EQ(spec.value(QStringLiteral("title")).toString(), title);
  EXPECT_TRUE(spec.value(QStringLiteral("friends_open")).toBool()) << "B does not object: the gate is open";
  const qint64 seq = spec.value(QStringLiteral("seq")).toInteger();
  EXPECT_GE(seq, 1);
  for (const QJsonObject& d : payloadsOf(streamer->lines, QStringLiteral("recording"))) {
    EXPECT_EQ(d.value(QStringLiteral("seq")).toInteger(), seq);
  }
  EXPECT_TRUE(within(5000, [&] {
    const LiveStreamInfo* seen = b_->controller->world()->streams.find(ann_);
    return seen && seen->recording;
  })) << "B sees the mark";
  EXPECT_NE(keyed<QLabel>(strip, QStringLiteral("live-rec")), nullptr) << "the strip shows the recording";
  EXPECT_TRUE(logged_.hasStart(QStringLiteral("recording: server echo in "))) << "the record line went out on the echo";

  toggle = keyed<QPushButton>(strip, QStringLiteral("live-rec-toggle"));
  ASSERT_NE(toggle, nullptr);
  toggle->click();
  EXPECT_EQ(live().rec(), LiveController::Rec::off);
  ASSERT_TRUE(within(20000, [&] {
    const auto reports = payloadsOf(streamer->lines, QStringLiteral("recording"));
    return !reports.empty() && !reports.back().value(QStringLiteral("on")).toBool();
  })) << "the helper finishes the file";
  const auto stops = payloadsOf(streamer->lines, QStringLiteral("recording"));
  EXPECT_EQ(stops.back().value(QStringLiteral("reason")).toString(), QStringLiteral("asked"));
  EXPECT_EQ(keyed<QLabel>(strip, QStringLiteral("live-rec")), nullptr);
  EXPECT_TRUE(logged_.has(QStringLiteral("recording: stopped")));
  EXPECT_FALSE(live().recordNotice());
  QLabel* saved = keyed<QLabel>(strip, QStringLiteral("live-rec-saved"));
  ASSERT_NE(saved, nullptr) << "the strip says where the file went";
  EXPECT_EQ(saved->text(), QStringLiteral("Recording saved to ") + records);

  QStringList files;
  for (QDirIterator it(records, {QStringLiteral("*.mp4")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
    files << it.next();
  }
  ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
  // The video and the three sound tracks (the mix, the game, the voices), as long as recorded.
  QProcess probe;
  probe.start(QStringLiteral("ffprobe"),
              {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
               QStringLiteral("format=duration:stream=codec_name,codec_type"), QStringLiteral("-of"),
               QStringLiteral("default=nw=1"), files[0]});
  ASSERT_TRUE(probe.waitForFinished(30000));
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  QStringList tracks;
  double seconds = 0;
  QString codec;
  for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'))) {
    if (line.startsWith(QStringLiteral("codec_name=")))
      codec = line.mid(11);
    else if (line.startsWith(QStringLiteral("codec_type=")))
      tracks << codec + QLatin1Char(' ') + line.mid(11);
    else if (line.startsWith(QStringLiteral("duration=")))
      seconds = line.mid(9).toDouble();
  }
  EXPECT_EQ(tracks, (QStringList{"h264 video", "aac audio", "aac audio", "aac audio"}));
  EXPECT_GE(seconds, 3.0);

  // A stops from the strip; no helper is left behind.
  QPushButton* stop = keyed<QPushButton>(strip, QStringLiteral("live-stop"));
  ASSERT_NE(stop, nullptr);
  stop->click();
  ASSERT_TRUE(within(15000, [&] { return live().phase() == LivePhase::idle && !streamer->running(); }));
  ASSERT_TRUE(within(25000, [&] { return watch().watching().isEmpty() && !viewer->running(); }));
  EXPECT_TRUE(within(15000, [&] { return helperChildren().isEmpty(); }))
      << "still running: " << helperChildren().size() << " helpers";
  EXPECT_FALSE(live().notice()) << live().notice()->toString().toStdString();
  EXPECT_FALSE(watch().notice()) << watch().notice()->toString().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Media, StreamCall, ::testing::Values(Media::relay, Media::livekit),
                         [](const ::testing::TestParamInfo<Media>& info) { return mediaName(info.param); });

}  // namespace
}  // namespace tovrin::app::testing
