/*
 * Builds the media that the recording tests feed in and read back. encode_pattern turns a computed
 * picture sequence into H.264 units, and write_test_recording takes such a clip, encodes three
 * sound tracks beside it and writes both through the real Fmp4Writer. Sound is kept ahead of the
 * picture it belongs to, and the index is written last. Setup failures in the clip and folder
 * helpers throw, while the file writer reports them as false.
 */
#include "stream/src/live/record/tests/test_media.h"

#include <wels/codec_api.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tovrin::stream::testing {

// Imitates a disk that fills up in the middle of a write. With 5 bytes of budget left, a write of
// 8 stores the first 5 and returns error 28, after which every non-empty write fails. A write that
// exactly uses up the budget still succeeds.
IoResult MemorySink::write_all(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > budget_) {
    out_->insert(out_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(budget_));
    budget_ = 0;
    return IoError{28, "write: No space left on device"};
  }
  budget_ -= bytes.size();
  out_->insert(out_->end(), bytes.begin(), bytes.end());
  return std::nullopt;
}

H264Clip encode_pattern(int width, int height, int frames, int idr_interval, bool (*flash)(int)) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    throw std::runtime_error("no OpenH264 encoder");
  }
  SEncParamExt param;
  encoder->GetDefaultParams(&param);
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = 500000;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = 30;
  param.bEnableFrameSkip = false;
  // Every IDR must repeat the same SPS, or each one would start a new part.
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  param.uiIntraPeriod = static_cast<unsigned>(idr_interval);
  param.iSpatialLayerNum = 1;
  param.sSpatialLayers[0].iVideoWidth = width;
  param.sSpatialLayers[0].iVideoHeight = height;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].iSpatialBitrate = 500000;
  encoder->InitializeExt(&param);
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  // I420 holds a full luma plane and two chroma planes of a quarter each. For 128 by 72 that is
  // 9216 bytes of luma, then 2304 at offset 9216 and 2304 at 11520, 13824 in all. Width and height
  // must be even for the halves to fit.
  const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> picture(luma * 3 / 2);
  H264Clip clip;
  for (int i = 0; i < frames; ++i) {
    const bool white = flash != nullptr && flash(i);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The pattern moves 3 pixels per frame and stays between 16 and 79, far below the 235 of a
        // flash frame, so the two are easy to tell apart.
        picture[static_cast<std::size_t>(y * width + x)] =
            white ? 235 : static_cast<std::uint8_t>(16 + ((x + 3 * i) ^ y) % 64);
      }
    }
    // 128 is neutral chroma, which leaves the picture grey; it never changes.
    std::fill(picture.begin() + static_cast<std::ptrdiff_t>(luma), picture.end(), 128);
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = width;
    src.iPicHeight = height;
    src.iStride[0] = width;
    src.iStride[1] = src.iStride[2] = width / 2;
    src.pData[0] = picture.data();
    src.pData[1] = picture.data() + luma;
    src.pData[2] = picture.data() + luma + luma / 4;
    src.uiTimeStamp = i * 33;
    SFrameBSInfo info{};
    if (encoder->EncodeFrame(&src, &info) != 0) {
      throw std::runtime_error("OpenH264 failed a frame");
    }
    std::vector<std::uint8_t> unit;
    // OpenH264 returns a frame as several layers, with parameter sets apart from the slices. The
    // NAL lengths of a layer add up to its size in pBsBuf, and the layers joined in order form one
    // access unit.
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      std::size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) {
        size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      }
      unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    clip.units.push_back(std::move(unit));
    clip.keyframes.push_back(info.eFrameType == videoFrameTypeIDR);
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return clip;
}

// At 48000 frames per second one cycle takes 48 frames. An amplitude of 0.3 peaks near 9830; it
// must not exceed 1, or the value no longer fits in 16 bits.
std::vector<std::int16_t> tone(std::size_t frames, double amplitude) {
  std::vector<std::int16_t> values(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0);
    values[2 * i] = values[2 * i + 1] = static_cast<std::int16_t>(v * 32767.0);
  }
  return values;
}

