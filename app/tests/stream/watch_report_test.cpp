// The watch trail: lines from recorded `status` and `net` sequences, and when a report goes out.
#include <gtest/gtest.h>

#include "app/stream/watch_report.h"

namespace tovrin::app {
namespace {

// Drives a WatchTrail at one status a second and collects the lines and reports it hands out. The
// two callbacks capture `this`, so a Trail has to stay where it was built.
struct Trail {
  QStringList lines;
  std::vector<WatchReport> reports;
  WatchTrail trail{QStringLiteral("bob"), [this](const QString& l) { lines << l; },
                   [this](const WatchReport& r) { reports.push_back(r); }};
  std::int64_t now = 1'000'000;

  void status(double fps, qint64 frames, qint64 freezes = 0, bool paused = false, qint64 width = 1280) {
    FromWatchStatus s;
    s.width = width;
    s.height = width ? 720 : 0;
    s.fps = fps;
    s.kbps = 3000;
    s.frames = frames;
    s.freezes = freezes;
    s.codec = VideoCodec::h264;
    s.decoder = RunningDecoder::cpu;
    if (paused)
      s.paused = true;
    trail.status(now, s);
    // The clock moves on after the status, so `finish(t.now)` comes one second after the last one:
    // 20 statuses at +0 to +19 s finish at +20 s.
    now += 1000;
  }
  void seconds(int n, double fps = 30.0) {
    for (int i = 0; i < n; ++i)
      status(fps, 30);
  }
};

FromWatchNet net(qint64 packets, qint64 lost) {
  FromWatchNet n;
  n.packets = packets;
  n.lost = lost;
  n.nacks = 1;
  n.plis = 0;
  n.jitterMs = 2.25;
  n.rttMs = 14.4;
  n.route = QStringLiteral("direct");
  return n;
}

TEST(WatchTrail, ClockText) {
  // 75 s is 1 min 15 s. 3725 s is 3600 + 120 + 5, and the hour takes a place only once there is
  // one.
  EXPECT_EQ(WatchTrail::clock(75'000), QStringLiteral("01:15"));
  EXPECT_EQ(WatchTrail::clock(3'725'000), QStringLiteral("1:02:05"));
  EXPECT_EQ(WatchTrail::clock(0), QStringLiteral("00:00"));
}

TEST(WatchTrail, TwentySecondsOfPictureWriteLinesButNoReport) {
  Trail t;
  t.trail.streamerRate(30);
  t.trail.net(net(1000, 0));
  t.seconds(20);
  t.trail.finish(t.now, QStringLiteral("user"));
  // One line falls due at the status ten seconds after the first, and `finish` writes the rest as
  // the second.
  ASSERT_EQ(t.lines.size(), 2);
  EXPECT_EQ(t.lines[0],
            QStringLiteral("+00:10 fps 30.0 min 30.0 sent 30 kbps 3000 freezes +0 1280x720 h264 cpu | pkts 1000 lost 0 "
                           "(0.0%) nack 1 pli 0 jit 2.3 rtt 14 direct - gap 0"));
  EXPECT_TRUE(t.reports.empty());
}

TEST(WatchTrail, PausedOnlyWritesPausedLinesAndNoReport) {
  Trail t;
  // The statuses come at +0 to +11 s. The line at +10 s has taken eleven of them, and the one left
  // over goes into the line `finish` writes at +12 s.
  for (int i = 0; i < 12; ++i)
    t.status(0, 0, 0, true);
  t.trail.finish(t.now, QStringLiteral("user"));
  ASSERT_EQ(t.lines.size(), 2);
  EXPECT_EQ(t.lines[0], QStringLiteral("+00:10 paused 11 s"));
  EXPECT_EQ(t.lines[1], QStringLiteral("+00:12 paused 1 s"));
  EXPECT_TRUE(t.reports.empty());
}

TEST(WatchTrail, ACounterThatWentDownAddsItsWholeValue) {
  Trail t;
  t.status(30, 30, 7);  // the baseline
  t.status(30, 60, 2);  // restarted: +2
  t.status(30, 90, 3);  // +1
  t.trail.finish(t.now, QStringLiteral("user"));
  // Three statuses do not reach the ten-second line, so the only line is the one from `finish`.
  // The first count of 7 adds nothing, as there is no earlier value to compare it with.
  ASSERT_EQ(t.lines.size(), 1);
  EXPECT_TRUE(t.lines[0].contains(QStringLiteral(" freezes +3"))) << t.lines[0].toStdString();
}

TEST(WatchTrail, A180LineWatchSendsPartOneThenTheClosedPart) {
  Trail t;
  t.trail.streamerRate(60);
  // The first status is at +0 s, so it takes 1801 of them to reach +30:00, where the 180th
  // ten-second line completes part one without any call to `finish`.
  t.seconds(1801);  // 180 lines
  ASSERT_EQ(t.reports.size(), 1u);
  const QString first = t.reports[0].message.section('\n', 0, 0);
  EXPECT_TRUE(first.startsWith(QStringLiteral("watching bob 30:00 (picture 30:00), part 1: poor (fps dips")) ||
              first.startsWith(QStringLiteral("watching bob 30:00 (picture 30:00), part 1: ok")))
      << first.toStdString();
  EXPECT_FALSE(first.contains(QStringLiteral("closed")));
  EXPECT_EQ(t.reports[0].lines.size(), 180);
  EXPECT_EQ(t.reports[0].gpu, QStringLiteral("decoder cpu, h264"));
  // Fifteen seconds would be too short for a first report, as the twenty-second watch above shows,
  // but after a part one the remainder is still sent.
  t.seconds(15);
  t.trail.finish(t.now, QStringLiteral("ended"));
  ASSERT_EQ(t.reports.size(), 2u);
  EXPECT_TRUE(t.reports[1].message.section('\n', 0, 0).contains(QStringLiteral(", part 2: ")));
  EXPECT_TRUE(t.reports[1].message.section('\n', 0, 0).endsWith(QStringLiteral(", closed ended")));
  // Everything after finishing is ignored.
  t.seconds(30);
  EXPECT_EQ(t.reports.size(), 2u);
}

TEST(WatchTrail, PoorReasonsAndNumbers) {
  {
    // Ratio p10 0.5, p90 1.0 against the streamer's 60 fps.
    Trail t;
    t.trail.streamerRate(60);
    // Every fourth second runs at 30 fps, 10 of the 40. A quarter is low, so the 10th percentile
    // lands on 30/60 = 50% and the 90th on 60/60 = 100%.
    for (int i = 0; i < 40; ++i)
      t.status(i % 4 == 0 ? 30.0 : 60.0, 30);
    t.trail.finish(t.now, QStringLiteral("user"));
    ASSERT_EQ(t.reports.size(), 1u);
    const QStringList m = t.reports[0].message.split('\n');
    EXPECT_TRUE(m[0].contains(QStringLiteral("poor (fps dips (p10 50% of sent, p90 100%))"))) << m[0].toStdString();
    EXPECT_EQ(m[2], QStringLiteral("sent: 60 fps 100%"));
    EXPECT_FALSE(t.reports[0].message.contains(QStringLiteral("net:")));
    EXPECT_FALSE(t.reports[0].message.contains(QStringLiteral("window:")));
  }
  struct LossCase {
    qint64 packets;
    qint64 lost;
    bool poor;
  };
  // Loss is lost / (packets + lost), and both cases total 10000. 199 gives 1.99%, which would
  // print as 2.0% but is not yet poor; 200 gives exactly 2% and is.
  for (const LossCase c : {LossCase{9801, 199, false}, LossCase{9800, 200, true}}) {
    Trail t;
    t.trail.net(net(c.packets, c.lost));
    t.seconds(35);
    t.trail.finish(t.now, QStringLiteral("user"));
    ASSERT_EQ(t.reports.size(), 1u);
    EXPECT_EQ(t.reports[0].message.contains(QStringLiteral("loss 2.0%")), c.poor) << c.lost;
    EXPECT_TRUE(t.reports[0].message.contains(QStringLiteral("net: lost %1 of 10000").arg(c.lost)));
  }
}

}  // namespace
}  // namespace tovrin::app
