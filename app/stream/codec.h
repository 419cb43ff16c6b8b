#pragma once

#include <QList>
#include <QMap>

#include "app/proto/wire_enums.h"

namespace tovrin::app {

/// H.264 while recording; AV1 when we can encode it and every watcher can decode it (so also
/// with no watchers); else H.264.
VideoCodec chooseCodec(const QList<VideoCodec>& encoders, const QMap<qint64, QList<VideoCodec>>& watchers,
                       bool recording);

}  // namespace tovrin::app
