#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "room/server/uplink_estimate.h"

using tovrin::room::UplinkEstimate;

namespace {

// A sender that encodes 30 frames a second at the server's target (at most 8000 kbit/s, as the
// stream helper caps it) into a link of `link_kbps` with one queue ahead of it, as TCP behind a
// capped line is. The server asks the estimate every 200 ms, as its tick does.
struct LinkRun {
  std::deque<std::pair<std::int64_t, double>> targets;  // (ms, kbps)
  double sent_kbps_after_20s = 0;                       // from the measured start, 20 s unless told
  double largest_queue_after_20s_ms = 0;
};

// `still_bits`: every frame that size whatever the target, as a screen that does not change.
// `narrow_from_ms`: the link is wide (100 Mbit/s) until then.
LinkRun simulate(double link_kbps, std::int64_t seconds, double frames_per_second = 30,
                 std::optional<double> still_bits = std::nullopt, std::int64_t narrow_from_ms = 0,
                 std::int64_t measure_from_ms = 20'000) {
  constexpr std::int64_t kBaseDelayMs = 20;
  constexpr std::uint32_t kStampStart = 4'000'000'000u;  // wraps within the run
  struct InFlight {
    std::int64_t arrival_ms;
    std::int64_t bytes;
    std::uint32_t stamp;
  };
  UplinkEstimate estimate;
  LinkRun run;
  std::deque<InFlight> in_flight;
  double link_free_ms = 0;
  double sending_kbps = 5000;
  double sent_bits = 0;
  const double frame_ms = 1000.0 / frames_per_second;
  double next_frame_ms = 0;
  const std::int64_t end_ms = seconds * 1000;
  // Millisecond by millisecond: frames reach the server in order and are heard when they arrive.
  for (std::int64_t now = 0; now < end_ms; ++now) {
    while (!in_flight.empty() && in_flight.front().arrival_ms <= now) {
      estimate.on_frame(now, in_flight.front().bytes, std::pair(7u, in_flight.front().stamp));
      in_flight.pop_front();
    }
    if (now % 200 == 0 && now > 0) {
      const double kbps = static_cast<double>(estimate.target(now)) / 1000;
      sending_kbps = std::min(kbps, 8000.0);
      run.targets.emplace_back(now, kbps);
    }
    if (static_cast<double>(now) >= next_frame_ms) {
      next_frame_ms += frame_ms;
      const double bits = still_bits.value_or(sending_kbps * 1000 / frames_per_second);
      link_free_ms =
          std::max(link_free_ms, static_cast<double>(now)) + bits / (now < narrow_from_ms ? 100'000 : link_kbps);
      const auto arrival_ms = static_cast<std::int64_t>(link_free_ms) + kBaseDelayMs;
      if (now >= measure_from_ms) {
        sent_bits += bits;
        run.largest_queue_after_20s_ms =
            std::max(run.largest_queue_after_20s_ms, static_cast<double>(arrival_ms - now - kBaseDelayMs));
      }
      in_flight.push_back(
          {arrival_ms, static_cast<std::int64_t>(bits / 8), kStampStart + static_cast<std::uint32_t>(now * 90)});
    }
  }
  run.sent_kbps_after_20s = sent_bits / static_cast<double>(end_ms - measure_from_ms);
  return run;
}

TEST(UplinkEstimate, TheTargetSettlesAtWhatACappedLinkCarries) {
  struct Case {
    double link_kbps;
    double settled_within_s;  // target at most 1.2 × the link from then on
  };
  for (const Case c : {Case{4000, 8}, Case{2000, 8}, Case{6000, 8}, Case{1000, 12}}) {
    const LinkRun run = simulate(c.link_kbps, 60);
    const std::int64_t from_ms = static_cast<std::int64_t>(c.settled_within_s * 1000);
    double highest = 0;
    for (const auto& [ms, kbps] : run.targets) {
      if (ms >= from_ms) {
        highest = std::max(highest, kbps);
      }
    }
    EXPECT_LE(highest, c.link_kbps * 1.2) << c.link_kbps << " kbit/s link: the target stays above it";
    EXPECT_GE(run.sent_kbps_after_20s, c.link_kbps * 0.7)
        << c.link_kbps << " kbit/s link: the target sits far below it";
    EXPECT_LT(run.largest_queue_after_20s_ms, 600)
        << c.link_kbps << " kbit/s link: the queue ahead of it keeps growing";
  }
}

TEST(UplinkEstimate, ACapUnderAFullStreamCutsToItNotToTheFloor) {
  // 8000 kbit/s for 15 s, then a 4000 kbit/s line: the queue of the first seconds comes late and
  // has crossed within 10 s.
  const LinkRun run = simulate(4000, 60, 30, std::nullopt, 15'000, 25'000);
  double lowest = 1e9;
  for (const auto& [ms, kbps] : run.targets) {
    if (ms >= 15'000) {
      lowest = std::min(lowest, kbps);
    }
  }
  EXPECT_GE(lowest, 900) << "cut to the floor";
  EXPECT_GE(run.sent_kbps_after_20s, 4000 * 0.7);
  EXPECT_LT(run.largest_queue_after_20s_ms, 600);
}

TEST(UplinkEstimate, AWideLinkKeepsAHighTargetAndAStillScreenHoldsIt) {
  const LinkRun wide = simulate(100'000, 30);
  EXPECT_GE(wide.targets.back().second, 8000) << "a link that carries all is kept below the sender's cap";
  EXPECT_LT(wide.largest_queue_after_20s_ms, 10);

  // One small frame a second on a 4000 kbit/s link: nothing queues, so nothing falls.
  const LinkRun still = simulate(4000, 30, 1, 40'000);
  for (std::size_t i = 1; i < still.targets.size(); ++i) {
    EXPECT_GE(still.targets[i].second, still.targets[i - 1].second) << "at " << still.targets[i].first << " ms";
  }
  EXPECT_GE(still.targets.back().second, 8000);
}

TEST(UplinkEstimate, ASecondWithoutVideoHoldsAndABigBurstAloneDoesNotCut) {
  UplinkEstimate estimate(8'000'000);
  // Audio only: bytes but no stamps, nothing to judge by.
  for (std::int64_t ms = 0; ms <= 5000; ms += 20) {
    estimate.on_frame(ms, 100, std::nullopt);
  }
  EXPECT_EQ(estimate.target(5000), UplinkEstimate::kStartBps);
  EXPECT_EQ(estimate.queue_ms(), std::nullopt);

  // A keyframe that takes 400 ms to cross, then frames on time again within the same second: the
  // least delay of the second is what stays queued, and none did: the target goes up.
  std::int64_t now = 6000;
  for (int i = 0; i < 30; ++i, now += 33) {
    const std::int64_t late = i == 3 ? 400 : 0;
    estimate.on_frame(now + late, 15'000, std::pair(1u, static_cast<std::uint32_t>(now * 90)));
  }
  EXPECT_EQ(estimate.target(now + 100), UplinkEstimate::kStartBps * 108 / 100);
  ASSERT_TRUE(estimate.queue_ms());
  EXPECT_LT(*estimate.queue_ms(), 1.0);

  // Then every frame of a second late by half a second more than before: a standing queue, cut
  // to a quarter below what arrived (30 × 15 kB over the second, 3.6 Mbit/s) so that it drains.
  const std::int64_t start = now + 100;
  for (int i = 0; i < 30; ++i, now += 33) {
    estimate.on_frame(now + 500, 15'000, std::pair(1u, static_cast<std::uint32_t>(now * 90)));
  }
  EXPECT_NEAR(estimate.target(start + 1000), 2'700'000, 30'000);
}

// A link that stalls for a second lets through only a third of it, all late: the cut is by what
// the link carried before, not by the stalled second.
TEST(UplinkEstimate, AStallCutsByWhatTheLinkCarriedBefore) {
  UplinkEstimate estimate(8'000'000);
  std::int64_t now = 0;
  auto second = [&](std::int64_t late_ms, int frames) {
    const std::int64_t start = now;
    for (int i = 0; i < frames; ++i, now += 33) {
      estimate.on_frame(now + late_ms, 15'000, std::pair(1u, static_cast<std::uint32_t>(now * 90)));
    }
    now = start + 1000;
    return estimate.target(now);
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(second(0, 30), 3'600'000);
  }
  // 3.6 Mbit/s arrived in the seconds before; 1.2 Mbit/s in the stalled one, 500 ms late.
  EXPECT_NEAR(second(500, 10), 2'700'000, 30'000);
}

// A wide link that goes dark for a second: what was sent meanwhile waits, then rushes out behind
// the first retransmission (up to most of a second later), faster than it was captured. The link
// is as wide as before, so the target does not fall, wherever the rush falls in the server's
// seconds.
TEST(UplinkEstimate, AnOutagesBacklogRushingOutDoesNotCut) {
  struct Case {
    std::int64_t resume_after_ms;  // from the outage's end to the first frame through
    std::int64_t rush_ms;          // each waiting frame's time on the link
  };
  for (const Case c : {Case{0, 1}, Case{150, 1}, Case{300, 8}, Case{450, 8}, Case{600, 8}, Case{750, 1}, Case{900, 8},
                       Case{1050, 4}}) {
    SCOPED_TRACE(testing::Message() << "resumes " << c.resume_after_ms << " ms late, " << c.rush_ms << " ms a frame");
    UplinkEstimate estimate(8'000'000);
    constexpr std::int64_t kDarkFromMs = 5000;
    constexpr std::int64_t kDarkMs = 1000;
    const std::int64_t resume = kDarkFromMs + kDarkMs + c.resume_after_ms;
    std::int64_t link_free_ms = 0;
    std::int64_t before = 0;
    std::int64_t lowest = INT64_MAX;
    std::deque<std::pair<std::int64_t, std::uint32_t>> in_flight;  // arrival, stamp
    for (std::int64_t now = 0; now < 12'000; ++now) {
      if (now % 33 == 0) {
        // 15 kB frames, 3.6 Mbit/s, on a link of 20 ms one way.
        const std::int64_t leaves = now >= kDarkFromMs && now < resume ? resume : now;
        link_free_ms = std::max(link_free_ms, leaves) + c.rush_ms;
        in_flight.emplace_back(link_free_ms + 20, static_cast<std::uint32_t>(now * 90));
      }
      while (!in_flight.empty() && in_flight.front().first <= now) {
        estimate.on_frame(now, 15'000, std::pair(1u, in_flight.front().second));
        in_flight.pop_front();
      }
      if (now % 200 == 0 && now > 0) {
        const std::int64_t target = estimate.target(now);
        if (now <= kDarkFromMs) {
          before = target;
        } else {
          lowest = std::min(lowest, target);
        }
      }
    }
    EXPECT_GE(lowest, before);
  }
}

// 30 frames of 15 kB a second (3.6 Mbit/s) for 12 s, the server asking every 200 ms. The frame
// captured at t ms reaches the link `late_ms(t)` later (an encoder behind on a busy machine),
// then waits `queue_ms(t)` ahead of the server beyond the link's 20 ms, in order as on TCP. The
// sender's clock is not the capture clock, and wraps within the run.
std::vector<std::int64_t> run_targets(const std::function<double(double)>& late_ms,
                                      const std::function<double(double)>& queue_ms, bool send_stamps) {
  constexpr std::uint32_t kSendClockStart = 4'294'000'000u;
  struct Frame {
    std::int64_t arrival_ms;
    std::uint32_t captured;
    std::uint32_t sent;
  };
  std::deque<Frame> frames;
  double last_sent = 0;
  std::int64_t last_arrival = 0;
  for (double t = 0; t < 12'000; t += 1000.0 / 30) {
    last_sent = std::max(last_sent, t + late_ms(t));
    last_arrival = std::max(last_arrival, static_cast<std::int64_t>(last_sent + 20 + queue_ms(last_sent)));
    frames.push_back({last_arrival, static_cast<std::uint32_t>(t * 90),
                      kSendClockStart + static_cast<std::uint32_t>(last_sent * 90)});
  }
  UplinkEstimate estimate(8'000'000);
  std::vector<std::int64_t> targets;
  for (std::int64_t now = 0; now < 12'000; ++now) {
    while (!frames.empty() && frames.front().arrival_ms <= now) {
      const Frame& f = frames.front();
      estimate.on_frame(now, 15'000, std::pair(1u, f.captured), send_stamps ? std::optional(f.sent) : std::nullopt);
      frames.pop_front();
    }
    if (now % 200 == 0 && now > 0) {
      targets.push_back(estimate.target(now));
    }
  }
  return targets;
}

// Behind by up to 600 ms and catching up, every 4 s.
double encoder_behind(double t) {
  const double phase = std::fmod(t, 4000);
  return phase < 3000 ? phase / 5 : 600 - (phase - 3000) * 0.6;
}

// From 4 s on, 300 ms more of queue every second.
double link_queueing(double t) {
  return std::max(0.0, t - 4000) * 0.3;
}

double none(double) {
  return 0;
}

TEST(UplinkEstimate, AnEncoderRunningLateIsNotTakenForAQueueWhenFramesCarryTheirSendStamp) {
  const auto held = run_targets(encoder_behind, none, true);
  EXPECT_GE(*std::min_element(held.begin(), held.end()), UplinkEstimate::kStartBps);
  EXPECT_EQ(held.back(), 8'000'000) << "a clear link climbs to the ceiling";

  // The same frames judged by their capture stamps, as from a sender without send stamps.
  const auto fallback = run_targets(encoder_behind, none, false);
  EXPECT_LT(*std::min_element(fallback.begin(), fallback.end()), UplinkEstimate::kStartBps * 85 / 100);
}

TEST(UplinkEstimate, ALinkThatQueuesCutsBySendStampsAsByCaptureStamps) {
  // An encoder on time: both stamps tell the same queue, so the targets are the same.
  const auto by_sent = run_targets(none, link_queueing, true);
  EXPECT_EQ(by_sent, run_targets(none, link_queueing, false));
  EXPECT_LT(*std::min_element(by_sent.begin(), by_sent.end()), UplinkEstimate::kStartBps * 85 / 100);

  // Nor does an encoder running late hide a link that queues.
  const auto both = run_targets(encoder_behind, link_queueing, true);
  EXPECT_LT(*std::min_element(both.begin(), both.end()), UplinkEstimate::kStartBps * 85 / 100);
}

}  // namespace
