#pragma once

#include <QString>
#include <QVariantMap>

namespace tovrin::room {

/// One statistics record in the W3C WebRTC shape ("inbound-rtp", "outbound-rtp",
/// "remote-inbound-rtp", "candidate-pair", "local-candidate", "transport"), with the standard
/// field names. A field that was not measured is absent, never zero.
struct RtcStats {
  QString type;
  QString id;
  QVariantMap fields;
};

}  // namespace tovrin::room
