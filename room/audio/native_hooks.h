#pragma once

#include <cstdint>

namespace tovrin::room::audio {

/// The native library's capture and render hooks, as the application found them in the library
/// it loaded. Samples are 32-bit floats where 32768 is full scale, processed in place. Any
/// pointer may be null: that chain is absent.
struct NativeAudioHooks {
  void (*captureInitialize)(std::int32_t sampleRate, std::int32_t channels) = nullptr;
  void (*captureInstalled)() = nullptr;
  void (*captureProcess)(void* context, std::int32_t frames, std::int32_t capacity, float* samples) = nullptr;
  void (*renderInitialize)(std::int32_t sampleRate, std::int32_t channels) = nullptr;
  void (*renderInstalled)() = nullptr;
  void (*renderProcess)(void* context, std::int32_t frames, std::int32_t capacity, float* samples) = nullptr;

  bool hasCapture() const { return captureInitialize && captureInstalled && captureProcess; }
  bool hasRender() const { return renderInitialize && renderInstalled && renderProcess; }
};

/// The engine's one format: 48 kHz mono, 10 ms frames.
inline constexpr int kSampleRate = 48000;
inline constexpr int kFrameSamples = 480;

}  // namespace tovrin::room::audio
