// GLib's headers come before Qt's: Qt's `signals` keyword would rewrite a GDBus field name.
#include <gst/app/app.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "room/webrtc/peer_connection.h"

#include <QHash>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSet>
#include <QThreadPool>
#include <QUrl>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "room/webrtc/dtls_key.h"
#include "room/webrtc/opus_toc.h"
#include "room/webrtc/stats_map.h"

namespace tovrin::room::webrtc {
namespace {

constexpr int kOpusPayloadType = 111;
constexpr int kH264PayloadType = 102;
constexpr int kVp8PayloadType = 96;
constexpr guint kAudioLevelExtId = 1;
constexpr guint kTwccExtId = 3;
constexpr guint kMtu = 1200;  // leaves room for TURN and SRTP on a 1280-byte path
// How long a video stream's receive buffer waits for a missing packet: a retransmission across
// a long round trip and a busy server.
constexpr guint kVideoReceiveWaitMs = 200;
constexpr guint kVideoStartPackets = 2;
constexpr const char* kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// A sender that fell this far behind the clock (a pause, a mute) starts again at the clock.
constexpr GstClockTime kAudioResyncNs = 60 * GST_MSECOND;
constexpr gint64 kChannelCloseWaitUs = 300 * 1000;
// Far beyond a healthy stop.
constexpr std::chrono::seconds kPipelineStopWait{5};

void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

QString takeString(gchar* s) {
  QString out = QString::fromUtf8(s);
  g_free(s);
  return out;
}

// Delivers work from GStreamer's threads to the owner's thread while the owner lives. Qt drops
// a queued call whose receiver is gone; the lock keeps the owner from going while one is posted.
struct Relay {
  std::mutex mutex;
  PeerConnection* owner = nullptr;
  QByteArray remoteOffer;                    // the last offer the far side made
  QHash<QString, VideoCodec> receiveCodecs;  // by mid

  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    postLocked(std::forward<F>(f));
  }
  // For a caller that holds the lock already.
  template <typename F>
  void postLocked(F&& f) {
    if (owner) {
      QMetaObject::invokeMethod(
          owner, [pc = owner, f = std::forward<F>(f)]() mutable { f(*pc); }, Qt::QueuedConnection);
    }
  }
};
using RelayPtr = std::shared_ptr<Relay>;

void freeRelay(gpointer data, GClosure*) {
  delete static_cast<RelayPtr*>(data);
}
RelayPtr& relayOf(gpointer data) {
  return *static_cast<RelayPtr*>(data);
}

void connectRelay(gpointer object, const char* signal, GCallback callback, const RelayPtr& relay) {
  g_signal_connect_data(object, signal, callback, new RelayPtr(relay), freeRelay, GConnectFlags(0));
}

// The RTP caps our payloaders make, so that webrtcbin's pad takes them: the audio level
// extension carries its "vad=on" attribute, as the extension itself writes it.
GstCaps* sendCaps(MediaKind kind, VideoCodec codec, std::uint32_t ssrc) {
  GstCaps* caps = nullptr;
  if (kind == MediaKind::Audio) {
    caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                               "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, kOpusPayloadType,
                               "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10", "useinbandfec",
                               G_TYPE_STRING, "1", "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
    GValue level = G_VALUE_INIT;
    gst_value_array_init(&level, 3);
    for (const char* part : {"", kAudioLevelUri, "vad=on"}) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_string(&v, part);
      gst_value_array_append_and_take_value(&level, &v);
    }
    gst_caps_set_value(caps, QByteArray("extmap-" + QByteArray::number(kAudioLevelExtId)).constData(), &level);
    g_value_unset(&level);
  } else if (codec == VideoCodec::Vp8) {
    caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                               "VP8", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, kVp8PayloadType,
                               "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
                               "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  } else {
    caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                               "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, kH264PayloadType,
                               "packetization-mode", G_TYPE_STRING, "1", "level-asymmetry-allowed", G_TYPE_STRING, "1",
                               "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
                               "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  // With its SSRC, webrtcbin writes the m-line's a=ssrc and msid lines.
  gst_caps_set_simple(caps, QByteArray("extmap-" + QByteArray::number(kTwccExtId)).constData(), G_TYPE_STRING, kTwccUri,
                      "ssrc", G_TYPE_UINT, guint(ssrc), nullptr);
  return caps;
}

// Whether the offered m-line lists VP8 ahead of H.264: its first codec is the one the sender
// means, and a browser's H.264 camera keeps VP8 only as a backup.
bool offersVp8First(const GstSDPMedia* offer) {
  for (guint i = 0; offer; ++i) {
    const char* rtpmap = gst_sdp_media_get_attribute_val_n(offer, "rtpmap", i);
    if (!rtpmap) {
      break;
    }
    const QByteArray name = QByteArray(rtpmap).split(' ').value(1).split('/').value(0).toUpper();
    if (name == "VP8" || name == "H264") {
      return name == "VP8";
    }
  }
  return false;
}

// What we answer on m-lines the far side offers: the wanted video codec, or else VP8 and H.264
// packetization mode 1 (without it webrtcbin answers VP8 alone) in the offer's order, and plain
// Opus (webrtcbin 1.22 cannot answer RED). `offer`, when known, is the offered m-line: its audio level and
// transport-wide feedback extensions are answered under their offered ids, or the far side would not send them.
GstCaps* receiveCaps(GstWebRTCKind kind, const GstSDPMedia* offer, std::optional<VideoCodec> wanted) {
  GstCaps* caps = nullptr;
  if (kind == GST_WEBRTC_KIND_VIDEO && wanted) {
    caps = *wanted == VideoCodec::Vp8
               ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                     G_TYPE_STRING, "VP8", "clock-rate", G_TYPE_INT, 90000, nullptr)
               : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                     G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "packetization-mode",
                                     G_TYPE_STRING, "1", nullptr);
  } else if (kind == GST_WEBRTC_KIND_VIDEO) {
    GstStructure* h264 =
        gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
                          "clock-rate", G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING, "1", nullptr);
    GstStructure* vp8 = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                          G_TYPE_STRING, "VP8", "clock-rate", G_TYPE_INT, 90000, nullptr);
    const bool vp8First = offersVp8First(offer);
    caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, vp8First ? vp8 : h264);
    gst_caps_append_structure(caps, vp8First ? h264 : vp8);
  } else {
    caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                               "OPUS", "clock-rate", G_TYPE_INT, 48000, nullptr);
  }
  for (guint i = 0; offer; ++i) {
    const char* extmap = gst_sdp_media_get_attribute_val_n(offer, "extmap", i);
    if (!extmap) {
      break;
    }
    // "<id>[/direction] <uri> [attributes]"
    const QStringList parts = QString::fromUtf8(extmap).split(' ', Qt::SkipEmptyParts);
    bool ok = false;
    const int id = parts.value(0).section('/', 0, 0).toInt(&ok);
    const QByteArray uri = parts.value(1).toUtf8();
    const bool wanted = uri == kTwccUri || (kind == GST_WEBRTC_KIND_AUDIO && uri == kAudioLevelUri);
    if (ok && id > 0 && wanted) {
      gst_caps_set_simple(caps, QByteArray("extmap-" + QByteArray::number(id)).constData(), G_TYPE_STRING,
                          uri.constData(), nullptr);
    }
  }
  return caps;
}

