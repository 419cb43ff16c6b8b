/*
 * Expands the field tables of the streaming and voice records into their copying, reading and
 * writing, and counts the advanced settings that differ from their defaults. The row macros refer
 * to fixed local names (out, c, json, j, self, shown, base, n), so each function must declare
 * those its macro uses before expanding the table. A row added to a table is thus picked up here
 * without further edits.
 */
#include "app/settings/stream_settings.h"

#include <cmath>

#include "app/settings/app_settings.h"
#include "app/settings/json_read.h"

namespace tovrin::app {

StreamSettings StreamSettings::copyWith(const Changes& c) const {
  StreamSettings out;
  TOVRIN_STREAM_SETTINGS(TOVRIN_SETTING_COPY)
  return out;
}

StreamSettings StreamSettings::fromJson(const Json& json) {
  StreamSettings out;
  if (json.is_object()) {
    // Each codec is handed the default already in out as its fallback. JSON that is not an object
    // skips the table and leaves all defaults.
    TOVRIN_STREAM_SETTINGS(TOVRIN_SETTING_READ)
  }
  return out;
}

Json StreamSettings::toJson() const {
  Json j = Json::object();
  const StreamSettings& self = *this;
  TOVRIN_STREAM_SETTINGS(TOVRIN_SETTING_WRITE)
  return j;
}

VoiceProcessing VoiceProcessing::copyWith(const Changes& c) const {
  VoiceProcessing out;
  // Tidying has to follow the copy, which would otherwise overwrite it. It covers untouched fields
  // too, and a vadHoldMs of 1500 ends up as 1000.
  TOVRIN_VOICE_PROCESSING(TOVRIN_SETTING_COPY)
  TOVRIN_VOICE_PROCESSING(TOVRIN_SETTING_TIDY)
  return out;
}

VoiceProcessing VoiceProcessing::fromJson(const Json& json) {
  VoiceProcessing out;
  if (json.is_object()) {
    TOVRIN_VOICE_PROCESSING(TOVRIN_SETTING_READ)
  }
  return out;
}

Json VoiceProcessing::toJson() const {
  Json j = Json::object();
  const VoiceProcessing& self = *this;
  TOVRIN_VOICE_PROCESSING(TOVRIN_SETTING_WRITE)
  return j;
}

QString VoiceProcessing::toString() const {
  return QString::fromStdString("VoiceProcessing(" + toJson().dump() + ")");
}

int streamingAdvancedChanged(const StreamSettings& self) {
  // All flags stay false because streaming rows count regardless of them. A maxKbps of 8000 with
  // showStats on gives 2.
  const AdvancedShown shown;
  const StreamSettings base;
  int n = 0;
  TOVRIN_STREAM_SETTINGS(TOVRIN_SETTING_COUNT)
  return n;
}

int voiceAdvancedChanged(bool hasCaptureChain, PttMode sendMode, bool sendModeDetailsShown, bool muteOnLockOffered,
                         const AppSettings& settings) {
  const AdvancedShown shown{
      .captureChain = hasCaptureChain,
      .noiseFilterOn = settings.voice.noiseFilter != NoiseFilter::off,
      .vadDetails = sendModeDetailsShown && (sendMode == PttMode::voiceActivity || sendMode == PttMode::pushToMute),
      .pttDetails = sendModeDetailsShown && sendMode == PttMode::pushToTalk,
      .lockDetails = sendModeDetailsShown && muteOnLockOffered,
  };
  int n = 0;
  {
    // The macro expects the names self and base, so each record gets its own scope, while n and
    // shown carry across both.
    const VoiceProcessing& self = settings.voice;
    const VoiceProcessing base;
    TOVRIN_VOICE_PROCESSING(TOVRIN_SETTING_COUNT)
  }
  {
    const AppSettings& self = settings;
    // This reference outlasts the value defaults() returns, so the defaults object must be kept
    // alive elsewhere.
    const AppSettings& base = *AppSettings::defaults();
    TOVRIN_APP_SETTINGS(TOVRIN_SETTING_COUNT)
  }
  return n;
}

}  // namespace tovrin::app

std::size_t std::hash<tovrin::app::VoiceProcessing>::operator()(const tovrin::app::VoiceProcessing& v) const noexcept {
  return std::hash<std::string>()(v.toJson().dump());
}
