// What of the engine needs no sound server: the rings, the mixer with its jitter buffer
// and the render hook, and the capture path with the native hook or the engine's own stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "room/audio/capture_processor.h"
#include "room/audio/mixer.h"
#include "room/audio/sample_ring.h"

using namespace tovrin::room::audio;

namespace {

std::vector<std::int16_t> constant(int n, std::int16_t v) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(n), v);
}

// Fake native hooks: they record how they were called and change the samples in a visible way.
struct HookLog {
  int installed = 0;
  int initRate = 0;
  int initChannels = 0;
  int processed = 0;
  int lastFrames = 0;
  bool initBeforeProcess = true;
  float factor = -1.0f;  // -1 inverts, 0 zeroes
};
HookLog g_log;

void fake_installed() {
  ++g_log.installed;
}
void fake_init(std::int32_t rate, std::int32_t channels) {
  g_log.initRate = rate;
  g_log.initChannels = channels;
}
void fake_process(void*, std::int32_t frames, std::int32_t capacity, float* samples) {
  if (g_log.initRate == 0) {
    g_log.initBeforeProcess = false;
  }
  ++g_log.processed;
  g_log.lastFrames = frames;
  for (int i = 0; i < std::min(frames, capacity); ++i) {
    samples[i] *= g_log.factor;
  }
}

NativeAudioHooks capture_hooks() {
  NativeAudioHooks h;
  h.captureInitialize = fake_init;
  h.captureInstalled = fake_installed;
  h.captureProcess = fake_process;
  return h;
}

NativeAudioHooks render_hooks() {
  NativeAudioHooks h;
  h.renderInitialize = fake_init;
  h.renderInstalled = fake_installed;
  h.renderProcess = fake_process;
  return h;
}

std::vector<std::int16_t> render(Mixer& m) {
  std::vector<std::int16_t> out(kFrameSamples);
  m.render(out.data());
  return out;
}

// A steady clock the test moves by hand.
struct FakeClock {
  std::int64_t us = 0;
  Mixer::Clock fn() {
    return [this] { return us; };
  }
};

CaptureOptions plain() {
  return CaptureOptions{false, false, false};
}

}  // namespace

TEST(SampleRing, DropsWholeWritesThatDoNotFitAndKeepsOrderAcrossTheWrap) {
  SampleRing<int> ring(8);
  const int a[] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(ring.push(a, 6));
  EXPECT_FALSE(ring.push(a, 3));  // 6 + 3 > 8: nothing of it goes in
  EXPECT_EQ(ring.dropped(), 1u);
  EXPECT_EQ(ring.size(), 6u);
  int out[8] = {};
  ASSERT_EQ(ring.pop(out, 4), 4u);
  ASSERT_TRUE(ring.push(a, 6));  // wraps
  ASSERT_EQ(ring.pop(out, 8), 8u);
  const int want[] = {5, 6, 1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(std::equal(out, out + 8, want));
  EXPECT_EQ(ring.pop(out, 1), 0u);
}

TEST(Mixer, PlaysOnceTheFirstFrameHasWaitedTheSlotsDelayThenMixesAtEachVolume) {
  FakeClock clock;
  Mixer m(NativeAudioHooks{}, clock.fn());
  const int a = m.open();
  const int b = m.open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  m.setVolume(b, 0.5f);
  const auto ten = constant(kFrameSamples, 1000);
  ASSERT_TRUE(m.feed(a, ten.data(), 1, kFrameSamples));
  EXPECT_EQ(render(m), constant(kFrameSamples, 0)) << "a frame that has just come waits";
  ASSERT_TRUE(m.feed(a, ten.data(), 1, kFrameSamples));
  // Stereo input is mixed down: (3000 + 1000) / 2.
  std::vector<std::int16_t> stereo(2 * kFrameSamples * 2);
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    stereo[i] = 3000;
    stereo[i + 1] = 1000;
  }
  ASSERT_TRUE(m.feed(b, stereo.data(), 2, 2 * kFrameSamples));
  clock.us += std::min(m.playoutDelayUs(a), m.playoutDelayUs(b)) - 1;
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(render(m), constant(kFrameSamples, 0)) << "one microsecond short of the delay";
  clock.us = std::max(m.playoutDelayUs(a), m.playoutDelayUs(b));
  EXPECT_TRUE(m.ready()) << "the engine may mix the next frame at once";
  EXPECT_EQ(render(m), constant(kFrameSamples, 1000 + 1000));
  EXPECT_FALSE(m.ready()) << "both play already";
  EXPECT_EQ(render(m), constant(kFrameSamples, 1000 + 1000));

  const ReceiveLevels la = m.levels(a);
  EXPECT_NEAR(la.audioLevel, 1000 / 32767.0, 1e-6);
  EXPECT_NEAR(la.totalSamplesDuration, 0.02, 1e-9);
  EXPECT_NEAR(la.totalAudioEnergy, 2 * 0.01 * la.audioLevel * la.audioLevel, 1e-12);
  // The level is what arrived, before the volume.
  EXPECT_NEAR(m.levels(b).audioLevel, 2000 / 32767.0, 1e-6);
}

