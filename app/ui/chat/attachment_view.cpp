/*
 * Fits an image tile into its column and paints a voice message's waveform. The functions keep no
 * state, and the painter gets its own settings back.
 */
#include "app/ui/chat/attachment_view.h"

#include <algorithm>

#include <QPainter>

#include "app/ui/chat/voice_note_view.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

QSizeF attachmentTileSize(const Attachment& attachment, std::optional<double> available) {
  const double room = std::min(available.value_or(kTileMaxWidth), kTileMaxWidth);
  const bool own = attachment.width > 0 && attachment.height > 0;
  const double w = own ? static_cast<double>(attachment.width) : 240;
  const double h = own ? static_cast<double>(attachment.height) : 160;
  // One factor for both sides keeps the proportions: 1440 × 640 with no given width takes
  // min(0.25, 0.5, 1.0), so 360 × 160.
  const double scale = std::min({room / w, kTileMaxHeight / h, 1.0});
  return {std::max(1.0, w * scale), std::max(1.0, h * scale)};
}

bool voiceBarPlayed(int i, double progress) {
  // A bar counts by its middle: of 40 bars at progress 0.5, bar 19 (0.4875) is played, bar 20
  // (0.5125) not.
  return (i + 0.5) / kVoiceBars <= progress;
}

void paintVoiceBars(QPainter& painter, const QRectF& box, const QList<int>& levels, double progress) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const double height = box.height();
  for (int i = 0; i < kVoiceBars; ++i) {
    const int level = i < levels.size() ? std::clamp(levels.at(i), 0, 255) : 0;
    // Level 0 still leaves a 3 px stub.
    const double barHeight = level * (height - 3) / 255.0 + 3;
    painter.setBrush(voiceBarPlayed(i, progress) ? palette::mint : palette::dim);
    painter.drawRoundedRect(QRectF(box.left() + 4.0 * i, box.top() + (height - barHeight) / 2, 3, barHeight), 1.5, 1.5);
  }
  painter.restore();
}

}  // namespace tovrin::app