QStringList midsOf(const GstSDPMessage* sdp) {
  QStringList mids;
  for (guint i = 0; sdp && i < gst_sdp_message_medias_len(sdp); ++i) {
    mids.append(QString::fromUtf8(gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid")));
  }
  return mids;
}

GstWebRTCSessionDescription* descriptionOf(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, property, &desc, nullptr);
  return desc;
}

// The m-line's "a=msid:stream track", or the same from "a=ssrc:N msid:stream track" (as
// webrtcbin writes it), preferring the line of `ssrc`.
QStringList msidOf(const GstSDPMedia* media, std::uint32_t ssrc) {
  if (const char* msid = gst_sdp_media_get_attribute_val(media, "msid")) {
    return QString::fromUtf8(msid).split(' ', Qt::SkipEmptyParts);
  }
  QStringList any;
  for (guint i = 0;; ++i) {
    const char* line = gst_sdp_media_get_attribute_val_n(media, "ssrc", i);
    if (!line) {
      break;
    }
    const QString text = QString::fromUtf8(line);
    const int at = text.indexOf(" msid:");
    if (at < 0) {
      continue;
    }
    const QStringList ids = text.mid(at + 6).split(' ', Qt::SkipEmptyParts);
    if (text.left(at).toUInt() == ssrc) {
      return ids;
    }
    if (any.isEmpty()) {
      any = ids;
    }
  }
  return any;
}

int extensionId(const GstCaps* caps, const char* uri) {
  if (!caps || gst_caps_is_empty(caps)) {
    return 0;
  }
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  for (int i = 0; i < gst_structure_n_fields(s); ++i) {
    const char* name = gst_structure_nth_field_name(s, i);
    if (!g_str_has_prefix(name, "extmap-")) {
      continue;
    }
    const GValue* v = gst_structure_get_value(s, name);
    const char* value = nullptr;
    // The array type's function, not its variable: a module may open GStreamer at its first call.
    if (G_VALUE_HOLDS_STRING(v)) {
      value = g_value_get_string(v);
    } else if (G_VALUE_HOLDS(v, gst_value_array_get_type()) && gst_value_array_get_size(v) >= 2) {
      const GValue* u = gst_value_array_get_value(v, 1);
      value = G_VALUE_HOLDS_STRING(u) ? g_value_get_string(u) : nullptr;
    }
    if (value && g_strcmp0(value, uri) == 0) {
      return atoi(name + 7);
    }
  }
  return 0;
}

// Per received pad, touched only by that pad's streaming thread.
struct Receiver {
  RelayPtr relay;
  QString mid;
  VideoCodec codec = VideoCodec::H264;
  int audioLevelId = -1;  // -1 until read from the caps, 0 when absent
  // Video: the RTP timestamps of the last packets by their buffer time, and loss since the
  // last unit out.
  std::deque<std::pair<GstClockTime, std::uint32_t>> timestamps;
  std::uint32_t lastTimestamp = 0;
  int lastSeq = -1;
  bool lossPending = false;
};

GstFlowReturn onAudioSample(GstAppSink* sink, gpointer data) {
  auto* r = static_cast<Receiver*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) {
    return GST_FLOW_EOS;
  }
  if (r->audioLevelId < 0) {
    r->audioLevelId = extensionId(gst_sample_get_caps(sample), kAudioLevelUri);
  }
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp)) {
    AudioPacket p;
    p.mid = r->mid;
    p.opus = QByteArray(static_cast<const char*>(gst_rtp_buffer_get_payload(&rtp)),
                        qsizetype(gst_rtp_buffer_get_payload_len(&rtp)));
    p.rtpTimestamp = gst_rtp_buffer_get_timestamp(&rtp);
    p.sequence = gst_rtp_buffer_get_seq(&rtp);
    gpointer ext = nullptr;
    guint size = 0;
    if (r->audioLevelId > 0 &&
        (gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(r->audioLevelId), 0, &ext, &size) ||
         gst_rtp_buffer_get_extension_twobytes_header(&rtp, nullptr, guint8(r->audioLevelId), 0, &ext, &size)) &&
        size >= 1) {
      p.levelDbov = static_cast<const guint8*>(ext)[0] & 0x7F;
    }
    gst_rtp_buffer_unmap(&rtp);
    if (!p.opus.isEmpty()) {
      r->relay->post([p = std::move(p)](PeerConnection& pc) { emit pc.audioReceived(p); });
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstPadProbeReturn onVideoPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* r = static_cast<Receiver*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buffer && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    const int seq = gst_rtp_buffer_get_seq(&rtp);
    if (r->lastSeq >= 0 && seq != ((r->lastSeq + 1) & 0xFFFF)) {
      r->lossPending = true;
    }
    r->lastSeq = seq;
    const std::uint32_t ts = gst_rtp_buffer_get_timestamp(&rtp);
    if (r->timestamps.empty() || r->timestamps.back().second != ts) {
      r->timestamps.emplace_back(GST_BUFFER_PTS(buffer), ts);
      if (r->timestamps.size() > 64) {
        r->timestamps.pop_front();
      }
    }
    gst_rtp_buffer_unmap(&rtp);
  }
  return GST_PAD_PROBE_OK;
}

GstFlowReturn onVideoSample(GstAppSink* sink, gpointer data) {
  auto* r = static_cast<Receiver*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) {
    return GST_FLOW_EOS;
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  VideoUnit u;
  u.mid = r->mid;
  u.codec = r->codec;
  u.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  u.lossBefore = std::exchange(r->lossPending, false);
  u.rtpTimestamp = r->timestamps.empty() ? r->lastTimestamp : r->timestamps.back().second;
  // Each packet time goes to one unit and is used up with the ones before it: under clock skew
  // the buffer can give the packets of several units one time, which then go out in order.
  for (auto it = r->timestamps.begin(); it != r->timestamps.end(); ++it) {
    if (it->first == GST_BUFFER_PTS(buffer)) {
      u.rtpTimestamp = it->second;
      r->timestamps.erase(r->timestamps.begin(), std::next(it));
      break;
    }
  }
  r->lastTimestamp = u.rtpTimestamp;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    u.accessUnit = QByteArray(reinterpret_cast<const char*>(map.data), qsizetype(map.size));
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  if (!u.accessUnit.isEmpty()) {
    r->relay->post([u = std::move(u)](PeerConnection& pc) { emit pc.videoReceived(u); });
  }
  return GST_FLOW_OK;
}

void freeReceiver(gpointer data) {
  delete static_cast<Receiver*>(data);
}

ConnectionState toState(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::Closed;
    default:
      return ConnectionState::New;
  }
}

IceConnectionState toIceState(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::Closed;
    default:
      return IceConnectionState::New;
  }
}

DataChannelState toChannelState(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::Closed;
    default:
      return DataChannelState::Connecting;
  }
}

}  // namespace

QString gstIceUrl(const QString& url, const QString& username, const QString& credential) {
  const int colon = url.indexOf(':');
  if (colon <= 0) {
    return {};
  }
  const QString scheme = url.left(colon).toLower();
  QString rest = url.mid(colon + 1);
  while (rest.startsWith('/')) {
    rest.remove(0, 1);
  }
  if (rest.isEmpty()) {
    return {};
  }
  if (scheme == "stun") {
    return "stun://" + rest;
  }
  if (scheme != "turn" && scheme != "turns") {
    return {};
  }
  // GStreamer splits the user part at ':' and unescapes both halves.
  const auto escape = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
  return scheme + "://" + escape(username) + ":" + escape(credential) + "@" + rest;
}

