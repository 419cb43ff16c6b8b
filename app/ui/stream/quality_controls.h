#pragma once

// The stream quality controls shared by the go-live dialog and the streaming settings: each
// control's objectName is the key the caller gives; each menu option carries its key
// (menu key + "-option-" + value word) in the item's `kOptionKeyRole` data.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/proto/wire_enums.h"

class QComboBox;
class QLabel;
class QSlider;
class QWidget;

namespace tovrin::app {

inline constexpr int kOptionKeyRole = 0x0100 + 7;  // Qt::UserRole + 7

/// "Native" (none) then 1440p, 1080p, 720p.
QComboBox* sizeMenu(const AppLocalizations& texts, const QString& key, std::optional<std::int64_t> height,
                    std::function<void(std::optional<std::int64_t>)> onChange, QWidget* parent = nullptr);
/// 60 then 30.
QComboBox* fpsMenu(const AppLocalizations& texts, const QString& key, std::int64_t fps,
                   std::function<void(std::int64_t)> onChange, QWidget* parent = nullptr);
/// The processor option is greyed without x264, and a stored x264 then shows as auto. When the
/// probe found no hardware encoder (`hardware` false) the graphics card is not offered at all.
QComboBox* encoderMenu(const AppLocalizations& texts, const QString& key, StreamEncoder current,
                       std::function<void(StreamEncoder)> onChange, bool x264Available, QWidget* parent = nullptr,
                       std::optional<bool> hardware = std::nullopt);
/// Always keyed "stream-decoder". When the probe found no graphics-card decoding (`hardware`
/// false) only the processor is offered.
QComboBox* decoderMenu(const AppLocalizations& texts, StreamDecoder current,
                       std::function<void(StreamDecoder)> onChange, QWidget* parent = nullptr,
                       std::optional<bool> hardware = std::nullopt);

/// "17 Mbps" for 16500.
QString mbpsLabel(const AppLocalizations& texts, std::int64_t kbps);

/// Where a rate sits on the slider (tenths of Mbit/s, 20..300) and what a slider position reports.
int kbpsSliderPosition(std::int64_t kbps);
std::int64_t kbpsOfSliderPosition(int position);

/// The caption (when given), a 320 wide slider keyed `key` from 2 to 30 Mbit/s and its label
/// keyed `key` + "-label".
QWidget* kbpsSlider(const AppLocalizations& texts, const QString& key, std::int64_t kbps,
                    std::function<void(std::int64_t)> onChange, const std::optional<QString>& caption = std::nullopt,
                    std::function<void(std::int64_t)> onChangeEnd = nullptr, QWidget* parent = nullptr);

}  // namespace tovrin::app
