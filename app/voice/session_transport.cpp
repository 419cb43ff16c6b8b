/*
 * Wraps the room transport's connect, disconnect and microphone switch in the session host's work:
 * devices are prepared first and then handed to the room, and a repeating tick runs until
 * disconnect or stopTick cancels it.
 */
#include "app/voice/session_transport.h"

namespace tovrin::app {

namespace {
constexpr std::int64_t kSessionTickMs = 5000;
}

SessionTransport::SessionTransport(LiveKitTransport& room, SessionTransportHost& host, CaptureChain* chain,
                                   base::Timers& timers)
    : room_(room), host_(host), chain_(chain), tick_(timers) {}

QCoro::Task<void> SessionTransport::connect(QString url, QString token) {
  auto preparing = host_.prepareConnect();
  const RoomDevices devices = co_await std::move(preparing);
  tick_.start_repeating(kSessionTickMs, [this] { host_.sessionTick(); });
  host_.micStarting(devices.input);
  auto connecting = room_.connect(url, token, devices.input, devices.output);
  co_await std::move(connecting);
}

// Not a coroutine: the tick stops and the host's hook runs during the call itself, before the room
// starts to leave.
QCoro::Task<void> SessionTransport::disconnect() {
  tick_.cancel();
  host_.beforeDisconnect();
  return room_.disconnect();
}

QCoro::Task<void> SessionTransport::setMicEnabled(bool enabled) {
  if (chain_) {
    chain_->setLearning(enabled);
  }
  return room_.setMicEnabled(enabled);
}

}  // namespace tovrin::app
