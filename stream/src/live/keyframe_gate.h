#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "stream/media/encode/encoder_thread.h"

namespace tovrin::stream {

struct PumpCounters;

/// Viewers' key-frame requests on their way to the encoder, at most one a second: a request
/// inside the second after the last forwarded one is held, not dropped, or a viewer that lost its
/// picture would wait for a key frame that never comes. Any thread.
class KeyframeGate {
 public:
  /// `wake` follows each forwarded request, so that the encoder acts on it at once.
  KeyframeGate(base::Sender<stream_media::EncoderCommand> encoder, std::function<void()> wake,
               std::shared_ptr<PumpCounters> counters, std::function<std::int64_t()> monotonic_ms);

  /// Counts the request and forwards it now when the second allows, else holds it.
  void request();
  /// Forwards a held request once its second is over.
  void settle();
  /// Nothing goes to the encoder any more; the gate lets go of its channel ends.
  void close();

 private:
  void forward_if_due();

  std::mutex mutex_;
  base::Sender<stream_media::EncoderCommand> encoder_;
  std::function<void()> wake_;
  std::shared_ptr<PumpCounters> counters_;
  std::function<std::int64_t()> now_ms_;
  std::optional<std::int64_t> last_forwarded_ms_;
  bool owed_ = false;
  bool closed_ = false;
};

}  // namespace tovrin::stream
