// Recording and game control on the live controller: the server's mark and its echo, the
// recording sequence, the friends gate, the hand-over and the take back.
#include <gtest/gtest.h>

#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/copy/notice_lines.h"
#include "app/tests/stream/live_fixture.h"

namespace tovrin::app {
namespace {

using testing::LiveFixture;

struct RecFixture : LiveFixture {
  std::shared_ptr<testing::FakeProcess> p;
  RecFixture() {
    StreamSettings st = settings->streaming;
    st.record = true;
    st.recordCapGb = 50;
    settings = settings->copyWith({.streaming = st});
    p = toLive();
  }
  Json recordingLine(bool on, qint64 seq, std::optional<const char*> reason = std::nullopt) {
    Json d{{"on", on}, {"ms", 1000}, {"bytes", 2048}, {"part", 1}, {"friends", true}, {"mic", false}, {"seq", seq}};
    if (reason)
      d["reason"] = *reason;
    return Json{{"t", "recording"}, {"d", d}};
  }
};

TEST(LiveRecording, WantedRecordingAsksTheServerThenTellsTheHelperAfterTheEcho) {
  RecFixture f;
  // Going live with `record` on asks at once when the helper reports live.
  EXPECT_EQ(f.live->rec(), LiveController::Rec::asking);
  EXPECT_EQ(f.lastFrame("stream_recording")["d"], (Json{{"on", true}}));
  EXPECT_FALSE(f.p->tags().contains("record"));
  f.server(ServerStreamRecording{1, true});
  EXPECT_EQ(f.live->rec(), LiveController::Rec::on);
  const Json spec = f.p->last("record")["d"]["spec"];
  EXPECT_EQ(spec["folder"], "/home/ann/Videos/Tovrin");
  EXPECT_EQ(spec["default_folder"], true);
  EXPECT_EQ(spec["cap_mb"], 51200);
  EXPECT_EQ(spec["title"], "Game");
  const qint64 seq = spec["seq"].get<qint64>();
  EXPECT_GE(seq, 1);
  // A line of an older recording is ignored; the current one is kept.
  f.p->push(f.recordingLine(true, seq - 1));
  EXPECT_FALSE(f.live->recordLine());
  f.p->push(f.recordingLine(true, seq));
  ASSERT_TRUE(f.live->recordLine());
  EXPECT_EQ(f.live->recordLine()->bytes, 2048);
  // Stopped by the end of the stream: no `stream_recording` off, no notice.
  const int marks = f.count("stream_recording");
  f.p->push(f.recordingLine(false, seq, "stream_ended"));
  EXPECT_EQ(f.live->rec(), LiveController::Rec::off);
  EXPECT_EQ(f.count("stream_recording"), marks);
  EXPECT_FALSE(f.live->recordNotice());
}

TEST(LiveRecording, NoEchoWithinFiveSecondsGivesUpAndALateEchoIsIgnored) {
  RecFixture f;
  f.time.advance(LiveController::kEchoMs);
  EXPECT_EQ(f.live->rec(), LiveController::Rec::off);
  EXPECT_EQ(f.lastFrame("stream_recording")["d"], (Json{{"on", false}}));
  EXPECT_EQ(f.live->recordNotice(), recordNoEchoLine());
  f.server(ServerStreamRecording{1, true});
  EXPECT_FALSE(f.p->tags().contains("record"));
}

TEST(LiveRecording, TheHelperStoppingForAReasonShowsItsNotice) {
  RecFixture f;
  f.server(ServerStreamRecording{1, true});
  const qint64 seq = f.p->last("record")["d"]["spec"]["seq"].get<qint64>();
  f.p->push(f.recordingLine(false, seq, "disk_full"));
  EXPECT_EQ(f.live->recordNotice(), recordStopLine(QStringLiteral("disk_full")));
  EXPECT_EQ(f.lastFrame("stream_recording")["d"], (Json{{"on", false}}));
}

TEST(LiveRecording, WhereAWrittenRecordingWentIsToldPastTheStreamUntilDismissedOrANewOne) {
  RecFixture f;
  f.server(ServerStreamRecording{1, true});
  const qint64 first = f.p->last("record")["d"]["spec"]["seq"].get<qint64>();
  EXPECT_FALSE(f.live->recordSaved()) << "nothing while it records";
  f.p->push(f.recordingLine(true, first));
  f.live->toggleRecording();
  EXPECT_EQ(f.live->rec(), LiveController::Rec::off);
  EXPECT_EQ(f.live->recordSaved(), QStringLiteral("/home/ann/Videos/Tovrin")) << "stopped by the user";

  // A new recording forgets the old line; one that never wrote leaves none.
  f.live->toggleRecording();
  EXPECT_FALSE(f.live->recordSaved());
  f.server(ServerStreamRecording{1, true});
  f.live->toggleRecording();
  EXPECT_FALSE(f.live->recordSaved()) << "no line from the helper: no file";

  // Stopped by the helper, for a reason: the line beside its notice.
  f.live->toggleRecording();
  f.server(ServerStreamRecording{1, true});
  const qint64 third = f.p->last("record")["d"]["spec"]["seq"].get<qint64>();
  f.p->push(f.recordingLine(true, third));
  f.p->push(f.recordingLine(false, third, "disk_full"));
  EXPECT_EQ(f.live->recordNotice(), recordStopLine(QStringLiteral("disk_full")));
  EXPECT_EQ(f.live->recordSaved(), QStringLiteral("/home/ann/Videos/Tovrin"));

  // Ended with the stream: still told once the stream is over, until dismissed.
  f.live->toggleRecording();
  f.server(ServerStreamRecording{1, true});
  f.p->push(f.recordingLine(true, f.p->last("record")["d"]["spec"]["seq"].get<qint64>()));
  f.live->stop();
  f.p->push(Json{{"t", "state"}, {"d", {{"state", "ended"}}}});
  EXPECT_EQ(f.live->phase(), LivePhase::idle);
  EXPECT_EQ(f.live->recordSaved(), QStringLiteral("/home/ann/Videos/Tovrin"));
  f.live->dismissRecordSaved();
  EXPECT_FALSE(f.live->recordSaved());
}

// Stopped before any progress line came: the helper's closing line for that recording, which
// comes after the stop, is the only word on whether a file was written.
TEST(LiveRecording, ARecordingStoppedAtOnceIsToldSavedByTheHelpersClosingLine) {
  const struct {
    const char* what;
    bool endStream;  // stopped with the stream instead of on its own
    int seqShift;    // the closing line names this recording, or another one
    qint64 bytes;    // what the closing line says was written
    bool saved;
  } cases[] = {
      {"a file was written", false, 0, 4096, true},
      {"stopped before the first picture: no file", false, 0, 0, false},
      {"the closing line of an older recording", false, -1, 4096, false},
      {"ended with the stream", true, 0, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecFixture f;
    f.server(ServerStreamRecording{1, true});
    const qint64 seq = f.p->last("record")["d"]["spec"]["seq"].get<qint64>();
    if (c.endStream)
      f.live->stop();
    else
      f.live->toggleRecording();
    EXPECT_FALSE(f.live->recordSaved()) << "nothing known of a file yet";
    Json closing = f.recordingLine(false, seq + c.seqShift, c.endStream ? "stream_ended" : "asked");
    closing["d"]["bytes"] = c.bytes;
    f.p->push(closing);
    if (c.endStream) {
      f.p->push(Json{{"t", "state"}, {"d", {{"state", "ended"}}}});
      EXPECT_EQ(f.live->phase(), LivePhase::idle);
    }
    EXPECT_EQ(f.live->recordSaved().value_or(QStringLiteral("no line")).toStdString(),
              c.saved ? "/home/ann/Videos/Tovrin" : "no line");
    EXPECT_FALSE(f.live->recordNotice());
    // A new recording forgets it, and a late closing line of the old one does not bring it back.
    if (c.endStream)
      continue;
    f.live->toggleRecording();
    f.p->push(closing);
    EXPECT_FALSE(f.live->recordSaved());
  }
}

TEST(LiveRecording, RecordingKeepsTheStreamOnH264) {
  LiveFixture f;
  f.probe = Probe{{VideoCodec::h264, VideoCodec::av1}, {VideoCodec::av1}, true};
  StreamSettings st = f.settings->streaming;
  st.record = true;
  f.settings = f.settings->copyWith({.streaming = st});
  EXPECT_EQ(f.toLive()->last("start")["d"]["codec"], "h264");

  // Switched on later, the helper first goes to H.264, then the server is asked.
  LiveFixture g;
  g.probe = f.probe;
  auto p = g.toLive();
  EXPECT_EQ(p->last("start")["d"]["codec"], "av1");
  g.settings = g.settings->copyWith({.streaming = st});
  g.live->toggleRecording();
  EXPECT_EQ(p->last("codec")["d"]["codec"], "h264");
  EXPECT_EQ(g.count("stream_recording"), 1);
}

TEST(LiveRecording, FriendsGateShutsForAnObjectorAndOpensTwoSecondsAfter) {
  RecFixture f;
  f.server(ServerStreamRecording{1, true});
  EXPECT_EQ(f.p->last("record")["d"]["spec"]["friends_open"], true);
  f.world->unrecordable.insert(3);
  f.live->regate();
  EXPECT_EQ(f.p->last("record_gate")["d"], (Json{{"friends", false}, {"mic", false}}));
  const int gates = f.p->tags().count("record_gate");
  f.live->regate();  // nothing changed: nothing sent
  EXPECT_EQ(f.p->tags().count("record_gate"), gates);
  f.world->unrecordable.remove(3);
  f.live->regate();
  f.time.advance(FriendsGate::kReopenMs - 1);
  EXPECT_EQ(f.p->last("record_gate")["d"]["friends"], false);
  f.time.advance(1);
  EXPECT_EQ(f.p->last("record_gate")["d"]["friends"], true);
  // A lost link shuts it; a `ready` opens it without the wait.
  f.live->linkLost();
  EXPECT_EQ(f.p->last("record_gate")["d"]["friends"], false);
  EXPECT_EQ(f.live->gateCheck().reason, GateShut::linkDown);
}

TEST(FriendsGate, Checks) {
  FriendsGate g;
  EXPECT_EQ(g.check(true, 0, {2}, false, {}), GateCheck{});
  EXPECT_EQ(g.check(true, 10, {2}, false, {2}), (GateCheck{false, GateShut::memberObjects, std::nullopt}));
  EXPECT_EQ(g.check(true, 20, {2}, false, {}), (GateCheck{false, GateShut::memberObjects, 2000}));
  EXPECT_EQ(g.check(true, 1020, {2}, false, {}), (GateCheck{false, GateShut::memberObjects, 1000}));
  EXPECT_EQ(g.check(true, 2020, {2}, false, {}), GateCheck{});
  EXPECT_EQ(g.check(false, 3000, {}, true, {}), (GateCheck{false, GateShut::linkDown, std::nullopt}));
  EXPECT_EQ(g.check(true, 3001, {}, true, {}), GateCheck{});  // ready: at once
}

TEST(LiveControl, GiveTakeBackAndStaleCopies) {
  LiveFixture f;
  auto p = f.toLive();
  f.listMyStream({2});
  EXPECT_FALSE(f.live->canGiveControl(1));  // myself
  EXPECT_FALSE(f.live->canGiveControl(3));  // not watching
  ASSERT_TRUE(f.live->canGiveControl(2));
  f.live->giveControl(2);
  EXPECT_EQ(f.lastFrame("stream_control")["d"], (Json{{"viewer", 2}}));
  f.server(ServerStreamControl{1, 2, QStringLiteral("u2-control")});
  EXPECT_EQ(p->last("control")["d"], (Json{{"identity", "u2-control"}}));
  EXPECT_EQ(f.live->controller(), 2);
  f.live->takeBackControl();
  EXPECT_EQ(f.lastFrame("stream_control")["d"], Json::object());
  EXPECT_EQ(p->last("control")["d"], Json::object());
  // A copy from before the take back changes nothing; one naming nobody ends the take back.
  f.server(ServerStreamControl{1, 2, QStringLiteral("u2-control")});
  EXPECT_EQ(f.live->controller(), std::nullopt);
  f.server(ServerStreamControl{1, std::nullopt, std::nullopt});
  f.server(ServerStreamControl{1, 2, QStringLiteral("u2-control")});
  EXPECT_EQ(f.live->controller(), 2);
}

TEST(LiveControl, OfferedOnlyForAWindowWhileLiveAndRefusalsNameTheWatcher) {
  LiveFixture f;
  SourceInfo screen = LiveFixture::window();
  screen.kind = SourceKind::monitor;
  f.live->goLive(screen, StreamQuality{30, 8000, std::nullopt}, StreamEncoder::auto_, false);
  ASSERT_TRUE(f.asks.answered(1));
  f.live->onToken(f.token());
  f.launcher.last()->push(Json{{"t", "state"}, {"d", {{"state", "live"}}}});
  f.listMyStream({2});
  EXPECT_FALSE(f.live->controlOffered());

  LiveFixture g(true);
  g.toLive();
  EXPECT_FALSE(g.live->controlOffered());  // never on a headset

  LiveFixture h;
  h.toLive();
  h.listMyStream({2});
  h.live->giveControl(2);
  EXPECT_TRUE(h.live->onControlRefused(QStringLiteral("not_controllable")));
  EXPECT_EQ(h.live->notice(), controlRefusalLine(QStringLiteral("not_controllable"), QStringLiteral("bob")));
  EXPECT_FALSE(h.live->onControlRefused(QStringLiteral("not_controllable")));  // nothing asked any more
}

}  // namespace
}  // namespace tovrin::app
