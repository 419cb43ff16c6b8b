#pragma once
// Two peer connections in one process, negotiated with each other directly over loopback, and
// the real media they carry.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include <opus.h>
extern "C" {
#include <x264.h>
}

#include "room/webrtc/peer_connection.h"
#include "tests/support/dev_server.h"

namespace tovrin::room::webrtc::testing {

inline bool waitUntil(const std::function<bool()>& done, int limitMs = 20000) {
  return tovrin::testing::spinUntil(done, limitMs);
}

inline PeerConnectionConfig loopback() {
  PeerConnectionConfig c;
  c.loopbackCandidate = true;
  return c;
}

// Real Opus packets of a tone, 20 ms each.
inline std::vector<QByteArray> opusPackets(int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<QByteArray> out;
  std::vector<opus_int16> pcm(960);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      pcm[i] = opus_int16(8000 * std::sin(2 * std::numbers::pi * 440 * (p * 960 + i) / 48000.0));
    }
    unsigned char data[1500];
    const int n = opus_encode(enc, pcm.data(), 960, data, sizeof data);
    out.emplace_back(reinterpret_cast<const char*>(data), n);
  }
  opus_encoder_destroy(enc);
  return out;
}

struct Unit {
  QByteArray bytes;
  bool keyframe = false;
};

// Real H.264 access units: a moving noise picture, an IDR every `keyint` frames, each picture in
// `slices` slices (as x264 makes them with sliced threads).
inline std::vector<Unit> h264Units(int count, int keyint, int slices = 1) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = 160;
  p.i_height = 120;
  p.i_csp = X264_CSP_I420;
  p.i_keyint_max = keyint;
  p.i_keyint_min = keyint;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_threads = 1;
  p.i_slice_count = slices;
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t in;
  x264_picture_t out;
  x264_picture_alloc(&in, X264_CSP_I420, p.i_width, p.i_height);
  std::vector<Unit> units;
  std::uint32_t seed = 7;
  for (int f = 0; f < count; ++f) {
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane ? p.i_width / 2 : p.i_width;
      const int h = plane ? p.i_height / 2 : p.i_height;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          seed = seed * 1103515245 + 12345;
          // A little noise: keyframes of a few packets, a few kilobytes in all.
          in.img.plane[plane][y * in.img.i_stride[plane] + x] = std::uint8_t(x * 2 + y + f * 3 + (seed >> 29));
        }
      }
    }
    in.i_pts = f;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, &in, &out);
    if (size > 0) {
      units.push_back({QByteArray(reinterpret_cast<const char*>(nals[0].p_payload), size), bool(out.b_keyframe)});
    }
  }
  x264_picture_clean(&in);
  x264_encoder_close(enc);
  return units;
}

// The NAL units of an Annex B stream, without their start codes.
inline std::vector<QByteArray> nalUnits(const QByteArray& au) {
  std::vector<QByteArray> nals;
  int start = -1;
  for (int i = 0; i + 2 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start >= 0) {
        int end = i;
        while (end > start && au[end - 1] == 0) {
          --end;
        }
        nals.push_back(au.mid(start, end - start));
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start >= 0) {
    nals.push_back(au.mid(start));
  }
  return nals;
}

// The parameter sets may be sent again ahead of a keyframe: compare without repeats.
inline std::vector<QByteArray> withoutRepeatedParameterSets(std::vector<QByteArray> nals) {
  std::vector<QByteArray> out;
  for (const QByteArray& n : nals) {
    const int type = n.isEmpty() ? 0 : (n[0] & 0x1F);
    if ((type == 7 || type == 8) && std::find(out.begin(), out.end(), n) != out.end()) {
      continue;
    }
    out.push_back(n);
  }
  return out;
}

// A pair negotiated offer (a) to answer (b), candidates trickled between them.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerConnection::warmUp();
    a = std::make_unique<PeerConnection>(loopback());
    b = std::make_unique<PeerConnection>(loopback());
    ASSERT_TRUE(a->isValid());
    ASSERT_TRUE(b->isValid());
    QObject::connect(b.get(), &PeerConnection::remoteTrack, [this](const RemoteTrack& t) { bTracks.push_back(t); });
    QObject::connect(b.get(), &PeerConnection::audioReceived, [this](const AudioPacket& p) { bAudio.push_back(p); });
    QObject::connect(b.get(), &PeerConnection::videoReceived, [this](const VideoUnit& u) { bVideo.push_back(u); });
  }

  void trickle(PeerConnection* from, PeerConnection* to) {
    QObject::connect(from, &PeerConnection::localCandidate, to,
                     [to](const QString& mid, int index, const QString& c) { to->addRemoteCandidate(mid, index, c); });
  }

  // Offer from a, answer from b; true once both sides took both descriptions.
  bool negotiate() {
    int steps = 0;
    QString error;
    const auto step = [&](const QString& e) {
      if (!e.isEmpty()) {
        error = e;
      }
      ++steps;
    };
    a->createOffer([&](DescriptionResult offer) {
      if (!offer.error.isEmpty()) {
        error = offer.error;
        return;
      }
      a->setLocalDescription(SdpType::Offer, offer.sdp, step);
      b->setRemoteDescription(SdpType::Offer, offer.sdp, [&](const QString& e) {
        step(e);
        b->createAnswer([&](DescriptionResult answer) {
          if (!answer.error.isEmpty()) {
            error = answer.error;
            return;
          }
          b->setLocalDescription(SdpType::Answer, answer.sdp, step);
          a->setRemoteDescription(SdpType::Answer, answer.sdp, step);
        });
      });
    });
    const bool done = waitUntil([&] { return steps == 4 || !error.isEmpty(); });
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return done && error.isEmpty();
  }

  bool connected() {
    return waitUntil([&] {
      return a->connectionState() == ConnectionState::Connected && b->connectionState() == ConnectionState::Connected;
    });
  }

  std::unique_ptr<PeerConnection> a;
  std::unique_ptr<PeerConnection> b;
  std::vector<RemoteTrack> bTracks;
  std::vector<AudioPacket> bAudio;
  std::vector<VideoUnit> bVideo;
};

}  // namespace tovrin::room::webrtc::testing
