// Devices, endpoints, sessions, the test tone and microphone recording against the harness's
// private sound server (sinks test_sink and mic_src, microphone virtual_mic).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "native/src/call_bodies.h"
#include "native/src/voice/mic_path.h"
#include "os/audio/pulse.h"
#include "tests/support/command_output.h"

// Plays known sound into the harness's sinks and checks what the audio calls report about it. One
// global environment keeps both harness sinks running before the tests start. Sound sent to
// mic_src is what virtual_mic hears, so tests feed that sink to drive recording, probing and peak
// readings. Changes reach the sound server's lists with a delay, so tests poll snapshots through
// eventually(). The devices are shared by the tests, so changed volume and mute are put back, and
// devices a test adds are unloaded.
extern char** environ;

namespace tovrin::native {
namespace {

// Looks argv[0] up in PATH and returns without waiting, so the caller has to reap the child. The
// pointers in args lead into argv's own strings, which live until this function returns.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Endless zeros on standard input let pacat, given no file, play silence until it is killed
  // instead of stopping at end of input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/zero", O_RDONLY, 0);
  EXPECT_EQ(posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks until the child ends. A child killed by a signal gives -1, so 0 means a normal exit with
// success.
int run(std::vector<std::string> argv) {
  pid_t pid = spawn(std::move(argv));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tries f up to 100 times with 50 ms between tries, about 5 seconds plus the time f itself takes.
// f may run many times, so anything it consumes or stores has to bear repetition.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 100; ++i) {
    if (f())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A null sink left idle renders in blocks of two seconds and only takes a new stream's latency
// after the block: keep both sinks busy with silence, and wait until they consume in real time.
class Warm : public ::testing::Environment {
 public:
  void SetUp() override {
    auto p = os::audio::Pulse::connect();
    ASSERT_TRUE(p.ok()) << p.error().message;
    pulse_ = std::move(p.value());
    for (const char* sink : {"test_sink", "mic_src"}) {
      // Shared between the callback, which adds to it on the stream's thread, and counters_, which
      // SetUp polls; neither has to outlive the other.
      auto counter = std::make_shared<std::atomic<long>>(0);
      auto s = pulse_->play(
          sink, 48000, 1,
          [counter](float* out, std::size_t n) {
            std::fill(out, out + n, 0.0f);
            *counter += static_cast<long>(n);
          },
          [] {});
      ASSERT_TRUE(s.ok()) << s.error().message;
      streams_.push_back(std::move(s.value()));
      counters_.push_back(counter);
    }
    // At 48000 mono samples a second, 48000 means that the sink has taken one second of silence.
    // Each wait ends after about 5 seconds at the latest, and the tests then run anyway.
    for (auto& c : counters_) {
      for (int i = 0; i < 100 && c->load() < 48000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    // The streams were opened on this connection, so they are closed before it.
    streams_.clear();
    pulse_.reset();
  }

 private:
  std::unique_ptr<os::audio::Pulse> pulse_;
  std::vector<std::unique_ptr<os::audio::Stream>> streams_;
  std::vector<std::shared_ptr<std::atomic<long>>> counters_;
};
// Registration happens during static initialisation, before the tests run. GoogleTest owns the
// environment and deletes it, so nothing here may.
const auto* const kWarm = ::testing::AddGlobalTestEnvironment(new Warm);

// Takes a fresh snapshot on every call, so polling it sees devices come and go. A failed snapshot
// and an absent id both give nullopt.
std::optional<AudioEndpointSnapshot> endpoint(const std::string& id) {
  auto snap = calls::audio_sessions_snapshot();
  if (!snap.ok())
    return std::nullopt;
  for (auto& e : snap.value())
    if (e.id == id)
      return e;
  return std::nullopt;
}

TEST(AudioDevices, DefaultsAndMicrophones) {
  auto out = calls::audio_default_output();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out.value(), std::optional<std::string>("test_sink"));
  auto in = calls::audio_default_input();
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in.value(), std::optional<std::string>("virtual_mic"));

  auto mics = calls::capture_endpoints();
  ASSERT_TRUE(mics.ok()) << mics.error().message;
  bool found = false;
  for (const auto& m : mics.value()) {
    // Each sink also offers a monitor source, which could be recorded like a microphone but
    // carries the sink's own output.
    EXPECT_EQ(m.id.find(".monitor"), std::string::npos) << "monitors are not microphones: " << m.id;
    EXPECT_TRUE(m.capture);
    if (m.id == "virtual_mic") {
      found = true;
      EXPECT_FALSE(m.bluetooth);
      EXPECT_FALSE(m.hands_free);
      EXPECT_NE(m.format.find(" Hz "), std::string::npos) << m.format;
    }
  }
  EXPECT_TRUE(found);
}

TEST(AudioDevices, VolumeAndMuteRoundTripsAndUnknownIds) {
  struct Case {
    float set;
    float expect;
  };
  // Out-of-range values are clamped to 0..1, and NaN counts as full volume: -0.5 reads back as 0
  // and 1.7 as 1. The last case leaves the sink at 1.0, which the decibel check below relies on.
  for (Case c : {Case{0.5f, 0.5f}, Case{NAN, 1.0f}, Case{-0.5f, 0.0f}, Case{1.7f, 1.0f}, Case{INFINITY, 1.0f}}) {
    ASSERT_TRUE(calls::endpoint_set_volume("test_sink", c.set).ok()) << c.set;
    auto s = calls::endpoint_state("test_sink", false);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_NEAR(s.value().volume, c.expect, 0.01) << c.set;
  }
  ASSERT_TRUE(calls::endpoint_set_mute("virtual_mic", true).ok());
  EXPECT_TRUE(calls::endpoint_state("virtual_mic", true).value().muted);
  // Later tests record from this microphone, so it must not stay muted.
  ASSERT_TRUE(calls::endpoint_set_mute("virtual_mic", false).ok());
  EXPECT_FALSE(calls::endpoint_state("virtual_mic", true).value().muted);

  auto snap = endpoint("test_sink");
  ASSERT_TRUE(snap);
  EXPECT_NEAR(snap->volume, 1.0f, 0.01);
  // Full volume is exactly 0 dB, and anything lower is negative.
  EXPECT_EQ(snap->volume_db, 0.0f);
  ASSERT_TRUE(calls::endpoint_set_volume("test_sink", 0.5f).ok());
  snap = endpoint("test_sink");
  EXPECT_LT(snap->volume_db, 0.0f);
  // Puts the shared sink back to full volume for the tests that follow.
  ASSERT_TRUE(calls::endpoint_set_volume("test_sink", 1.0f).ok());

  for (auto r : {calls::endpoint_set_volume("no_such_sink", 1), calls::endpoint_set_mute("no_such_sink", true)}) {
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(r.error().message.rfind("no such device", 0), 0u) << r.error().message;
  }
  EXPECT_FALSE(calls::endpoint_state("no_such_sink", false).ok());
}

TEST(AudioSessions, APlayingProcessAppearsUnderItsSpeaker) {
  const pid_t player = spawn({"pacat", "--playback", "-d", "mic_src", "--raw"});
  std::optional<AudioSessionSnapshot> seen;
  EXPECT_TRUE(eventually([&] {
    auto e = endpoint("mic_src");
    if (!e)
      return false;
    // The warm-up stream plays on mic_src too, so the session is picked by the player's pid, not
    // by its position.
    for (auto& s : e->sessions)
      if (s.pid == static_cast<std::uint32_t>(player))
        seen = s;
    return seen.has_value();
  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->process_name, "pacat");
  EXPECT_EQ(seen->state, AudioSessionState::Active);
  auto main = endpoint("test_sink");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->is_default);
  EXPECT_TRUE(main->is_default_comms);
  EXPECT_FALSE(endpoint("mic_src")->is_default);

  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(player)).kind, ChildState::Kind::Running);
  kill(player, SIGTERM);
  // Ended and not yet reaped: the exit is still visible.
  EXPECT_TRUE(eventually(
      [&] { return calls::process_state(static_cast<std::uint32_t>(player)).kind == ChildState::Kind::Ended; }));
  // Reaping has to come after the poll above: once waitpid has taken the exit status, the pid
  // reads as Gone and Ended can no longer be seen.
  waitpid(player, nullptr, 0);
  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(player)).kind, ChildState::Kind::Gone);
}

TEST(AudioSessions, HotPluggedSpeakerComesAndGoes) {
  // pactl prints the index of the loaded module, and unload-module needs that index to remove this
  // sink.
  const std::string module =
      tovrin::testing::command_output("pactl load-module module-null-sink sink_name=hotplug_sink");
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(eventually([] { return endpoint("hotplug_sink").has_value(); }));
  ASSERT_EQ(run({"pactl", "unload-module", module}), 0);
  EXPECT_TRUE(eventually([] { return !endpoint("hotplug_sink").has_value(); }));
}

TEST(TestTone, PlaysOnTheChosenSpeakerAndRefusesUnknownOnes) {
  auto pulse = os::audio::Pulse::connect();
  ASSERT_TRUE(pulse.ok()) << pulse.error().message;
  std::atomic<float> loudest{0};
  // The sink's monitor carries what the sink plays, so the tone is measured on the device itself.
  // The recording has to run before the tone starts.
  auto monitor = pulse.value()->record(
      "test_sink.monitor", 48000, 1,
      [&](const float* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
          loudest.store(std::max(loudest.load(), std::fabs(s[i])));
      },
      [] {});
  ASSERT_TRUE(monitor.ok()) << monitor.error().message;
  // 4410 samples at 44100 Hz last 100 ms. The amplitude 16000 of 32768 is about 0.49, well above
  // the 0.3 expected below.
  std::vector<std::int16_t> tone(4410);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0));
  auto r = calls::test_tone_play(std::string("test_sink"), std::nullopt, tone, 44100);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Read without polling, so the call must not return before the tone has been heard.
  EXPECT_GT(loudest.load(), 0.3f);

  // A chosen speaker that matches neither by id nor by name is an error; the tone does not move to
  // the default speaker.
  auto wrong = calls::test_tone_play(std::string("nope"), std::string("Null Output"), tone, 44100);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "The chosen speaker is not connected. Plug it in or pick another.");
  // An empty tone counts as success even with no speaker chosen.
  EXPECT_TRUE(calls::test_tone_play(std::nullopt, std::nullopt, {}, 48000).ok());
}

