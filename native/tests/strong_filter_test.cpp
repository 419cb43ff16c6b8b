#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/src/capture/capture_hook_state.h"
#include "native/src/capture/standard_filter.h"
#include "native/src/native_log.h"
#include "native/tests/signals.h"

namespace tovrin::native {
namespace {

using namespace testing;

std::atomic<std::uint64_t> g_now_us{1'000'000};
std::uint64_t fake_now() {
  return g_now_us.load();
}

// A stand-in model whose output is recognisable, and which the test can hold back.
struct ModelControl {
  std::mutex m;
  std::condition_variable cv;
  bool build_open = true;
  bool process_open = true;
  std::atomic<int> builds{0};
  int hop = 480;
  bool fail = false;

  void open_all() {
    std::lock_guard lock(m);
    build_open = process_open = true;
    cv.notify_all();
  }
};

class MarkerModel : public StrongModel {
 public:
  explicit MarkerModel(ModelControl& c) : c_(c) {}
  int sample_rate() const override { return 48000; }
  int channels() const override { return 1; }
  int hop_size() const override { return c_.hop; }
  int frame_length() const override { return 480; }
  int lookahead() const override { return 1; }
  bool process(const float*, float* out) override {
    std::unique_lock lock(c_.m);
    c_.cv.wait(lock, [&] { return c_.process_open; });
    std::fill(out, out + kFrameSize, 0.25f);
    return true;
  }

