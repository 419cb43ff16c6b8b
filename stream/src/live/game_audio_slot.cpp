/*
 * Runs the game sound of one source through the states Off, Starting and Running. set_wanted()
 * calls publish(), which opens a feed on a worker, publishes it in the room and posts a
 * GameAudioStarted; on_started() then keeps the feed or has it stopped. Each start has a number,
 * and an answer whose number is no longer task_ is stale. Callbacks that use the slot are guarded
 * by a weak reference to alive_, and the GameAudioStart record shared with the worker is guarded
 * by its mutex.
 */
#include "stream/src/live/game_audio_slot.h"

#include "stream/src/live/live_session.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

constexpr std::int64_t kAudioPublishLimitMs = 10'000;
constexpr std::int64_t kAudioUnpublishLimitMs = 3'000;

auto log() {
  return logger(target::kLive);
}

auto audio_log() {
  return logger("tovrin_stream::live::audio");
}

// Runs `then` once: with the answer, or empty-handed after `limit_ms`.
template <typename T>
void within(base::Timers& timers, std::int64_t limit_ms, std::weak_ptr<bool> alive,
            const std::function<void(std::function<void(T)>)>& start, std::function<void(std::optional<T>)> then) {
  // Both callbacks share this flag, so the first to arrive wins and the other does nothing; an
  // answer after the limit is dropped.
  auto settled = std::make_shared<bool>(false);
  auto timer = std::make_shared<base::TimerId>(0);
  *timer = timers.start(limit_ms, [settled, alive, then] {
    if (!alive.expired() && !*settled) {
      *settled = true;
      then(std::nullopt);
    }
  });
  // The timer is started before this call, so an answer given at once, inside it, finds an id to
  // cancel.
  start([&timers, settled, timer, alive, then](T value) {
    if (!alive.expired() && !*settled) {
      *settled = true;
      timers.cancel(*timer);
      then(std::optional<T>(std::move(value)));
    }
  });
}

}  // namespace

GameAudioSlot::GameAudioSlot(GameAudioSlotDeps deps, SourceId source, std::string token)
    : deps_(std::move(deps)), source_(std::move(source)), token_(std::move(token)) {}

GameAudioSlot::~GameAudioSlot() {
  *alive_ = false;
}

GameAudioFeed* GameAudioSlot::running_feed() const {
  return state_ == State::Running && audio_ && audio_->feed ? audio_->feed.get() : nullptr;
}

std::optional<std::string> GameAudioSlot::published_track() const {
  if (audio_ && !audio_->track.empty()) {
    return audio_->track;
  }
  return std::nullopt;
}

// Hands the audio over without stopping it, which is left to the caller. Clearing task_ makes the
// answer of a start still under way stale.
std::shared_ptr<PublishedGameAudio> GameAudioSlot::take_running() {
  state_ = State::Off;
  task_ = 0;
  return std::exchange(audio_, nullptr);
}

void GameAudioSlot::set_wanted(bool on, bool in_room) {
  // Stored before the state is looked at, because during Starting nothing else happens here:
  // on_started() reads it once the feed is there. Sound turned off and on again during a start
  // therefore keeps its feed without a restart.
  wanted_ = on;
  if (!in_room) {
    return;
  }
  if (state_ == State::Off && on) {
    const bool wired = deps_.feed_kind && deps_.run_blocking && deps_.start_feed;
    const auto kind = wired ? deps_.feed_kind(source_) : std::nullopt;
    if (!kind) {
      // Task 0 stands for a start that was not begun. It passes the stale test, so this failure is
      // logged and sent like the others.
      on_started(GameAudioStarted{0, nullptr, "this source has no sound to capture"});
      return;
    }
    state_ = State::Starting;
    task_ = ++tasks_;
    publish(task_, *kind);
  } else if (state_ == State::Running && !on) {
    state_ = State::Off;
    stop_in_background(std::exchange(audio_, nullptr), true);
  }
}