TEST(VoiceNoteMicrophone, RecordsWhatTheDefaultMicrophoneHears) {
  auto pulse = os::audio::Pulse::connect();
  ASSERT_TRUE(pulse.ok());
  // Declared before feed, whose callback refers to it. Locals are destroyed in reverse order, so
  // the stream ends while phase still exists.
  double phase = 0;
  auto feed = pulse.value()->play(
      "mic_src", 48000, 1,
      [&](float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          out[i] = static_cast<float>(0.5 * std::sin(phase));
          // 1000 Hz at 48000 samples a second is one cycle every 48 samples. Keeping the phase
          // across callbacks avoids a jump between blocks.
          phase += 2 * std::numbers::pi * 1000 / 48000;
        }
      },
      [] {});
  ASSERT_TRUE(feed.ok());
  // 0 lets the recording run, and storing 1 ends it and keeps the note. record_microphone blocks
  // this thread, so another thread has to store the 1.
  voice::RecordingState state{0};
  std::vector<float> levels;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    state.store(1);
  });
  auto outcome = voice::record_microphone(std::nullopt, state, [&](float db) {
    levels.push_back(db);
    return true;
  });
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the whole program.
  stopper.join();
  ASSERT_TRUE(std::holds_alternative<voice::FinishedNote>(outcome))
      << (std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome) : "cancelled");
  const auto& note = std::get<voice::FinishedNote>(outcome);
  // The stop comes after 400 ms; the low bound leaves room for the time the stream takes to start.
  EXPECT_GT(note.duration_ms, 100u);
  ASSERT_FALSE(levels.empty());
  // An amplitude of 0.5 is about -6 dB at its peak and -9 dB as RMS, so -20 tells the tone from
  // silence by either measure.
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), -20.0f);
  EXPECT_TRUE(voice::decode_voice_note(note.ogg).ok());
}