// One talk spurt of frames numbered from 1 over a clean link, with a run of them lost: the
// receiver above notices the loss when the next frame comes and hands up what it made for the
// lost ones (for at most 160 ms: stand-ins it concealed, and the last rebuilt from the copy the
// next packet carries), then that one.
// Each sample carries the millisecond of the sender's timeline it was sent at, so what plays
// tells where on that timeline playout is, and a concealment (played backwards, or fading)
// shows as not counting up.
TEST(Mixer, ConcealsALossFadingOutAndComesBackAtOnceWithoutALastingDelay) {
  struct Burst {
    const char* name;
    int lost;
    int standIns;
    bool breaks;
  };
  // The spurt started with the delay of a link not yet measured, so a frame more than the clean
  // link needs stays queued.
  const Burst bursts[] = {
      {"one frame, rebuilt from the next packet's copy and covered by the queue", 1, 1, false},
      {"three frames", 3, 3, true},
      {"eleven frames", 11, 11, true},
      {"a quarter of a second: the spurt ends", 25, 16, true},
  };
  constexpr int kBefore = 150;  // 1.5 s: the delay has settled to the clean link
  constexpr int kFrames = 250;
  constexpr int kLevel = 8000;
  const auto frameOf = [](int n) {
    std::vector<std::int16_t> f(kFrameSamples);
    for (std::size_t i = 0; i < f.size(); ++i) {
      f[i] = static_cast<std::int16_t>(kLevel + 10 * n + static_cast<int>(i) / 48);
    }
    return f;
  };
  // The sender's millisecond at the frame's end, when it played what came as it came.
  const auto sentMsOf = [](const std::vector<std::int16_t>& out) -> std::optional<int> {
    for (std::size_t i = Mixer::kRejoinSamples; i + 1 < kFrameSamples; ++i) {
      const int step = out[i + 1] - out[i];
      if (out[i] < kLevel || step < 0 || step > 1) {
        return std::nullopt;
      }
    }
    return out[kFrameSamples - 1] - kLevel;
  };
  const auto arrival = [](int n) { return std::int64_t{n} * 10000 + 1000; };
  for (const Burst& b : bursts) {
    SCOPED_TRACE(b.name);
    FakeClock clock;
    Mixer m(NativeAudioHooks{}, clock.fn());
    const int s = m.open();
    const int back = kBefore + b.lost + 1;  // the first frame that comes after the loss
    std::optional<std::int64_t> lagBefore;  // of playout behind the sender's timeline, µs
    std::optional<int> lastSent;
    std::optional<std::int64_t> backAt;
    std::vector<std::int64_t> lagsAfter;
    std::vector<int> floors;  // the quietest sample of each frame between the loss and the voice's return
    int next = 1;
    for (std::int64_t now = 5000; now < arrival(kFrames); now += 10000) {
      for (; next <= kFrames && arrival(next) <= now; ++next) {
        if (next > kBefore && next < back) {
          continue;
        }
        clock.us = arrival(next);
        for (int n = next == back ? back - b.standIns : next; n <= next; ++n) {
          ASSERT_TRUE(m.feed(s, frameOf(n).data(), 1, kFrameSamples, n < next - 1));
        }
      }
      clock.us = now;
      const auto out = render(m);
      const auto sent = sentMsOf(out);
      const std::int64_t lag = sent ? now - *sent * 1000 : 0;
      if (sent && floors.empty()) {
        if (lastSent) {
          EXPECT_EQ(*sent, *lastSent + 10) << "at " << now;
        }
        lagBefore = lagBefore ? lagBefore : std::optional(lag);
        lastSent = sent;
      } else if (!sent && !backAt && lastSent) {
        int floor = kLevel * 2;
        for (const std::int16_t v : out) {
          floor = std::min(floor, std::abs(static_cast<int>(v)));
        }
        floors.push_back(floor);
      } else if (!sent && !lastSent) {
        continue;  // before the spurt starts
      } else if (!backAt) {
        backAt = now;
        lagsAfter.push_back(lag);
      } else {
        ASSERT_TRUE(sent) << "a break after the voice came back, at " << now;
        lagsAfter.push_back(lag);
      }
    }
    ASSERT_TRUE(lagBefore);
    if (!b.breaks) {
      EXPECT_TRUE(floors.empty()) << "what the queue holds covers the loss";
      continue;
    }
    ASSERT_TRUE(backAt) << "the voice never came back";
    ASSERT_FALSE(floors.empty());
    EXPECT_GE(floors.front(), kLevel * 9 / 10) << "the first frame missing goes on at the voice's level to its end";
    EXPECT_TRUE(std::is_sorted(floors.rbegin(), floors.rend())) << "and fades from there";
    if (b.lost >= 7) {
      EXPECT_EQ(floors.back(), 0) << "into silence within 50 ms";
    }
    const bool spurtEnded = static_cast<std::size_t>(b.lost) * kFrameSamples > Mixer::kConcealLimitSamples;
    EXPECT_LE(*backAt - arrival(back), 10000 + (spurtEnded ? m.playoutDelayUs(s) : 0))
        << "the voice comes back at the first frame after it does";
    for (const std::int64_t lag : lagsAfter) {
      EXPECT_LE(lag, *lagBefore + 2000) << "and plays no later after it is sent than before";
    }
  }
}

