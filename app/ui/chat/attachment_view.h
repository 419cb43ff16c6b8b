#pragma once

// Attachments as a message row shows them: image tiles sized to the column, voice messages as a
// bubble with the waveform, and a dim line for anything else. Painted by the chat list.

#include <optional>

#include <QList>
#include <QRectF>
#include <QSizeF>

#include "app/proto/server_records.h"

class QPainter;

namespace tovrin::app {

inline constexpr double kTileMaxWidth = 360;
inline constexpr double kTileMaxHeight = 320;
inline constexpr double kVoiceWaveWidth = 159;
inline constexpr double kVoiceWaveHeight = 24;

/// The shown size of an image attachment in a column `available` wide (unbounded: none): its own
/// size, or 240 × 160 without one, shrunk to fit, never enlarged, at least 1 × 1.
QSizeF attachmentTileSize(const Attachment& attachment, std::optional<double> available);

/// The waveform: 40 bars, played ones mint, the rest grey.
void paintVoiceBars(QPainter& painter, const QRectF& box, const QList<int>& levels, double progress);

/// Whether bar `i` of 40 counts as played at `progress`.
bool voiceBarPlayed(int i, double progress);

}  // namespace tovrin::app