TEST(MicProbe, MeasuresWhatEachMicrophoneHearsBetweenReads) {
  // Reading with no probe running gives an empty list, not an error.
  EXPECT_TRUE(calls::mic_probe_read().empty());
  // The first argument lists ids to leave out; empty, it probes all the microphones found.
  auto mics = calls::mic_probe_start({}, false);
  ASSERT_TRUE(mics.ok()) << mics.error().message;
  bool has_mic = false;
  for (const auto& m : mics.value()) {
    EXPECT_EQ(m.id.find(".monitor"), std::string::npos);
    has_mic |= m.id == "virtual_mic";
  }
  EXPECT_TRUE(has_mic);

  auto pulse = os::audio::Pulse::connect();
  ASSERT_TRUE(pulse.ok());
  double phase = 0;
  std::atomic<bool> loud{true};
  auto feed = pulse.value()->play(
      "mic_src", 48000, 1,
      [&](float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          out[i] = loud ? static_cast<float>(0.5 * std::sin(phase)) : 0.0f;
          phase += 2 * std::numbers::pi * 700 / 48000;
        }
      },
      [] {});
  ASSERT_TRUE(feed.ok());
  auto reading = [] {
    for (const auto& r : calls::mic_probe_read())
      if (r.id == "virtual_mic")
        return r;
    return ProbeReading{};
  };
  ProbeReading first;
  EXPECT_TRUE(eventually([&] {
    // Each read starts a new peak window, so the reading that ends the poll is kept in first and
    // not fetched again.
    first = reading();
    return first.sound_ms >= 200;
  }));
  EXPECT_GT(first.peak_db, -20.0f);
  EXPECT_FALSE(first.only_zeros);
  EXPECT_FALSE(first.failed);
  loud = false;
  feed.value().reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first wait and this read use up the tone still in the buffers and start a new peak window.
  // Without them the tail of the tone could land in the quiet reading.
  reading();  // what is still in flight
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProbeReading quiet = reading();
  EXPECT_LT(quiet.peak_db, -60.0f);           // only what came since the last read
  EXPECT_GE(quiet.sound_ms, first.sound_ms);  // counts run from the start

  // Starting again replaces the running probe without a stop in between, this time leaving
  // virtual_mic out.
  auto without = calls::mic_probe_start({"virtual_mic"}, false);
  ASSERT_TRUE(without.ok());
  for (const auto& m : without.value()) {
    EXPECT_NE(m.id, "virtual_mic");
  }
  calls::mic_probe_stop();
  EXPECT_TRUE(calls::mic_probe_read().empty());
}

