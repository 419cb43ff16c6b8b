/*
 * Opens a hardware encoder through an installed backend and drives its rate control, with the CPU
 * encoder as the way out for H.264. open_mf_encoder turns a pick into an encoder: it checks that
 * the listed entry still exists, opens its transform and hands it to MfEncoder, which sets the
 * rate mode once and then forwards pictures, key frame requests and rate changes. The backend sits
 * in one process-wide slot under a mutex and must be installed before encoders are listed or
 * opened. Two atomics track openings and releases, so a caller can wait for transforms still being
 * torn down.
 */
#include "stream/media/encode/mf_encoder.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "stream/media/encode/openh264_encoder.h"

namespace tovrin::stream_media {

namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
// The slot is a function-local static, built on first use, so a backend can be installed during
// static initialisation. Hold backend_mutex() while touching the returned reference.
std::shared_ptr<HardwareEncoderBackend>& backend_slot() {
  static std::shared_ptr<HardwareEncoderBackend> backend;
  return backend;
}
// Hands out a copy of the pointer, so a caller can go on using its backend without the lock even
// if another one is installed meanwhile.
std::shared_ptr<HardwareEncoderBackend> current_backend() {
  std::lock_guard lock(backend_mutex());
  return backend_slot();
}

bool cbr_forced() {
  const char* v = std::getenv("TOVRIN_ENCODER_CBR");
  return v != nullptr && std::string_view(v) == "1";
}

// An unsigned decimal number: optional "+", digits only, within 32 bits.
std::optional<std::uint32_t> encoder_speed() {
  const char* v = std::getenv("TOVRIN_ENCODER_SPEED");
  if (v == nullptr) {
    return std::nullopt;
  }
  std::string_view s(v);
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n cannot grow far enough to wrap its 64 bits: 4294967295 is
    // accepted, 4294967296 gives no value.
    if (n > 0xFFFFFFFFull) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(n);
}

// Hardware encoders opened in this process, and those whose transform is being released.
std::atomic<bool> g_opened{false};
std::atomic<int> g_retiring{0};

}  // namespace

void set_hardware_encoder_backend(std::shared_ptr<HardwareEncoderBackend> backend) {
  std::lock_guard lock(backend_mutex());
  // A replaced backend may be destroyed right here with the lock held, so its destructor must not
  // call back into these functions. A null pointer leaves no backend.
  backend_slot() = std::move(backend);
}

std::vector<MfEncoderInfo> enum_mf_encoders(VideoCodec codec) {
  auto backend = current_backend();
  return backend ? backend->enumerate(codec) : std::vector<MfEncoderInfo>{};
}

MfEncoder::~MfEncoder() {
  // The count spans the release, so wait_for_encoder_retires sees this transform until it is gone.
  // Left to the implicit member destruction, the release would come after the body and outside the
  // count.
  ++g_retiring;
  transform_.reset();
  --g_retiring;
}

