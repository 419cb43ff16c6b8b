// The recorder's thread body on a real thread, its clock and its inputs in the test's hands.
#include "stream/src/live/record/recorder_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "stream/src/live/record/info.h"
#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Free space the test may change while the loop runs.
class RigVolumes final : public VolumeQueries {
 public:
  // Starts at 100 GiB. Atomic because the test writes it while the recorder's thread may be
  // reading.
  std::atomic<std::uint64_t> free{100ull << 30};
  std::optional<std::uint64_t> free_bytes(const std::string&) const override { return free.load(); }
  std::optional<bool> is_fat32(const std::string&) const override { return false; }
};

// Owns what the recorder's thread uses, so the thread must be over before the members go. The
// destructor joins but does not ask for a stop: a test has to bring the loop to its end, through
// stop() or a condition that ends it, before the rig leaves scope.
struct LoopRig {
  std::string dir = testing::temp_dir();
  RigVolumes volumes;
  PartSink sink{dir, "", RecordingStamp{2026, 5, 6, 7, 8, 9}, 0, std::nullopt, std::nullopt, volumes};
  std::shared_ptr<RecordingShared> shared = std::make_shared<RecordingShared>();
  RecordClock::time_point t0 = RecordClock::time_point{} + 1000s;
  // Time since t0 as the loop sees it. It stands still until a test moves it, so time limits
  // depend on the test and not on the machine's speed.
  std::atomic<std::int64_t> now_ns{0};
  std::atomic<int> keyframe_requests{0};
  // Guards lines while the loop runs. After a join the tests read lines without it.
  std::mutex mutex;
  std::vector<RecordingStatus> lines;
  std::unique_ptr<Recorder> recorder;
  base::Sender<RecordUnit> video;
  base::Sender<RecorderControl> control;
  base::Sender<GamePiece> game;
  std::function<void(const RecordingStatus&)> on_line = [this](const RecordingStatus& s) {
    std::lock_guard lock(mutex);
    lines.push_back(s);
  };
  std::function<RecordClock::time_point()> clock = [this] { return t0 + std::chrono::nanoseconds(now_ns.load()); };
  std::thread thread;

  LoopRig() {
    shared->seq = 3;
    shared->on = true;
    recorder = std::make_unique<Recorder>(
        sink, aac_encoder_factory(), [this] { ++keyframe_requests; }, shared, t0, Recorder::Inputs{});
    auto [vtx, vrx] = base::channel<RecordUnit>(120);
    auto [ctx, crx] = base::channel<RecorderControl>();
    auto [gtx, grx] = base::channel<GamePiece>(200);
    video = std::move(vtx);
    control = std::move(ctx);
    game = std::move(gtx);
    RecorderQueues queues{std::move(vrx), std::move(crx), std::move(grx), std::nullopt, std::nullopt};
    // The lambda is mutable so that it can move its own queues on into run_recorder.
    thread = std::thread(
        [this, q = std::move(queues)]() mutable { run_recorder(*recorder, std::move(q), on_line, clock, shared); });
    // The first line comes once the encoders are made and the keyframe wait has begun.
    while (line_count() == 0) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::size_t line_count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  ~LoopRig() {
    // False when stop() or the test has already joined; joining twice would throw.
    if (thread.joinable()) {
      thread.join();
    }
    fs::remove_all(dir);
  }
  void stop(RecordStop reason) {
    auto [done, answer] = base::oneshot<bool>();
    ASSERT_EQ(control.try_send(RecorderStop{reason, std::make_shared<base::OneShotSender<bool>>(std::move(done))}),
              base::SendStatus::Sent);
    // The answer must arrive and be true; a sender dropped without an answer counts as false.
    EXPECT_TRUE(answer.recv().value_or(false));
    thread.join();
  }
};

TEST(RecorderLoop, WritesWhatArrivesAndFinishesTheFileOnStop) {
  const auto clip = testing::encode_pattern(128, 72, 45, 30);
  LoopRig rig;
  std::int64_t sound = 0;
  for (int i = 0; i < 45; ++i) {
    const auto captured = std::chrono::nanoseconds((100 + i * 100 / 3) * 1000000ll);
    // Sends each 10 ms piece whose end is not after this picture. A piece is stamped with its end:
    // the first, frames 0 to 479, at 10 ms. The picture at 100 ms is therefore preceded by ten
    // pieces.
    for (; (sound + 480) * 1000000 / 48 <= captured.count(); sound += 480) {
      GamePiece piece;
      piece.instant = rig.t0 + std::chrono::nanoseconds((sound + 480) * 1000000 / 48);
      // The last picture is at 1566 ms, so 156 pieces are sent in all. They fit in the queue of
      // 200 even if the loop takes none.
      ASSERT_EQ(rig.game.try_send(piece), base::SendStatus::Sent);
    }
    // The clock moves before the unit is sent, so no unit is captured later than the loop's
    // present time.
    rig.now_ns = captured.count();
    RecordUnit unit;
    unit.unit.data = std::make_shared<std::vector<std::uint8_t>>(clip.units[static_cast<std::size_t>(i)]);
    unit.unit.keyframe = clip.keyframes[static_cast<std::size_t>(i)];
    // 3000 ticks are one picture at 30 a second on a 90 kHz clock.
    unit.unit.timestamp = static_cast<std::uint32_t>(i) * 3000u;
    unit.captured = rig.t0 + captured;
    unit.width = 128;
    unit.height = 72;
    while (rig.video.try_send(unit) == base::SendStatus::Full) {
      std::this_thread::sleep_for(1ms);
    }
  }
  rig.stop(RecordStop::Asked);
  EXPECT_EQ(rig.keyframe_requests, 1);
  // The first unit is a keyframe captured 100 ms after t0, however late the loop gets to it.
  EXPECT_EQ(rig.recorder->key_wait(), 100ms);
  ASSERT_GE(rig.lines.size(), 2u);
  EXPECT_TRUE(rig.lines.front().on);
  EXPECT_EQ(rig.lines.front().part, 1u);
  EXPECT_FALSE(rig.lines.back().on);
  EXPECT_EQ(rig.lines.back().reason, RecordStop::Asked);
  EXPECT_EQ(rig.lines.back().seq, 3u);
  EXPECT_FALSE(rig.shared->on);

  const auto read = read_recording_info(rig.dir + "/Tovrin 2026-05-06 07-08-09.mp4");
  ASSERT_TRUE(read.ok());
  const auto& info = read.value();
  EXPECT_TRUE(info.complete);
  EXPECT_EQ(info.streams.at(0).samples, 45u);  // the queued units were written at the stop
  // 45 pictures at 30 a second last 1500 ms. The sound may differ by one AAC frame (1024 samples,
  // 21.3 ms) and one 10 ms piece.
  EXPECT_NEAR(info.streams.at(1).end_ms, 1500.0, 1024 * 1000.0 / 48000.0 + 10.0);
}

TEST(RecorderLoop, NoKeyframeWithinTenSecondsEndsWithWrite) {
  LoopRig rig;
  RecordUnit unit;
  unit.unit.data = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 1});
  // The unit is marked as a keyframe, yet as AV1 it must not open a part: it is counted as skipped
  // and the wait goes on.
  unit.unit.codec = media::VideoCodec::Av1;
  unit.unit.keyframe = true;
  ASSERT_EQ(rig.video.try_send(unit), base::SendStatus::Sent);
  rig.now_ns = std::chrono::nanoseconds(10s).count();
  rig.thread.join();  // the loop ends by itself
  ASSERT_FALSE(rig.lines.empty());
  EXPECT_EQ(rig.lines.back().reason, RecordStop::Write);
  // The closing line names part 1 although no file is left in the directory.
  EXPECT_EQ(rig.lines.back().part, 1u);
  EXPECT_EQ(rig.recorder->frames_skipped(), 1u);
  EXPECT_TRUE(fs::is_empty(rig.dir));
}

