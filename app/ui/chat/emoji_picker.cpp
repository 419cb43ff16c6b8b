#include "app/ui/chat/emoji_picker.h"

#include <algorithm>

namespace tovrin::app {

TextValue insertAtCursor(const TextValue& value, const QString& emoji) {
  qsizetype start = value.start();
  qsizetype end = value.end();
  if (start < 0 || end < 0) {
    start = end = value.text.size();
  }
  start = std::min(start, value.text.size());
  end = std::min(end, value.text.size());
  QString text = value.text;
  text.replace(start, end - start, emoji);
  return TextValue::collapsed(text, start + emoji.size());
}

QRectF placeEmojiPanel(double width, double height, const std::optional<QRectF>& anchor) {
  const double panelWidth = std::min(width - 16, 360.0);
  const double anchorTop = anchor ? anchor->top() : height - 64;
  const double roomAbove = anchorTop - 16;
  const double roomBelow = anchor ? height - anchor->bottom() - 16 : 0;
  const bool below = anchor && roomAbove < 300 && roomBelow > roomAbove;
  const double panelHeight = std::clamp(below ? roomBelow : roomAbove, 120.0, 360.0);
  const double top = below ? std::max(anchor->bottom(), 8.0) : std::max(anchorTop - 8 - panelHeight, 8.0);
  const double right = anchor ? anchor->right() : width - 16;
  const double left = std::clamp(right - panelWidth, 8.0, std::max(8.0, width - panelWidth - 8));
  return QRectF(left, top, panelWidth, panelHeight);
}

}  // namespace tovrin::app
