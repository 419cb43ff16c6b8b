#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/channel.h"
#include "stream/media/audio/audio_error.h"

namespace tovrin::stream_media {

/// A value or an AudioError.
template <typename T>
using AudioResult = std::variant<T, AudioError>;

/// A stream kept alive on the owner thread; dropping it closes the stream there.
class HeldStream {
 public:
  virtual ~HeldStream() = default;
};

/// The one thread ("tovrin-audio-owner") on which the helper's audio device streams are opened,
/// kept and closed. Made on first use; it lives until the process ends.
class AudioOwner {
 public:
  /// The owner, or null when its thread could not start.
  static AudioOwner* get();

  /// Runs the job on the owner thread and waits for it. A job must never wait for something
  /// that itself needs the owner thread; called from the owner thread, it runs inline.
  template <typename F>
  static AudioResult<std::invoke_result_t<F>> run_job(F job) {
    using T = std::invoke_result_t<F>;
    AudioOwner* owner = get();
    if (owner == nullptr) {
      return AudioError::thread_gone();
    }
    if (std::this_thread::get_id() == owner->thread_id_) {
      return AudioResult<T>(std::in_place_index<0>, job());
    }
    auto [tx, rx] = base::oneshot<std::optional<T>>();
    auto reply = std::make_shared<base::OneShotSender<std::optional<T>>>(std::move(tx));
    std::function<void()> wrapped = [job = std::move(job), reply]() mutable {
      try {
        reply->send(std::optional<T>(job()));
      } catch (...) {
        reply->send(std::nullopt);
      }
    };
    if (owner->jobs_.send(std::move(wrapped)) != base::SendStatus::Sent) {
      return AudioError::thread_gone();
    }
    auto answer = rx.recv();
    if (!answer) {
      return AudioError::thread_gone();
    }
    if (!answer->has_value()) {
      return AudioError::device("the audio owner's job panicked");
    }
    return AudioResult<T>(std::in_place_index<0>, std::move(**answer));
  }

  /// Only on the owner thread (inside a job): keep the stream under the id.
  static void hold(std::uint64_t id, std::unique_ptr<HeldStream> stream);
  /// A fresh id for a held stream: 1, 2, 3 ... never reused.
  static std::uint64_t next_stream_id();
  /// Whether the calling thread is the owner thread.
  static bool on_owner_thread();

 private:
  AudioOwner() = default;
  friend struct AudioOwnerStart;
  base::Sender<std::function<void()>> jobs_;
  std::thread::id thread_id_;
};

/// Drops the held stream on the owner thread and waits for that; a missing id is no error.
void release_held_stream(std::uint64_t id);

}  // namespace tovrin::stream_media
