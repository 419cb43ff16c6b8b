// Two peer connections in one process, negotiated with each other directly over loopback.
#include <gst/gst.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <opus.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QThreadPool>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "room/webrtc/opus_toc.h"
#include "room/webrtc/tests/pair.h"

using namespace tovrin::room;
using namespace tovrin::room::webrtc;
using namespace tovrin::room::webrtc::testing;

namespace {

// Every table-of-contents byte and frame count read as the codec's own library reads it.
TEST(OpusToc, SamplesPerPacketAgreeWithTheCodec) {
  for (int toc = 0; toc < 256; ++toc) {
    for (int count : {0, 1, 2, 3, 6, 48, 63}) {
      const unsigned char packet[] = {static_cast<unsigned char>(toc), static_cast<unsigned char>(count), 0, 0};
      const int theirs = opus_packet_get_nb_samples(packet, sizeof packet, 48000);
      const int ours = opusPacketSamples(QByteArrayView(reinterpret_cast<const char*>(packet), sizeof packet));
      EXPECT_EQ(ours, theirs > 0 ? theirs : 0) << "toc " << toc << " count " << count;
    }
  }
  EXPECT_EQ(opusPacketSamples({}), 0);
  EXPECT_EQ(opusPacketSamples(QByteArrayView("\x03", 1)), 0);  // a frame count byte is missing
}

TEST(IceUrl, MapsServerUrlsToGStreamerForm) {
  struct Case {
    const char* url;
    const char* user;
    const char* credential;
    const char* expected;
  } cases[] = {
      {"stun:stun.example.org:3478", "", "", "stun://stun.example.org:3478"},
      {"turn:turn.example.org:3478?transport=udp", "u1", "p1", "turn://u1:p1@turn.example.org:3478?transport=udp"},
      // A base64 credential: '/', '+' and '=' must not end the user part or the host.
      {"turns:turn.example.org:443?transport=tcp", "1700000000:u@x",
       "a/b+c=", "turns://1700000000%3Au%40x:a%2Fb%2Bc%3D@turn.example.org:443?transport=tcp"},
      {"TURN:10.0.0.1:3478", "u", "p", "turn://u:p@10.0.0.1:3478"},
      {"http://example.org", "", "", ""},
      {"stun:", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gstIceUrl(c.url, c.user, c.credential).toStdString(), c.expected) << c.url;
  }
}

bool pluginLoaded(const char* name) {
  GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
  const bool loaded = plugin && gst_plugin_is_loaded(plugin);
  if (plugin) {
    gst_object_unref(plugin);
  }
  return loaded;
}

// In a process of its own: what is loaded depends on what the process did before.
TEST(WarmUpDeathTest, TheCertificateComesFirstAndWebrtcbinOnlyWhenARoomIsDialled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto settle = [] { QThreadPool::globalInstance()->waitForDone(); };
        // Not readied for WebRTC: dialling a room loads nothing.
        PeerConnection::warmUpTransport();
        settle();
        if (gst_is_initialized()) {
          std::exit(1);
        }
        PeerConnection::warmUp();
        settle();
        if (!pluginLoaded("dtls") || pluginLoaded("webrtc")) {
          std::exit(2);
        }
        PeerConnection::warmUpTransport();
        settle();
        if (!pluginLoaded("webrtc")) {
          std::exit(3);
        }
        // A connection's transport loads these inside its first description, on its way.
        for (const char* name : {"srtp", "nice", "sctp"}) {
          if (!pluginLoaded(name)) {
            std::exit(4);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The public key of the DTLS certificate a fresh process makes after its warm-up, as DER, and
// the certificate itself (PEM), both written into `dir`.
void writeCertificateOf(const QString& dir, const QString& name) {
  PeerConnection::warmUp();
  QThreadPool::globalInstance()->waitForDone();
  GstElement* dec = gst_element_factory_make("dtlsdec", nullptr);
  gchar* pem = nullptr;
  g_object_get(dec, "pem", &pem, nullptr);
  gst_object_unref(gst_object_ref_sink(dec));
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char* key = nullptr;
  const int size = certificate ? i2d_PUBKEY(X509_get0_pubkey(certificate), &key) : 0;
  QFile keyFile(dir + "/" + name + ".key");
  QFile pemFile(dir + "/" + name + ".pem");
  const bool written = size > 0 && keyFile.open(QIODevice::WriteOnly) &&
                       keyFile.write(reinterpret_cast<const char*>(key), size) == size &&
                       pemFile.open(QIODevice::WriteOnly) && pemFile.write(pem) > 0 && keyFile.flush() &&
                       pemFile.flush();
  OPENSSL_free(key);
  X509_free(certificate);
  BIO_free(bio);
  g_free(pem);
  std::exit(written ? 0 : 1);
}

QByteArray contentOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The runtime folder the key is kept in, one for the whole test: a death test's child runs the
// test's body again up to its own statement, and finds the folder its parent made.
QString keyFolder() {
  constexpr const char* kFolder = "TOVRIN_TEST_KEY_FOLDER";
  if (QString dir = qEnvironmentVariable(kFolder); !dir.isEmpty()) {
    return dir;
  }
  QByteArray dir = QDir::tempPath().toLocal8Bit() + "/dtls-key-XXXXXX";
  if (!mkdtemp(dir.data())) {
    return {};
  }
  qputenv(kFolder, dir);
  qputenv("XDG_RUNTIME_DIR", dir);
  return QString::fromLocal8Bit(dir);
}

// Every process makes its own certificate, but the key under it is made once for the user's
// session: a process after the first is not held up making one. A kept key that anyone else
// could have written, or an old or broken one, is made afresh.
TEST(DtlsKeyDeathTest, ALaterProcessSignsItsCertificateWithTheKeptKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
  const QString dir = keyFolder();
  ASSERT_FALSE(dir.isEmpty());
  // Only the parent gets to the end of the test: each child leaves at its own statement.
  const auto restore = qScopeGuard([&] {
    QDir(dir).removeRecursively();
    qunsetenv("TOVRIN_TEST_KEY_FOLDER");
    if (previous.isNull()) {
      qunsetenv("XDG_RUNTIME_DIR");
    } else {
      qputenv("XDG_RUNTIME_DIR", previous);
    }
  });
  const QString kept = dir + "/tovrin-dtls-key";
  const auto touch = [&](const std::function<bool(QFile&)>& change) {
    QFile f(kept);
    if (!f.open(QIODevice::ReadWrite) || !change(f)) {
      std::exit(5);
    }
  };
  struct Run {
    const char* name;
    std::function<void()> before;
  } runs[] = {
      {"first", [] {}},
      {"second",
       [&] {
         // Only its owner may read the kept key.
         if (QFile::permissions(kept) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)) {
           std::exit(6);
         }
       }},
      {"readable", [&] { touch([](QFile& f) { return f.setPermissions(f.permissions() | QFile::ReadOther); }); }},
      {"old",
       [&] {
         touch([](QFile& f) {
           return f.setFileTime(QDateTime::currentDateTime().addDays(-2), QFileDevice::FileModificationTime);
         });
       }},
      {"broken", [&] { touch([](QFile& f) { return f.resize(0) && f.write("not a key") > 0; }); }},
  };
  for (const Run& run : runs) {
    EXPECT_EXIT(
        {
          run.before();
          writeCertificateOf(dir, run.name);
        },
        ::testing::ExitedWithCode(0), "")
        << run.name;
  }
  const auto key = [&](const char* name) { return contentOf(dir + "/" + name + ".key"); };
  ASSERT_FALSE(key("first").isEmpty());
  EXPECT_EQ(key("second"), key("first"));
  EXPECT_NE(contentOf(dir + "/second.pem"), contentOf(dir + "/first.pem"));  // a certificate of its own
  for (const auto& [made, before] : {std::pair{"readable", "second"}, {"old", "readable"}, {"broken", "old"}}) {
    EXPECT_FALSE(key(made).isEmpty()) << made;
    EXPECT_NE(key(made), key(before)) << made;
  }
}

TEST_F(Pair, OpusPacketsArriveWholeInOrderWithTheirLevel) {
  const QString track = a->addAudioTrack();
  ASSERT_FALSE(track.isEmpty());
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());
  EXPECT_FALSE(a->midOf(track).isEmpty());

  const std::vector<QByteArray> packets = opusPackets(40);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(a->sendAudio(track, packets[i], int(i * 3 % 128)));
  }
  ASSERT_TRUE(waitUntil([&] { return bAudio.size() >= packets.size(); }))
      << "received " << bAudio.size() << " of " << packets.size();
  ASSERT_EQ(bTracks.size(), 1u);
  EXPECT_EQ(bTracks[0].kind, MediaKind::Audio);
  EXPECT_EQ(bTracks[0].mid, a->midOf(track));
  EXPECT_EQ(bTracks[0].trackId, track);  // the offer names the track by its transceiver
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bAudio[i].opus, packets[i]);
    EXPECT_EQ(bAudio[i].mid, a->midOf(track));
    ASSERT_TRUE(bAudio[i].levelDbov.has_value());
    EXPECT_EQ(*bAudio[i].levelDbov, int(i * 3 % 128));
    if (i > 0) {
      EXPECT_EQ(std::uint16_t(bAudio[i].sequence - bAudio[i - 1].sequence), 1);
      // Sent faster than real time, the packets keep their own 20 ms apart.
      EXPECT_EQ(bAudio[i].rtpTimestamp - bAudio[i - 1].rtpTimestamp, 960u);
    }
  }
}