// A device of the test's own, unloaded on purpose mid-stream (the harness's devices stay).
class OwnModule {
 public:
  // id_ keeps the index that pactl prints; it stays empty when nothing was printed, and loaded()
  // then reports false.
  explicit OwnModule(const std::string& args) : id_(tovrin::testing::command_output("pactl load-module " + args)) {}
  ~OwnModule() { unload(); }
  bool loaded() const { return !id_.empty(); }
  // Clearing id_ makes a second call do nothing, so a test can unload early and the destructor
  // still runs harmlessly. It takes no lock: a thread that calls it must be joined before the
  // object goes.
  void unload() {
    if (!id_.empty()) {
      run({"pactl", "unload-module", id_});
      id_.clear();
    }
  }

 private:
  std::string id_;
};

// The phase is held by shared_ptr because the callback goes on running after this function
// returns. The tone lasts as long as the returned stream, which must go before pulse. On failure
// the test is marked failed and the result is null.
std::unique_ptr<os::audio::Stream> tone_into(os::audio::Pulse& pulse, const std::string& sink) {
  auto phase = std::make_shared<double>(0);
  auto s = pulse.play(
      sink, 48000, 1,
      [phase](float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          out[i] = static_cast<float>(0.5 * std::sin(*phase));
          *phase += 2 * std::numbers::pi * 700 / 48000;
        }
      },
      [] {});
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? std::move(s.value()) : nullptr;
}

TEST(MicProbe, AMicrophoneThatGoesReadsFailedAndRestartsLeaveNoStreamBehind) {
  auto pulse = os::audio::Pulse::connect();
  ASSERT_TRUE(pulse.ok());
  auto feed = tone_into(*pulse.value(), "mic_src");
  // Starting and replacing probes while sound flows: a ring freed under a live stream shows up
  // here under AddressSanitizer.
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(calls::mic_probe_start({}, false).ok());
    // Waits 0, 10 and 20 ms in turn, so probes are replaced at different ages, some right after
    // they start.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (round % 3)));
  }
  calls::mic_probe_stop();

  // Remapping the sink's monitor gives a source that hears the tone from feed but can be removed
  // without touching virtual_mic.
  OwnModule mic("module-remap-source source_name=probe_gone master=mic_src.monitor");
  ASSERT_TRUE(mic.loaded());
  auto mics = calls::mic_probe_start({}, false);
  ASSERT_TRUE(mics.ok()) << mics.error().message;
  auto reading = [] {
    for (const auto& r : calls::mic_probe_read())
      if (r.id == "probe_gone")
        return std::optional(r);
    return std::optional<ProbeReading>();
  };
  // Waits for measured sound first, so that the failure seen later comes from the unload and not
  // from a stream that never started.
  ASSERT_TRUE(eventually([&] {
    auto r = reading();
    return r && r->sound_ms > 0;
  }));
  EXPECT_FALSE(reading()->failed);
  mic.unload();
  EXPECT_TRUE(eventually([&] {
    auto r = reading();
    return r && r->failed;
  })) << "the probe did not notice its microphone go";
  ASSERT_TRUE(reading());  // a failed microphone stays in the list
  calls::mic_probe_stop();
}

