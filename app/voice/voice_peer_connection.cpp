#include "app/voice/voice_peer_connection.h"

#include "app/net/error_detail.h"

namespace tovrin::app {

VoicePeerConnection::VoicePeerConnection() {
  steps_.cancel = [this] { abortSocket(); };
  steps_.dispose = [this] { deleteSocket(); };
  steps_.close = [] {};  // the abort above already closed it
}

VoicePeerConnection::VoicePeerConnection(Steps steps) : steps_(std::move(steps)) {}

VoicePeerConnection::~VoicePeerConnection() {
  release();
}

void VoicePeerConnection::step(const char* name, const std::function<void()>& action) {
  if (!action) {
    return;
  }
  try {
    action();
  } catch (...) {
    log_.warning(QStringLiteral("peer connection ") + QLatin1String(name) + QStringLiteral(" failed: ") +
                 exceptionTypeName(std::current_exception()));
  }
}

void VoicePeerConnection::release() {
  if (released_) {
    return;
  }
  released_ = true;
  // No event of this connection may reach the room once it is let go.
  detachReceivers();
  step("cancel", steps_.cancel);
  step("dispose", steps_.dispose);
  step("close", steps_.close);
}

std::unique_ptr<room::RoomConnection> createVoicePeerConnection() {
  return std::make_unique<VoicePeerConnection>();
}

}  // namespace tovrin::app