TEST(Mixer, CutsATooDeepQueueBackToTheDelayAndFreesClosedSlots) {
  FakeClock clock;
  Mixer m(NativeAudioHooks{}, clock.fn());
  const int s = m.open();
  std::vector<std::int16_t> ramp(Mixer::kMaxSamples + 4 * kFrameSamples);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<std::int16_t>(i / kFrameSamples);
  }
  for (std::size_t at = 0; at < ramp.size(); at += kFrameSamples) {
    ASSERT_TRUE(m.feed(s, ramp.data() + at, 1, kFrameSamples));
  }
  const auto keep = kFrameSamples + static_cast<std::size_t>(m.playoutDelayUs(s) * kSampleRate / 1000000);
  const auto first = render(m);
  // Playout jumps to the newest frame plus the slot's delay: the oldest are skipped, not played late.
  EXPECT_EQ(first[0], static_cast<std::int16_t>((ramp.size() - keep) / kFrameSamples));
  EXPECT_EQ(first[kFrameSamples - 1],
            static_cast<std::int16_t>((ramp.size() - keep + kFrameSamples - 1) / kFrameSamples));
  EXPECT_EQ(m.levels(s).dropped, ramp.size() - keep);

  for (int i = 1; i < Mixer::kSlots; ++i) {
    ASSERT_GE(m.open(), 0);
  }
  EXPECT_EQ(m.open(), -1);
  m.close(s);
  EXPECT_FALSE(m.feed(s, ramp.data(), 1, kFrameSamples));
  EXPECT_EQ(m.open(), -1) << "freed by the audio thread, not at once";
  render(m);
  EXPECT_EQ(m.open(), s);
  EXPECT_EQ(m.levels(s).totalSamplesDuration, 0.0);
}

// One participant's talk spurts over a link: frames every 10 ms of the sender's time, each
// late by up to the link's jitter of that moment and never overtaking the one before; the
// audio thread renders every 10 ms at its own phase. Each frame's samples carry its number (twice
// it on even samples, one more on odd ones, which a concealment played backwards does not
// repeat), so what plays tells how long it waited.
struct Link {
  std::int64_t jitterUs = 0;
};
struct Played {
  std::vector<double> delaysMs;  // per frame played, from its arrival to its render
  int gaps = 0;                  // breaks in the middle of a spurt: a frame came too late
  std::uint64_t dropped = 0;
  std::uint64_t concealed = 0;  // frames
  std::size_t fed = 0;
};

