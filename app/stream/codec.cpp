/*
 * Picks one codec for all watchers together, so a single watcher without AV1, or with an empty
 * list, brings everyone to H.264.
 */
#include "app/stream/codec.h"

namespace tovrin::app {

VideoCodec chooseCodec(const QList<VideoCodec>& encoders, const QMap<qint64, QList<VideoCodec>>& watchers,
                       bool recording) {
  if (recording || !encoders.contains(VideoCodec::av1))
    return VideoCodec::h264;
  for (const QList<VideoCodec>& decoders : watchers) {
    if (!decoders.contains(VideoCodec::av1))
      return VideoCodec::h264;
  }
  return VideoCodec::av1;
}

}  // namespace tovrin::app
