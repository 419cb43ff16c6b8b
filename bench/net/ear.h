#pragma once

// What a listener heard against what the speaker said: both recorded at once (the speaker's
// microphone and the listener's sink monitor), lined up frame by frame, and each 10 ms the
// speaker sounded judged as heard, concealed or missing.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench/support/measures.h"

namespace tovrin::bench {

/// Over the frames the speaker sounded in: the longest run of frames heard 10 dB or more under
/// what was said (a gap), the longest run of frames that do not follow what was said (concealed,
/// missing or off its level), and that share of all of them.
struct Hearing {
  double longestGapMs = 0;
  double longestConcealedMs = 0;
  double concealedPct = 0;
  double judgedSeconds = 0;
};

namespace ear_detail {

constexpr std::ptrdiff_t kFrame = 480;  // 10 ms at 48 kHz
// A frame's waveform matches what was said, at the lag found, this well (normalised correlation)
// when it was decoded from what was sent, on a path that does not reshape it. A concealed frame
// repeats an old pitch period and drifts off the wandering pitch within a period or two.
constexpr double kMatch = 0.7;
constexpr std::ptrdiff_t kStep = 48;       // the envelope's 1 ms
constexpr std::ptrdiff_t kReach = 30;      // the lag moves by up to 30 ms from one frame to the next
constexpr std::ptrdiff_t kNear = 48;       // the waveform's match within 1 ms of the envelope's lag
constexpr std::ptrdiff_t kMaxLag = 48000;  // the ear a second behind at most

inline double energy(const std::vector<std::int16_t>& s, std::ptrdiff_t at, std::ptrdiff_t n) {
  double sum = 0;
  for (std::ptrdiff_t i = at; i < at + n; ++i) {
    sum += static_cast<double>(s[static_cast<std::size_t>(i)]) * s[static_cast<std::size_t>(i)];
  }
  return sum;
}

/// The normalised correlation of the ear's `n` samples from `at` with the mouth's `lag` before.
inline double score(const std::vector<std::int16_t>& mouth, const std::vector<std::int16_t>& ear, std::ptrdiff_t at,
                    std::ptrdiff_t lag, std::ptrdiff_t n) {
  double cross = 0;
  double said = 0;
  double heard = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double x = mouth[static_cast<std::size_t>(at - lag + i)];
    const double y = ear[static_cast<std::size_t>(at + i)];
    cross += x * y;
    said += x * x;
    heard += y * y;
  }
  return said > 0 && heard > 0 ? cross / std::sqrt(said * heard) : 0;
}

/// The best match of ear frame `j` with the mouth at lags `from`..`to` before it.
struct Match {
  double score = -1;
  std::ptrdiff_t lag = 0;
};
inline Match bestMatch(const std::vector<std::int16_t>& mouth, const std::vector<std::int16_t>& ear, std::ptrdiff_t j,
                       std::ptrdiff_t from, std::ptrdiff_t to) {
  const std::ptrdiff_t at = j * kFrame;
  Match best;
  from = std::max(from, at + kFrame - static_cast<std::ptrdiff_t>(mouth.size()));
  to = std::min(to, at);
  for (std::ptrdiff_t lag = from; lag <= to; ++lag) {
    const double s = score(mouth, ear, at, lag, kFrame);
    if (s > best.score) {
      best = {s, lag};
    }
  }
  return best;
}

/// The lag of the ear behind the mouth, in samples, from their 1 ms loudness envelopes.
inline std::optional<std::ptrdiff_t> roughLag(const std::vector<std::int16_t>& mouth,
                                              const std::vector<std::int16_t>& ear) {
  const auto envelope = [](const std::vector<std::int16_t>& s) {
    std::vector<double> out;
    for (std::ptrdiff_t at = 0; at + kStep <= static_cast<std::ptrdiff_t>(s.size()); at += kStep) {
      out.push_back(std::sqrt(energy(s, at, kStep) / kStep));
    }
    return out;
  };
  const std::vector<double> m = envelope(mouth);
  const std::vector<double> e = envelope(ear);
  std::optional<std::ptrdiff_t> best;
  double bestScore = 0;
  for (std::ptrdiff_t lag = 0; lag <= kMaxLag / kStep; ++lag) {
    const std::ptrdiff_t n =
        std::min(static_cast<std::ptrdiff_t>(m.size()), static_cast<std::ptrdiff_t>(e.size()) - lag);
    if (n < 200) {
      break;
    }
    double mm = 0;
    double ee = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      mm += m[static_cast<std::size_t>(i)];
      ee += e[static_cast<std::size_t>(i + lag)];
    }
    mm /= static_cast<double>(n);
    ee /= static_cast<double>(n);
    double cross = 0;
    double sm = 0;
    double se = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const double x = m[static_cast<std::size_t>(i)] - mm;
      const double y = e[static_cast<std::size_t>(i + lag)] - ee;
      cross += x * y;
      sm += x * x;
      se += y * y;
    }
    const double score = sm > 0 && se > 0 ? cross / std::sqrt(sm * se) : 0;
    if (score > bestScore) {
      bestScore = score;
      best = lag * kStep;
    }
  }
  return best;
}

