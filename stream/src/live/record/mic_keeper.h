#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/named_thread.h"
#include "stream/src/live/record/mic.h"

namespace tovrin::stream {

/// Re-opens the recording microphone after it vanished and hands the new chunk stream to the
/// recorder. A device the user chose is given 30 s to come back; the default device for as long
/// as the recording lasts. Owned by "tovrin-rec-mic-keep".
class MicKeeper {
 public:
  using Opener = std::function<base::Result<MicSource>()>;

  MicKeeper(base::Sender<RecorderControl> control, Opener opener, bool chosen, std::unique_ptr<MicHandle> current)
      : control_(std::move(control)), opener_(std::move(opener)), chosen_(chosen), current_(std::move(current)) {}

  /// One pass at `now`. False when the keeper must end (the recorder's queue is gone, or a stop
  /// was asked while an attempt was opening).
  bool pass(RecordClock::time_point now, const std::atomic<bool>& stop);
  /// Stops the microphone in use, if any.
  void stop_current();
  std::uint32_t tries() const { return tries_; }
  bool has_current() const { return current_ != nullptr; }

 private:
  base::Sender<RecorderControl> control_;
  Opener opener_;
  bool chosen_;
  std::unique_ptr<MicHandle> current_;
  std::optional<RecordClock::time_point> lost_at_;
  std::optional<RecordClock::time_point> last_try_;
  std::uint32_t tries_ = 0;
  bool gave_up_ = false;
};

/// The keeper's thread and its stop flag.
class MicKeeperHandle {
 public:
  MicKeeperHandle() = default;
  MicKeeperHandle(std::shared_ptr<std::atomic<bool>> stop, base::NamedThread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  /// Sets the flag and waits up to 1 s for the thread.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  base::NamedThread thread_;
};

/// Starts "tovrin-rec-mic-keep", a pass every 100 ms. When no thread starts, the keeper and its
/// microphone are dropped and the recording goes on without them.
MicKeeperHandle start_mic_keeper(std::unique_ptr<MicKeeper> keeper, const ThreadStarter& start = start_named_thread);

}  // namespace tovrin::stream
