/*
 * Supplies the compiled half of the server frames: the hand-written conversions of ServerUnknown,
 * the codec functions of the tagged records, and the explicit instantiation of the family. A frame
 * with a known tag is handled through its record's fields(), while any other tag ends in
 * ServerUnknown::fromUnknown. A new frame needs a macro line and an entry in the family list here.
 */
#include "app/proto/server_msg.h"

#include "app/proto/frame_family_codec.h"
#include "app/proto/record_codec.h"

namespace tovrin::app {

// Copies the tag and the payload out of the frame, so the result does not depend on the frame's
// lifetime. Top-level keys other than the tag and "d" are not kept.
ServerUnknown ServerUnknown::fromUnknown(const std::string& tag, const Json& frame) {
  const auto d = frame.find("d");
  // A missing "d" and an explicit null both end up as a null Json.
  return ServerUnknown{QString::fromStdString(tag), d == frame.end() ? Json() : *d};
}

// Rebuilds the frame from what fromUnknown kept. A frame {"t": "x", "d": null} therefore comes
// back as {"t": "x"}.
ProtoResult<Json> ServerUnknown::toJson() const {
  Json frame = Json::object();
  frame["t"] = t.toStdString();
  // Tests for null, not for emptiness, so an empty object or array is still written.
  if (!d.is_null()) {
    frame["d"] = d;
  }
  return frame;
}

// One line for each record declared with TOVRIN_PROTO_FRAME. Their order is free, unlike the
// family list below, where order is part of the type. ServerUnknown has no line because its
// functions are written out above.
TOVRIN_PROTO_DEFINE_FRAME(ServerReady)
TOVRIN_PROTO_DEFINE_FRAME(ServerChannelMuted)
TOVRIN_PROTO_DEFINE_FRAME(ServerPasswordResets)
TOVRIN_PROTO_DEFINE_FRAME(ServerSessionEnded)
TOVRIN_PROTO_DEFINE_FRAME(ServerAdmins)
TOVRIN_PROTO_DEFINE_FRAME(ServerMutedBy)
TOVRIN_PROTO_DEFINE_FRAME(ServerRemovedBy)
TOVRIN_PROTO_DEFINE_FRAME(ServerMsgEdited)
TOVRIN_PROTO_DEFINE_FRAME(ServerMsgDeleted)
TOVRIN_PROTO_DEFINE_FRAME(ServerReacted)
TOVRIN_PROTO_DEFINE_FRAME(ServerTyping)
TOVRIN_PROTO_DEFINE_FRAME(ServerPinned)
TOVRIN_PROTO_DEFINE_FRAME(ServerStatus)
TOVRIN_PROTO_DEFINE_FRAME(ServerPresence)
TOVRIN_PROTO_DEFINE_FRAME(ServerVoiceRoster)
TOVRIN_PROTO_DEFINE_FRAME(ServerVoiceState)
TOVRIN_PROTO_DEFINE_FRAME(ServerVoiceToken)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamToken)
TOVRIN_PROTO_DEFINE_FRAME(ServerRtcOffer)
TOVRIN_PROTO_DEFINE_FRAME(ServerRtcAnswer)
TOVRIN_PROTO_DEFINE_FRAME(ServerRtcIce)
TOVRIN_PROTO_DEFINE_FRAME(ServerError)
TOVRIN_PROTO_DEFINE_FRAME(ServerChannelCreated)
TOVRIN_PROTO_DEFINE_FRAME(ServerChannelRenamed)
TOVRIN_PROTO_DEFINE_FRAME(ServerActivity)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamState)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamRecording)
TOVRIN_PROTO_DEFINE_FRAME(ServerVoiceRecordable)
TOVRIN_PROTO_DEFINE_FRAME(ServerRestarting)
TOVRIN_PROTO_DEFINE_FRAME(ServerDebugAudioRequest)
TOVRIN_PROTO_DEFINE_FRAME(ServerEchoBlamed)
TOVRIN_PROTO_DEFINE_FRAME(ServerPong)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamViewers)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamRate)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamControl)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamControlToken)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamWatch)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamLeave)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamOffer)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamAnswer)
TOVRIN_PROTO_DEFINE_FRAME(ServerStreamIce)
TOVRIN_PROTO_DEFINE_FRAME(ServerMsgNew)
TOVRIN_PROTO_DEFINE_FRAME(ServerProfileUpdated)

// The families, with the same lists as their aliases in the header; a mismatch fails at link time.
template class FrameFamily<
    ServerMsgTraits, ServerReady, ServerChannelMuted, ServerPasswordResets, ServerSessionEnded, ServerAdmins,
    ServerMutedBy, ServerRemovedBy, ServerMsgNew, ServerProfileUpdated, ServerMsgEdited, ServerMsgDeleted,
    ServerReacted, ServerTyping, ServerPinned, ServerStatus, ServerPresence, ServerVoiceRoster, ServerVoiceState,
    ServerVoiceToken, ServerStreamToken, ServerRtcOffer, ServerRtcAnswer, ServerRtcIce, ServerError,
    ServerChannelCreated, ServerChannelRenamed, ServerActivity, ServerStreamState, ServerStreamRecording,
    ServerVoiceRecordable, ServerRestarting, ServerDebugAudioRequest, ServerEchoBlamed, ServerPong, ServerStreamViewers,
    ServerStreamRate, ServerStreamControl, ServerStreamControlToken, ServerStreamWatch, ServerStreamLeave,
    ServerStreamOffer, ServerStreamAnswer, ServerStreamIce, ServerUnknown>;

}  // namespace tovrin::app
