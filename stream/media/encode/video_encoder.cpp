/*
 * Chooses and opens the video encoder for a request, and holds the rate ceilings that encoders
 * apply. open_video_encoder takes the x264 library when the request names it; otherwise
 * choose_encoder_pick selects from a list such as list_mf_encoders makes, and open_mf_encoder
 * opens the pick. When that fails, AV1 falls back to H.264, and a listed H.264 encoder to the CPU.
 * The pick holds an index, so the same unchanged list must be passed along with it.
 */
#include "stream/media/encode/video_encoder.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "stream/media/encode/mf_encoder.h"
#include "stream/media/encode/x264_encoder.h"

namespace tovrin::stream_media {

base::Result<std::vector<MfEncoderInfo>> list_mf_encoders() {
  std::vector<MfEncoderInfo> list;
  for (auto codec : {VideoCodec::H264, VideoCodec::Av1}) {
    for (auto& entry : enum_mf_encoders(codec)) {
      list.push_back(std::move(entry));
    }
  }
  return list;
}

// Applies the same test as choose_encoder_pick, so true means an AV1 request finds a listed entry
// there.
bool any_hw_av1_encoder(const std::vector<MfEncoderInfo>& list) {
  for (const auto& e : list) {
    if (e.bgra && e.hardware && e.codec == VideoCodec::Av1) {
      return true;
    }
  }
  return false;
}

std::uint32_t kbps_ceiling(std::uint32_t height, std::uint32_t fps, VideoCodec codec) {
  static constexpr std::uint32_t kTable[4][4] = {
      {3000, 5000, 2000, 3000},
      {6000, 10000, 4000, 6000},
      {10000, 16000, 6000, 10000},
      {20000, 30000, 12000, 18000},
  };
  // Rows follow the height, columns the codec and then the frame rate: 1440 lines of AV1 at 60 fps
  // is row 2, column 3, so 10000 kbps.
  const int row = height < 721 ? 0 : height <= 1080 ? 1 : height <= 1440 ? 2 : 3;
  const int column = (codec == VideoCodec::Av1 ? 2 : 0) + (fps > 30 ? 1 : 0);
  return kTable[row][column];
}

std::uint32_t bps_ceiling(std::uint32_t height, std::uint32_t fps, VideoCodec codec) {
  // The largest entry, 30000 kbps, becomes 30,000,000; the 64-bit product and the clamp cover
  // larger entries.
  const std::uint64_t bps = static_cast<std::uint64_t>(kbps_ceiling(height, fps, codec)) * 1000;
  return bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(bps);
}

std::optional<std::uint32_t> parse_vendor_id(std::string_view text) {
  while (text.starts_with("VEN_")) {
    text.remove_prefix(4);
  }
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Checking after each digit keeps value from wrapping. VEN_10DE gives 0x10DE, which is 4318.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

EncoderPick choose_encoder_pick(const std::vector<MfEncoderInfo>& list, std::optional<AdapterLuid> adapter,
                                VideoCodec codec) {
  auto fits = [&](const MfEncoderInfo& e) { return e.hardware && e.bgra && e.codec == codec; };
  for (std::size_t i = 0; i < list.size(); ++i) {
    // An entry without an adapter must not match a request without one, and two empty optionals
    // compare equal, hence the has_value test. An entry on the given adapter wins; failing that,
    // the first fitting one does.
    if (fits(list[i]) && list[i].adapter.has_value() && list[i].adapter == adapter) {
      return {EncoderPick::Kind::Listed, i};
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (fits(list[i])) {
      return {EncoderPick::Kind::Listed, i};
    }
  }
  return {codec == VideoCodec::H264 ? EncoderPick::Kind::Cpu : EncoderPick::Kind::Missing, 0};
}

base::Result<std::unique_ptr<VideoEncoder>> open_video_encoder(const std::vector<MfEncoderInfo>& list,
                                                               std::optional<AdapterLuid> adapter,
                                                               const EncoderRequest& request,
                                                               std::optional<std::string> x264_path) {
  if (request.encoder == StreamEncoder::X264) {
    const std::string path = x264_path ? *x264_path : x264_dll_path();
    if (!x264_installed(path)) {
      return base::make_error("x264_missing",
                              fmt::format("x264 is not installed ({} beside tovrin-stream)", kX264LibraryName));
    }
    // x264 makes only H.264, so a request for AV1 is changed before opening.
    EncoderRequest h264 = request;
    h264.codec = VideoCodec::H264;
    return open_x264_encoder(path, h264);
  }
  const EncoderPick pick = choose_encoder_pick(list, adapter, request.codec);
  auto opened = open_mf_encoder(pick, list, request);
  if (opened.ok()) {
    return opened;
  }
  const std::string& error = opened.error().message;
  if (request.codec == VideoCodec::Av1) {
    spdlog::warn("no AV1 encoder opened; H.264 instead error={}", error);
    EncoderRequest h264 = request;
    h264.codec = VideoCodec::H264;
    h264.encoder = StreamEncoder::Auto;
    // Recurses at most once, since the codec is now H.264 and this branch needs AV1.
    return open_video_encoder(list, adapter, h264, x264_path);
  }
  if (pick.kind == EncoderPick::Kind::Listed) {
    spdlog::warn("hardware encoder failed; trying the CPU error={}", error);
    return open_mf_encoder({EncoderPick::Kind::Cpu, 0}, list, request);
  }
  return opened;
}

}  // namespace tovrin::stream_media
