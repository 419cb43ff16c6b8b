#pragma once

// The stream menus and the upload slider as the settings page shows them: always expanded to the
// menu width, each item keyed with the menu's key, "-option-" and its value.

#include <QComboBox>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/proto/wire_enums.h"

namespace tovrin::app {

class SettingsCard;
class StepSlider;

/// Native (null), 1440, 1080, 720.
QComboBox* sizeMenu(const AppLocalizations& texts, const QString& key, std::optional<std::int64_t> maxHeight,
                    std::function<void(std::optional<std::int64_t>)> change);
/// 60, then 30.
QComboBox* fpsMenu(const AppLocalizations& texts, const QString& key, std::int64_t fps,
                   std::function<void(std::int64_t)> change);
QComboBox* encoderMenu(const AppLocalizations& texts, const QString& key, StreamEncoder encoder,
                       std::function<void(StreamEncoder)> change, bool processorAvailable);
QComboBox* decoderMenu(const AppLocalizations& texts, StreamDecoder decoder, std::function<void(StreamDecoder)> change);
/// 2 to 30 Mbit/s in steps of 1; reports kbit/s while dragged and at the end.
StepSlider* kbpsSlider(SettingsCard& card, std::shared_ptr<const AppLocalizations> texts, const QString& key,
                       std::int64_t kbps, std::function<void(std::int64_t)> change,
                       std::function<void(std::int64_t)> dragEnd);

}  // namespace tovrin::app