 private:
  ModelControl& c_;
};

// Waits a bounded time for a worker thread to reach a state.
bool wait_for_state(CaptureHookState& s, StrongState want) {
  for (int i = 0; i < 5000; ++i) {
    if (s.strong_control.state.load() == static_cast<std::uint8_t>(want)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class StrongFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_unique<CaptureHookState>();
    state_->strong_control.clock.store(&fake_now);
    state_->strong_control.model_factory = [this]() -> base::Result<std::unique_ptr<StrongModel>> {
      control_.builds.fetch_add(1);
      std::unique_lock lock(control_.m);
      control_.cv.wait(lock, [&] { return control_.build_open; });
      if (control_.fail) {
        return base::make_error("model", "boom");
      }
      return std::unique_ptr<StrongModel>(std::make_unique<MarkerModel>(control_));
    };
    settings_.enabled = true;
    settings_.denoise = true;
    settings_.strong = true;
    settings_.agc = false;
    settings_.compressor = 0;
    settings_.click_filter = false;
    capture_initialize(*state_, 48000, 1);
  }
  void TearDown() override {
    control_.open_all();
    state_.reset();
  }

  // One frame, 10 ms after the previous one; returns the hook's output.
  Frame frame(Frame in = {}) {
    g_now_us.fetch_add(10'000);
    for (auto& v : in) {
      v *= 32768.0f;
    }
    capture_process(*state_, 480, 480, in.data());
    return in;
  }

  std::uint8_t reported() { return state_->strong_control.read_state(); }

  ModelControl control_;
  CaptureSettings settings_;
  std::unique_ptr<CaptureHookState> state_;
};

TEST_F(StrongFilter, StartsOnceAndAttachesOnceReady) {
  control_.build_open = false;
  capture_configure(*state_, settings_);
  EXPECT_EQ(state_->strong_control.state.load(), 1);
  frame(Noise(-30.0f).next());
  EXPECT_EQ(state_->chain->strong_link(), nullptr);  // standard filter alone meanwhile
  capture_configure(*state_, settings_);
  control_.open_all();
  ASSERT_TRUE(wait_for_state(*state_, StrongState::Ready));
  EXPECT_EQ(reported(), 2);
  frame();
  EXPECT_NE(state_->chain->strong_link(), nullptr);
  EXPECT_EQ(reported(), 3);
  EXPECT_EQ(control_.builds.load(), 1);

  // The hook idle for a second: running reads as ready until frames arrive again.
  g_now_us.fetch_add(1'000'000);
  EXPECT_EQ(reported(), 2);
  frame();
  EXPECT_EQ(reported(), 3);

  // Clearing the choice detaches; the next configure re-arms and a chosen frame attaches again.
  CaptureSettings off = settings_;
  off.strong = false;
  capture_configure(*state_, off);
  frame();
  EXPECT_EQ(state_->chain->strong_link(), nullptr);
  EXPECT_EQ(state_->strong_control.state.load(), 2);
  capture_configure(*state_, settings_);
  frame();
  EXPECT_EQ(reported(), 3);
}

TEST_F(StrongFilter, TheWorkersFramesReplaceTheStandardFilters) {
  capture_configure(*state_, settings_);
  ASSERT_TRUE(wait_for_state(*state_, StrongState::Ready));
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    Frame out = frame(Noise(-30.0f).next());
    // The marker (0.25 full scale, through the high-pass-free worker path and the limiter).
    seen = std::fabs(out[200] - 0.25f * 32768.0f) < 1.0f;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(seen);
}

TEST_F(StrongFilter, ALateWorkerIsCoveredByTheDelayedStandardFrameThenDetached) {
  control_.process_open = false;  // the worker takes frames and never hands one back
  capture_configure(*state_, settings_);
  ASSERT_TRUE(wait_for_state(*state_, StrongState::Ready));
  frame();
  ASSERT_EQ(reported(), 3);
  // latency_frames 2: the standard filter's frame of one frame earlier stands in. A chain
  // without the Strong filter, fed the same frames, shows what that frame was.
  CaptureHookState reference;
  CaptureSettings standard = settings_;
  standard.strong = false;
  capture_configure(reference, standard);
  capture_initialize(reference, 48000, 1);
  Noise noise(-30.0f);
  Frame previous{};  // the reference also gets the silent frame the Strong chain attached on
  capture_process(reference, 480, 480, previous.data());
  for (int i = 0; i < 8; ++i) {
    Frame in = noise.next();
    Frame expected = in;
    for (auto& v : expected) {
      v *= 32768.0f;
    }
    capture_process(reference, 480, 480, expected.data());
    Frame out = frame(in);
    EXPECT_EQ(out, previous) << i;
    previous = expected;
  }
  // 50 hand-overs are not judged; then 21 misses in the window detach the worker.
  for (int i = 0; i < 62; ++i) {
    frame();
  }
  EXPECT_NE(state_->chain->strong_link(), nullptr);  // 71 hand-overs: 21 judged misses
  frame();
  EXPECT_EQ(state_->chain->strong_link(), nullptr);
  EXPECT_EQ(reported(), 4);
  for (int i = 0; i < 5; ++i) {
    frame();
  }
  EXPECT_EQ(state_->chain->strong_link(), nullptr);  // stays off until a reset
  state_->strong_control.request_reset();
  EXPECT_EQ(reported(), 2);
  frame();
  EXPECT_NE(state_->chain->strong_link(), nullptr);
  EXPECT_EQ(reported(), 3);
}

TEST_F(StrongFilter, MissesCloserThanSevenMillisecondsDoNotCount) {
  control_.process_open = false;
  capture_configure(*state_, settings_);
  ASSERT_TRUE(wait_for_state(*state_, StrongState::Ready));
  for (int i = 0; i < 200; ++i) {
    g_now_us.fetch_sub(5'000);  // frames 5 ms apart
    frame();
  }
  EXPECT_NE(state_->chain->strong_link(), nullptr);
  EXPECT_EQ(state_->chain->strong_link()->misses, 0u);
}

TEST_F(StrongFilter, AModelThatCannotStartLeavesItUnavailable) {
  struct Case {
    bool fail;
    int hop;
    const char* log;
  };
  const Case cases[] = {
      {true, 480, "capture chain: the Strong filter could not start: the DeepFilterNet3 model did not load: boom"},
      {false, 441, "capture chain: the Strong filter could not start: hop 441 is not 10 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    TearDown();
    SetUp();
    control_.fail = c.fail;
    control_.hop = c.hop;
    std::mutex m;
    std::vector<std::string> lines;
    set_log_sink([&](LogLevel, std::string_view, std::string_view line) {
      std::lock_guard lock(m);
      lines.emplace_back(line);
    });
    capture_configure(*state_, settings_);
    bool unavailable = wait_for_state(*state_, StrongState::Unavailable);
    set_log_sink(nullptr);
    ASSERT_TRUE(unavailable);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end());
    state_->strong_control.request_reset();
    EXPECT_EQ(reported(), 5);
    frame();
    EXPECT_EQ(state_->chain->strong_link(), nullptr);
  }
}

// The two stand-in suppressors do what the chain needs: they lower a steady noise floor.
TEST(StandInSuppressors, LowerSteadyNoise) {
  StandardFilter standard;
  auto strong = make_default_strong_model();
  ASSERT_TRUE(strong.ok());
  Noise noise(-40.0f);
  float in_db = 0, standard_db = 0, strong_db = 0;
  for (int i = 0; i < 300; ++i) {
    Frame x = noise.next();
    Frame scaled = x;
    for (auto& v : scaled) {
      v *= 32768.0f;
    }
    Frame a{};
    float p = standard.process(scaled.data(), a.data());
    EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
    Frame b{};
    ASSERT_TRUE(strong.value()->process(x.data(), b.data()));
    in_db = frame_level_db(x.data(), kFrameSize);
    for (auto& v : a) {
      v /= 32768.0f;
    }
    standard_db = frame_level_db(a.data(), kFrameSize);
    strong_db = frame_level_db(b.data(), kFrameSize);
  }
  EXPECT_LT(standard_db, in_db - 6.0f);
  EXPECT_LT(strong_db, in_db - 6.0f);
}

}  // namespace
}  // namespace tovrin::native