/// A loudness envelope: the RMS of 10 ms from every 1 ms on, smooth over pitch periods.
inline std::vector<double> envelope(const std::vector<std::int16_t>& s) {
  std::vector<double> out;
  for (std::ptrdiff_t at = 0; at + kFrame <= static_cast<std::ptrdiff_t>(s.size()); at += kStep) {
    out.push_back(std::sqrt(energy(s, at, kFrame) / kFrame));
  }
  return out;
}

/// The lag (in envelope steps) at which the ear's envelope around step `centre` best follows the
/// mouth's, within `reach` steps of `near`; `near` itself where none follows it well (a long gap).
inline std::ptrdiff_t followLag(const std::vector<double>& m, const std::vector<double>& e, std::ptrdiff_t centre,
                                std::ptrdiff_t near, std::ptrdiff_t reach) {
  constexpr std::ptrdiff_t kContext = 200;  // ±200 ms
  std::ptrdiff_t best = near;
  double bestScore = -2;
  for (std::ptrdiff_t lag = near - reach; lag <= near + reach; ++lag) {
    const std::ptrdiff_t from = std::max({centre - kContext, lag, std::ptrdiff_t{0}});
    const std::ptrdiff_t to = std::min(
        {centre + kContext, static_cast<std::ptrdiff_t>(e.size()), static_cast<std::ptrdiff_t>(m.size()) + lag});
    if (to - from < kContext) {
      continue;
    }
    double mm = 0;
    double ee = 0;
    for (std::ptrdiff_t i = from; i < to; ++i) {
      mm += m[static_cast<std::size_t>(i - lag)];
      ee += e[static_cast<std::size_t>(i)];
    }
    mm /= static_cast<double>(to - from);
    ee /= static_cast<double>(to - from);
    double cross = 0;
    double sm = 0;
    double se = 0;
    for (std::ptrdiff_t i = from; i < to; ++i) {
      const double x = m[static_cast<std::size_t>(i - lag)] - mm;
      const double y = e[static_cast<std::size_t>(i)] - ee;
      cross += x * y;
      sm += x * x;
      se += y * y;
    }
    const double score = sm > 0 && se > 0 ? cross / std::sqrt(sm * se) : -1;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return bestScore >= 0.5 ? best : near;
}

}  // namespace ear_detail

