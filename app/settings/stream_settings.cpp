#include "app/settings/stream_settings.h"

#include <cmath>

#include "app/settings/app_settings.h"
#include "app/settings/json_read.h"

namespace tovrin::app {

using namespace json_read;

StreamSettings StreamSettings::copyWith(const Changes& c) const {
  StreamSettings s;
  s.maxHeight = c.maxHeight.apply(maxHeight);
  s.fps = keepOr(c.fps, fps);
  s.maxKbps = keepOr(c.maxKbps, maxKbps);
  s.gameAudio = keepOr(c.gameAudio, gameAudio);
  s.encoder = keepOr(c.encoder, encoder);
  s.decoder = keepOr(c.decoder, decoder);
  s.watchFullscreen = keepOr(c.watchFullscreen, watchFullscreen);
  s.showStats = keepOr(c.showStats, showStats);
  s.watchVolume = keepOr(c.watchVolume, watchVolume);
  s.viewerWindow = c.viewerWindow.apply(viewerWindow);
  s.lastSourceTitle = c.lastSourceTitle.apply(lastSourceTitle);
  s.lastSourceExe = c.lastSourceExe.apply(lastSourceExe);
  s.record = keepOr(c.record, record);
  s.recordFolder = c.recordFolder.apply(recordFolder);
  s.recordVoices = keepOr(c.recordVoices, recordVoices);
  s.recordMic = keepOr(c.recordMic, recordMic);
  s.recordCapGb = keepOr(c.recordCapGb, recordCapGb);
  return s;
}

StreamSettings StreamSettings::fromJson(const Json& json) {
  StreamSettings s;
  if (!json.is_object()) {
    return s;
  }
  if (auto h = integer(member(json, "max_height")); h && (*h == 1440 || *h == 1080 || *h == 720)) {
    s.maxHeight = *h;
  }
  if (auto f = integer(member(json, "fps")); f && (*f == 60 || *f == 30)) {
    s.fps = *f;
  }
  if (auto k = finite(member(json, "max_kbps"))) {
    s.maxKbps = roundClamped(*k, 2000, 30000);
  }
  s.gameAudio = boolean(member(json, "game_audio")).value_or(true);
  s.encoder = wireEnum(member(json, "encoder"), StreamEncoder::auto_);
  s.decoder = wireEnum(member(json, "decoder"), StreamDecoder::auto_);
  s.watchFullscreen = exactlyTrue(member(json, "watch_fullscreen"));
  s.showStats = exactlyTrue(member(json, "show_stats"));
  if (auto v = number(member(json, "watch_volume")); v && !std::isnan(*v)) {
    s.watchVolume = clamp(*v, 0.0, 2.0);
  }
  if (const Json* w = member(json, "viewer_window")) {
    s.viewerWindow = windowRectFromJson(*w);
  }
  s.lastSourceTitle = text(member(json, "last_source_title"));
  s.lastSourceExe = text(member(json, "last_source_exe"));
  s.record = exactlyTrue(member(json, "record"));
  if (auto folder = text(member(json, "record_folder")); folder && !folder->isEmpty()) {
    s.recordFolder = folder;
  }
  s.recordVoices = boolean(member(json, "record_voices")).value_or(true);
  s.recordMic = boolean(member(json, "record_mic")).value_or(true);
  if (auto cap = integer(member(json, "record_cap_gb"));
      cap && (*cap == 10 || *cap == 25 || *cap == 50 || *cap == 100 || *cap == 250 || *cap == 0)) {
    s.recordCapGb = *cap;
  }
  return s;
}

Json StreamSettings::toJson() const {
  Json j = Json::object();
  if (maxHeight) {
    j["max_height"] = *maxHeight;
  }
  j["fps"] = fps;
  j["max_kbps"] = maxKbps;
  j["game_audio"] = gameAudio;
  // Written by comparison, never by the wire writer, so an unknown value cannot fail a save.
  j["encoder"] = encoder == StreamEncoder::x264 ? "x264" : "auto";
  j["decoder"] = decoder == StreamDecoder::cpu ? "cpu" : "auto";
  j["watch_fullscreen"] = watchFullscreen;
  j["show_stats"] = showStats;
  j["watch_volume"] = watchVolume;
  if (viewerWindow) {
    j["viewer_window"] = windowRectJson(*viewerWindow);
  }
  if (lastSourceTitle) {
    j["last_source_title"] = str(*lastSourceTitle);
  }
  if (lastSourceExe) {
    j["last_source_exe"] = str(*lastSourceExe);
  }
  j["record"] = record;
  if (recordFolder) {
    j["record_folder"] = str(*recordFolder);
  }
  j["record_voices"] = recordVoices;
  j["record_mic"] = recordMic;
  j["record_cap_gb"] = recordCapGb;
  return j;
}

VoiceProcessing VoiceProcessing::copyWith(const Changes& c) const {
  VoiceProcessing v;
  v.noiseFilter = keepOr(c.noiseFilter, noiseFilter);
  v.clickFilter = keepOr(c.clickFilter, clickFilter);
  v.agc = keepOr(c.agc, agc);
  v.compressor = keepOr(c.compressor, compressor);
  v.echoCancel = keepOr(c.echoCancel, echoCancel);
  v.micLevel = clamp(keepOr(c.micLevel, micLevel), 0.0, 2.0);
  v.vadSensitivity = clamp(keepOr(c.vadSensitivity, vadSensitivity), 0.1, 0.95);
  v.vadHoldMs = clamp(keepOr(c.vadHoldMs, vadHoldMs), 0.0, 1000.0);
  return v;
}

VoiceProcessing VoiceProcessing::fromJson(const Json& json) {
  VoiceProcessing v;
  if (!json.is_object()) {
    return v;
  }
  bool named = false;
  if (auto name = string(member(json, "noise_filter"))) {
    for (auto f : {NoiseFilter::off, NoiseFilter::standard, NoiseFilter::strong}) {
      if (*name == noiseFilterName(f)) {
        v.noiseFilter = f;
        named = true;
      }
    }
  }
  if (!named) {
    // Files from before the three-way filter only had the switch.
    v.noiseFilter = boolean(member(json, "denoise")) == false ? NoiseFilter::off : NoiseFilter::strong;
  }
  v.clickFilter = boolean(member(json, "click_filter")).value_or(true);
  v.agc = boolean(member(json, "agc")).value_or(true);
  if (auto name = string(member(json, "compressor"))) {
    for (auto p : {CompressorPreset::off, CompressorPreset::light, CompressorPreset::strong}) {
      if (*name == compressorName(p)) {
        v.compressor = p;
      }
    }
  }
  v.echoCancel = boolean(member(json, "echo_cancel")).value_or(true);
  if (auto x = finite(member(json, "mic_level"))) {
    v.micLevel = clamp(*x, 0.0, 2.0);
  }
  if (auto x = finite(member(json, "vad_sensitivity"))) {
    v.vadSensitivity = clamp(*x, 0.1, 0.95);
  }
  if (auto x = finite(member(json, "vad_hold_ms"))) {
    v.vadHoldMs = clamp(*x, 0.0, 1000.0);
  }
  return v;
}

Json VoiceProcessing::toJson() const {
  Json j = Json::object();
  j["noise_filter"] = noiseFilterName(noiseFilter);
  j["denoise"] = noiseFilter != NoiseFilter::off;
  j["click_filter"] = clickFilter;
  j["agc"] = agc;
  j["compressor"] = compressorName(compressor);
  j["echo_cancel"] = echoCancel;
  j["mic_level"] = micLevel;
  j["vad_sensitivity"] = vadSensitivity;
  j["vad_hold_ms"] = vadHoldMs;
  return j;
}

QString VoiceProcessing::toString() const {
  return QString::fromStdString("VoiceProcessing(" + toJson().dump() + ")");
}

int streamingAdvancedChanged(const StreamSettings& s) {
  return int(s.maxKbps != 16000) + int(s.decoder != StreamDecoder::auto_) + int(s.encoder != StreamEncoder::auto_) +
         int(s.showStats);
}

namespace {
bool differs(double a, double b) {
  return std::fabs(a - b) > 1e-9;
}
}  // namespace

int voiceAdvancedChanged(bool hasCaptureChain, PttMode sendMode, bool sendModeDetailsShown, bool muteOnLockOffered,
                         const AppSettings& settings) {
  const VoiceProcessing& v = settings.voice;
  int n = 0;
  if (hasCaptureChain) {
    n += int(!v.agc);
    n += int(!v.clickFilter && v.noiseFilter != NoiseFilter::off);
    n += int(v.compressor != CompressorPreset::light);
    n += int(!v.echoCancel);
  }
  if (sendModeDetailsShown) {
    if (sendMode == PttMode::voiceActivity || sendMode == PttMode::pushToMute) {
      n += int(differs(v.vadSensitivity, 0.6));
      n += int(differs(v.vadHoldMs, 300.0));
    } else if (sendMode == PttMode::pushToTalk) {
      n += int(settings.pttReleaseMs != 150);
    }
    if (muteOnLockOffered) {
      n += int(settings.muteOnLock);
    }
  }
  n += int(!settings.levelVoices);
  return n;
}

}  // namespace tovrin::app

std::size_t std::hash<tovrin::app::VoiceProcessing>::operator()(const tovrin::app::VoiceProcessing& v) const noexcept {
  return std::hash<std::string>()(v.toJson().dump());
}