struct PeerConnection::Impl {
  struct SendTrack {
    MediaKind kind = MediaKind::Audio;
    VideoCodec codec = VideoCodec::H264;
    GstElement* src = nullptr;  // owned by the pipeline
    GstElement* pay = nullptr;
    GstPad* sinkPad = nullptr;                       // webrtcbin's request pad, ref held
    GstWebRTCRTPTransceiver* transceiver = nullptr;  // ref held
    std::uint32_t ssrc = 0;
    GstClockTime nextPts = GST_CLOCK_TIME_NONE;
  };
  struct Channel {
    QString label;
    GstWebRTCDataChannel* channel = nullptr;  // ref held
  };
  struct PendingCandidate {
    QString mid;
    int mlineIndex = 0;
    QString candidate;
  };
  struct Request {
    RelayPtr relay;
    quint64 id;
  };

  PeerConnectionConfig config;
  RelayPtr relay = std::make_shared<Relay>();
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  QHash<QString, SendTrack> tracks;
  QHash<QString, GstElement*> videoDepays;  // by mid, owned by the pipeline
  std::vector<Channel> channels;
  QHash<std::uint32_t, SsrcInfo> ssrcs;
  std::vector<PendingCandidate> pendingCandidates;
  bool remoteSet = false;
  bool closed = false;
  quint64 nextRequest = 1;
  QHash<quint64, DescriptionDone> descriptionDone;
  QHash<quint64, Done> done;
  QSet<quint64> remoteRequests;
  QHash<quint64, StatsDone> statsDone;

  Impl(PeerConnection* owner, PeerConnectionConfig c) : config(std::move(c)) { relay->owner = owner; }

  bool build();
  void configureIce();
  QString addTrack(MediaKind kind, VideoCodec codec);
  static void watchChannel(GstWebRTCDataChannel* channel, const QString& label, const RelayPtr& relay);
  void onPad(GstPad* pad);
  void applyCandidate(const PendingCandidate& c);
  void setDescription(const char* signal, SdpType type, const QString& sdp, Done cb, bool remote);
  void described(quint64 id, const QString& error);
  void create(const char* signal, DescriptionDone cb);
  static void stopSctpInput(GstElement* webrtc);
  // True once stopped; false when it was left to stop (and be freed) on its own.
  bool stopPipeline();
  void shutDown();

  static void freeRequest(gpointer data) { delete static_cast<Request*>(data); }

  static void onNegotiationNeeded(GstElement*, gpointer data) {
    relayOf(data)->post([](PeerConnection& pc) { emit pc.negotiationNeeded(); });
  }
  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    relayOf(data)->post([mline, c = QString::fromUtf8(candidate)](PeerConnection& pc) {
      // The mid comes from the local description that made the candidate's m-line.
      QString mid;
      if (GstWebRTCSessionDescription* local = descriptionOf(pc.impl_->webrtc, "local-description")) {
        mid = midsOf(local->sdp).value(int(mline));
        gst_webrtc_session_description_free(local);
      }
      emit pc.localCandidate(mid, int(mline), c);
    });
  }
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc, "connection-state", &s, nullptr);
    relayOf(data)->post([state = toState(s)](PeerConnection& pc) {
      if (pc.connectionState_ != state) {
        pc.connectionState_ = state;
        emit pc.connectionStateChanged(state);
      }
    });
  }
  static void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState s{};
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    relayOf(data)->post([state = toIceState(s)](PeerConnection& pc) {
      if (pc.iceConnectionState_ != state) {
        pc.iceConnectionState_ = state;
        emit pc.iceConnectionStateChanged(state);
      }
    });
  }
  static void onIceGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    const IceGatheringState state = s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? IceGatheringState::Complete
                                    : s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? IceGatheringState::Gathering
                                                                                    : IceGatheringState::New;
    relayOf(data)->post([state](PeerConnection& pc) { emit pc.iceGatheringStateChanged(state); });
  }
  static void onNewTransceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer data) {
    g_object_set(trans, "do-nack", TRUE, nullptr);
    GstCaps* prefs = nullptr;
    g_object_get(trans, "codec-preferences", &prefs, nullptr);
    if (prefs) {
      gst_caps_unref(prefs);  // one of ours, set when it was added
      return;
    }
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    guint mline = G_MAXUINT;
    g_object_get(trans, "kind", &kind, "mlineindex", &mline, nullptr);
    if (kind == GST_WEBRTC_KIND_UNKNOWN) {
      return;
    }
    QByteArray offerText;
    QHash<QString, VideoCodec> wanted;
    {
      RelayPtr& relay = relayOf(data);
      std::lock_guard lock(relay->mutex);
      offerText = relay->remoteOffer;
      wanted = relay->receiveCodecs;
    }
    GstSDPMessage* offer = nullptr;
    gst_sdp_message_new(&offer);
    const bool parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offerText.constData()),
                                                     guint(offerText.size()), offer) == GST_SDP_OK;
    const GstSDPMedia* media =
        parsed && mline < gst_sdp_message_medias_len(offer) ? gst_sdp_message_get_media(offer, mline) : nullptr;
    const auto codec =
        media ? wanted.constFind(QString::fromUtf8(gst_sdp_media_get_attribute_val(media, "mid"))) : wanted.constEnd();
    GstCaps* caps = receiveCaps(kind, media, codec != wanted.constEnd() ? std::optional(*codec) : std::nullopt);
    g_object_set(trans, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    gst_sdp_message_free(offer);
  }
  static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    gst_object_ref(channel);
    const QString l = takeString(label);
    RelayPtr& relay = relayOf(data);
    relay->post([channel, l](PeerConnection& pc) {
      if (pc.impl_->closed) {
        gst_object_unref(channel);
        return;
      }
      pc.impl_->channels.push_back({l, channel});
    });
    // Watched here, before webrtcbin goes on: the far side may send on a channel it made as soon
    // as it is open, and a message before the handlers are connected is lost.
    watchChannel(channel, l, relay);
  }
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    // Linked here, on the streaming thread, before the first buffer comes.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
      return;
    }
    RelayPtr& relay = relayOf(data);
    std::lock_guard lock(relay->mutex);
    if (relay->owner) {
      relay->owner->impl_->onPad(pad);
    }
  }
  static void onChannelState(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
    GstWebRTCDataChannelState s{};
    gchar* label = nullptr;
    g_object_get(channel, "ready-state", &s, "label", &label, nullptr);
    relayOf(data)->post([l = takeString(label), state = toChannelState(s)](PeerConnection& pc) {
      emit pc.dataChannelStateChanged(l, state);
    });
  }
  static void onChannelData(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    gsize size = 0;
    const auto* p = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
    relayOf(data)->post([l = takeString(label), b = QByteArray(p, qsizetype(size))](PeerConnection& pc) {
      emit pc.dataReceived(l, b);
    });
  }
  static void onChannelString(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    relayOf(data)->post(
        [l = takeString(label), b = QByteArray(text ? text : "")](PeerConnection& pc) { emit pc.dataReceived(l, b); });
  }
  struct KeyframeWatch {
    RelayPtr relay;
    QString trackId;
  };
  static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event)) {
      auto* watch = static_cast<KeyframeWatch*>(data);
      watch->relay->post([id = watch->trackId](PeerConnection& pc) { emit pc.keyframeRequested(id); });
    }
    return GST_PAD_PROBE_OK;
  }
  // Receiver reports that the far side reads as they are meant. rtpsession holds a new source's
  // first packet on probation and then counts it outside the sequence range it reports, so its
  // cumulative loss starts at -1 (duplicates and retransmissions push it lower too); RFC 3550
  // allows a negative count, but LiveKit reads the 24 bits unsigned, as 16777215 packets lost,
  // and rates the connection POOR. A new source is taken at once (SRTP authenticates it), and a
  // negative count goes out as 0.
  //
  // A jitter buffer asks again (NACK) only for packets that a gap shows missing. By default it
  // also guesses when the next packet is due from the spacing of the last ones, and when that
  // runs out (a few ms past it at our latency) counts it lost and drops it when it comes: a
  // voice's first packet after a silence (DTX sends nothing while it lasts), and a video
  // packet of a frame the sender was late with, after which everything up to the next keyframe
  // is marked broken.
  static void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
      g_object_set(element, "rtx-next-seqnum", FALSE, nullptr);
      GstPad* in = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, onFirstJitterBufferPacket, nullptr, nullptr);
      gst_object_unref(in);
      return;
    }
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") != 0) {
      return;
    }
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (!session) {
      return;
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "probation")) {
      g_object_set(session, "probation", 0u, nullptr);
    }
    g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(onSendingRtcp), nullptr);
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), nullptr);
    g_object_unref(session);
  }
  // A video stream's buffer waits long enough for a packet it asked again for: a packet that comes
  // in order is passed on at once, but one the buffer gave up on makes the receiver drop every
  // unit up to the next keyframe, and the connection's short wait, kept for voice, is less than
  // one round trip. By default the buffer also holds a new stream's first packets for that whole
  // wait, which put it in front of every first picture: two packets in order start it at once.
  static GstPadProbeReturn onFirstJitterBufferPacket(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      return GST_PAD_PROBE_OK;
    }
    const guint pt = gst_rtp_buffer_get_payload_type(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    GstElement* jitterBuffer = gst_pad_get_parent_element(pad);
    if (!jitterBuffer) {
      return GST_PAD_PROBE_REMOVE;
    }
    // The payload type's caps, as the buffer itself asks for them from the RTP bin.
    GstCaps* caps = nullptr;
    g_signal_emit_by_name(jitterBuffer, "request-pt-map", pt, &caps);
    if (caps && !gst_caps_is_empty(caps) &&
        g_strcmp0(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"), "video") == 0) {
      g_object_set(jitterBuffer, "latency", kVideoReceiveWaitMs, "faststart-min-packets", kVideoStartPackets, nullptr);
    }
    if (caps) {
      gst_caps_unref(caps);
    }
    gst_object_unref(jitterBuffer);
    return GST_PAD_PROBE_REMOVE;
  }
  static gboolean onSendingRtcp(GObject*, GstBuffer* buffer, gboolean, gpointer) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_buffer_is_writable(buffer) || !gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) {
      return FALSE;
    }
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
      const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
      if (type != GST_RTCP_TYPE_SR && type != GST_RTCP_TYPE_RR) {
        continue;
      }
      for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
        guint32 ssrc = 0;
        guint8 fraction = 0;
        gint32 lost = 0;
        guint32 highest = 0;
        guint32 jitter = 0;
        guint32 lsr = 0;
        guint32 dlsr = 0;
        gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
        if (lost < 0) {
          gst_rtcp_packet_set_rb(&packet, i, ssrc, fraction, 0, highest, jitter, lsr, dlsr);
        }
      }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return FALSE;
  }
  // LiveKit sends the receiver report on each stream it takes from the SSRC of that stream, ours.
  // rtpsession then files the report under our own sending source, whose statistics carry no
  // report, so webrtcbin makes no remote-inbound-rtp of it and the encoder never hears of the
  // loss. Renamed to an SSRC of the far side's own, the report is read as any receiver's, with
  // its round trip from our sender reports. Nothing on the wire changes: this is after SRTCP.
  static void onReceivingRtcp(GObject*, GstBuffer* buffer, gpointer) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_buffer_is_writable(buffer) || !gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) {
      return;
    }
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
      if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_RR) {
        continue;
      }
      const guint32 sender = gst_rtcp_packet_rr_get_ssrc(&packet);
      for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
        guint32 ssrc = 0;
        guint8 fraction = 0;
        gint32 lost = 0;
        guint32 rest[4] = {};
        gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &rest[0], &rest[1], &rest[2], &rest[3]);
        if (ssrc == sender) {
          gst_rtcp_packet_rr_set_ssrc(&packet, ~sender);
          break;
        }
      }
    }
    gst_rtcp_buffer_unmap(&rtcp);
  }
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) {
    const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (isError || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (isError) {
        gst_message_parse_error(message, &error, &debug);
      } else {
        gst_message_parse_warning(message, &error, &debug);
      }
      qWarning().noquote() << "webrtc:" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << (error ? error->message : "")
                           << (debug ? debug : "");
      g_clear_error(&error);
      g_free(debug);
    }
    return GST_BUS_DROP;
  }
};

