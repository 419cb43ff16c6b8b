#include "app/proto/client_msg.h"

namespace tovrin::app {

ProtoResult<Json> ClientVoiceJoin::toJson() const {
  Json d = Json::object();
  d["channel_id"] = channelId;
  d["admin_frames"] = true;
  d["livekit"] = true;
  if (resume) {
    d["resume"] = true;
  }
  Json frame = Json::object();
  frame["t"] = std::string(kTag);
  frame["d"] = std::move(d);
  return frame;
}

}  // namespace tovrin::app
