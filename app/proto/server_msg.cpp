#include "app/proto/server_msg.h"

namespace tovrin::app {

ServerUnknown ServerUnknown::fromUnknown(const std::string& tag, const Json& frame) {
  const auto d = frame.find("d");
  return ServerUnknown{QString::fromStdString(tag), d == frame.end() ? Json() : *d};
}

ProtoResult<Json> ServerUnknown::toJson() const {
  Json frame = Json::object();
  frame["t"] = t.toStdString();
  if (!d.is_null()) {
    frame["d"] = d;
  }
  return frame;
}

}  // namespace tovrin::app
