// The recording as the live session drives it: open, start, gate, feed, watch and stop.
#include "stream/src/live/record/recording.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "stream/src/live/record/info.h"
#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeVolumes;

// An AAC factory that holds the recorder thread in its first call until the test lets go.
class HeldAac final : public AacEncoderFactory {
 public:
  // Both sides share one mutex and one condition variable, and each wait has its own predicate, so
  // neither signal can be lost whichever side comes first. After the release the call still yields
  // no encoder: it returns AacUnavailable.
  AacCreate create(std::uint32_t) const override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return AacUnavailable{};
  }
  // Returns at once if the recorder thread is already inside create, because entered_ is never
  // reset. After it, a test knows that the thread is blocked there and not merely about to be
  // started.
  void wait_entered() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // create is const in the factory interface, so the state it changes has to be mutable.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

// Stands in for the capture of friends' voices and only notes that it was stopped. The flag
// belongs to the Session, so it can still be read after the recording has destroyed this object.
class FakeFriends final : public FriendsCapture {
 public:
  explicit FakeFriends(std::atomic<bool>* stopped) : stopped_(stopped) {}
  void stop() override { *stopped_ = true; }

 private:
  std::atomic<bool>* stopped_;
};

// Everything a recording needs from outside, with the evidence the tests read afterwards. The
// callbacks and pointers handed out by services() refer to this object, so it must outlive the
// recording and must not be moved. The default logger is replaced for its lifetime and put back
// before the folder is deleted.
struct Session {
  std::string dir = testing::temp_dir();
  FakeVolumes volumes;
  std::mutex mutex;
  std::vector<RecordingStatus> lines;
  std::atomic<int> keyframe_requests{0};
  std::atomic<bool> friends_stopped{false};
  // Filled when the recording opens its friends capture; the test then plays the capture by
  // sending blocks through it. It stays unset when the spec does not ask for voices.
  base::Sender<MicBlock> friends;
  // The spdlog records of the recording, to check its warnings.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();