TEST_F(Pair, H264UnitsArriveWholeAndAKeyframeRequestReachesTheSender) {
  const QString track = a->addVideoTrack();
  ASSERT_FALSE(track.isEmpty());
  QStringList requested;
  QObject::connect(a.get(), &PeerConnection::keyframeRequested, [&](const QString& id) { requested.append(id); });
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());

  // Units that come before the receiver has linked its new stream are dropped, as they would
  // be by any receiver that starts late: start the stream, then count from the next keyframe.
  const std::vector<Unit> start = h264Units(30, 30);
  std::size_t next = 0;
  while (next < start.size() && bTracks.empty()) {
    ASSERT_TRUE(a->sendVideo(track, start[next++].bytes));
    waitUntil([&] { return !bTracks.empty(); }, 100);
  }
  ASSERT_TRUE(waitUntil([&] { return !bTracks.empty(); }));
  // One more once the stream is linked: when it has come, no earlier one is still on its way.
  ASSERT_LT(next, start.size());
  const auto last = withoutRepeatedParameterSets(nalUnits(start[next].bytes));
  ASSERT_TRUE(a->sendVideo(track, start[next].bytes));
  ASSERT_TRUE(waitUntil(
      [&] { return !bVideo.empty() && withoutRepeatedParameterSets(nalUnits(bVideo.back().accessUnit)) == last; }));
  bVideo.clear();

  const std::vector<Unit> units = h264Units(24, 8);
  ASSERT_GE(units.size(), 20u);
  for (const Unit& u : units) {
    ASSERT_TRUE(a->sendVideo(track, u.bytes));
  }
  ASSERT_TRUE(waitUntil([&] { return bVideo.size() >= units.size(); }))
      << "received " << bVideo.size() << " of " << units.size();
  ASSERT_EQ(bTracks.size(), 1u);
  EXPECT_EQ(bTracks[0].kind, MediaKind::Video);
  int keyframes = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(withoutRepeatedParameterSets(nalUnits(bVideo[i].accessUnit)),
              withoutRepeatedParameterSets(nalUnits(units[i].bytes)));
    EXPECT_EQ(bVideo[i].keyframe, units[i].keyframe);
    EXPECT_FALSE(bVideo[i].lossBefore);
    keyframes += units[i].keyframe;
    if (i > 0) {
      EXPECT_NE(bVideo[i].rtpTimestamp, bVideo[i - 1].rtpTimestamp);
    }
  }
  EXPECT_GE(keyframes, 3);

  requested.clear();  // the sender may have been asked already while the stream started
  b->requestKeyframe(bTracks[0].mid);
  ASSERT_TRUE(waitUntil([&] { return !requested.isEmpty(); })) << "no keyframe request reached the sender";
  EXPECT_EQ(requested.first(), track);
}