std::optional<bool> wait_for_encoder_retires(std::chrono::milliseconds limit) {
  if (!g_opened) {
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms. The count is read before the clock, so a zero limit still returns true when
  // nothing is retiring.
  while (g_retiring.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string vendor_name(std::string_view vendor) {
  std::string upper(vendor);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "VEN_10DE") {
    return "NVIDIA";
  }
  if (upper == "VEN_1002") {
    return "AMD";
  }
  if (upper == "VEN_8086") {
    return "Intel";
  }
  return upper;
}

// Sets the mean before the peak and stops at the first refusal, so a failure on the peak leaves
// the new mean in force. A refused buffer size is ignored.
base::Result<void> set_mf_bitrate(HardwareTransform& transform, std::uint32_t mean, std::uint32_t peak) {
  if (auto r = transform.set_codec_value(CodecSetting::MeanBitRate, mean); !r) {
    return base::make_error("codec_api", "AVEncCommonMeanBitRate: " + r.error().message);
  }
  if (auto r = transform.set_codec_value(CodecSetting::MaxBitRate, peak); !r) {
    return base::make_error("codec_api", "AVEncCommonMaxBitRate: " + r.error().message);
  }
  (void)transform.set_codec_value(CodecSetting::BufferSize, peak);  // one second at the peak rate
  return {};
}

base::Result<void> set_mf_rate_control(HardwareTransform& transform, std::uint32_t mean, std::uint32_t peak) {
  if (auto r = transform.set_codec_value(CodecSetting::RateControlMode, kRateControlPeakConstrainedVbr); !r) {
    return base::make_error("codec_api", "rate control mode: " + r.error().message);
  }
  auto r = set_mf_bitrate(transform, mean, peak);
  if (!r) {
    spdlog::info("peak-constrained VBR refused; constant rate kept error={}", r.error().message);
  }
  return r;
}

MfEncoder::MfEncoder(std::string vendor, VideoCodec codec, const EncoderRequest& request,
                     std::unique_ptr<HardwareTransform> transform)
    : vendor_(std::move(vendor)),
      codec_(codec),
      fps_(request.fps),
      height_(request.height),
      transform_(std::move(transform)) {
  g_opened = true;
  const bool cbr = cbr_forced();
  // The mean is held to the ceiling while the peak stays at the asked rate. A request for
  // 20,000,000 bps of H.264 at 1080 lines and 60 fps has a ceiling of 10,000,000, so it opens with
  // mean 10,000,000 and peak 20,000,000. Forced constant rate skips the ceiling.
  opening_rate_ = cbr ? request.bitrate : std::min(request.bitrate, bps_ceiling(request.height, request.fps, codec));
  if (transform_->has_codec_api()) {
    if (!cbr) {
      peak_vbr_ = set_mf_rate_control(*transform_, opening_rate_, request.bitrate).ok();
    }
    // Reached both when constant rate is forced and when the VBR attempt failed part way, so mode
    // and mean are written again here.
    if (!peak_vbr_) {
      (void)transform_->set_codec_value(CodecSetting::RateControlMode, kRateControlCbr);
      (void)transform_->set_codec_value(CodecSetting::MeanBitRate, opening_rate_);
    }
    (void)transform_->set_codec_value(CodecSetting::GopSize, 2 * request.fps);
    if (auto speed = encoder_speed()) {
      const bool taken = transform_->set_codec_value(CodecSetting::QualityVsSpeed, std::min(*speed, 100u)).ok();
      spdlog::info("encoder quality vs speed speed={} taken={}", *speed, taken);
    }
  }
  spdlog::info("encoder rate control vendor={} codec={} mode={} mean_kbps={} peak_kbps={}", vendor_,
               media::display_name(codec_), peak_vbr_ ? "peak-constrained VBR" : "CBR", opening_rate_ / 1000,
               request.bitrate / 1000);
}

base::Result<std::optional<EncoderOutput>> MfEncoder::encode(const CapturedFrame& frame) {
  if (!frame.texture) {
    return base::make_error("no_texture", "the hardware encoder needs a GPU texture");
  }
  return transform_->encode(frame);
}

void MfEncoder::force_keyframe() {
  if (!transform_->has_codec_api()) {
    return;
  }
  if (auto r = transform_->set_codec_value(CodecSetting::ForceKeyFrame, 1); !r) {
    spdlog::debug("encoder refused a forced keyframe error={}", r.error().message);
  }
}

base::Result<void> MfEncoder::set_bitrate(std::uint32_t bps) {
  if (!transform_->has_codec_api()) {
    return base::make_error("codec_api", "no codec API");
  }
  if (peak_vbr_) {
    return set_mf_bitrate(*transform_, std::min(bps, bps_ceiling(height_, fps_, codec_)), bps);
  }
  if (auto r = transform_->set_codec_value(CodecSetting::MeanBitRate, bps); !r) {
    return base::make_error("codec_api", "AVEncCommonMeanBitRate: " + r.error().message);
  }
  return {};
}

std::string MfEncoder::describe() const {
  return fmt::format("{} {}, hardware", vendor_name(vendor_), media::display_name(codec_));
}

base::Result<std::unique_ptr<VideoEncoder>> open_mf_encoder(const EncoderPick& pick,
                                                            const std::vector<MfEncoderInfo>& list,
                                                            const EncoderRequest& request) {
  switch (pick.kind) {
    case EncoderPick::Kind::Missing:
      return base::make_error("no_encoder", "no encoder for this codec on this PC");
    case EncoderPick::Kind::Cpu:
      return open_openh264_encoder(request);
    case EncoderPick::Kind::Listed:
      break;
  }
  if (pick.index >= list.size()) {
    return base::make_error("no_encoder", fmt::format("encoder {} is not in the list", pick.index));
  }
  const MfEncoderInfo& entry = list[pick.index];
  auto backend = current_backend();
  // The list may be older than the machine's present state, so the entry is looked up again by
  // name and vendor. Having no backend counts as not present, so backend is non-null past the
  // check below.
  bool present = false;
  if (backend) {
    for (const auto& e : backend->enumerate(entry.codec)) {
      present = present || (e.name == entry.name && e.vendor == entry.vendor);
    }
  }
  if (!present) {
    // The CPU encoder makes H.264 only, so for AV1 the error goes back to open_video_encoder,
    // which retries with H.264. An H.264 entry can switch to OpenH264 at once.
    if (entry.codec == VideoCodec::Av1) {
      return base::make_error("vanished", fmt::format("{} vanished", entry.name));
    }
    spdlog::warn("hardware encoder vanished; using the CPU encoder={}", entry.name);
    return open_openh264_encoder(request);
  }
  auto transform = backend->open(entry, request);
  if (!transform) {
    if (entry.codec == VideoCodec::Av1) {
      return base::make_error("open", fmt::format("{}: {}", entry.name, transform.error().message));
    }
    spdlog::warn("hardware encoder failed to open; using the CPU encoder={} error={}", entry.name,
                 transform.error().message);
    return open_openh264_encoder(request);
  }
  return std::unique_ptr<VideoEncoder>(
      std::make_unique<MfEncoder>(entry.vendor, entry.codec, request, std::move(transform.value())));
}

}  // namespace tovrin::stream_media
