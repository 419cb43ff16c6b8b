// The lossy-link bench's ear: the bench's own speech-like sound through a real Opus encoder and
// decoder, with packets lost and concealed or rebuilt as a receiver does, played behind a delay
// that changes as a listener's buffer does.
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <set>
#include <vector>

#include "bench/net/ear.h"
#include "bench/net/voice_source.h"

using tovrin::bench::Hearing;
using tovrin::bench::hearingOf;
using tovrin::bench::VoiceLike;

namespace {

constexpr int kPacket = 960;                 // 20 ms
constexpr std::size_t kPreroll = 48000 / 5;  // the codec's first 200 ms are not judged

enum class Lost { concealed, rebuilt, silent };

struct Path {
  std::set<int> lost;  // packet numbers
  Lost how = Lost::concealed;
  int growAtPacket = -1;  // the listener's buffer grows by `growMs` of silence before this packet
  bool reshaped = false;  // processing on the way turns each frequency's phase (all-pass filters)
  int growMs = 20;
};

std::vector<std::int16_t> said(int seconds) {
  VoiceLike voice;
  std::vector<std::int16_t> out(static_cast<std::size_t>(48000 * seconds));
  for (auto& s : out) {
    s = static_cast<std::int16_t>(std::lround(0.3 * voice.next() * 32767));
  }
  return out;
}

using Packets = std::vector<std::vector<unsigned char>>;

/// `mouth` coded as a call codes it, with in-band copies on as for a lossy link.
Packets coded(const std::vector<std::int16_t>& mouth) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  Packets packets;
  for (std::size_t at = 0; at + kPacket <= mouth.size(); at += kPacket) {
    std::vector<unsigned char> p(1500);
    const int n = opus_encode(enc, mouth.data() + at, kPacket, p.data(), static_cast<opus_int32>(p.size()));
    p.resize(static_cast<std::size_t>(std::max(n, 0)));
    packets.push_back(std::move(p));
  }
  opus_encoder_destroy(enc);
  return packets;
}

/// Whether a one-frame SILK or hybrid mono packet of 20 ms carries the copy of the frame before it.
bool carriesACopy(const std::vector<unsigned char>& p) {
  return p.size() >= 2 && (p[0] >> 3) < 16 && (p[0] & 3) == 0 && (p[1] & 0x40) != 0;
}

/// What the listener plays, 55 ms behind: the packets decoded, the lost ones as `path` says.
std::vector<std::int16_t> heard(const Packets& packets, const Path& path) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<std::int16_t> ear(48 * 55, 0);
  std::vector<std::int16_t> pcm(kPacket);
  for (int i = 0; i < static_cast<int>(packets.size()); ++i) {
    if (i == path.growAtPacket) {
      ear.insert(ear.end(), static_cast<std::size_t>(48 * path.growMs), 0);
    }
    const auto& p = packets[static_cast<std::size_t>(i)];
    const auto& next = packets[static_cast<std::size_t>(std::min<int>(i + 1, static_cast<int>(packets.size()) - 1))];
    int n = 0;
    if (!path.lost.count(i)) {
      n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), kPacket, 0);
    } else if (path.how == Lost::rebuilt) {
      n = opus_decode(dec, next.data(), static_cast<opus_int32>(next.size()), pcm.data(), kPacket, 1);
    } else if (path.how == Lost::concealed) {
      n = opus_decode(dec, nullptr, 0, pcm.data(), kPacket, 0);
    }
    if (n != kPacket) {
      std::fill(pcm.begin(), pcm.end(), 0);
    }
    ear.insert(ear.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(dec);
  if (path.reshaped) {
    for (int section = 0; section < 16; ++section) {
      constexpr double a = 0.9;
      double x1 = 0;
      double y1 = 0;
      for (auto& v : ear) {
        const double x = v;
        const double y = -a * x + x1 + a * y1;
        x1 = x;
        y1 = y;
        v = static_cast<std::int16_t>(std::clamp(std::lround(y), -32768L, 32767L));
      }
    }
  }
  return std::vector<std::int16_t>(ear.begin() + kPreroll, ear.end());
}

TEST(LossyLinkEar, TheBenchSpeechMakesOpusSendItsCopies) {
  const Packets packets = coded(said(4));
  const auto copies = std::count_if(packets.begin(), packets.end(), carriesACopy);
  // A steady tone gets a copy in about one packet in twenty.
  EXPECT_GT(copies * 2, static_cast<long>(packets.size())) << copies << " of " << packets.size();
}

struct Case {
  const char* name;
  Path path;
  double concealedFrom, concealedTo;  // longest concealed run, ms
  double gapFrom, gapTo;              // longest gap, ms
};

TEST(LossyLinkEar, TellsHeardSpeechFromConcealedMissingAndRebuiltFrames) {
  const std::vector<std::int16_t> mouth = said(4);
  const Packets packets = coded(mouth);
  int withCopy = 100;  // the first packet from 100 on whose next one carries its copy
  while (!carriesACopy(packets[static_cast<std::size_t>(withCopy + 1)])) {
    ++withCopy;
  }
  const std::vector<std::int16_t> spoken(mouth.begin() + kPreroll, mouth.end());
  // A run read is up to 10 ms longer than the loss, as a frame half concealed counts; a gap up to
  // 10 ms shorter, as a frame half silent is not silent.
  const Case cases[] = {
      {"clean", {}, 0, 0, 0, 0},
      {"one packet concealed", {{100}}, 20, 30, 0, 10},
      {"three packets in a row concealed", {{100, 101, 102}}, 60, 70, 0, 60},
      {"two lone packets concealed", {{60, 140}}, 20, 30, 0, 10},
      {"one packet rebuilt from the copy in the next", {{withCopy}, Lost::rebuilt}, 0, 0, 0, 0},
      {"three packets missing, played as silence", {{100, 101, 102}, Lost::silent}, 60, 70, 50, 60},
      {"the buffer grows by 20 ms", {{}, Lost::concealed, 100}, 20, 30, 10, 20},
      {"the buffer grows by 120 ms", {{}, Lost::concealed, 100, false, 120}, 120, 130, 110, 120},
      {"reshaped on the way", {{}, Lost::concealed, -1, true}, 0, 0, 0, 0},
      {"reshaped, one packet concealed", {{100}, Lost::concealed, -1, true}, 20, 30, 0, 10},
      {"reshaped, three packets in a row concealed", {{100, 101, 102}, Lost::concealed, -1, true}, 60, 70, 0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hearing h = hearingOf(spoken, heard(packets, c.path));
    EXPECT_GE(h.judgedSeconds, 3.5);
    EXPECT_GE(h.longestConcealedMs, c.concealedFrom);
    EXPECT_LE(h.longestConcealedMs, c.concealedTo);
    EXPECT_GE(h.longestGapMs, c.gapFrom);
    EXPECT_LE(h.longestGapMs, c.gapTo);
  }
}

}  // namespace