// A new video stream's first units are passed on as they come, not after the receive buffer's
// whole wait for missing packets. The messages of a data channel beside it, each sent once the
// one before it came, are the clock: the picture comes within a few of them (the whole wait
// takes some forty on an idle machine).
TEST_F(Pair, ANewVideoStreamIsPassedOnAtOnce) {
  const QString track = a->addVideoTrack();
  ASSERT_FALSE(track.isEmpty());
  ASSERT_TRUE(a->createDataChannel("_reliable", true));
  int messages = 0;
  QObject::connect(b.get(), &PeerConnection::dataReceived, [&](const QString&, const QByteArray&) { ++messages; });
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(waitUntil([&] {
    return a->dataChannelState("_reliable") == DataChannelState::Open &&
           b->dataChannelState("_reliable") == DataChannelState::Open;
  }));

  const std::vector<Unit> units = h264Units(60, 1);
  ASSERT_GE(units.size(), 50u);
  int rounds = 0;
  for (const Unit& u : units) {
    if (!bVideo.empty()) {
      break;
    }
    ASSERT_TRUE(a->sendVideo(track, u.bytes, u.keyframe));
    ASSERT_TRUE(a->sendData("_reliable", QByteArray::number(rounds)));
    ++rounds;
    ASSERT_TRUE(waitUntil([&] { return messages == rounds; }));
  }
  ASSERT_FALSE(bVideo.empty()) << "no unit came in " << rounds << " rounds";
  EXPECT_LE(rounds, 30);
}

