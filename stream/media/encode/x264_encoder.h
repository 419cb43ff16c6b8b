#pragma once

#include <sched.h>

#include <memory>
#include <string>

#include "stream/media/capture/scaler.h"
#include "stream/media/encode/video_encoder.h"
#include "tovrin_x264.h"

namespace tovrin::stream_media {

inline constexpr const char* kX264LibraryName = "libtovrin-x264.so";

struct X264Settings {
  std::string preset;
  std::uint32_t threads = 2;
  std::uint32_t keyint = 2;
};

/// The loaded tovrin-x264 library. Loaded once per process and never unloaded.
struct X264Library {
  void* module = nullptr;
  tx_open_fn open = nullptr;
  tx_set_bitrate_fn set_bitrate = nullptr;
  tx_encode_fn encode = nullptr;
  tx_close_fn close = nullptr;
};

/// The library beside the running program, by absolute path; empty when the program's own
/// path cannot be read (the library is then not used: no search path is ever tried).
std::string x264_dll_path();
/// Whether the library at `path` loads and has the right build. The first path asked decides for the process.
bool x264_installed(const std::string& path);
/// Loads and checks one library (the once-only cell calls this; tests call it directly).
base::Result<X264Library> load_x264_library(const std::string& path);
X264Settings x264_preset(std::uint32_t fps);
/// Half the logical processors, within 2..8 (2 when unknown).
std::uint32_t x264_threads_for(unsigned logical_processors);
/// The processors in an affinity mask of `bytes` bytes.
unsigned cpus_in_mask(const cpu_set_t* mask, std::size_t bytes);
/// The processors the calling thread may run on (its affinity, so a `taskset` or a container's
/// limit counts); the system's count when the mask cannot be read.
unsigned usable_cpus();

class X264Encoder final : public VideoEncoder {
 public:
  ~X264Encoder() override;
  base::Result<std::optional<EncoderOutput>> encode(const CapturedFrame& frame) override;
  void force_keyframe() override { force_keyframe_ = true; }
  base::Result<void> set_bitrate(std::uint32_t bps) override;
  std::string describe() const override;
  std::uint32_t max_fps() const override { return 60; }
  VideoCodec codec() const override { return VideoCodec::H264; }
  bool is_x264() const override { return true; }
  std::uint32_t kbps() const { return kbps_; }

 private:
  friend base::Result<std::unique_ptr<VideoEncoder>> open_x264_encoder(const std::string& path,
                                                                       const EncoderRequest& request);
  X264Encoder() = default;
  ReadBack read_back_;
  X264Settings settings_;
  const X264Library* library_ = nullptr;
  void* handle_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t kbps_ = 0;
  bool force_keyframe_ = false;
  bool size_mismatch_logged_ = false;
};

base::Result<std::unique_ptr<VideoEncoder>> open_x264_encoder(const std::string& path, const EncoderRequest& request);

}  // namespace tovrin::stream_media
