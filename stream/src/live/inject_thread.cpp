/*
 * Runs the injector on a thread of its own and feeds it through a channel. Other threads queue
 * packets and controller changes; the worker takes at most one message per round, gives the
 * injector its tick when 100 ms are over, then hands on the look records that piled up. The
 * injector lives on the worker and needs no lock: the two sides share the channel and an atomic
 * count of waiting packets, raised before a send and lowered when a packet is taken or its send
 * fails.
 */
#include "stream/src/live/inject_thread.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "stream/src/log.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {
namespace {

// Stands in when there is no XTest: the window never counts as in front, so nothing is sent.
class NoInput final : public InjectBackend {
 public:
  bool window_in_front() override { return false; }
  LocalModifiers local_modifiers() override { return {}; }
  bool send_key(std::uint16_t, bool) override { return false; }
  bool send_button_up(std::uint16_t) override { return false; }
  MouseResult mouse_at(std::optional<std::pair<std::uint16_t, std::uint16_t>>, std::optional<std::uint16_t>,
                       std::int16_t, bool) override {
    return MouseResult::Refused;
  }
  bool send_pointer(std::uint16_t, std::uint16_t) override { return false; }
  bool send_move(std::int16_t, std::int16_t) override { return false; }
  std::optional<bool> pointer_hidden() override { return std::nullopt; }
  std::optional<PixelSize> frame_size() override { return std::nullopt; }
  std::optional<PixelSize> client_size() override { return std::nullopt; }
  FrontRequest bring_to_front() override { return {}; }
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The inject log a developer build writes when TOVRIN_DEV_CONTROL_INJECT_LOG names it; it holds
// a viewer's keystrokes, so no other build has it.
struct InjectLog {
  // Declared before the stream, so it is destroyed after it: closing the file still flushes from
  // this memory.
  std::array<char, 8192> buffer{};
  std::ofstream out;
};

std::shared_ptr<InjectLog> open_inject_log() {
#ifdef TOVRIN_DEVELOPER_HOOKS
  const char* path = std::getenv("TOVRIN_DEV_CONTROL_INJECT_LOG");
  if (path == nullptr || *path == '\0') {
    return nullptr;
  }
  auto log = std::make_shared<InjectLog>();
  // Set before the open, since a file stream that is already open may ignore a new buffer.
  log->out.rdbuf()->pubsetbuf(log->buffer.data(), static_cast<std::streamsize>(log->buffer.size()));
  log->out.open(path, std::ios::app | std::ios::binary);
  if (!log->out.is_open()) {
    logger(target::kLive)->warn("live: control inject log not opened error={}", std::string("cannot open ") + path);
    return nullptr;
  }
  return log;
#else
  return nullptr;
#endif
}

}  // namespace

// The lambda captures no `this`, only copies and shared pointers, so the worker can go on after
// stop() gave up waiting.
InjectThread::InjectThread(std::unique_ptr<InjectBackend> backend, const InjectTarget& inject_target,
                           std::function<void(const FromLive&)> report, LookSink looks) {
  auto [tx, rx] = base::channel<InjectMessage>();
  sender_ = std::move(tx);
  if (!backend) {
    backend = std::make_unique<NoInput>();
  }
  thread_ = base::NamedThread(
      std::string(thread_name::kInject), [rx = std::make_shared<base::Receiver<InjectMessage>>(std::move(rx)),
                                          backend = std::shared_ptr<InjectBackend>(std::move(backend)), inject_target,
                                          report, looks, inject_log = open_inject_log(), queued = queued_]() {
        Injector injector(*backend, inject_target, report);
        if (inject_log) {
          injector.set_packet_log(
              [inject_log](const ControlRecord& record, std::uint64_t received_us, const std::string& outcome) {
                inject_log->out << inject_log_line(record, received_us, now_micros(), outcome);
              });
        }
        auto deadline = now_ms() + 100;
        for (;;) {
          // Never negative: with the deadline at 1100, a round begun at 1060 waits up to 40 ms and
          // one begun at 1130 not at all.
          const auto wait = std::max<std::int64_t>(deadline - now_ms(), 0);
          auto got = rx->recv_for(std::chrono::milliseconds(wait));
          if (got.status == base::RecvStatus::Closed || (got.item && std::holds_alternative<InjectStop>(*got.item))) {
            break;
          }
          if (got.item) {
            if (auto* p = std::get_if<InjectPacket>(&*got.item)) {
              // Lowered before the handling, so the count covers waiting packets and not the one
              // in hand.
              queued->fetch_sub(1);
              injector.packet(p->bytes, p->sender, now_ms());
            } else if (auto* c = std::get_if<InjectController>(&*got.item)) {
              injector.set_controller(c->identity, now_ms());
            }
          }
          // Tested after a message too, so steady packets cannot hold up the tick. The next one
          // counts from now; missed ticks are not made up.
          if (now_ms() >= deadline) {
            deadline = now_ms() + 100;
            injector.tick(now_ms());
          }
          // Emptied even without a sink, or the queue would grow.
          for (auto& look : injector.take_looks()) {
            if (looks) {
              looks(std::move(look));
            }
          }
        }
        injector.end(now_ms());
        if (inject_log) {
          inject_log->out.flush();
        }
      });
}

InjectThread::~InjectThread() {
  stop(1000);
}

// fetch_add gives the count before this packet: at 1023 it is taken as the 1024th, at 1024 it is
// dropped. Raising first and undoing later keeps two callers from both taking the last place.
void InjectThread::pass_control_packet(std::vector<std::uint8_t> bytes, std::optional<std::string> sender) {
  if (queued_->fetch_add(1) >= kQueuedPacketLimit) {
    queued_->fetch_sub(1);
    if (dropped_->fetch_add(1) == 0) {
      logger(target::kLive)->warn("live: control packets come faster than they are handled; the rest are dropped");
    }
    return;
  }
  if (sender_.send(InjectPacket{std::move(bytes), std::move(sender)}) != base::SendStatus::Sent) {
    queued_->fetch_sub(1);
  }
}

// Not counted against the packet limit, so a flood cannot crowd out a change of controller.
void InjectThread::set_controller(std::optional<std::string> identity) {
  (void)sender_.send(InjectController{std::move(identity)});
}

bool InjectThread::stop(std::int64_t limit_ms) {
  (void)sender_.send(InjectStop{});
  if (!thread_.running()) {
    return true;
  }
  if (!thread_.join_for(std::chrono::milliseconds(std::max<std::int64_t>(limit_ms, 0)))) {
    logger(target::kLive)->warn("live: the inject thread did not end in time");
    return false;
  }
  return true;
}

}  // namespace tovrin::stream