  Session() { spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", log)); }
  ~Session() {
    spdlog::set_default_logger(previous);
    fs::remove_all(dir);
  }

  RecordingServices services() {
    RecordingServices s;
    // Lines may come from the recorder thread while the test reads them, hence the lock here and
    // the copy made under it in taken().
    s.send_line = [this](const RecordingStatus& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    s.keyframe_request = [this] { ++keyframe_requests; };
    s.volumes = &volumes;
    s.open_friends = [this](std::uint32_t,
                            base::Sender<MicBlock> blocks) -> base::Result<std::unique_ptr<FriendsCapture>> {
      friends = std::move(blocks);
      return std::unique_ptr<FriendsCapture>(std::make_unique<FakeFriends>(&friends_stopped));
    };
    // The microphone fails to open unless a test replaces this service, so a spec with mic set
    // runs without one by default.
    s.open_mic = [](const std::optional<std::string>&) -> base::Result<MicSource> {
      return base::make_error("mic", "no such source");
    };
    return s;
  }
  RecordSpec spec() const {
    RecordSpec s;
    s.folder = dir;
    s.title = "Game";
    s.seq = 7;
    return s;
  }
  std::vector<RecordingStatus> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Searches for a part of a formatted record, since the formatted text also carries the time and
  // level. The sink keeps the latest 256 records; older ones are no longer found.
  bool logged(const std::string& text) const {
    for (const auto& line : log->last_formatted()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// Each case gets a fresh Session, so a folder made by one cannot help the next. The limit is
// tested on both sides: 2147483647 free bytes are refused and 2147483648 are accepted, while an
// unreadable amount is refused as a folder problem and not as a full disk.
TEST(RecordingOpen, FolderAndFreeSpaceDecideTheStart) {
  struct Case {
    const char* name;
    bool missing;
    bool default_folder;
    std::optional<std::uint64_t> free;
    std::optional<RecordStop> refusal;
  };
  const Case cases[] = {
      {"a chosen folder that is missing is not created", true, false, 100ull << 30, RecordStop::Folder},
      {"the default folder is created", true, true, 100ull << 30, std::nullopt},
      {"2 GiB less one byte is too little", false, false, (1ull << 31) - 1, RecordStop::DiskFull},
      {"exactly 2 GiB is enough", false, false, 1ull << 31, std::nullopt},
      {"free space that cannot be read", false, false, std::nullopt, RecordStop::Folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.volumes.free = c.free;
    auto spec = session.spec();
    if (c.missing) {
      spec.folder = session.dir + "/Recordings";
    }
    spec.default_folder = c.default_folder;
    auto opened = open_recording(spec, 1, session.services());
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<RecordStop>(opened));
      EXPECT_EQ(std::get<RecordStop>(opened), *c.refusal);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecordingHandle>>(opened));
      stop_recording(std::get<std::unique_ptr<RecordingHandle>>(std::move(opened)), RecordStop::Asked);
    }
    // The folder is absent only when it was missing and the start was refused. In the disk-full
    // case the start is refused too, but the temporary folder was there before, so it must still
    // exist.
    EXPECT_EQ(fs::exists(spec.folder), !c.refusal || !c.missing);
  }
}

// The handle is opened and stopped without spawn_rec_thread in between, so no recorder thread
// exists to write the closing line and the stop itself has to send it, with the seq of the spec.
TEST(RecordingStop, ARecordingThatNeverStartedSendsOneLineOfZeros) {
  Session session;
  auto spec = session.spec();
  spec.voices = true;
  spec.mic = true;  // the microphone does not open: the recording goes on without it
  auto opened = open_recording(spec, 1, session.services());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecordingHandle>>(opened));
  auto handle = std::get<std::unique_ptr<RecordingHandle>>(std::move(opened));
  EXPECT_TRUE(handle->friends_present());
  EXPECT_FALSE(handle->mic_present());
  EXPECT_TRUE(session.logged("recording: the microphone did not open error=no such source"));
  EXPECT_TRUE(session.logged("recording: started (voices on, mic off, cap 0 GB, fat32 no)"));

  stop_recording(std::move(handle), RecordStop::StreamEnded);
  const auto lines = session.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (RecordingStatus{0, 0, 0, 7, RecordStop::StreamEnded, false, false, false}));
  EXPECT_TRUE(session.friends_stopped);
  EXPECT_TRUE(session.logged("recording: stopped (stream_ended) after 0 s, 0 MB, 0 parts"));
  // The pacer ended with its capture queue's sender gone.
  EXPECT_TRUE(session.friends.receiver_gone());
}

TEST(RecordingWatch, AStalledThreadIsTooSlowOnceAndItsStopIsBounded) {
  Session session;
  HeldAac aac;
  auto services = session.services();
  services.aac = &aac;
  // The recording's clock is frozen at t0, so the times passed to rec_thread_stuck below are exact
  // distances from its last sign of life, however long the test really takes.
  const auto t0 = RecordClock::time_point{} + 5000s;
  services.now = [t0] { return t0; };
  auto opened = open_recording(session.spec(), 1, services);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecordingHandle>>(opened));
  auto handle = std::get<std::unique_ptr<RecordingHandle>>(std::move(opened));
  ASSERT_EQ(spawn_rec_thread(*handle, true, true), std::nullopt);
  EXPECT_EQ(spawn_rec_thread(*handle, true, true), std::nullopt);  // already started: nothing
  // Without this wait the checks below could run before the thread has reached the held call, and
  // the later stop might find a thread that still answers.
  aac.wait_entered();
  EXPECT_TRUE(handle->status_line().on);

  EXPECT_EQ(rec_thread_stuck(*handle, t0 + 10s), std::nullopt);  // exactly 10 s is not enough
  EXPECT_EQ(rec_thread_stuck(*handle, t0 + 10001ms), RecordStop::TooSlow);
  EXPECT_EQ(rec_thread_stuck(*handle, t0 + 20s), std::nullopt);  // the stop request is set already
  const auto line = handle->status_line();
  EXPECT_FALSE(line.on);
  EXPECT_EQ(line.reason, RecordStop::TooSlow);