bool PeerConnection::Impl::build() {
  ensureGst();
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) {
    qWarning() << "webrtc: webrtcbin is not there (gstreamer1.0-plugins-bad, gstreamer1.0-nice)";
    return false;
  }
  pipeline = gst_pipeline_new(nullptr);
  gst_bin_add(GST_BIN(pipeline), webrtc);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, onBusMessage, nullptr, nullptr);
  gst_object_unref(bus);

  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  g_object_set(webrtc, "latency", guint(std::max(config.latencyMs, 0)), nullptr);
  if (config.relayOnly) {
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
  }
  configureIce();

  connectRelay(webrtc, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), relay);
  connectRelay(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), relay);
  connectRelay(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), relay);
  connectRelay(webrtc, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState), relay);
  connectRelay(webrtc, "notify::ice-gathering-state", G_CALLBACK(onIceGatheringState), relay);
  connectRelay(webrtc, "on-new-transceiver", G_CALLBACK(onNewTransceiver), relay);
  connectRelay(webrtc, "on-data-channel", G_CALLBACK(onDataChannel), relay);
  connectRelay(webrtc, "pad-added", G_CALLBACK(onPadAdded), relay);
  g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(onElementAdded), nullptr);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    qWarning() << "webrtc: the connection's pipeline does not start";
    return false;
  }
  return true;
}

void PeerConnection::Impl::configureIce() {
  bool stunSet = false;
  for (const IceServer& server : std::as_const(config.iceServers)) {
    for (const QString& url : server.urls) {
      const QString gstUrl = gstIceUrl(url, server.username, server.credential);
      if (gstUrl.startsWith("stun://")) {
        // webrtcbin takes one STUN server; the first is as good as any.
        if (!stunSet) {
          g_object_set(webrtc, "stun-server", gstUrl.toUtf8().constData(), nullptr);
          stunSet = true;
        }
      } else if (!gstUrl.isEmpty()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", gstUrl.toUtf8().constData(), &added);
        if (!added) {
          qWarning().noquote() << "webrtc: TURN server not taken:" << url;  // the URL has no credentials
        }
      } else {
        qWarning().noquote() << "webrtc: ICE server URL not understood:" << url;
      }
    }
  }
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent) {
    // Keepalives that want an answer: a far side that went away fails the connection instead
    // of leaving it "connected" for ever.
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    if (config.loopbackCandidate && nice_address_set_from_string(&address, "127.0.0.1")) {
      nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
  } else {
    qWarning() << "webrtc: webrtcbin's ICE agent is not libnice's: no keepalive checks, no loopback candidate";
  }
  if (ice) {
    g_object_unref(ice);
  }
}