std::string temp_dir() {
  // mkdtemp replaces the X characters in this very string, so the pattern becomes the path that is
  // returned. The caller has to remove the folder.
  std::string pattern = "/tmp/tovrin-rec-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return pattern;
}

}  // namespace tovrin::stream::testing

#include <fcntl.h>

#include "stream/src/live/record/aac_encoder.h"
#include "stream/src/live/record/fmp4_writer.h"

namespace tovrin::stream::testing {

// The clip needs at least one unit, because the header is built from the first and at(0) throws on
// an empty clip.
bool write_test_recording(const std::string& path, const H264Clip& clip, int width, int height,
                          float (*sound)(int track, std::size_t frame), bool close) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const std::uint32_t rates[3] = {kMixBytesPerSecond, kGameBytesPerSecond, kVoicesBytesPerSecond};
  std::array<std::unique_ptr<AacEncoder>, 3> encoders;
  std::array<SoundTrackConfig, 3> configs;
  for (int t = 0; t < 3; ++t) {
    auto made = create_aac_encoder(rates[t]);
    if (!std::holds_alternative<std::unique_ptr<AacEncoder>>(made)) {
      ::close(fd);
      return false;
    }
    encoders[static_cast<std::size_t>(t)] = std::move(std::get<std::unique_ptr<AacEncoder>>(made));
    configs[static_cast<std::size_t>(t)] = {encoders[static_cast<std::size_t>(t)]->config(), rates[t] * 8};
  }
  // The descriptor is handed to the FileSink here, so the failure paths below no longer close it.
  auto made = Fmp4Writer::write_init(std::make_unique<FileSink>(fd), clip.units.at(0),
                                     static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), configs);
  if (!std::holds_alternative<std::unique_ptr<Fmp4Writer>>(made)) {
    return false;
  }
  auto& writer = std::get<std::unique_ptr<Fmp4Writer>>(made);
  std::array<std::uint64_t, 3> packets_seen{};
  std::vector<std::int16_t> block(960);
  auto place = [&](int t, std::vector<AacPacket>& packets) {
    for (const AacPacket& p : packets) {
      // The first packet carries only the encoder's priming; the rest start at frame 0.
      const std::uint64_t k = packets_seen[static_cast<std::size_t>(t)]++;
      if (k == 0) {
        continue;
      }
      // Packet 1 starts at frame 0, packet 2 at 1024 and so on. A set result is an error.
      if (writer->push_audio(static_cast<SoundTrack>(t), p, (k - 1) * 1024, 1024)) {
        return false;
      }
    }
    packets.clear();
    return true;
  };
  std::size_t frame = 0;
  std::vector<AacPacket> packets;
  for (std::size_t i = 0; i < clip.units.size(); ++i) {
    // Sound up to this picture's time first, as the recorder releases video behind the sound.
    const std::size_t until = (i + 1) * 1600;
    for (; frame < until; frame += 480) {
      for (int t = 0; t < 3; ++t) {
        for (std::size_t f = 0; f < 480; ++f) {
          const float v = sound(t, frame + f);
          block[2 * f] = block[2 * f + 1] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
        }
        if (!encoders[static_cast<std::size_t>(t)]->encode(block, packets).ok() || !place(t, packets)) {
          return false;
        }
      }
    }
    const auto pushed = writer->push_video(clip.units[i], i * 3000, clip.keyframes[i]);
    if (!std::holds_alternative<Fmp4Writer::Pushed>(pushed) ||
        std::get<Fmp4Writer::Pushed>(pushed) != Fmp4Writer::Pushed::Pushed) {
      return false;
    }
  }
  if (!close) {
    return true;  // dropped without its index, as a crash leaves it
  }
  // The encoders still hold their last packets, which must be written before the index closes the
  // file.
  for (int t = 0; t < 3; ++t) {
    if (!encoders[static_cast<std::size_t>(t)]->drain(packets).ok() || !place(t, packets)) {
      return false;
    }
  }
  return !writer->write_index();
}

}  // namespace tovrin::stream::testing