TEST_F(Pair, ARemovedTrackStopsAndItsLineGoesInactive) {
  const QString track = a->addAudioTrack();
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());
  const QString mid = a->midOf(track);
  a->removeTrack(track);
  EXPECT_FALSE(a->sendAudio(track, opusPackets(1)[0], 40));
  EXPECT_TRUE(a->midOf(track).isEmpty());
  QString offer;
  a->createOffer([&](DescriptionResult r) { offer = r.sdp; });
  ASSERT_TRUE(waitUntil([&] { return !offer.isEmpty(); }));
  const int line = offer.indexOf("a=mid:" + mid);
  ASSERT_GE(line, 0);
  const int next = offer.indexOf("m=", line);
  const int from = offer.lastIndexOf("m=", line);
  EXPECT_TRUE(offer.mid(from, (next < 0 ? offer.size() : next) - from).contains("a=inactive")) << offer.toStdString();
}

TEST_F(Pair, DataChannelsCarryBytesBothWays) {
  ASSERT_TRUE(a->createDataChannel("_reliable", true));
  ASSERT_TRUE(a->createDataChannel("_lossy", false, 0));
  std::vector<std::pair<QString, QByteArray>> atA;
  std::vector<std::pair<QString, QByteArray>> atB;
  QObject::connect(a.get(), &PeerConnection::dataReceived,
                   [&](const QString& l, const QByteArray& d) { atA.emplace_back(l, d); });
  QObject::connect(b.get(), &PeerConnection::dataReceived,
                   [&](const QString& l, const QByteArray& d) { atB.emplace_back(l, d); });
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  for (const char* label : {"_reliable", "_lossy"}) {
    ASSERT_TRUE(waitUntil([&] {
      return a->dataChannelState(label) == DataChannelState::Open &&
             b->dataChannelState(label) == DataChannelState::Open;
    })) << label;
  }
  const QByteArray binary("\x00\x01\xff payload \x00", 14);
  ASSERT_TRUE(a->sendData("_reliable", binary));
  ASSERT_TRUE(a->sendData("_lossy", "lossy from a"));
  ASSERT_TRUE(b->sendData("_reliable", "reliable from b"));
  ASSERT_TRUE(b->sendData("_lossy", binary));
  EXPECT_FALSE(a->sendData("_nothing", "x"));
  ASSERT_TRUE(waitUntil([&] { return atA.size() == 2 && atB.size() == 2; }));
  const auto has = [](const auto& list, const QString& label, const QByteArray& bytes) {
    return std::find(list.begin(), list.end(), std::pair{label, bytes}) != list.end();
  };
  EXPECT_TRUE(has(atB, "_reliable", binary));
  EXPECT_TRUE(has(atB, "_lossy", "lossy from a"));
  EXPECT_TRUE(has(atA, "_reliable", "reliable from b"));
  EXPECT_TRUE(has(atA, "_lossy", binary));
}

