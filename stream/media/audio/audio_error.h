#pragma once

#include <string>

namespace tovrin::stream_media {

/// The error of the audio code; its text appears in its users' log lines and error texts.
struct AudioError {
  enum class Kind { NoInputDevice, NoOutputDevice, NoDeviceMatching, Device, Opus, Resampler, ThreadGone };
  Kind kind = Kind::Device;
  std::string text;             // NoDeviceMatching, Device, Resampler
  int opus_code = 0;            // Opus
  bool opus_too_large = false;  // Opus: packet larger than 512 bytes

  static AudioError device(std::string text) { return {Kind::Device, std::move(text), 0, false}; }
  static AudioError thread_gone() { return {Kind::ThreadGone, {}, 0, false}; }
  std::string to_string() const;
};

/// libopus's own text for a status code.
std::string opus_error_text(int code);

}  // namespace tovrin::stream_media
