#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "app/proto/live_frames.h"
#include "app/settings/nullable.h"
#include "app/settings/settings_types.h"

namespace tovrin::app {

/// Streaming, watching and recording settings ("streaming" in the settings file).
struct StreamSettings {
  std::optional<std::int64_t> maxHeight;
  std::int64_t fps = 60;
  std::int64_t maxKbps = 16000;
  bool gameAudio = true;
  StreamEncoder encoder = StreamEncoder::auto_;
  StreamDecoder decoder = StreamDecoder::auto_;
  bool watchFullscreen = false;
  bool showStats = false;
  double watchVolume = 1.0;
  std::optional<WindowRect> viewerWindow;
  std::optional<QString> lastSourceTitle;
  std::optional<QString> lastSourceExe;
  bool record = false;
  std::optional<QString> recordFolder;
  bool recordVoices = true;
  bool recordMic = true;
  std::int64_t recordCapGb = 50;

  struct Changes {
    Nullable<std::int64_t> maxHeight{};
    std::optional<std::int64_t> fps{};
    std::optional<std::int64_t> maxKbps{};
    std::optional<bool> gameAudio{};
    std::optional<StreamEncoder> encoder{};
    std::optional<StreamDecoder> decoder{};
    std::optional<bool> watchFullscreen{};
    std::optional<bool> showStats{};
    std::optional<double> watchVolume{};
    Nullable<WindowRect> viewerWindow{};
    Nullable<QString> lastSourceTitle{};
    Nullable<QString> lastSourceExe{};
    std::optional<bool> record{};
    Nullable<QString> recordFolder{};
    std::optional<bool> recordVoices{};
    std::optional<bool> recordMic{};
    std::optional<std::int64_t> recordCapGb{};
  };
  /// No clamping here: the values come from the settings screens' own choices.
  StreamSettings copyWith(const Changes& c) const;

  static StreamSettings fromJson(const Json& json);
  Json toJson() const;
  /// What the stream helper is asked to keep to.
  StreamQuality quality() const { return StreamQuality{fps, maxKbps, maxHeight}; }
};

/// Microphone processing of the native capture chain ("voice_processing").
struct VoiceProcessing {
  NoiseFilter noiseFilter = NoiseFilter::strong;
  bool clickFilter = true;
  bool agc = true;
  CompressorPreset compressor = CompressorPreset::light;
  bool echoCancel = true;
  double micLevel = 1.0;
  double vadSensitivity = 0.6;
  double vadHoldMs = 300.0;

  struct Changes {
    std::optional<NoiseFilter> noiseFilter{};
    std::optional<bool> clickFilter{};
    std::optional<bool> agc{};
    std::optional<CompressorPreset> compressor{};
    std::optional<bool> echoCancel{};
    std::optional<double> micLevel{};
    std::optional<double> vadSensitivity{};
    std::optional<double> vadHoldMs{};
  };
  /// Clamps the three levels to their ranges.
  VoiceProcessing copyWith(const Changes& c) const;

  static VoiceProcessing fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
  bool operator==(const VoiceProcessing&) const = default;
};

/// Advanced streaming settings that differ from their defaults (shown beside the closed expander).
int streamingAdvancedChanged(const StreamSettings& s);

struct AppSettings;
/// Advanced voice settings that differ from their defaults; see the settings page for the flags.
int voiceAdvancedChanged(bool hasCaptureChain, PttMode sendMode, bool sendModeDetailsShown, bool muteOnLockOffered,
                         const AppSettings& settings);

}  // namespace tovrin::app

template <>
struct std::hash<tovrin::app::VoiceProcessing> {
  std::size_t operator()(const tovrin::app::VoiceProcessing& v) const noexcept;
};
