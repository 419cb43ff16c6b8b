/*
 * Instantiates the codec for the live session messages, so the templates of record_codec.h are
 * expanded here and callers of the header need only the declarations. Each macro line supplies one
 * struct's reading, writing, text and hash bodies, and the two family instantiations at the end
 * gather those structs into one type per direction.
 */
#include "app/proto/live_frames.h"

#include "app/proto/frame_family_codec.h"
#include "app/proto/record_codec.h"

namespace tovrin::app {

// The two plain records use the RECORD form because they travel inside frames: their toJson gives
// the bare object, without a "t" tag.
TOVRIN_PROTO_DEFINE_RECORD(StreamQuality)
TOVRIN_PROTO_DEFINE_RECORD(RecordSpec)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveStart)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveQuality)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveCodec)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveGameAudio)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveRecord)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveRecordGate)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveControl)
TOVRIN_PROTO_DEFINE_FRAME(ToLiveStop)
TOVRIN_PROTO_DEFINE_FRAME(FromLiveState)
TOVRIN_PROTO_DEFINE_FRAME(FromLiveStats)
TOVRIN_PROTO_DEFINE_FRAME(FromLiveError)
TOVRIN_PROTO_DEFINE_FRAME(FromLiveRecording)
TOVRIN_PROTO_DEFINE_FRAME(FromLiveControl)

// The families, with the same lists as their aliases in the header; a mismatch fails at link time.
template class FrameFamily<ToLiveTraits, ToLiveStart, ToLiveQuality, ToLiveCodec, ToLiveGameAudio, ToLiveRecord,
                           ToLiveRecordGate, ToLiveControl, ToLiveStop, ToLiveUnknown>;
template class FrameFamily<FromLiveTraits, FromLiveState, FromLiveStats, FromLiveError, FromLiveRecording,
                           FromLiveControl, FromLiveUnknown>;

}  // namespace tovrin::app
