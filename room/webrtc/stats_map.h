#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>

#include <gst/gst.h>

#include "room/rtc_stats.h"

namespace tovrin::room::webrtc {

/// What this connection knows of one SSRC: webrtcbin's own "kind" can be wrong with bundle.
struct SsrcInfo {
  QString kind;  // "audio" or "video"
  QString mid;
};

/// webrtcbin's `get-stats` reply as W3C records: kebab-case fields in camelCase, the type as
/// its W3C name, kind and mid by SSRC, the selected candidate pair on the transport. Streams
/// of SSRCs this connection does not send or receive, and fields webrtcbin did not measure (a
/// round trip of 0 before any receiver report), are left out.
QList<RtcStats> mapStats(const GstStructure* reply, const QHash<std::uint32_t, SsrcInfo>& ssrcs);

}  // namespace tovrin::room::webrtc