QString PeerConnection::Impl::addTrack(MediaKind kind, VideoCodec codec) {
  const bool audio = kind == MediaKind::Audio;
  const bool vp8 = !audio && codec == VideoCodec::Vp8;
  const char* payName = audio ? "rtpopuspay" : vp8 ? "rtpvp8pay" : "rtph264pay";
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(payName, nullptr);
  if (!src || !pay) {
    qWarning() << "webrtc: no" << payName;
    if (src) {
      gst_object_unref(gst_object_ref_sink(src));
    }
    if (pay) {
      gst_object_unref(gst_object_ref_sink(pay));
    }
    return {};
  }
  GstCaps* srcCaps = audio ? gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1,
                                                 "channel-mapping-family", G_TYPE_INT, 0, nullptr)
                     : vp8 ? gst_caps_new_empty_simple("video/x-vp8")
                           : gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                                 "alignment", G_TYPE_STRING, "au", nullptr);
  // A live source that drops its oldest buffers while the connection cannot take them yet.
  g_object_set(src, "caps", srcCaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
  gst_caps_unref(srcCaps);
  gst_app_src_set_max_buffers(GST_APP_SRC(src), 64);
  gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);

  SendTrack track;
  track.kind = kind;
  track.codec = codec;
  track.src = src;
  track.pay = pay;
  track.ssrc = QRandomGenerator::global()->generate();
  g_object_set(pay, "pt",
               guint(audio ? kOpusPayloadType
                     : vp8 ? kVp8PayloadType
                           : kH264PayloadType),
               "ssrc", guint(track.ssrc), "mtu", kMtu, "auto-header-extension", FALSE, nullptr);
  if (vp8) {
    // A receiver tells lost frames by the picture id; an SFU rewrites it when it switches layers.
    gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
  } else if (!audio) {
    // The encoders put their parameter sets ahead of every keyframe. The payloader's own go
    // ahead of every IDR slice, and the depayloader ends a picture at a parameter set: a keyframe
    // in slices came out as a picture per slice.
    g_object_set(pay, "config-interval", 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  }
  const auto addExtension = [pay](const char* uri, guint id) {
    GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
    if (!ext) {
      qWarning() << "webrtc: no RTP header extension for" << uri;
      return;
    }
    gst_rtp_header_extension_set_id(ext, id);
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  };
  if (audio) {
    addExtension(kAudioLevelUri, kAudioLevelExtId);
  }
  addExtension(kTwccUri, kTwccExtId);

  gst_bin_add_many(GST_BIN(pipeline), src, pay, nullptr);
  track.sinkPad = gst_element_request_pad_simple(webrtc, "sink_%u");
  GstPad* payOut = gst_element_get_static_pad(pay, "src");
  const bool linked =
      gst_element_link(src, pay) && track.sinkPad && gst_pad_link(payOut, track.sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(payOut);
  if (track.sinkPad) {
    g_object_get(track.sinkPad, "transceiver", &track.transceiver, nullptr);
  }
  if (!linked || !track.transceiver) {
    qWarning() << "webrtc: a send track could not be linked";
    gst_bin_remove_many(GST_BIN(pipeline), src, pay, nullptr);
    if (track.transceiver) {
      gst_object_unref(track.transceiver);
    }
    if (track.sinkPad) {
      gst_element_release_request_pad(webrtc, track.sinkPad);
      gst_object_unref(track.sinkPad);
    }
    return {};
  }
  GstCaps* prefs = sendCaps(kind, codec, track.ssrc);
  g_object_set(track.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               prefs, "do-nack", TRUE, nullptr);
  gst_caps_unref(prefs);
  const QString id = QString::fromUtf8(GST_OBJECT_NAME(track.transceiver));

  if (!audio) {
    GstPad* out = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, new KeyframeWatch{relay, id},
                      [](gpointer p) { delete static_cast<KeyframeWatch*>(p); });
    gst_object_unref(out);
  }
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  ssrcs.insert(track.ssrc, {audio ? "audio" : "video", {}});
  tracks.insert(id, track);
  return id;
}

void PeerConnection::Impl::watchChannel(GstWebRTCDataChannel* channel, const QString& label, const RelayPtr& relay) {
  connectRelay(channel, "notify::ready-state", G_CALLBACK(onChannelState), relay);
  connectRelay(channel, "on-message-data", G_CALLBACK(onChannelData), relay);
  connectRelay(channel, "on-message-string", G_CALLBACK(onChannelString), relay);
  GstWebRTCDataChannelState s{};
  g_object_get(channel, "ready-state", &s, nullptr);
  if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    // It opened before we watched it: say so as the notification would have.
    relay->post([label](PeerConnection& pc) { emit pc.dataChannelStateChanged(label, DataChannelState::Open); });
  }
}

// On a streaming thread, with the relay locked (the owner cannot go meanwhile). Touches only
// GStreamer objects; the owner's tables are updated through the relay.
void PeerConnection::Impl::onPad(GstPad* pad) {
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  QString mid;
  GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
  if (trans) {
    gchar* m = nullptr;
    g_object_get(trans, "mid", &m, "kind", &kind, nullptr);
    mid = takeString(m);
    gst_object_unref(trans);
  }
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) {
    caps = gst_pad_query_caps(pad, nullptr);
  }
  std::uint32_t ssrc = 0;
  VideoCodec codec = VideoCodec::H264;
  if (caps && !gst_caps_is_empty(caps)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const char* name = gst_structure_get_string(s, "encoding-name"); name && g_ascii_strcasecmp(name, "VP8") == 0) {
      codec = VideoCodec::Vp8;
    }
    const char* media = gst_structure_get_string(s, "media");
    if (g_strcmp0(media, "video") == 0) {
      kind = GST_WEBRTC_KIND_VIDEO;
    } else if (g_strcmp0(media, "audio") == 0) {
      kind = GST_WEBRTC_KIND_AUDIO;
    }
    guint v = 0;
    if (gst_structure_get_uint(s, "ssrc", &v)) {
      ssrc = v;
    }
  }
  if (caps) {
    gst_caps_unref(caps);
  }

  const bool video = kind == GST_WEBRTC_KIND_VIDEO;
  auto* receiver = new Receiver;
  receiver->relay = relay;
  receiver->mid = mid;
  receiver->codec = codec;
  const bool vp8 = codec == VideoCodec::Vp8;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstElement* depay = video ? gst_element_factory_make(vp8 ? "rtpvp8depay" : "rtph264depay", nullptr) : nullptr;
  if (!sink || (video && !depay)) {
    qWarning() << "webrtc: no appsink or depayloader for a received stream";
    delete receiver;
    return;
  }
  // Not synchronised to the clock, and never blocking webrtcbin: the room keeps its own time.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = video ? onVideoSample : onAudioSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, receiver, freeReceiver);
  gst_bin_add(GST_BIN(pipeline), sink);
  GstElement* first = sink;
  if (depay) {
    GstCaps* au = vp8 ? gst_caps_new_empty_simple("video/x-vp8")
                      : gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                            G_TYPE_STRING, "au", nullptr);
    g_object_set(sink, "caps", au, nullptr);
    gst_caps_unref(au);
    gst_bin_add(GST_BIN(pipeline), depay);
    gst_element_link(depay, sink);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, onVideoPacket, receiver, nullptr);
    gst_object_unref(in);
    first = depay;
  }
  gst_element_sync_state_with_parent(sink);
  if (depay) {
    gst_element_sync_state_with_parent(depay);
  }
  GstPad* in = gst_element_get_static_pad(first, "sink");
  if (gst_pad_link(pad, in) != GST_PAD_LINK_OK) {
    qWarning().noquote() << "webrtc: a received stream could not be linked, mid" << mid;
  }
  gst_object_unref(in);

  const MediaKind media = video ? MediaKind::Video : MediaKind::Audio;
  relay->postLocked([mid, media, ssrc, depay](PeerConnection& pc) {
    Impl& d = *pc.impl_;
    if (depay) {
      d.videoDepays.insert(mid, depay);
    }
    if (ssrc) {
      d.ssrcs.insert(ssrc, {media == MediaKind::Video ? "video" : "audio", mid});
    }
    RemoteTrack track{mid, media, {}, {}};
    if (GstWebRTCSessionDescription* remote = descriptionOf(d.webrtc, "remote-description")) {
      const int index = midsOf(remote->sdp).indexOf(mid);
      if (index >= 0) {
        const QStringList msid = msidOf(gst_sdp_message_get_media(remote->sdp, guint(index)), ssrc);
        track.streamId = msid.value(0);
        track.trackId = msid.value(1);
      }
      gst_webrtc_session_description_free(remote);
    }
    emit pc.remoteTrack(track);
  });
}