void GameAudioSlot::publish(std::uint64_t task, FeedKind kind) {
  std::weak_ptr<bool> alive = alive_;
  auto sink = deps_.room()->create_audio_source();
  auto slot = std::make_shared<GameAudioStart>();
  start_ = slot;
  auto report = [this, alive, task](std::shared_ptr<PublishedGameAudio> published, std::string error) {
    if (!alive.expired()) {
      deps_.post(GameAudioStarted{task, std::move(published), std::move(error)});
    }
  };
  // The first function runs on the worker and captures no this, so it may outlast the slot; the
  // second uses the slot's members and checks alive first.
  deps_.run_blocking(
      [slot, kind, sink, start = deps_.start_feed] {
        auto opened = start(kind, sink);
        std::unique_lock lock(slot->mutex);
        if (slot->aborted) {
          // Unlocked first because stopping can wait for up to a second, and abort_start() needs
          // the same mutex.
          lock.unlock();
          if (opened) {
            stop_stream_audio(std::move(opened).value());  // nobody waits for it any more
          }
          return;
        }
        slot->feed.emplace(std::move(opened));
      },
      [this, alive, slot, sink, kind, report] {
        if (alive.expired()) {
          return;
        }
        std::optional<base::Result<GameAudioFeed>> feed;
        {
          std::lock_guard lock(slot->mutex);
          if (slot->aborted) {
            return;  // the abort took the feed, or the worker stopped it
          }
          feed = std::exchange(slot->feed, std::nullopt);
        }
        if (start_ == slot) {
          start_.reset();
        }
        if (!feed || !*feed) {
          report(nullptr, feed ? feed->error().message : std::string("game audio: the worker failed"));
          return;
        }
        auto running = std::make_shared<GameAudioFeed>(std::move(*feed).value());
        if (!deps_.room()) {
          // The room went away while the feed was opening. The feed is reported with an empty
          // track, which leaves its fate to on_started().
          report(std::make_shared<PublishedGameAudio>(PublishedGameAudio{running, ""}), "");
          return;
        }
        std::function<void(std::function<void(base::Result<std::string>)>)> start =
            [this, sink](std::function<void(base::Result<std::string>)> reply) {
              deps_.room()->publish_audio(sink, std::move(reply));
            };
        within<base::Result<std::string>>(
            *deps_.timers, kAudioPublishLimitMs, alive, start,
            [this, running, kind, report](std::optional<base::Result<std::string>> answer) {
              if (!answer || !*answer) {
                // The room's text goes through redact_token() first, because on_started() logs the
                // error and sends it on.
                const std::string error =
                    !answer ? std::string("publishing the game audio took too long")
                            : "could not publish the game audio: " + redact_token(answer->error().message, token_);
                // The feed stops before the error is reported.
                deps_.run_blocking([running] { stop_stream_audio(std::move(*running)); },
                                   [report, error] { report(nullptr, error); });
                return;
              }
              audio_log()->info("game audio published feed={} track={}", kind.debug_text(), answer->value());
              report(std::make_shared<PublishedGameAudio>(PublishedGameAudio{running, answer->value()}), "");
            });
      });
}

void GameAudioSlot::on_started(GameAudioStarted started) {
  // If start 1 is aborted, task_ becomes 0, and a new start sets it to 2; the late answer 1 then
  // matches nothing and its feed is stopped.
  if (started.task != 0 && started.task != task_) {
    // An answer nobody waits for any more: its feed goes.
    if (started.published) {
      stop_in_background(std::move(started.published), !started.published->track.empty());
    }
    return;
  }
  task_ = 0;
  if (!started.published) {
    state_ = State::Off;
    log()->warn("live: game audio did not start; video only error={}", started.error);
    deps_.send(FromLiveError{"Game audio did not start: " + started.error});
    return;
  }
  if (wanted_) {
    if (started.published->feed) {
      if (auto tap = deps_.recording_tap()) {
        attach_game_audio_tap(*started.published->feed, std::move(tap));
      }
    }
    audio_ = std::move(started.published);
    state_ = State::Running;
    return;
  }
  state_ = State::Off;
  stop_in_background(std::move(started.published), deps_.any_room() != nullptr);
}

void GameAudioSlot::stop_in_background(std::shared_ptr<PublishedGameAudio> audio, bool unpublish) {
  auto task = std::make_shared<BackgroundTask>();
  stops_.push_back(task);
  auto stop = [this, audio, task] {
    deps_.run_blocking(
        [audio] {
          if (audio->feed) {
            stop_stream_audio(std::move(*audio->feed));
            audio->feed.reset();
          }
        },
        [task] { task->finish(); });
  };
  // Without a track to withdraw, the feed stops at once. Otherwise it stops after the unpublish
  // has answered or timed out, whatever the outcome, so a silent room delays it by no more than
  // about kAudioUnpublishLimitMs.
  if (!unpublish || !deps_.any_room() || audio->track.empty()) {
    stop();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  const auto track = audio->track;
  std::function<void(std::function<void(std::optional<std::string>)>)> start =
      [this, track](std::function<void(std::optional<std::string>)> reply) {
        deps_.any_room()->unpublish(track, std::move(reply));
      };
  within<std::optional<std::string>>(*deps_.timers, kAudioUnpublishLimitMs, alive, start,
                                     [track, stop](std::optional<std::optional<std::string>> answer) {
                                       if (!answer) {
                                         audio_log()->warn("game audio unpublish took too long");
                                       } else if (*answer) {
                                         audio_log()->warn("game audio unpublish failed error={}", **answer);
                                       } else {
                                         audio_log()->info("game audio unpublished track={}", track);
                                       }
                                       stop();
                                     });
}

// start_ is set only until the opened feed is taken over for publishing; after that, clearing
// task_ is enough, as on_started() stops the feed of a stale answer. Before that, the mutex leaves
// two cases: the worker finds aborted set and stops the feed itself, or it has already stored the
// feed and this method takes it.
void GameAudioSlot::abort_start() {
  task_ = 0;
  auto slot = std::exchange(start_, nullptr);
  if (!slot) {
    return;
  }
  std::optional<base::Result<GameAudioFeed>> opened;
  {
    std::lock_guard lock(slot->mutex);
    slot->aborted = true;
    opened = std::exchange(slot->feed, std::nullopt);
  }
  // A feed that opened just before the abort is stopped with the other background stops.
  if (opened && *opened) {
    auto audio = std::make_shared<PublishedGameAudio>(
        PublishedGameAudio{std::make_shared<GameAudioFeed>(std::move(*opened).value()), ""});
    stop_in_background(std::move(audio), false);
  }
}

}  // namespace tovrin::stream