TEST_F(Pair, CandidatesThatComeBeforeTheOfferAreKept) {
  // Only a's candidates go across, all before b has the offer: without them b has nothing to
  // check against.
  const QString track = a->addAudioTrack();
  std::vector<std::tuple<QString, int, QString>> early;
  bool gathered = false;
  QObject::connect(a.get(), &PeerConnection::localCandidate,
                   [&](const QString& mid, int index, const QString& c) { early.emplace_back(mid, index, c); });
  QObject::connect(a.get(), &PeerConnection::iceGatheringStateChanged,
                   [&](IceGatheringState s) { gathered = gathered || s == IceGatheringState::Complete; });
  QString offer;
  a->createOffer([&](DescriptionResult r) {
    offer = r.sdp;
    a->setLocalDescription(SdpType::Offer, r.sdp);
  });
  ASSERT_TRUE(waitUntil([&] { return gathered; }));
  ASSERT_FALSE(early.empty());
  for (const auto& [mid, index, c] : early) {
    EXPECT_EQ(mid, a->midOf(track));
    b->addRemoteCandidate(mid, index, c);
  }
  bool answered = false;
  b->setRemoteDescription(SdpType::Offer, offer, [&](const QString&) {
    b->createAnswer([&](DescriptionResult r) {
      b->setLocalDescription(SdpType::Answer, r.sdp);
      a->setRemoteDescription(SdpType::Answer, r.sdp, [&](const QString&) { answered = true; });
    });
  });
  ASSERT_TRUE(waitUntil([&] { return answered; }));
  EXPECT_TRUE(connected());
}

