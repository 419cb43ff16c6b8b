#pragma once

// The connection the voice room's engine makes for every (re)connect. Closing and disposing are
// one release: it runs once, cuts the connection's receivers off before asking the socket to
// stop, and never fails.

#include <functional>
#include <memory>

#include "app/diag/logger.h"
#include "room/client/room_connection.h"

namespace tovrin::app {

class VoicePeerConnection : public room::RoomConnection {
 public:
  /// The three stopping steps; the socket's own by default, given by tests.
  struct Steps {
    std::function<void()> cancel;
    std::function<void()> dispose;
    std::function<void()> close;
  };
  VoicePeerConnection();
  explicit VoicePeerConnection(Steps steps);
  ~VoicePeerConnection() override;

  void close() override { release(); }
  void dispose() override { release(); }
  bool released() const { return released_; }

 private:
  void release();
  void step(const char* name, const std::function<void()>& action);

  Steps steps_;
  bool released_ = false;
  Logger log_{"voice.pc"};
};

/// The factory the voice room's engine makes its connections with.
std::unique_ptr<room::RoomConnection> createVoicePeerConnection();

}  // namespace tovrin::app
