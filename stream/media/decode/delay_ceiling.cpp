/*
 * Folds one delay value at a time into a ceiling, using the peaks of finished seconds and of the
 * running one.
 */
#include "stream/media/decode/delay_ceiling.h"

#include <algorithm>
#include <cmath>

namespace tovrin::stream_media {

void update_delay_ceiling(DelayCeiling& d, double value_ms, DelayCeiling::Instant now) {
  using std::chrono::seconds;
  if (!std::isfinite(value_ms)) {
    return;
  }
  // After ten silent seconds the whole history is stale; starting over also keeps the loop below
  // short.
  if (now - d.second_start >= seconds(10)) {
    d.history.clear();
    d.second_start = now;
    d.peak.reset();
  }
  while (now - d.second_start >= seconds(1)) {
    // A second without values enters as 0.
    d.history.push_back(d.peak.value_or(0.0));
    if (d.history.size() > 10) {
      d.history.erase(d.history.begin());
    }
    d.second_start += seconds(1);
    d.peak.reset();
  }
  d.peak = std::max(d.peak.value_or(0.0), std::max(value_ms, 0.0));
  const double dt = std::chrono::duration<double>(now - d.last_update).count();
  d.last_update = now;
  if (d.history.empty()) {
    return;
  }
  double first = *d.peak;
  double second = -1.0;
  for (double v : d.history) {
    if (v > first) {
      second = first;
      first = v;
    } else if (v > second) {
      second = v;
    }
  }
  // The second-highest peak keeps one outlier from setting the target. Peaks of 80, 40 and a
  // running 50 give 50 + 20 = 70; a ceiling of 100 falls to 95 after half a second.
  const double target = std::min(500.0, std::max(30.0, second + 20.0));
  d.ceiling = target >= d.ceiling ? target : std::max(d.ceiling - 10.0 * dt, target);
}

}  // namespace tovrin::stream_media
