#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

namespace tovrin::app {

/// A decoded server frame as the link sees it: its tag and raw payload, plus the few fields the
/// link itself acts on. The typed records replace the payload once the protocol model is in.
struct ServerFrame {
  QString tag;
  nlohmann::ordered_json d;                   // the payload; an empty object when absent or null
  std::optional<std::int64_t> serverStarted;  // "ready": "server_started"
  QString reason;                             // "session_ended": "reason"
  bool known = true;                          // false for a tag this client does not know
};

struct FrameParseError {
  QString tag;  // the tag when the frame had a string one; empty otherwise
};

/// The one place where a WebSocket text becomes a frame: not JSON, not an object, no string tag
/// or a payload that does not fit its tag gives an error; an unknown tag gives `known` false.
std::variant<ServerFrame, FrameParseError> parseServerFrame(const QString& text);

}  // namespace tovrin::app
