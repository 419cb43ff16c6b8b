// Kept apart from probe.cpp: the encoder list and the viewer's decoder check name the codecs
// through two headers that cannot meet in one file.

#include "stream/media/encode/video_encoder.h"
#include "stream/src/log.h"
#include "stream/src/probe.h"
#include "stream/src/wire_enums.h"

namespace tovrin::stream {

EncoderFinding find_encoders() {
  EncoderFinding finding;
  std::vector<stream_media::MfEncoderInfo> found;
  if (auto list = stream_media::list_mf_encoders(); !list) {
    logger(target::kProbe)->warn("no Media Foundation encoders; H.264 on the CPU only error={}", list.error().message);
  } else {
    found = std::move(list.value());
  }
  for (const auto& e : found) {
    logger(target::kProbe)
        ->info("encoder name={} codec={} hardware={} bgra={}", e.name, to_wire(e.codec), e.hardware, e.bgra);
    finding.hardware = finding.hardware || e.hardware;
  }
  finding.av1 = stream_media::any_hw_av1_encoder(found);
  return finding;
}

}  // namespace tovrin::stream