  // The recorder never answers: the stop gives up on it after about 3 s.
  std::weak_ptr<RecordingShared> status = handle->shared();
  const auto began = std::chrono::steady_clock::now();
  stop_recording(std::move(handle), RecordStop::TooSlow);
  // The bound is twice the expected 3 s, which leaves room for a loaded machine yet still catches
  // a stop that waits for the held thread.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  EXPECT_TRUE(session.logged("recording: the rec thread did not end in time"));

  // Once let go, the thread ends by itself and lets go of the status.
  aac.release();
  // Polls for up to 30 s (3000 times 10 ms). The weak pointer expires when the last owner of the
  // shared status, here the abandoned thread, lets go of it.
  for (int i = 0; i < 3000 && !status.expired(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(status.expired());
  EXPECT_TRUE(session.taken().empty());  // after a stop request the thread writes no line
}

// Holds the chunk queue's sender as the real microphone's pacer does: a stop closes the queue.
struct FakeMic final : MicHandle {
  FakeMic(base::Sender<MicChunk> chunks, std::atomic<bool>* stopped) : chunks(std::move(chunks)), stopped(stopped) {}
  bool ended() const override { return false; }
  // Dropping the sender is what closes the queue, so the receiving side can see that no more
  // chunks will come.
  void stop() override {
    chunks.reset();
    *stopped = true;
  }
  base::Sender<MicChunk> chunks;
  std::atomic<bool>* stopped;
};

// The microphone opens but its keeper thread cannot start. The recording must then stop the
// microphone, report itself as on with mic false, and still run until it is asked to stop.
TEST(RecordingSession, WithoutAKeeperThreadTheRecordingGoesOnWithoutItsMicrophone) {
  Session session;
  std::atomic<bool> mic_stopped{false};
  auto services = session.services();
  services.open_mic = [&mic_stopped](const std::optional<std::string>&) -> base::Result<MicSource> {
    auto [tx, rx] = base::channel<MicChunk>(300);
    return MicSource{std::make_unique<FakeMic>(std::move(tx), &mic_stopped), std::move(rx)};
  };
  // Throws the same kind of error that std::thread throws when the system has no thread to give.
  services.start_keeper = [](std::string, std::function<void()>) -> base::NamedThread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto spec = session.spec();
  spec.mic = true;
  auto opened = open_recording(spec, 1, services);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecordingHandle>>(opened));
  auto handle = std::get<std::unique_ptr<RecordingHandle>>(std::move(opened));
  EXPECT_TRUE(session.logged("recording: no microphone keeper error="));
  EXPECT_TRUE(mic_stopped);
  ASSERT_EQ(spawn_rec_thread(*handle, false, true), std::nullopt);
  // Looks through all the lines so far and not just the latest, so a later line cannot hide the
  // one it waits for.
  auto mic_off = [&] {
    const auto lines = session.taken();
    return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.on && !l.mic; });
  };
  for (int i = 0; i < 300 && !mic_off(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(mic_off());
  EXPECT_TRUE(handle->status_line().on);
  stop_recording(std::move(handle), RecordStop::Asked);
  const auto lines = session.taken();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().reason, RecordStop::Asked);
}

