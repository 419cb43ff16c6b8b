/*
 * Watches the recording microphone from a thread of its own and, once a capture has ended by
 * itself, opens a new one and sends its chunk queue to the recorder. The thread alternates a pass
 * with a short sleep and stops the microphone on its way out. MicKeeperHandle shares only the stop
 * flag with it.
 */
#include "stream/src/live/record/mic_keeper.h"

#include <system_error>
#include <thread>

#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

using namespace std::chrono_literals;

bool MicKeeper::pass(RecordClock::time_point now, const std::atomic<bool>& stop) {
  if (current_ && current_->ended()) {
    auto lost = std::move(current_);
    lost->stop();
    lost_at_ = now;
    last_try_.reset();
    tries_ = 0;
    gave_up_ = false;
  }
  if (!lost_at_) {
    return true;
  }
  const auto elapsed = now - *lost_at_;
  // The 30 s count from the loss. Later passes still return true, so the thread stays up but opens
  // nothing more.
  if (chosen_ && elapsed > 30s) {
    if (!gave_up_) {
      gave_up_ = true;
      record_log().info("recording: the chosen microphone did not come back");
    }
    return true;
  }
  // A loss at 0 s gives attempts near 1 s, 3 s and 5 s.
  if (elapsed < 1s || (last_try_ && now - *last_try_ < 2s)) {
    return true;
  }
  last_try_ = now;
  const std::uint32_t before = tries_++;
  auto opened = opener_();
  if (opened) {
    auto* source = &opened.value();
    current_ = std::move(source->handle);
    lost_at_.reset();
    record_log().info("recording: the microphone is back tries={}", tries_);
    // The flag may be set while opener_ blocks. current_ already holds the new microphone, so
    // stop_current still reaches it.
    if (stop) {
      return false;
    }
    return control_.try_send(RecorderMicrophone{std::move(source->chunks)}) == base::SendStatus::Sent;
  }
  if (before == 0) {
    record_log().info("recording: the microphone did not open again yet error={}", opened.error().message);
  }
  return true;
}

void MicKeeper::stop_current() {
  if (current_) {
    current_->stop();
    current_.reset();
  }
}

void MicKeeperHandle::stop() {
  if (!stop_) {
    return;
  }
  *stop_ = true;
  if (thread_.running() && !thread_.join_for(1000ms)) {
    record_log().warn("recording: the microphone keeper did not end in time");
  }
}

MicKeeperHandle start_mic_keeper(std::unique_ptr<MicKeeper> keeper, const ThreadStarter& start) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // ThreadStarter takes a std::function, whose closure must be copyable, so a unique_ptr cannot be
  // captured.
  std::shared_ptr<MicKeeper> owned = std::move(keeper);
  try {
    auto thread = start("tovrin-rec-mic-keep", [owned, stop] {
      while (!*stop && owned->pass(RecordClock::now(), *stop)) {
        std::this_thread::sleep_for(100ms);
      }
      owned->stop_current();
    });
    return MicKeeperHandle(stop, std::move(thread));
  } catch (const std::system_error& e) {
    // Without a keeper the recording goes on without its microphone.
    record_log().warn("recording: no microphone keeper error={}", e.what());
    owned->stop_current();
    owned.reset();
    return MicKeeperHandle(stop, base::NamedThread());
  }
}

}  // namespace tovrin::stream
