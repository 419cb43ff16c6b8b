#pragma once

#include <QByteArrayView>

namespace tovrin::room::webrtc {

// Samples at 48 kHz in one Opus packet, read from its table-of-contents byte (RFC 6716, 3.1), so
// that the program does not map libopus before its first call. 0 for a malformed packet.
inline int opusPacketSamples(QByteArrayView packet) {
  if (packet.isEmpty()) {
    return 0;
  }
  const auto toc = static_cast<unsigned char>(packet[0]);
  const int config = toc >> 3;
  static constexpr int kSilk[] = {480, 960, 1920, 2880};  // 10, 20, 40, 60 ms
  static constexpr int kCelt[] = {120, 240, 480, 960};    // 2.5, 5, 10, 20 ms
  const int perFrame = config < 12 ? kSilk[config & 3] : config < 16 ? 480 << (config & 1) : kCelt[config & 3];
  int frames = 1;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (packet.size() < 2) {
        return 0;
      }
      frames = static_cast<unsigned char>(packet[1]) & 0x3F;
  }
  const int samples = frames * perFrame;
  return samples > 0 && samples <= 5760 ? samples : 0;  // at most 120 ms, as the codec allows
}

}  // namespace tovrin::room::webrtc