Played play(const std::vector<Link>& seconds, std::int64_t renderPhaseUs, unsigned seed) {
  FakeClock clock;
  Mixer m(NativeAudioHooks{}, clock.fn());
  const int s = m.open();
  std::mt19937 rng(seed);
  // 800 ms of voice, then 300 ms of silence, which sends nothing.
  constexpr std::int64_t kSpurtUs = 800000;
  constexpr std::int64_t kCycleUs = 1100000;
  const std::int64_t endUs = static_cast<std::int64_t>(seconds.size()) * 1000000;
  std::vector<std::int64_t> arrivals;
  std::vector<std::int64_t> spurts;
  std::int64_t lastArrival = 0;
  for (std::int64_t sent = 0; sent < endUs; sent += 10000) {
    if (sent % kCycleUs >= kSpurtUs) {
      continue;
    }
    const std::int64_t jitter = seconds[static_cast<std::size_t>(sent / 1000000)].jitterUs;
    std::uniform_int_distribution<std::int64_t> late(0, jitter);
    lastArrival = std::max(lastArrival, sent + late(rng));
    arrivals.push_back(lastArrival);
    spurts.push_back(sent / kCycleUs);
  }
  Played out;
  out.fed = arrivals.size();
  std::size_t next = 0;
  std::vector<std::int16_t> frame(kFrameSamples);
  std::size_t lastPlayed = 0;  // numbered from 1
  bool broke = false;
  for (std::int64_t render = renderPhaseUs; render < endUs + 200000; render += 10000) {
    while (next < arrivals.size() && arrivals[next] <= render) {
      clock.us = arrivals[next];
      for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::int16_t>(2 * (next + 1) + i % 2);
      }
      EXPECT_TRUE(m.feed(s, frame.data(), 1, kFrameSamples));
      ++next;
    }
    clock.us = render;
    const auto mixed = ::render(m);
    // Past the start, over which a voice that comes back fades in.
    const std::int16_t even = mixed[kFrameSamples - 2];
    bool whole = even > 0 && even % 2 == 0;
    for (std::size_t i = Mixer::kRejoinSamples; whole && i < kFrameSamples; ++i) {
      whole = mixed[i] == even + static_cast<std::int16_t>(i % 2);
    }
    if (whole) {
      const auto n = static_cast<std::size_t>(even / 2);
      out.delaysMs.push_back(static_cast<double>(render - arrivals[n - 1]) / 1000.0);
      if (broke && n > 1 && spurts[n - 1] == spurts[lastPlayed - 1]) {
        ++out.gaps;
      }
      lastPlayed = n;
      broke = false;
    } else {
      broke = lastPlayed > 0;
    }
  }
  out.dropped = m.levels(s).dropped;
  out.concealed = m.levels(s).underruns;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::vector<Link> steady(int seconds, std::int64_t jitterUs) {
  return std::vector<Link>(static_cast<std::size_t>(seconds), Link{jitterUs});
}

TEST(Mixer, OnACleanLinkPlaysEveryFrameWithoutABreakAndSoonAfterItCame) {
  // Whatever the phase between the sender's frames and the audio thread's wake-ups.
  double sum = 0;
  const std::int64_t phases[] = {100, 2500, 5000, 7500, 9900};
  for (const std::int64_t phase : phases) {
    SCOPED_TRACE(phase);
    const Played p = play(steady(30, 1000), phase, 3);
    EXPECT_EQ(p.gaps, 0);
    EXPECT_EQ(p.dropped, 0u);
    EXPECT_EQ(p.delaysMs.size(), p.fed) << "every frame sent is played once";
    // The first spurt waits as for an unknown link; the link's own delay shows from the second.
    const std::vector<double> settled(p.delaysMs.begin() + 200, p.delaysMs.end());
    // A spurt starts at the first wake-up after its delay: at most a frame's time later.
    EXPECT_LT(*std::max_element(settled.begin(), settled.end()), 1.0 + Mixer::kMarginUs / 1000.0 + 10.0);
    sum += median(settled);
  }
  EXPECT_LT(sum / std::size(phases), 9.0);
}

TEST(Mixer, PlayoutDelayFollowsTheLinksJitterAsItRisesAndFalls) {
  std::vector<Link> link = steady(12, 1000);
  const std::vector<Link> rough = steady(12, 40000);
  link.insert(link.end(), rough.begin(), rough.end());
  const std::vector<Link> calm = steady(12, 1000);
  link.insert(link.end(), calm.begin(), calm.end());
  const Played p = play(link, 4000, 5);
  // About 73 frames per second of the link: 11 spurts of 80 frames in 12 s.
  const std::size_t perPhase = 11 * 80;
  ASSERT_GE(p.delaysMs.size(), 3 * perPhase - 40);
  const std::vector<double> quiet(p.delaysMs.begin() + 200, p.delaysMs.begin() + perPhase);
  const std::vector<double> jittery(p.delaysMs.begin() + perPhase + 240, p.delaysMs.begin() + 2 * perPhase);
  const std::vector<double> again(p.delaysMs.end() - perPhase + 320, p.delaysMs.end());
  EXPECT_LT(median(quiet), 10.0);
  EXPECT_GT(median(jittery), 25.0) << "it waits about as long as frames come late";
  EXPECT_LT(median(again), 10.0) << "and comes back down once they no longer do";
  // Only the first frames that came later than it had measured go short, and of what came no
  // more is skipped than the time concealed.
  EXPECT_LE(p.gaps, 4);
  EXPECT_LE(p.dropped, p.concealed * kFrameSamples);
}