TEST(RecorderLoop, TheSpaceCheckCountsItsMinuteFromWhenPartOneOpens) {
  const auto clip = testing::encode_pattern(128, 72, 1, 30);
  LoopRig rig;
  std::int64_t sound = 0;
  // A few whole passes of the loop under the current clock reading.
  auto settle = [&] {
    // Three more beats, because the pass in progress may have read the clock before it was
    // changed. A recording that has gone off ends the wait as well, since its heartbeat may not
    // move again.
    const auto beat = rig.shared->heartbeat.load();
    for (int i = 0; i < 20000 && rig.shared->heartbeat.load() < beat + 3 && rig.shared->on; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  };
  // Sound up to `until` (from the clock's start), the clock following it in 100 ms steps.
  auto run_to = [&](std::chrono::milliseconds until) {
    // Goes on from the clock's present reading, so successive calls join up without a gap in the
    // sound. t grows at the top of the body, which makes the last step land on until.
    for (auto t = std::chrono::milliseconds(rig.now_ns.load() / 1000000); t < until;) {
      t += 100ms;
      for (; (sound + 480) * 1000 / 48 <= t.count() * 1000; sound += 480) {
        GamePiece piece;
        piece.instant = rig.t0 + std::chrono::nanoseconds((sound + 480) * 1000000 / 48);
        // Thousands of pieces pass through a queue of 200 here, so a full queue is waited out.
        while (rig.game.try_send(piece) == base::SendStatus::Full) {
          std::this_thread::sleep_for(1ms);
        }
      }
      // Set after the sound of this step is queued, so the loop does not reach a time whose sound
      // has yet to be sent.
      rig.now_ns = std::chrono::nanoseconds(t).count();
      // The loop must keep up with the clock, or it stops as a writer that fell behind.
      if (t.count() % 500 == 0) {
        settle();
      }
    }
    settle();
  };
  // Stays under the ten seconds after which a missing keyframe ends the recording.
  run_to(9000ms);
  RecordUnit unit;
  unit.unit.data = std::make_shared<std::vector<std::uint8_t>>(clip.units.at(0));
  unit.unit.keyframe = true;
  unit.captured = rig.t0 + 9s;
  unit.width = 128;
  unit.height = 72;
  ASSERT_EQ(rig.video.try_send(unit), base::SendStatus::Sent);
  settle();              // part 1 opens now, at 9 s
  rig.volumes.free = 1;  // the next space check stops the recording
  auto stopped_for_disk = [&] {
    // The loop may still be adding lines, so the last one is read under the lock.
    std::lock_guard lock(rig.mutex);
    return !rig.lines.empty() && rig.lines.back().reason == RecordStop::DiskFull;
  };
  run_to(65000ms);  // 65 s since the thread began, 56 s since part 1 opened
  EXPECT_FALSE(stopped_for_disk()) << "the minute was counted from the thread's start";
  EXPECT_TRUE(rig.shared->on);
  // Counted from part 1 at 9 s the check is due at 69 s, which this run passes. Counted from the
  // thread's start it would have come at 60 s, within the run before.
  run_to(70000ms);
  // The clock now stands still; this gives the loop up to ten real seconds to report the stop.
  for (int i = 0; i < 200 && !stopped_for_disk(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stopped_for_disk());
  rig.thread.join();  // the loop ended by itself
}

}  // namespace
}  // namespace tovrin::stream
