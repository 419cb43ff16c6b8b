#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/named_thread.h"
#include "stream/src/live/injector.h"

namespace tovrin::stream {

struct InjectPacket {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> sender;
};
struct InjectController {
  std::optional<std::string> identity;
};
struct InjectStop {};
using InjectMessage = std::variant<InjectPacket, InjectController, InjectStop>;

/// The thread "tovrin-inject": control packets and controller changes in, input out, with the
/// 100 ms tick of the injector.
class InjectThread {
 public:
  /// Encoded look records for the controller, handed over at the end of every round.
  using LookSink = std::function<void(std::vector<std::uint8_t>)>;
  /// `backend` null: packets are still counted and reported, nothing is injected.
  InjectThread(std::unique_ptr<InjectBackend> backend, const InjectTarget& target,
               std::function<void(const FromLive&)> report, LookSink looks = {});
  ~InjectThread();

  void pass_control_packet(std::vector<std::uint8_t> bytes, std::optional<std::string> sender);
  void set_controller(std::optional<std::string> identity);
  /// False when the thread did not end within `limit_ms` (it is left running).
  bool stop(std::int64_t limit_ms);

  /// Packets waiting for the thread; beyond the limit a flood is dropped, not queued.
  static constexpr std::uint64_t kQueuedPacketLimit = 1024;
  std::uint64_t dropped_packets() const { return dropped_->load(); }

 private:
  base::Sender<InjectMessage> sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  base::NamedThread thread_;
};

}  // namespace tovrin::stream
