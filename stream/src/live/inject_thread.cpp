#include "stream/src/live/inject_thread.h"

#include <chrono>

#include "stream/src/log.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {
namespace {

// Stands in when there is no XTest: the window never counts as in front, so nothing is sent.
class NoInput final : public InjectBackend {
 public:
  bool window_in_front() override { return false; }
  bool local_alt_or_ctrl_held() override { return false; }
  bool send_key(std::uint16_t, bool) override { return false; }
  bool send_button_up(std::uint16_t) override { return false; }
  MouseResult mouse_at(std::optional<std::pair<std::uint16_t, std::uint16_t>>, std::optional<std::uint16_t>,
                       std::int16_t, bool) override {
    return MouseResult::Refused;
  }
  bool send_pointer(std::uint16_t, std::uint16_t) override { return false; }
  bool send_move(std::int16_t, std::int16_t) override { return false; }
  std::optional<bool> pointer_hidden() override { return std::nullopt; }
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InjectThread::InjectThread(std::unique_ptr<InjectBackend> backend, bool is_window,
                           std::function<void(const FromLive&)> report, LookSink looks) {
  auto [tx, rx] = base::channel<InjectMessage>();
  sender_ = std::move(tx);
  if (!backend) {
    backend = std::make_unique<NoInput>();
  }
  thread_ = base::NamedThread(
      std::string(thread_name::kInject),
      [rx = std::make_shared<base::Receiver<InjectMessage>>(std::move(rx)),
       backend = std::shared_ptr<InjectBackend>(std::move(backend)), is_window, report, looks]() {
        Injector injector(*backend, is_window, report);
        auto deadline = now_ms() + 100;
        for (;;) {
          const auto wait = std::max<std::int64_t>(deadline - now_ms(), 0);
          auto got = rx->recv_for(std::chrono::milliseconds(wait));
          if (got.status == base::RecvStatus::Closed || (got.item && std::holds_alternative<InjectStop>(*got.item))) {
            break;
          }
          if (got.item) {
            if (auto* p = std::get_if<InjectPacket>(&*got.item)) {
              injector.packet(p->bytes, p->sender, now_ms());
            } else if (auto* c = std::get_if<InjectController>(&*got.item)) {
              injector.set_controller(c->identity, now_ms());
            }
          }
          if (now_ms() >= deadline) {
            deadline = now_ms() + 100;
            injector.tick(now_ms());
          }
          for (auto& look : injector.take_looks()) {
            if (looks) {
              looks(std::move(look));
            }
          }
        }
        injector.end(now_ms());
      });
}

InjectThread::~InjectThread() {
  stop(1000);
}

void InjectThread::pass_control_packet(std::vector<std::uint8_t> bytes, std::optional<std::string> sender) {
  (void)sender_.send(InjectPacket{std::move(bytes), std::move(sender)});
}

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
