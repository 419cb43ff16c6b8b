/*
 * Generates the out-of-line code of the watch frames and instantiates their two families, so the
 * codec headers are included here and not by watch_frames.h. A new frame needs both a define line
 * and a place in its family's list.
 */
#include "app/proto/watch_frames.h"

#include "app/proto/frame_family_codec.h"
#include "app/proto/record_codec.h"

namespace tovrin::app {

// The SENT form goes with TOVRIN_PROTO_SENT_FRAME in the header, the plain form with
// TOVRIN_PROTO_FRAME.
TOVRIN_PROTO_DEFINE_SENT_FRAME(ToWatchHello)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ToWatchPrefs)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ToWatchEnded)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ToWatchShow)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ToWatchControl)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ToWatchStop)
TOVRIN_PROTO_DEFINE_FRAME(FromWatchStatus)
TOVRIN_PROTO_DEFINE_FRAME(FromWatchVolume)
TOVRIN_PROTO_DEFINE_FRAME(FromWatchStats)
TOVRIN_PROTO_DEFINE_FRAME(FromWatchWindow)
TOVRIN_PROTO_DEFINE_FRAME(FromWatchClosed)
TOVRIN_PROTO_DEFINE_FRAME(FromWatchNet)
TOVRIN_PROTO_DEFINE_FRAME(FromWatchControl)

// The families, with the same lists as their aliases in the header; a mismatch fails at link time.
template class FrameFamily<ToWatchTraits, ToWatchHello, ToWatchPrefs, ToWatchEnded, ToWatchShow, ToWatchControl,
                           ToWatchStop>;
template class FrameFamily<FromWatchTraits, FromWatchStatus, FromWatchVolume, FromWatchStats, FromWatchWindow,
                           FromWatchClosed, FromWatchNet, FromWatchControl, FromWatchUnknown>;

}  // namespace tovrin::app