void PeerConnection::Impl::create(const char* signal, DescriptionDone cb) {
  const quint64 id = nextRequest++;
  descriptionDone.insert(id, std::move(cb));
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* request = static_cast<Request*>(data);
        DescriptionResult result;
        const GstStructure* reply = gst_promise_get_reply(p);
        GstWebRTCSessionDescription* desc = nullptr;
        GError* error = nullptr;
        if (reply && gst_structure_has_field(reply, "error")) {
          gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        }
        for (const char* field : {"offer", "answer"}) {
          if (reply && !desc && gst_structure_has_field(reply, field)) {
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
          }
        }
        if (desc) {
          result.sdp = takeString(gst_sdp_message_as_text(desc->sdp));
          gst_webrtc_session_description_free(desc);
        } else {
          result.error = error ? QString::fromUtf8(error->message) : QStringLiteral("no description was made");
        }
        g_clear_error(&error);
        request->relay->post([id = request->id, result = std::move(result)](PeerConnection& pc) {
          if (DescriptionDone f = pc.impl_->descriptionDone.take(id)) {
            f(result);
          }
        });
      },
      new Request{relay, id}, freeRequest);
  g_signal_emit_by_name(webrtc, signal, nullptr, promise);
  gst_promise_unref(promise);
}

void PeerConnection::Impl::setDescription(const char* signal, SdpType type, const QString& sdp, Done cb, bool remote) {
  const quint64 id = nextRequest++;
  done.insert(id, std::move(cb));
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.toUtf8().constData()),
                                   guint(sdp.toUtf8().size()), message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    relay->post([id](PeerConnection& pc) {
      if (Done f = pc.impl_->done.take(id)) {
        f(QStringLiteral("the session description could not be read"));
      }
    });
    return;
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
      type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* request = static_cast<Request*>(data);
        QString message;
        const GstStructure* reply = gst_promise_get_reply(p);
        if (reply && gst_structure_has_field(reply, "error")) {
          GError* error = nullptr;
          gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
          message = error ? QString::fromUtf8(error->message) : QStringLiteral("the description was refused");
          g_clear_error(&error);
        }
        request->relay->post([id = request->id, message](PeerConnection& pc) { pc.impl_->described(id, message); });
      },
      new Request{relay, id}, freeRequest);
  if (remote) {
    remoteRequests.insert(id);
  }
  if (remote && type == SdpType::Offer) {
    // webrtcbin makes the receiving transceivers while it answers, holding its own lock: the
    // answer's preferences come from this copy.
    QHash<QString, VideoCodec> wanted;
    {
      std::lock_guard lock(relay->mutex);
      relay->remoteOffer = sdp.toUtf8();
      wanted = relay->receiveCodecs;
    }
    // A server reuses an m-line for another track, maybe of another codec: a receiving
    // transceiver made for an earlier offer answers with the codec wanted now.
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    for (guint i = 0; transceivers && i < transceivers->len; ++i) {
      GstWebRTCRTPTransceiver* trans = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      gchar* m = nullptr;
      GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
      g_object_get(trans, "mid", &m, "kind", &kind, nullptr);
      const QString mid = takeString(m);
      const auto codec = wanted.constFind(mid);
      const bool ours =
          std::any_of(tracks.cbegin(), tracks.cend(), [trans](const SendTrack& t) { return t.transceiver == trans; });
      const int index = midsOf(message).indexOf(mid);
      if (ours || kind != GST_WEBRTC_KIND_VIDEO || codec == wanted.constEnd() || index < 0) {
        continue;
      }
      GstCaps* caps = receiveCaps(kind, gst_sdp_message_get_media(message, guint(index)), *codec);
      g_object_set(trans, "codec-preferences", caps, nullptr);
      gst_caps_unref(caps);
    }
    if (transceivers) {
      g_array_unref(transceivers);
    }
  }
  g_signal_emit_by_name(webrtc, signal, desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
}

void PeerConnection::Impl::described(quint64 id, const QString& error) {
  if (remoteRequests.remove(id) && error.isEmpty() && !remoteSet) {
    remoteSet = true;
    for (const PendingCandidate& c : std::exchange(pendingCandidates, {})) {
      applyCandidate(c);
    }
  }
  if (Done f = done.take(id)) {
    f(error);
  }
}

void PeerConnection::Impl::applyCandidate(const PendingCandidate& c) {
  int index = c.mlineIndex;
  if (!c.mid.isEmpty()) {
    if (GstWebRTCSessionDescription* remote = descriptionOf(webrtc, "remote-description")) {
      const int found = midsOf(remote->sdp).indexOf(c.mid);
      if (found >= 0) {
        index = found;
      }
      gst_webrtc_session_description_free(remote);
    }
  }
  QString candidate = c.candidate;
  if (candidate.startsWith("a=")) {
    candidate.remove(0, 2);
  }
  g_signal_emit_by_name(webrtc, "add-ice-candidate", guint(std::max(index, 0)), candidate.toUtf8().constData());
}

