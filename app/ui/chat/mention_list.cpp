#include "app/ui/chat/mention_list.h"

#include <algorithm>
#include <cmath>

namespace tovrin::app {

std::pair<int, int> mentionWindow(int candidates, int selected, std::optional<double> availableHeight, bool touch) {
  const int rowHeight = touch ? 48 : 30;
  // The frame: 4 px inside above and below, a 1 px border above and below, 4 px under the box.
  int room = candidates;
  if (availableHeight && std::isfinite(*availableHeight)) {
    room = static_cast<int>(std::floor((*availableHeight - 14) / rowHeight));
  }
  const int count = std::clamp(room, 1, std::max(1, candidates));
  const int first = selected < count ? 0 : selected - count + 1;
  return {count, first};
}

}  // namespace tovrin::app