TEST_F(Pair, ADescriptionThatIsNotSdpIsRefused) {
  QString error;
  bool done = false;
  b->setRemoteDescription(SdpType::Offer, "not a session description", [&](const QString& e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(error.isEmpty());
}

const RtcStats* find(const QList<RtcStats>& all, const QString& type, const QString& kind = {}) {
  for (const RtcStats& s : all) {
    if (s.type == type && (kind.isEmpty() || s.fields.value("kind").toString() == kind)) {
      return &s;
    }
  }
  return nullptr;
}

TEST_F(Pair, StatisticsCountWhatWasSentAndReceived) {
  const QString audio = a->addAudioTrack();
  const QString video = a->addVideoTrack();
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());
  const std::vector<QByteArray> packets = opusPackets(30);
  for (const QByteArray& p : packets) {
    a->sendAudio(audio, p, 30);
  }
  const std::vector<Unit> units = h264Units(10, 5);
  for (const Unit& u : units) {
    a->sendVideo(video, u.bytes);
  }
  ASSERT_TRUE(waitUntil([&] { return !bAudio.empty() && !bVideo.empty(); }));

  const auto statsOf = [](PeerConnection* pc) {
    std::optional<QList<RtcStats>> got;
    pc->getStats([&](QList<RtcStats> s) { got = std::move(s); });
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }));
    return got.value_or(QList<RtcStats>{});
  };
  // The counters follow RTCP and the receive path: ask until they have caught up.
  QList<RtcStats> sent;
  QList<RtcStats> received;
  ASSERT_TRUE(waitUntil([&] {
    sent = statsOf(a.get());
    received = statsOf(b.get());
    const RtcStats* out = find(sent, "outbound-rtp", "audio");
    const RtcStats* in = find(received, "inbound-rtp", "audio");
    return out && in && out->fields.value("packetsSent").toLongLong() >= qint64(packets.size()) &&
           in->fields.value("packetsReceived").toLongLong() >= qint64(bAudio.size());
  })) << "audio counters never reached the packets sent";

  const RtcStats* out = find(sent, "outbound-rtp", "audio");
  const RtcStats* outVideo = find(sent, "outbound-rtp", "video");
  const RtcStats* in = find(received, "inbound-rtp", "audio");
  const RtcStats* inVideo = find(received, "inbound-rtp", "video");
  ASSERT_TRUE(out && outVideo && in && inVideo);
  qint64 payload = 0;
  for (const QByteArray& p : packets) {
    payload += p.size();
  }
  EXPECT_GE(out->fields.value("bytesSent").toLongLong(), payload);
  qint64 receivedPayload = 0;
  for (const AudioPacket& p : bAudio) {
    receivedPayload += p.opus.size();
  }
  EXPECT_GE(in->fields.value("bytesReceived").toLongLong(), receivedPayload);
  EXPECT_EQ(out->fields.value("mid").toString(), a->midOf(audio));
  EXPECT_EQ(in->fields.value("mid").toString(), a->midOf(audio));
  EXPECT_GE(outVideo->fields.value("packetsSent").toLongLong(), qint64(units.size()));
  EXPECT_GE(inVideo->fields.value("packetsReceived").toLongLong(), qint64(bVideo.size()));
  EXPECT_TRUE(in->fields.contains("packetsLost"));
  EXPECT_TRUE(in->fields.contains("jitter"));
  const RtcStats* transport = find(received, "transport");
  ASSERT_NE(transport, nullptr);
  const QString pair = transport->fields.value("selectedCandidatePairId").toString();
  ASSERT_FALSE(pair.isEmpty());
  const auto pairIt = std::find_if(received.begin(), received.end(),
                                   [&](const RtcStats& s) { return s.type == "candidate-pair" && s.id == pair; });
  ASSERT_NE(pairIt, received.end());
  // The pair's candidates are there under their own types: ours local, the far side's remote.
  for (const auto& [field, type] :
       {std::pair{"localCandidateId", "local-candidate"}, std::pair{"remoteCandidateId", "remote-candidate"}}) {
    const QString id = pairIt->fields.value(field).toString();
    const auto candidate =
        std::find_if(received.begin(), received.end(), [&](const RtcStats& s) { return s.id == id; });
    ASSERT_NE(candidate, received.end()) << field;
    EXPECT_EQ(candidate->type, type) << id.toStdString();
  }
  for (const QList<RtcStats>* list : {&sent, &received}) {
    for (const RtcStats& s : *list) {
      // Every stream is one of the two tracks: none of webrtcbin's RTCP-only SSRCs.
      if (s.type.endsWith("-rtp")) {
        EXPECT_TRUE(s.fields.value("ssrc") == out->fields.value("ssrc") ||
                    s.fields.value("ssrc") == outVideo->fields.value("ssrc"))
            << s.type.toStdString() << " " << s.fields.value("ssrc").toString().toStdString();
      }
      if (s.fields.contains("roundTripTime")) {
        EXPECT_GT(s.fields.value("roundTripTime").toDouble(), 0) << s.type.toStdString();
      }
    }
  }
}

TEST_F(Pair, TheOtherSideLeavingMidStreamIsReported) {
  const QString track = a->addAudioTrack();
  ASSERT_TRUE(a->createDataChannel("_reliable", true));
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());
  const std::vector<QByteArray> packets = opusPackets(20);
  for (const QByteArray& p : packets) {
    a->sendAudio(track, p, 40);
  }
  ASSERT_TRUE(waitUntil([&] { return !bAudio.empty(); }));

  std::vector<DataChannelState> channel;
  QObject::connect(b.get(), &PeerConnection::dataChannelStateChanged,
                   [&](const QString&, DataChannelState s) { channel.push_back(s); });
  a.reset();
  // A clean close tells the far side at once, through the data channel's close.
  ASSERT_TRUE(waitUntil([&] { return !channel.empty() && channel.back() == DataChannelState::Closed; }))
      << "the far side's channel was never reported closed";
  EXPECT_TRUE(b->isValid());
  b->getStats([](QList<RtcStats>) {});
  b.reset();  // and the survivor goes down cleanly too
}