/// `mouth` and `ear` recorded over the same time, 48 kHz mono; `ear` is read behind `mouth` by
/// whatever the path between them takes (up to a second), a lag followed as it changes. Frames are
/// the ear's: silence a listener's buffer plays while it waits is a gap even when no speech was
/// lost, and speech it skips to catch up is not.
inline Hearing hearingOf(const std::vector<std::int16_t>& mouth, const std::vector<std::int16_t>& ear) {
  using namespace ear_detail;
  Hearing out;
  std::vector<double> spoken;
  for (std::ptrdiff_t at = 0; at + kFrame <= static_cast<std::ptrdiff_t>(mouth.size()); at += kFrame) {
    spoken.push_back(energy(mouth, at, kFrame));
  }
  const double typical = quantile(spoken, 0.5);
  const std::optional<std::ptrdiff_t> rough = roughLag(mouth, ear);
  if (typical <= 0 || !rough) {
    return out;
  }
  // Pass one: for each ear frame where the speaker was sounding, the lag its loudness envelope
  // follows the speaker's at (a listener's buffer moves it in steps), the waveform's match there,
  // and its level against what was said.
  struct Frame {
    bool judged = false;
    double score = 0;
    double ratio = 0;
  };
  const std::vector<double> m = envelope(mouth);
  const std::vector<double> e = envelope(ear);
  const std::ptrdiff_t frames = static_cast<std::ptrdiff_t>(ear.size()) / kFrame;
  std::vector<Frame> seen(static_cast<std::size_t>(frames));
  std::ptrdiff_t lag = *rough / kStep;
  for (std::ptrdiff_t j = 0; j < frames; ++j) {
    const std::ptrdiff_t at = j * kFrame;
    lag = followLag(m, e, at / kStep, lag, kReach);
    const std::ptrdiff_t samples = lag * kStep;
    if (at - samples - kNear < 0 || at - samples + kNear + kFrame > static_cast<std::ptrdiff_t>(mouth.size())) {
      continue;
    }
    const double said = energy(mouth, at - samples, kFrame);
    if (said < typical * 0.05) {
      continue;
    }
    const Match match = bestMatch(mouth, ear, j, samples - kNear, samples + kNear);
    seen[static_cast<std::size_t>(j)] = {true, match.score, energy(ear, at, kFrame) / said};
  }
  // Pass two: the path's gain, the median level of the half second around (a listener's
  // levelling moves it slowly). A gap is a frame 10 dB or more under that gain. A frame is heard
  // when it is at most 3 dB under the gain, or when its waveform still matches what was said:
  // concealment fades at once, where frames decoded just after a loss match though their level
  // wanders while the decoder catches up. Processing on the way (noise suppression, gain control)
  // reshapes the waveform, so a loose match alone does not make a frame concealed.
  std::size_t judged = 0;
  std::size_t concealed = 0;
  std::size_t gapRun = 0;
  std::size_t concealedRun = 0;
  std::size_t longestGap = 0;
  std::size_t longestConcealed = 0;
  constexpr std::ptrdiff_t kAround = 25;
  for (std::ptrdiff_t j = 0; j < frames; ++j) {
    const Frame& f = seen[static_cast<std::size_t>(j)];
    if (!f.judged) {
      continue;
    }
    std::vector<double> gains;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, j - kAround); i < std::min(frames, j + kAround + 1); ++i) {
      if (seen[static_cast<std::size_t>(i)].judged) {
        gains.push_back(seen[static_cast<std::size_t>(i)].ratio);
      }
    }
    const double gain = quantile(gains, 0.5);
    ++judged;
    const bool gap = gain <= 0 || f.ratio < gain / 10;
    const bool heard = !gap && (f.score >= kMatch || f.ratio >= gain / 2);
    concealed += heard ? 0 : 1;
    concealedRun = heard ? 0 : concealedRun + 1;
    gapRun = gap ? gapRun + 1 : 0;
    longestConcealed = std::max(longestConcealed, concealedRun);
    longestGap = std::max(longestGap, gapRun);
  }
  out.judgedSeconds = static_cast<double>(judged) * 0.01;
  out.longestGapMs = static_cast<double>(longestGap) * 10.0;
  out.longestConcealedMs = static_cast<double>(longestConcealed) * 10.0;
  out.concealedPct = judged ? 100.0 * static_cast<double>(concealed) / static_cast<double>(judged) : 0;
  return out;
}

}  // namespace tovrin::bench