void PeerConnection::Impl::stopSctpInput(GstElement* webrtc) {
  // A bin stops its downstream elements first: the SCTP decoder drops its stream pads and the
  // encoder closes the association while DTLS still feeds packets in, and a message for a
  // stream with no pad on a closed association aborts the process (an assertion in sctpdec).
  // Nothing reaches the decoder from here on; taking its stream lock waits out one in progress.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpdec") == 0) {
          if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
            gst_pad_add_probe(
                sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
            GST_PAD_STREAM_LOCK(sink);
            GST_PAD_STREAM_UNLOCK(sink);
            gst_object_unref(sink);
          }
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

bool PeerConnection::Impl::stopPipeline() {
  // Stopping can block for good inside the SCTP or ICE stack (an association in error state, a
  // streaming thread that never returns): it runs on a thread of its own, and a pipeline that
  // has not stopped in time is left to that thread, which frees it if it ever gets there.
  struct Stop {
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    bool abandoned = false;
  };
  auto stop = std::make_shared<Stop>();
  std::thread([stop, pipeline = pipeline, webrtc = webrtc] {
    stopSctpInput(webrtc);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    std::lock_guard lock(stop->mutex);
    stop->done = true;
    if (stop->abandoned) {
      gst_object_unref(pipeline);
    }
    stop->stopped.notify_all();
  }).detach();
  std::unique_lock lock(stop->mutex);
  if (stop->stopped.wait_for(lock, kPipelineStopWait, [&] { return stop->done; })) {
    return true;
  }
  stop->abandoned = true;
  qWarning() << "webrtc: a connection did not stop in time and is left behind";
  return false;
}

void PeerConnection::Impl::shutDown() {
  if (closed) {
    return;
  }
  closed = true;
  {
    // From here on nothing reaches the owner; a callback that holds the lock finishes first.
    std::lock_guard lock(relay->mutex);
    relay->owner = nullptr;
  }
  for (auto it = channels.rbegin(); it != channels.rend(); ++it) {
    g_signal_handlers_disconnect_matched(it->channel, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
    g_signal_emit_by_name(it->channel, "close");
  }
  // A channel is closed once the far side took its stream reset: waiting a moment for that
  // tells the far side at once, where a vanished peer is noticed only when ICE gives up.
  const gint64 until = g_get_monotonic_time() + kChannelCloseWaitUs;
  const auto allClosed = [this] {
    return std::all_of(channels.begin(), channels.end(), [](const Channel& c) {
      GstWebRTCDataChannelState s{};
      g_object_get(c.channel, "ready-state", &s, nullptr);
      return s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    });
  };
  while (!allClosed() && g_get_monotonic_time() < until) {
    g_usleep(2000);
  }
  for (Channel& c : channels) {
    gst_object_unref(c.channel);
  }
  channels.clear();
  const bool stopped = !pipeline || stopPipeline();
  for (SendTrack& t : tracks) {
    gst_object_unref(t.transceiver);
    gst_object_unref(t.sinkPad);
  }
  tracks.clear();
  videoDepays.clear();
  if (pipeline) {
    if (stopped) {
      gst_object_unref(pipeline);
    }
    pipeline = nullptr;
    webrtc = nullptr;
  }
  descriptionDone.clear();
  done.clear();
  statsDone.clear();
}

namespace {
std::atomic<bool> certificateStarted{false};
std::atomic<bool> transportStarted{false};

void makeOnce(std::atomic<bool>& started, const char* factory, void (*before)(),
              std::initializer_list<const char*> plugins = {}) {
  if (started.exchange(true)) {
    return;
  }
  QThreadPool::globalInstance()->start([factory, before, plugins = std::vector<const char*>(plugins)] {
    ensureGst();
    if (before) {
      before();
    }
    if (GstElement* e = gst_element_factory_make(factory, nullptr)) {
      gst_object_unref(gst_object_ref_sink(e));
    }
    for (const char* name : plugins) {
      if (GstPlugin* plugin = gst_plugin_load_by_name(name)) {
        gst_object_unref(plugin);
      }
    }
  });
}
}  // namespace

void PeerConnection::warmUp() {
  // The DTLS plug-in makes one certificate per process, with its first element.
  makeOnce(certificateStarted, "dtlsdec", reuse_dtls_key);
}

void PeerConnection::warmUpTransport() {
  // webrtcbin's first instance loads libnice and the SCTP stack (some 9 MiB); only a process
  // that readied WebRTC for its community loads them ahead of the join's answer. The plug-ins of
  // a connection's transport and media come too: webrtcbin loads them on its own thread inside
  // the first description, and SRTP's alone (with its library's self-tests) took 20–270 ms there.
  // GStreamer loads one plug-in at a time, so those a new connection needs at once go first: a
  // connection made meanwhile waited for SRTP's.
  if (certificateStarted.load()) {
    makeOnce(transportStarted, "webrtcbin", nullptr, {"nice", "sctp", "srtp", "rtp", "app"});
  }
}

PeerConnection::PeerConnection(PeerConnectionConfig config, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, std::move(config))) {
  if (!impl_->build()) {
    impl_->shutDown();
  }
}

PeerConnection::~PeerConnection() {
  close();
}

bool PeerConnection::isValid() const {
  return impl_->pipeline && !impl_->closed;
}

QString PeerConnection::addAudioTrack() {
  return isValid() ? impl_->addTrack(MediaKind::Audio, VideoCodec::H264) : QString();
}

QString PeerConnection::addVideoTrack(VideoCodec codec) {
  return isValid() ? impl_->addTrack(MediaKind::Video, codec) : QString();
}

void PeerConnection::removeTrack(const QString& trackId) {
  if (!isValid() || !impl_->tracks.contains(trackId)) {
    return;
  }
  Impl::SendTrack t = impl_->tracks.take(trackId);
  g_object_set(t.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
  gst_element_set_state(t.src, GST_STATE_NULL);
  gst_element_set_state(t.pay, GST_STATE_NULL);
  gst_bin_remove_many(GST_BIN(impl_->pipeline), t.src, t.pay, nullptr);
  gst_element_release_request_pad(impl_->webrtc, t.sinkPad);
  gst_object_unref(t.sinkPad);
  gst_object_unref(t.transceiver);
  impl_->ssrcs.remove(t.ssrc);
}

QString PeerConnection::midOf(const QString& trackId) const {
  const auto it = impl_->tracks.constFind(trackId);
  if (it == impl_->tracks.constEnd()) {
    return {};
  }
  gchar* mid = nullptr;
  g_object_get(it->transceiver, "mid", &mid, nullptr);
  QString out = takeString(mid);
  // webrtcbin names the transceiver's mid once negotiation completes; before that the local
  // description has it, on the m-line that carries the track's SSRC.
  GstWebRTCSessionDescription* local = out.isEmpty() ? descriptionOf(impl_->webrtc, "local-description") : nullptr;
  if (local) {
    for (guint i = 0; i < gst_sdp_message_medias_len(local->sdp) && out.isEmpty(); ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(local->sdp, i);
      for (guint a = 0;; ++a) {
        const char* line = gst_sdp_media_get_attribute_val_n(media, "ssrc", a);
        if (!line) {
          break;
        }
        if (QByteArray(line).split(' ').value(0).toUInt() == it->ssrc) {
          out = QString::fromUtf8(gst_sdp_media_get_attribute_val(media, "mid"));
          break;
        }
      }
    }
    gst_webrtc_session_description_free(local);
  }
  return out;
}

bool PeerConnection::sendAudio(const QString& trackId, QByteArrayView opus, int levelDbov) {
  const auto it = impl_->tracks.find(trackId);
  if (!isValid() || it == impl_->tracks.end() || it->kind != MediaKind::Audio || opus.isEmpty()) {
    return false;
  }
  const int samples = opusPacketSamples(opus);
  if (samples <= 0) {
    return false;
  }
  const GstClockTime now = gst_element_get_current_running_time(impl_->pipeline);
  GstClockTime pts = it->nextPts;
  if (!GST_CLOCK_TIME_IS_VALID(pts) || (GST_CLOCK_TIME_IS_VALID(now) && now > pts + kAudioResyncNs)) {
    pts = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
  }
  const GstClockTime duration = gst_util_uint64_scale_int(GstClockTime(samples), GST_SECOND, 48000);
  it->nextPts = pts + duration;
  GstBuffer* buffer = gst_buffer_new_memdup(opus.data(), gsize(opus.size()));
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  gst_buffer_add_audio_level_meta(buffer, guint8(std::clamp(levelDbov, 0, 127)), levelDbov < 127);
  return gst_app_src_push_buffer(GST_APP_SRC(it->src), buffer) == GST_FLOW_OK;
}

bool PeerConnection::sendVideo(const QString& trackId, QByteArrayView accessUnit, bool keyframe) {
  const auto it = impl_->tracks.find(trackId);
  if (!isValid() || it == impl_->tracks.end() || it->kind != MediaKind::Video || accessUnit.isEmpty()) {
    return false;
  }
  GstClockTime pts = gst_element_get_current_running_time(impl_->pipeline);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) {
    pts = 0;
  }
  if (GST_CLOCK_TIME_IS_VALID(it->nextPts) && pts < it->nextPts) {
    pts = it->nextPts;  // units that come faster than the clock still get times of their own
  }
  it->nextPts = pts + GST_MSECOND;
  GstBuffer* buffer = gst_buffer_new_memdup(accessUnit.data(), gsize(accessUnit.size()));
  GST_BUFFER_PTS(buffer) = pts;
  if (!keyframe) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  }
  return gst_app_src_push_buffer(GST_APP_SRC(it->src), buffer) == GST_FLOW_OK;
}

