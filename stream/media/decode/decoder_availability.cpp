/*
 * Decides whether the H.264 and AV1 decoders may be used, from environment switches and a check of
 * what FFmpeg offers. Each answer is a function-local static, so the first call probes and logs,
 * and later changes to the environment have no effect.
 */
#include "stream/media/decode/decoder_availability.h"

#include <cstdlib>
#include <string>

#include "stream/media/decode/mf_decoder.h"
#include "stream/media/decode/viewer_log.h"

namespace tovrin::stream_media {

namespace {

// Keeps an unset variable apart from an empty one. The view points into the environment's own
// storage, so it must be used before that changes.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string_view(value);
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool probe(VideoCodec codec, bool switched_off, const char* off_line) {
  auto log = viewer_logger(kMfDecodeTarget);
  if (switched_off) {
    log->info("{}", off_line);
    return false;
  }
  if (!media_foundation_startup().ok()) {
    return false;
  }
  const bool available = ffmpeg_decoder_present(codec);
  log->info("{} available={}", codec == VideoCodec::H264 ? "H.264 Media Foundation decoder" : "AV1 decoder", available);
  return available;
}

}  // namespace

// Spaces around the value are ignored: " 1 " counts, while "0", "true", an empty text and an unset
// variable do not.
bool no_hw_decode_set(std::optional<std::string_view> value) {
  return value && trimmed(*value) == "1";
}

base::Result<void> media_foundation_startup() {
  // libavcodec needs no process-wide start-up; the cell keeps the shape of one.
  static const base::Result<void> started{};
  return started;
}

bool h264_mf_decoder_available() {
  static const bool answer = [] {
    return probe(VideoCodec::H264, no_hw_decode_set(env("TOVRIN_NO_HW_DECODE")),
                 "TOVRIN_NO_HW_DECODE is set; openh264 decodes H.264");
  }();
  return answer;
}

bool av1_decoder_available() {
  static const bool answer = [] {
    // Here any value switches AV1 off, even "0"; only an unset variable leaves it on.
    const bool off = env("TOVRIN_VIEWER_NO_AV1").has_value();
    return probe(VideoCodec::Av1, off, "AV1 failed in an earlier viewer; this one takes H.264 only");
  }();
  return answer;
}

}  // namespace tovrin::stream_media
