#include "app/state/scalar_limit.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace tovrin::app {
namespace {

// Start offsets of the grapheme clusters of `text`, in order.
std::vector<int> clusterStarts(const QString& text) {
  std::vector<int> starts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (int at = 0; at >= 0 && at < text.size(); at = finder.toNextBoundary()) {
    starts.push_back(at);
  }
  return starts;
}

}  // namespace

int codePointCount(const QString& text) {
  int count = 0;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
    }
    ++count;
  }
  return count;
}

QString cutToCodePoints(const QString& text, int max) {
  const TextEditValue cut = ScalarLimit(max).format({}, {text, static_cast<int>(text.size())});
  return cut.text;
}

TextEditValue ScalarLimit::format(const TextEditValue& before, const TextEditValue& after) const {
  const int count = codePointCount(after.text);
  if (count <= max_) {
    return after;
  }
  int excess = count - max_;
  const int length = static_cast<int>(after.text.size());
  const int cutAt = after.selectionEnd < 0 ? length : std::clamp(after.selectionEnd, 0, length);
  const QString head = after.text.left(cutAt);
  const QString tail = after.text.mid(cutAt);
  const std::vector<int> starts = clusterStarts(head);
  int keep = static_cast<int>(head.size());
  for (auto it = starts.rbegin(); it != starts.rend() && excess > 0; ++it) {
    excess -= codePointCount(head.mid(*it, keep - *it));
    keep = *it;
  }
  if (excess > 0) {
    return before;
  }
  return {head.left(keep) + tail, keep};
}

}  // namespace tovrin::app
