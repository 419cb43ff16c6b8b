#include "room/webrtc/stats_map.h"

#include <gst/webrtc/webrtc.h>

#include <QVariant>

namespace tovrin::room::webrtc {
namespace {

QString w3cType(int type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
    default:
      return {};
  }
}

QString camelCase(const char* name) {
  QString out;
  bool upper = false;
  for (const char* c = name; *c; ++c) {
    if (*c == '-') {
      upper = true;
      continue;
    }
    out += upper ? QChar(*c).toUpper() : QChar(*c);
    upper = false;
  }
  return out;
}

QVariant toVariant(const GValue* v) {
  switch (G_VALUE_TYPE(v)) {
    case G_TYPE_BOOLEAN:
      return bool(g_value_get_boolean(v));
    case G_TYPE_INT:
      return g_value_get_int(v);
    case G_TYPE_UINT:
      return g_value_get_uint(v);
    case G_TYPE_INT64:
      return qint64(g_value_get_int64(v));
    case G_TYPE_UINT64:
      return quint64(g_value_get_uint64(v));
    case G_TYPE_DOUBLE:
      return g_value_get_double(v);
    case G_TYPE_FLOAT:
      return double(g_value_get_float(v));
    case G_TYPE_STRING:
      return QString::fromUtf8(g_value_get_string(v));
    default:
      if (G_VALUE_HOLDS_ENUM(v)) {
        GEnumClass* cls = G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(v)));
        const GEnumValue* e = g_enum_get_value(cls, g_value_get_enum(v));
        QVariant out = e ? QVariant(QString::fromUtf8(e->value_nick)) : QVariant();
        g_type_class_unref(cls);
        return out;
      }
      return {};  // nested GStreamer structures are webrtcbin's own detail
  }
}

}  // namespace

QList<RtcStats> mapStats(const GstStructure* reply, const QHash<std::uint32_t, SsrcInfo>& ssrcs) {
  QList<RtcStats> out;
  if (!reply) {
    return out;
  }
  const int n = gst_structure_n_fields(reply);
  QString selectedPair;
  for (int i = 0; i < n; ++i) {
    const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    // The type's function, not its variable: a module may open GStreamer at its first call.
    if (!G_VALUE_HOLDS(value, gst_structure_get_type())) {
      continue;
    }
    const GstStructure* s = gst_value_get_structure(value);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) {
      continue;
    }
    RtcStats record;
    record.type = w3cType(type);
    if (record.type.isEmpty()) {
      continue;
    }
    const int fields = gst_structure_n_fields(s);
    for (int f = 0; f < fields; ++f) {
      const char* name = gst_structure_nth_field_name(s, f);
      if (qstrcmp(name, "type") == 0) {
        continue;
      }
      QVariant v = toVariant(gst_structure_get_value(s, name));
      if (v.isValid()) {
        record.fields.insert(camelCase(name), v);
      }
    }
    record.id = record.fields.take("id").toString();
    if (record.id.isEmpty()) {
      record.id = QString::fromUtf8(gst_structure_nth_field_name(reply, i));
    }
    // A round trip of 0 is webrtcbin's "no receiver report with a delay yet".
    if (record.fields.contains("roundTripTime") && record.fields.value("roundTripTime").toDouble() <= 0) {
      record.fields.remove("roundTripTime");
    }
    const bool rtp = type == GST_WEBRTC_STATS_INBOUND_RTP || type == GST_WEBRTC_STATS_OUTBOUND_RTP ||
                     type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP || type == GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP;
    if (rtp) {
      // webrtcbin also reports the RTCP-only SSRC of each session as a stream, all zeros.
      const auto it = ssrcs.find(record.fields.value("ssrc").toUInt());
      if (it == ssrcs.end()) {
        continue;
      }
      record.fields.insert("kind", it->kind);
      // webrtcbin gives the far side's jitter only with a clock rate in the sending pad's caps, which
      // ours have not; the RTP clock is fixed by the codec: Opus counts 48 kHz, video 90 kHz.
      if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP && !record.fields.contains("jitter")) {
        const GValue* source = gst_structure_get_value(s, "gst-rtpsource-stats");
        guint jitter = 0;
        if (source && G_VALUE_HOLDS(source, gst_structure_get_type()) &&
            gst_structure_get_uint(gst_value_get_structure(source), "rb-jitter", &jitter)) {
          record.fields.insert("jitter", jitter / (it->kind == "video" ? 90000.0 : 48000.0));
        }
      }
      if (!it->mid.isEmpty() && (type == GST_WEBRTC_STATS_INBOUND_RTP || type == GST_WEBRTC_STATS_OUTBOUND_RTP)) {
        record.fields.insert("mid", it->mid);
      }
    }
    if (type == GST_WEBRTC_STATS_CODEC && !record.fields.contains("mimeType")) {
      continue;  // a codec slot with nothing negotiated on it
    }
    if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR && selectedPair.isEmpty()) {
      selectedPair = record.id;
    }
    out.append(std::move(record));
  }
  // webrtcbin 1.22 swaps the types of the pair's two candidates; the pair names them right.
  for (const RtcStats& pair : std::as_const(out)) {
    if (pair.type != "candidate-pair") {
      continue;
    }
    for (RtcStats& r : out) {
      if (r.type == "local-candidate" || r.type == "remote-candidate") {
        if (r.id == pair.fields.value("localCandidateId").toString()) {
          r.type = "local-candidate";
        } else if (r.id == pair.fields.value("remoteCandidateId").toString()) {
          r.type = "remote-candidate";
        }
      }
    }
  }
  // webrtcbin reports only the pair ICE selected; the transport names it as W3C does.
  if (!selectedPair.isEmpty()) {
    for (RtcStats& r : out) {
      if (r.type == "transport" && !r.fields.contains("selectedCandidatePairId")) {
        r.fields.insert("selectedCandidatePairId", selectedPair);
      }
    }
  }
  return out;
}

}  // namespace tovrin::room::webrtc