TEST(Mixer, RunsTheNativeRenderHookOnEachMixedFrame) {
  g_log = HookLog{};
  FakeClock clock;
  Mixer m(render_hooks(), clock.fn());
  const int s = m.open();
  const auto v = constant(2 * kFrameSamples, 1200);
  ASSERT_TRUE(m.feed(s, v.data(), 1, 2 * kFrameSamples));
  clock.us += m.playoutDelayUs(s);
  EXPECT_EQ(render(m), constant(kFrameSamples, -1200));
  render(m);
  EXPECT_EQ(g_log.installed, 1);
  EXPECT_EQ(g_log.initRate, 48000);
  EXPECT_EQ(g_log.initChannels, 1);
  EXPECT_TRUE(g_log.initBeforeProcess);
  EXPECT_EQ(g_log.processed, 2);
  EXPECT_EQ(g_log.lastFrames, kFrameSamples);
}

TEST(CaptureProcessor, AppliesTheNativeCaptureHook) {
  struct Case {
    float factor;
    std::int16_t in;
    std::int16_t out;
  };
  for (const Case c : {Case{-1.0f, 5000, -5000}, Case{0.0f, 5000, 0}, Case{-1.0f, -32768, 32767}}) {
    g_log = HookLog{};
    g_log.factor = c.factor;
    CaptureProcessor p(capture_hooks());
    EXPECT_EQ(g_log.installed, 1) << "installed as it is built, before any frame";
    p.setOptions(plain());
    auto frame = constant(kFrameSamples, c.in);
    p.process(frame.data());
    EXPECT_EQ(frame, constant(kFrameSamples, c.out)) << "factor " << c.factor << " on " << c.in;
    EXPECT_TRUE(g_log.initBeforeProcess);
    EXPECT_EQ(g_log.initRate, 48000);
    EXPECT_EQ(g_log.initChannels, 1);
    EXPECT_EQ(g_log.lastFrames, kFrameSamples);
    EXPECT_EQ(p.frames(), 1u);
  }
}

TEST(CaptureProcessor, OwnNoiseSuppressionLowersSteadyNoiseOnlyWhenOn) {
  auto run = [](bool denoise) {
    CaptureProcessor p(NativeAudioHooks{});
    p.setOptions(CaptureOptions{false, denoise, false});
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 1500);
    double in = 0;
    double out = 0;
    std::vector<std::int16_t> frame(kFrameSamples);
    for (int f = 0; f < 200; ++f) {  // 2 s: long enough for the noise estimate to settle
      for (auto& s : frame) {
        s = static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0, 32767.0));
      }
      const bool measure = f >= 150;
      for (auto s : frame) {
        in += measure ? double(s) * s : 0;
      }
      p.process(frame.data());
      for (auto s : frame) {
        out += measure ? double(s) * s : 0;
      }
    }
    return 10 * std::log10(out / in);
  };
  EXPECT_LT(run(true), -10.0);
  EXPECT_NEAR(run(false), 0.0, 1e-9);
}

TEST(CaptureProcessor, EchoCancellerRemovesWhatThePlayedFramesLeakIntoTheMicrophone) {
  CaptureProcessor p(NativeAudioHooks{});
  p.setOptions(CaptureOptions{true, false, false});
  std::mt19937 rng(11);
  std::normal_distribution<double> voice(0, 3000);
  std::vector<std::int16_t> played(kFrameSamples);
  std::vector<std::int16_t> mic(kFrameSamples);
  std::vector<std::int16_t> delayed(kFrameSamples, 0);
  double in = 0;
  double out = 0;
  for (int f = 0; f < 300; ++f) {
    for (auto& s : played) {
      s = static_cast<std::int16_t>(std::clamp(voice(rng), -32768.0, 32767.0));
    }
    p.played(played.data());
    // The speaker reaches the microphone a frame later and at half the level.
    for (int i = 0; i < kFrameSamples; ++i) {
      mic[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(delayed[static_cast<std::size_t>(i)] / 2);
    }
    delayed = played;
    const bool measure = f >= 250;
    for (auto s : mic) {
      in += measure ? double(s) * s : 0;
    }
    p.process(mic.data());
    for (auto s : mic) {
      out += measure ? double(s) * s : 0;
    }
  }
  EXPECT_LT(10 * std::log10(out / in), -15.0);
}
