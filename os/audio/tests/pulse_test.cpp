// The sound-server connection against the harness's private PulseAudio. Each test that unloads a
// device loads one of its own; the harness's test_sink, mic_src and virtual_mic stay.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include "os/audio/pulse.h"
#include "tests/support/command_output.h"

namespace tovrin::os::audio {
namespace {

using namespace std::chrono_literals;

// Polls f with a 50 ms sleep after each miss: 100 tries add up to about 5 s of waiting, 20 tries
// to about 1 s, plus whatever f itself takes. A condition that already holds returns without
// sleeping.
template <typename F>
bool eventually(F f, int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    if (f()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A null sink of the test's own, unloaded when the test ends (or earlier, on purpose).
class OwnSink {
 public:
  explicit OwnSink(std::string name) : name_(std::move(name)) {
    // pactl prints the index of the module it loaded; that text is kept because unloading needs
    // it, and an empty one means the load failed.
    module_ = tovrin::testing::command_output("pactl load-module module-null-sink sink_name=" + name_);
  }
  ~OwnSink() { unload(); }
  bool loaded() const { return !module_.empty(); }
  std::string monitor() const { return name_ + ".monitor"; }
  // Clearing module_ makes a second call do nothing, so a test may unload early and still let the
  // destructor run.
  void unload() {
    if (!module_.empty()) {
      std::system(("pactl unload-module " + module_).c_str());
      module_.clear();
    }
  }

 private:
  std::string name_;
  std::string module_;
};

std::unique_ptr<Pulse> connected() {
  auto p = Pulse::connect();
  EXPECT_TRUE(p.ok()) << p.error().message;
  return p.ok() ? std::move(p.value()) : nullptr;
}

// Keeps a sink busy at low latency, so its monitor delivers in small blocks.
std::unique_ptr<Stream> feed(Pulse& pulse, const std::string& sink, float level) {
  // The phase lives on the heap so that it carries over from one block to the next; restarting at
  // zero would put a click at block borders. One step is 1000/48000 of a turn, so a cycle takes 48
  // samples.
  auto phase = std::make_shared<double>(0);
  auto s = pulse.play(
      sink, 48000, 1,
      [phase, level](float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          out[i] = level * static_cast<float>(std::sin(*phase));
          *phase += 2 * std::numbers::pi * 1000 / 48000;
        }
      },
      [] {});
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? std::move(s.value()) : nullptr;
}

TEST(PulseConnection, ASilentServerFailsWithinTheLimit) {
  // A socket that accepts and never answers: the handshake waits on the deadline alone.
  char dir[] = "/tmp/tovrin-silent.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/native";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog lets the kernel complete the client's connect although accept is not called here,
  // so the client gets as far as waiting for a reply.
  ASSERT_EQ(listen(fd, 4), 0);
  const auto started = std::chrono::steady_clock::now();
  auto c = Connection::connect("tovrin test", "unix:" + path, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message.find("no answer within 300 ms"), std::string::npos) << c.error().message;
  EXPECT_LT(took, 5s);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);

  auto none = Connection::connect("tovrin test", "unix:/nonexistent/tovrin-no-server", 300ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message.rfind("no sound server", 0), 0u) << none.error().message;
}

TEST(PulseStreams, ClosingReturnsOnlyWhenNoCallbackCanRun) {
  auto pulse = connected();
  ASSERT_TRUE(pulse);
  auto tone = feed(*pulse, "test_sink", 0.5f);
  ASSERT_TRUE(tone);
  // The owner frees the buffer right after the stream goes: under AddressSanitizer a callback
  // that still ran would be a use after free.
  for (int round = 0; round < 20; ++round) {
    auto buffer = std::make_unique<std::vector<float>>(4800);
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::vector<float>* into = buffer.get();
    auto s = pulse->record(
        "test_sink.monitor", 48000, 1,
        [into, calls](const float* x, std::size_t n) {
          // Mono, so n frames are n samples; the min keeps a block longer than 4800 from writing
          // past the buffer.
          std::copy(x, x + std::min(n, into->size()), into->begin());
          ++*calls;
        },
        [] {});
    ASSERT_TRUE(s.ok()) << s.error().message;
    // Runs for 5, 15, 25 or 35 ms in turn (round 6 gives 5 + 2 * 10 = 25), so the close falls at
    // different points of the block delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 4 * 10));
    s.value().reset();
    // The counter is held by the test as well as the callback, so it outlives the stream and can
    // still be compared once reset has returned.
    const int after_close = calls->load();
    buffer.reset();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls->load(), after_close);
  }
}

TEST(PulseStreams, AChosenDeviceThatGoesEndsTheStreamAndADefaultOneMoves) {
  auto pulse = connected();
  ASSERT_TRUE(pulse);
  struct Case {
    Follow follow;
    bool fails;
  };
  for (Case c : {Case{Follow::Chosen, true}, Case{Follow::Default, false}}) {
    OwnSink sink("os_audio_going");
    ASSERT_TRUE(sink.loaded());
    auto tone = feed(*pulse, "os_audio_going", 0.3f);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto frames = std::make_shared<std::atomic<long>>(0);
    auto s = pulse->record(
        sink.monitor(), 48000, 1, [frames](const float*, std::size_t n) { *frames += static_cast<long>(n); },
        [failed] { failed->store(true); }, c.follow);
    ASSERT_TRUE(s.ok()) << s.error().message;
    // Sound must be flowing before the sink is unloaded, otherwise the frame count could not tell
    // a moved stream from one that had not started.
    ASSERT_TRUE(eventually([&] { return frames->load() > 0; }));
    sink.unload();
    if (c.fails) {
      EXPECT_TRUE(eventually([&] { return failed->load(); })) << "a chosen device that went was not noticed";
    } else {
      // Moved to another source: it goes on delivering and reports nothing.
      const long before = frames->load();
      // 4800 more frames are 0.1 s of sound at 48000 Hz, counted from after the unload.
      EXPECT_TRUE(eventually([&] { return frames->load() > before + 4800; }));
      EXPECT_FALSE(failed->load());
    }
    s.value().reset();
    tone.reset();
  }
}

TEST(PulsePeaks, AToneReadsLoudAndSilenceReadsAboutZero) {
  auto pulse = connected();
  ASSERT_TRUE(pulse);
  OwnSink loud("os_audio_tone");
  OwnSink quiet("os_audio_quiet");
  ASSERT_TRUE(loud.loaded() && quiet.loaded());
  // The tone comes from another program, as a session's sound would.
  char file[] = "/tmp/tovrin-tone.XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  {
    // 20 s of mono sound (960000 samples), so the tone is still playing while the polls below run.
    std::vector<float> tone(48000 * 20);
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
    }
    ASSERT_EQ(write(fd, tone.data(), tone.size() * sizeof(float)), static_cast<ssize_t>(tone.size() * sizeof(float)));
    close(fd);
  }
  // The shell starts pacat in the background and prints its process id; the redirects keep pacat's
  // own output out of the captured text.
  const std::string pid = tovrin::testing::command_output(
      std::string("pacat --playback --raw --format=float32le --rate=48000 --channels=1 ") +
      "--latency-msec=20 -d os_audio_tone " + file + " >/dev/null 2>&1 & echo $!");
  ASSERT_FALSE(pid.empty());
  // A stream of zeros keeps this sink busy, so its monitor delivers silence rather than nothing.
  auto silence = feed(*pulse, "os_audio_quiet", 0.0f);
  std::uint32_t session = kNoSinkInput;
  ASSERT_TRUE(eventually([&] {
    auto sinks = pulse->sinks();
    auto inputs = pulse->sink_inputs();
    if (!sinks || !inputs) {
      return false;
    }
    for (const auto& d : sinks.value()) {
      if (d.id == "os_audio_tone") {
        EXPECT_EQ(d.monitor_source, loud.monitor());
        for (const auto& i : inputs.value()) {
          // Both the sink and the process id have to match, which picks out pacat's stream.
          if (i.device == d.index && std::to_string(i.pid) == pid) {
            session = i.index;
          }
        }
      }
    }
    return session != kNoSinkInput;
  }));
  std::vector<float> got;
  EXPECT_TRUE(eventually(
      [&] {
        // One call reads a whole monitor, a single stream through that monitor, a silent monitor
        // and a missing source. Results keep the order of the targets, and the missing one yields
        // 0 without spoiling the rest. The 0.5 tone should peak between 0.4 and 0.6.
        got = pulse->peaks({{loud.monitor()}, {loud.monitor(), session}, {quiet.monitor()}, {"no_such_source"}});
        return got.size() == 4 && got[0] > 0.4f && got[1] > 0.4f;
      },
      20))
      << (got.empty() ? -1.0f : got[0]);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_LT(got[0], 0.6f);
  EXPECT_LT(got[2], 0.01f);
  EXPECT_EQ(got[3], 0.0f);
  std::system(("kill " + pid).c_str());
  unlink(file);
}

}  // namespace
}  // namespace tovrin::os::audio