TEST_F(Pair, NothingIsDeliveredAfterTheConnectionIsGone) {
  const QString track = a->addAudioTrack();
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(connected());
  bool called = false;
  b->getStats([&](QList<RtcStats>) { called = true; });
  for (const QByteArray& p : opusPackets(20)) {
    a->sendAudio(track, p, 40);
  }
  b.reset();  // with a stats request in flight and packets on their way
  for (const QByteArray& p : opusPackets(20)) {
    a->sendAudio(track, p, 40);
  }
  bool statsDone = false;
  a->getStats([&](QList<RtcStats>) { statsDone = true; });
  ASSERT_TRUE(waitUntil([&] { return statsDone; }));
  EXPECT_FALSE(called);
}

}  // namespace

namespace {

// A GStreamer tracer that holds up one element's stop until let go: a stop that hangs inside the
// stack, as an SCTP association in error state can make it.
struct StopGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool holding = false;
  bool open = false;
  bool stopped = false;
};
StopGate gate;

using GateTracer = GstTracer;
using GateTracerClass = GstTracerClass;
G_DEFINE_TYPE(GateTracer, gate_tracer, GST_TYPE_TRACER)
void gate_tracer_class_init(GateTracerClass*) {}
void gate_tracer_init(GateTracer*) {}

void onChangeStatePre(GObject*, GstClockTime, GstElement* element, GstStateChange transition) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (transition != GST_STATE_CHANGE_PAUSED_TO_READY || !factory ||
      g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") != 0) {
    return;
  }
  std::unique_lock lock(gate.mutex);
  if (!gate.armed) {
    return;
  }
  gate.holding = true;
  gate.changed.notify_all();
  gate.changed.wait(lock, [] { return gate.open; });
}

void onChangeStatePost(GObject*, GstClockTime, GstElement* element, GstStateChange transition, GstStateChangeReturn) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL && factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
    std::lock_guard lock(gate.mutex);
    gate.stopped = gate.open;
  }
}

}  // namespace

TEST_F(Pair, AConnectionWhoseStopHangsIsLeftBehindAndItsOwnerGoesOn) {
  static GstTracer* tracer = [] {
    auto* t = static_cast<GstTracer*>(g_object_new(gate_tracer_get_type(), nullptr));
    gst_tracing_register_hook(t, "element-change-state-pre", G_CALLBACK(onChangeStatePre));
    gst_tracing_register_hook(t, "element-change-state-post", G_CALLBACK(onChangeStatePost));
    return t;
  }();
  ASSERT_TRUE(tracer);
  ASSERT_TRUE(a->createDataChannel("_reliable", true));
  trickle(a.get(), b.get());
  trickle(b.get(), a.get());
  ASSERT_TRUE(negotiate());
  ASSERT_TRUE(waitUntil([&] {
    return a->dataChannelState("_reliable") == DataChannelState::Open &&
           b->dataChannelState("_reliable") == DataChannelState::Open;
  }));
  {
    std::lock_guard lock(gate.mutex);
    gate.armed = true;
  }
  a.reset();  // returns although its pipeline is stuck
  {
    std::unique_lock lock(gate.mutex);
    EXPECT_TRUE(gate.holding) << "the stop was never held up: the test proves nothing";
    gate.open = true;
    gate.armed = false;
    gate.changed.notify_all();
  }
  // The far side and a new connection are not held up by the one left behind, which stops once
  // let go.
  b.reset();
  auto c = std::make_unique<PeerConnection>(loopback());
  EXPECT_TRUE(c->isValid());
  EXPECT_TRUE(waitUntil([] {
    std::lock_guard lock(gate.mutex);
    return gate.stopped;
  }));
}
