#include "stream/media/audio/audio_owner.h"

#include <spdlog/spdlog.h>

#include <map>

#include "base/named_thread.h"

namespace tovrin::stream_media {

namespace {

// Exists only on the owner thread.
thread_local std::map<std::uint64_t, std::unique_ptr<HeldStream>> held_streams;

std::atomic<std::uint64_t> stream_ids{1};

}  // namespace

struct AudioOwnerStart {
  static AudioOwner* start() {
    auto [jobs_tx, jobs_rx] = base::channel<std::function<void()>>();
    auto [ready_tx, ready_rx] = base::oneshot<std::thread::id>();
    try {
      // Never joined: the owner lives as long as the process. Thread bodies must be copyable;
      // the channel ends travel in a shared box.
      struct Ends {
        base::Receiver<std::function<void()>> jobs;
        base::OneShotSender<std::thread::id> ready;
      };
      auto ends = std::make_shared<Ends>(Ends{std::move(jobs_rx), std::move(ready_tx)});
      base::spawn_detached("tovrin-audio-owner", [ends] {
        // No apartment to join on Linux: the thread's state stays as it is.
        spdlog::info("audio owner thread up apartment=unchanged");
        ends->ready.send(std::this_thread::get_id());
        while (auto job = ends->jobs.recv()) {
          try {
            (*job)();
          } catch (...) {
            // The job wrappers answer their callers; nothing may end this thread.
          }
        }
      });
    } catch (const std::exception& e) {
      spdlog::error("audio owner thread could not start error={}", e.what());
      return nullptr;
    }
    auto id = ready_rx.recv();
    if (!id) {
      return nullptr;
    }
    auto* owner = new AudioOwner();  // never destroyed: jobs may come until the process ends
    owner->jobs_ = std::move(jobs_tx);
    owner->thread_id_ = *id;
    return owner;
  }
};

AudioOwner* AudioOwner::get() {
  static AudioOwner* const owner = AudioOwnerStart::start();
  return owner;
}

bool AudioOwner::on_owner_thread() {
  AudioOwner* owner = get();
  return owner != nullptr && std::this_thread::get_id() == owner->thread_id_;
}

void AudioOwner::hold(std::uint64_t id, std::unique_ptr<HeldStream> stream) {
  held_streams[id] = std::move(stream);
}

std::uint64_t AudioOwner::next_stream_id() {
  return stream_ids.fetch_add(1);
}

void release_held_stream(std::uint64_t id) {
  auto result = AudioOwner::run_job([id] {
    // Removed first, dropped after: a stream's close may look at the table.
    std::unique_ptr<HeldStream> stream;
    if (auto it = held_streams.find(id); it != held_streams.end()) {
      stream = std::move(it->second);
      held_streams.erase(it);
    }
    stream.reset();
    return true;
  });
  if (std::holds_alternative<AudioError>(result)) {
    spdlog::warn("audio owner gone; a held stream could not be released id={}", id);
  }
}

}  // namespace tovrin::stream_media
