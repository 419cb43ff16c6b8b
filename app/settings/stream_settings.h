#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "app/proto/live_frames.h"
#include "app/settings/nullable.h"
#include "app/settings/settings_codecs.h"
#include "app/settings/settings_table.h"
#include "app/settings/settings_types.h"

namespace tovrin::app {

// The streaming record's fields, in its JSON key order (see TOVRIN_APP_SETTINGS).
#define TOVRIN_STREAM_SETTINGS(F)                                                                 \
  F(maxHeight, std::optional<std::int64_t>, std::nullopt, "max_height",                           \
    IntegerOneOfIfSet<1440 TOVRIN_COMMA 1080 TOVRIN_COMMA 720>, none)                             \
  F(fps, std::int64_t, 60, "fps", IntegerOneOf<60 TOVRIN_COMMA 30>, none)                         \
  F(maxKbps, std::int64_t, 16000, "max_kbps", RoundedIn<2000 TOVRIN_COMMA 30000>, streaming)      \
  F(gameAudio, bool, true, "game_audio", Flag, none)                                              \
  F(encoder, StreamEncoder, StreamEncoder::auto_, "encoder", EncoderName, streaming)              \
  F(decoder, StreamDecoder, StreamDecoder::auto_, "decoder", DecoderName, streaming)              \
  F(watchFullscreen, bool, false, "watch_fullscreen", Flag, none)                                 \
  F(showStats, bool, false, "show_stats", Flag, streaming)                                        \
  F(watchVolume, double, 1.0, "watch_volume", NumberIn<0.0 TOVRIN_COMMA 2.0>, none)               \
  F(viewerWindow, std::optional<WindowRect>, std::nullopt, "viewer_window", WindowIfSet, none)    \
  F(lastSourceTitle, std::optional<QString>, std::nullopt, "last_source_title", TextIfSet, none)  \
  F(lastSourceExe, std::optional<QString>, std::nullopt, "last_source_exe", TextIfSet, none)      \
  F(record, bool, false, "record", Flag, none)                                                    \
  F(recordFolder, std::optional<QString>, std::nullopt, "record_folder", NonEmptyTextIfSet, none) \
  F(recordVoices, bool, true, "record_voices", Flag, none)                                        \
  F(recordMic, bool, true, "record_mic", Flag, none)                                              \
  F(recordCapGb, std::int64_t, 50, "record_cap_gb",                                               \
    IntegerOneOf<10 TOVRIN_COMMA 25 TOVRIN_COMMA 50 TOVRIN_COMMA 100 TOVRIN_COMMA 250 TOVRIN_COMMA 0>, none)

/// Streaming, watching and recording settings ("streaming" in the settings file).
struct StreamSettings {
  TOVRIN_STREAM_SETTINGS(TOVRIN_SETTING_MEMBER)

  struct Changes {
    TOVRIN_STREAM_SETTINGS(TOVRIN_SETTING_CHANGE)
  };
  /// No clamping here: the values come from the settings screens' own choices.
  StreamSettings copyWith(const Changes& c) const;

  static StreamSettings fromJson(const Json& json);
  Json toJson() const;
  /// What the stream helper is asked to keep to.
  StreamQuality quality() const { return StreamQuality{fps, maxKbps, maxHeight}; }
};

// The microphone processing's fields, in its JSON key order.
#define TOVRIN_VOICE_PROCESSING(F)                                                                   \
  F(noiseFilter, NoiseFilter, NoiseFilter::strong, "noise_filter", NoiseFilterName, none)            \
  F(clickFilter, bool, true, "click_filter", Flag, voiceClick)                                       \
  F(agc, bool, true, "agc", Flag, voiceChain)                                                        \
  F(compressor, CompressorPreset, CompressorPreset::light, "compressor", CompressorName, voiceChain) \
  F(echoCancel, bool, true, "echo_cancel", Flag, voiceChain)                                         \
  F(micLevel, double, 1.0, "mic_level", FiniteIn<0.0 TOVRIN_COMMA 2.0>, none)                        \
  F(vadSensitivity, double, 0.6, "vad_sensitivity", FiniteIn<0.1 TOVRIN_COMMA 0.95>, voiceVad)       \
  F(vadHoldMs, double, 300.0, "vad_hold_ms", FiniteIn<0.0 TOVRIN_COMMA 1000.0>, voiceVad)

/// Microphone processing of the native capture chain ("voice_processing").
struct VoiceProcessing {
  TOVRIN_VOICE_PROCESSING(TOVRIN_SETTING_MEMBER)

  struct Changes {
    TOVRIN_VOICE_PROCESSING(TOVRIN_SETTING_CHANGE)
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