void PeerConnection::createOffer(DescriptionDone done) {
  if (!isValid()) {
    QMetaObject::invokeMethod(
        this,
        [done = std::move(done)] {
          done({{}, QStringLiteral("the connection is closed")});
        },
        Qt::QueuedConnection);
    return;
  }
  impl_->create("create-offer", std::move(done));
}

void PeerConnection::createAnswer(DescriptionDone done) {
  if (!isValid()) {
    QMetaObject::invokeMethod(
        this,
        [done = std::move(done)] {
          done({{}, QStringLiteral("the connection is closed")});
        },
        Qt::QueuedConnection);
    return;
  }
  impl_->create("create-answer", std::move(done));
}

void PeerConnection::setLocalDescription(SdpType type, const QString& sdp, Done done) {
  if (!isValid()) {
    if (done) {
      QMetaObject::invokeMethod(
          this, [done = std::move(done)] { done(QStringLiteral("the connection is closed")); }, Qt::QueuedConnection);
    }
    return;
  }
  impl_->setDescription("set-local-description", type, sdp, std::move(done), false);
}

void PeerConnection::setRemoteDescription(SdpType type, const QString& sdp, Done done) {
  if (!isValid()) {
    if (done) {
      QMetaObject::invokeMethod(
          this, [done = std::move(done)] { done(QStringLiteral("the connection is closed")); }, Qt::QueuedConnection);
    }
    return;
  }
  impl_->setDescription("set-remote-description", type, sdp, std::move(done), true);
}

void PeerConnection::addRemoteCandidate(const QString& mid, int mlineIndex, const QString& candidate) {
  if (!isValid() || candidate.trimmed().isEmpty()) {
    return;  // an empty candidate only ends the far side's gathering
  }
  Impl::PendingCandidate c{mid, mlineIndex, candidate};
  if (!impl_->remoteSet) {
    impl_->pendingCandidates.push_back(std::move(c));
    return;
  }
  impl_->applyCandidate(c);
}

void PeerConnection::setReceiveCodec(const QString& mid, VideoCodec codec) {
  std::lock_guard lock(impl_->relay->mutex);
  impl_->relay->receiveCodecs.insert(mid, codec);
}

void PeerConnection::requestKeyframe(const QString& mid) {
  GstElement* depay = isValid() ? impl_->videoDepays.value(mid) : nullptr;
  if (!depay) {
    return;
  }
  // webrtcbin's RTP session turns an upstream key-unit request into RTCP PLI, or into FIR when
  // it asks for all headers. A picture lost to packet loss is PLI's case; LiveKit forwards
  // only PLI to the sender and drops FIR, so a request for all headers never reached it.
  gst_element_send_event(depay, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
}

bool PeerConnection::createDataChannel(const QString& label, bool ordered, int maxRetransmits) {
  if (!isValid()) {
    return false;
  }
  GstStructure* options =
      gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, gboolean(ordered), nullptr);
  if (maxRetransmits >= 0) {
    gst_structure_set(options, "max-retransmits", G_TYPE_INT, maxRetransmits, nullptr);
  }
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.toUtf8().constData(), options, &channel);
  gst_structure_free(options);
  if (!channel) {
    qWarning().noquote() << "webrtc: data channel not made:" << label;
    return false;
  }
  impl_->channels.push_back({label, channel});
  Impl::watchChannel(channel, label, impl_->relay);
  return true;
}

bool PeerConnection::sendData(const QString& label, const QByteArray& bytes) {
  if (!isValid()) {
    return false;
  }
  // The newest open channel of that label: the far side may have made one too.
  for (auto it = impl_->channels.rbegin(); it != impl_->channels.rend(); ++it) {
    GstWebRTCDataChannelState s{};
    g_object_get(it->channel, "ready-state", &s, nullptr);
    if (it->label != label || s != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      continue;
    }
    GBytes* data = g_bytes_new(bytes.constData(), gsize(bytes.size()));
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(it->channel, data, &error);
    g_bytes_unref(data);
    if (!sent) {
      qWarning().noquote() << "webrtc: data not sent on" << label << (error ? error->message : "");
      g_clear_error(&error);
    }
    return sent;
  }
  return false;
}

DataChannelState PeerConnection::dataChannelState(const QString& label) const {
  DataChannelState state = DataChannelState::Closed;
  for (const Impl::Channel& c : impl_->channels) {
    if (c.label != label) {
      continue;
    }
    GstWebRTCDataChannelState s{};
    g_object_get(c.channel, "ready-state", &s, nullptr);
    state = toChannelState(s);
    if (state == DataChannelState::Open) {
      break;
    }
  }
  return state;
}

qint64 PeerConnection::dataBuffered() const {
  qint64 bytes = 0;
  for (const Impl::Channel& c : impl_->channels) {
    guint64 amount = 0;
    g_object_get(c.channel, "buffered-amount", &amount, nullptr);
    bytes += static_cast<qint64>(amount);
  }
  return bytes;
}

void PeerConnection::getStats(StatsDone done) {
  if (!isValid()) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
    return;
  }
  const quint64 id = impl_->nextRequest++;
  impl_->statsDone.insert(id, std::move(done));
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* request = static_cast<Impl::Request*>(data);
        const GstStructure* reply = gst_promise_get_reply(p);
        std::shared_ptr<GstStructure> copy(reply ? gst_structure_copy(reply) : nullptr, [](GstStructure* s) {
          if (s) {
            gst_structure_free(s);
          }
        });
        request->relay->post([id = request->id, copy](PeerConnection& pc) {
          for (auto it = pc.impl_->tracks.cbegin(); it != pc.impl_->tracks.cend(); ++it) {
            pc.impl_->ssrcs[it->ssrc].mid = pc.midOf(it.key());
          }
          QList<RtcStats> stats = mapStats(copy.get(), pc.impl_->ssrcs);
          // webrtcbin reports no jitter-buffer delays: the longest a received stream's buffer
          // waits for a missing packet is its own setting.
          for (RtcStats& r : stats) {
            if (r.type == "inbound-rtp") {
              const bool video = r.fields.value("kind").toString() == "video";
              r.fields.insert("receiveWaitLimit",
                              (video ? kVideoReceiveWaitMs : std::max(pc.impl_->config.latencyMs, 0)) / 1000.0);
            }
          }
          if (StatsDone f = pc.impl_->statsDone.take(id)) {
            f(std::move(stats));
          }
        });
      },
      new Impl::Request{impl_->relay, id}, Impl::freeRequest);
  g_signal_emit_by_name(impl_->webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void PeerConnection::close() {
  impl_->shutDown();
}

}  // namespace tovrin::room::webrtc