TEST(TestTone, ASpeakerThatHoldsNewSoundBeforePlayingItIsNotUnanswered) {
  // A fresh null sink renders its first 2-second block at once and takes a new stream's sound only
  // after it: the short tone ends well past its own length and the usual margin.
  OwnModule speaker("module-null-sink sink_name=tone_late");
  ASSERT_TRUE(speaker.loaded());
  // 4800 samples at 48000 Hz last 100 ms. Only the call's answer matters here, so a constant level
  // does as sound.
  std::vector<std::int16_t> tone(4800, 4000);
  const auto started = std::chrono::steady_clock::now();
  auto r = calls::test_tone_play(std::string("tone_late"), std::nullopt, tone, 48000);
  EXPECT_TRUE(r.ok())
      << r.error().message << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
      << " ms";
}

TEST(ChosenDevices, AVanishingSpeakerOrMicrophoneEndsWithItsMessage) {
  {
    OwnModule speaker("module-null-sink sink_name=tone_gone");
    ASSERT_TRUE(speaker.loaded());
    // Three seconds of sound, so the unload after 500 ms falls in the middle of playing.
    std::vector<std::int16_t> tone(48000 * 3);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 500 * i / 48000.0));
    std::thread unplug([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      speaker.unload();
    });
    auto r = calls::test_tone_play(std::string("tone_gone"), std::nullopt, tone, 48000);
    // Joined before the assertion, which may return early, and before speaker is destroyed,
    // because the thread uses it.
    unplug.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "The speaker stopped while playing.");
  }
  {
    OwnModule mic(
        "module-remap-source source_name=note_gone master=mic_src.monitor "
        "source_properties=device.description=NoteGone");
    ASSERT_TRUE(mic.loaded());
    voice::RecordingState state{0};
    std::thread unplug([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      mic.unload();
    });
    std::atomic<bool> returned{false};
    // Stores 2 once the recording has returned or after about 5 seconds, so a recording that
    // misses the loss of its microphone is cancelled and fails the test instead of hanging it.
    std::thread give_up([&] {
      for (int i = 0; i < 100 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state.store(2);
    });
    // The microphone is chosen by its description, NoteGone, not by its source name note_gone.
    auto outcome = voice::record_microphone(std::string("NoteGone"), state, [](float) { return true; });
    returned = true;
    unplug.join();
    give_up.join();
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << "the note went on without its microphone";
    EXPECT_EQ(std::get<std::string>(outcome), "the microphone stopped working");
  }
}

TEST(AudioSessions, PeaksFollowWhatPlays) {
  // The tone comes from another program, so it is a session of its own.
  char file[] = "/tmp/tovrin-peak.XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  // Twenty seconds of sound outlast the 5-second poll, so the player is still running when the
  // peaks are read.
  std::vector<float> tone(48000 * 20);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
  ASSERT_EQ(::write(fd, tone.data(), tone.size() * sizeof(float)), static_cast<ssize_t>(tone.size() * sizeof(float)));
  close(fd);
  // The file has no header, so format, rate and channels must match the samples written above.
  const pid_t player = spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                              "--latency-msec=20", "-d", "mic_src", file});
  std::optional<AudioEndpointSnapshot> seen;
  // The tone peaks at 0.5. Device and session must both exceed 0.4 in the same snapshot, and the
  // silent warm-up session on this sink is skipped by pid.
  EXPECT_TRUE(eventually([&] {
    seen = endpoint("mic_src");
    if (!seen || seen->peak < 0.4f)
      return false;
    for (auto& s : seen->sessions)
      if (s.pid == static_cast<std::uint32_t>(player))
        return s.peak > 0.4f;
    return false;
  })) << (seen ? seen->peak : -1.0f);
  // Read while the player still runs; after the kill the microphone would fall silent.
  auto mic = calls::endpoint_state("virtual_mic", true);
  ASSERT_TRUE(mic.ok()) << mic.error().message;
  EXPECT_GT(mic.value().peak, 0.4f);
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);
  unlink(file);
  // test_sink plays only the warm-up's silence.
  auto quiet = endpoint("test_sink");
  ASSERT_TRUE(quiet);
  EXPECT_LT(quiet->peak, 0.01f);
}

}  // namespace
}  // namespace tovrin::native