// Feeds the recording in real time for about 1.5 s (45 pictures at 30 per second), then reads the
// finished file back. Sound, voices and video are each paced from the same start time, so a late
// pass of the loop is caught up and does not add drift.
TEST(RecordingSession, RecordsVideoGameSoundAndFriendsUntilAsked) {
  Session session;
  auto spec = session.spec();
  spec.voices = true;
  auto opened = open_recording(spec, 1, session.services());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RecordingHandle>>(opened));
  auto handle = std::get<std::unique_ptr<RecordingHandle>>(std::move(opened));
  ASSERT_EQ(spawn_rec_thread(*handle, true, false), std::nullopt);
  auto tap = handle->unit_tap();
  auto ring = new_record_audio_ring(*handle);

  const auto clip = testing::encode_pattern(128, 72, 45, 30);
  const auto start = RecordClock::now();
  // 7296 positions remain before the 32-bit wrap. At 960 per block the eighth block starts at
  // 4294966720 and the ninth at 384, so the wrap comes about 160 ms into the test.
  std::uint32_t friends_position = 4294960000u;  // the capture's positions wrap during the test
  int units = 0, pieces = 0, blocks = 0;
  bool gated = false;
  while (units < 45) {
    const auto now = RecordClock::now();
    const auto elapsed = now - start;
    // Offers every piece that is due, which may be several after a long sleep; the first is due at
    // once because zero is not later than the elapsed time.
    for (; pieces * 10ms <= elapsed; ++pieces) {
      GamePiece piece;
      piece.values.fill(3000);
      piece.instant = now;
      ring.offer(piece);
    }
    for (; blocks * 20ms <= elapsed; ++blocks, friends_position += 960) {
      MicBlock block;
      block.samples.fill(0.25f);
      block.position = friends_position;
      session.friends.try_send(block);
    }
    // Multiplying before dividing gives due times of 0, 33, 66 and 100 ms, so the rounding does
    // not add up. At most one unit goes out per pass, unlike the sound above.
    if (units * 100ms / 3 <= elapsed) {
      RecordUnit unit;
      unit.unit.data = std::make_shared<std::vector<std::uint8_t>>(clip.units[static_cast<std::size_t>(units)]);
      unit.unit.keyframe = clip.keyframes[static_cast<std::size_t>(units)];
      // 3000 ticks a picture at 30 pictures per second make a 90 kHz clock. It carries the media
      // time, while captured carries the local clock.
      unit.unit.timestamp = static_cast<std::uint32_t>(units) * 3000u;
      unit.captured = now;
      unit.width = 128;
      unit.height = 72;
      tap.offer(std::move(unit));
      ++units;
    }
    // units stays at 30 for several passes, so the flag keeps the gate from being sent again.
    // Closing it after about a second leaves time for lines both with and without friends.
    if (units == 30 && !gated) {
      send_record_gate(*handle, false, false);
      gated = true;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(rec_thread_stuck(*handle, RecordClock::now()), std::nullopt);
  // The counter is shared, so this copy keeps it readable after the handle is gone.
  const auto sent = tap.sent;
  stop_recording(std::move(handle), RecordStop::Asked);

  EXPECT_EQ(sent->load(), 45u);
  const auto lines = session.taken();
  // At least one line with friends on, one after the gate closed and the final one.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front().on);
  EXPECT_TRUE(lines.front().friends);
  EXPECT_FALSE(lines.front().mic);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.on && !l.friends; }));
  EXPECT_FALSE(lines.back().on);
  EXPECT_EQ(lines.back().reason, RecordStop::Asked);
  EXPECT_EQ(lines.back().seq, 7u);
  EXPECT_GE(session.keyframe_requests, 1);
  EXPECT_TRUE(session.friends_stopped);
  EXPECT_TRUE(session.logged("recording: the pump's units sent=45 dropped=0"));

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(session.dir)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].filename().string().find(" Game.mp4"), std::string::npos);
  const auto read = read_recording_info(files[0].string());
  ASSERT_TRUE(read.ok());
  const auto& info = read.value();
  EXPECT_TRUE(info.complete);
  // One video stream comes first, followed by the three sound tracks, which must all hold samples
  // even though no microphone was present.
  ASSERT_EQ(info.streams.size(), 4u);
  EXPECT_EQ(info.streams[0].samples, 45u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GT(info.streams[i].samples, 0u) << info.streams[i].name.value_or("?");
  }
}

}  // namespace
}  // namespace tovrin::stream
