/*
 * Supplies the code behind the outgoing frames, so that files which only use the header need not
 * compile it. ClientVoiceJoin builds its JSON by hand, while a macro line covers each of the other
 * records. The family instantiation at the end comes last because its toJson, toString and
 * hashValue visit every listed record and call that record's own member.
 */
#include "app/proto/client_msg.h"

#include "app/proto/frame_family_codec.h"
#include "app/proto/record_codec.h"

namespace tovrin::app {

// Channel 7 without resume gives the tag voice_join and a payload with channel_id 7, admin_frames
// true and livekit true. No path here returns an error.
ProtoResult<Json> ClientVoiceJoin::toJson() const {
  Json d = Json::object();
  d["channel_id"] = channelId;
  // Written as a literal, as is the next flag: changing the adminFrames or livekit member does not
  // alter the frame.
  d["admin_frames"] = true;
  d["livekit"] = true;
  // The key is left out when false, the way opt fields treat their default.
  if (resume) {
    d["resume"] = true;
  }
  Json frame = Json::object();
  frame["t"] = std::string(kTag);
  // Moved, since d is not used again and a copy would duplicate the whole payload.
  frame["d"] = std::move(d);
  return frame;
}

// ClientVoiceJoin has no line here, because its members are written out by hand. A new
// macro-declared record needs one.
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientMsgSend)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientMsgEdit)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientMsgDelete)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientReact)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientPin)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientTyping)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStatus)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientSetAdmin)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientPasswordResetDecide)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientVoiceMute)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientVoiceKick)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientVoiceLeave)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientPing)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientVoiceState)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientActivity)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStreamStart)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStreamRate)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStreamStop)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStreamWatch)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStreamLeave)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStreamControl)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientStreamRecording)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientVoiceRecordable)
TOVRIN_PROTO_DEFINE_SENT_FRAME(ClientMuteChannel)

// The families, with the same lists as their aliases in the header; a mismatch fails at link time.
template class FrameFamily<ClientMsgTraits, ClientMsgSend, ClientMsgEdit, ClientMsgDelete, ClientReact, ClientPin,
                           ClientTyping, ClientStatus, ClientVoiceJoin, ClientSetAdmin, ClientPasswordResetDecide,
                           ClientVoiceMute, ClientVoiceKick, ClientVoiceLeave, ClientPing, ClientVoiceState,
                           ClientActivity, ClientStreamStart, ClientStreamRate, ClientStreamStop, ClientStreamWatch,
                           ClientStreamLeave, ClientStreamControl, ClientStreamRecording, ClientVoiceRecordable,
                           ClientMuteChannel>;

}  // namespace tovrin::app
