// The session's game-audio slot: starting, publishing, switching off and stopping the feed.
#include "stream/src/live/live_session.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

// Past this limit the start counts as failed: the feed is stopped and the session carries on with
// video only.
constexpr std::int64_t kAudioPublishLimitMs = 10'000;
// Past this limit the feed is stopped anyway, without the room's confirmation.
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
  // Shared by the timer and the reply, so whichever comes first wins: a reply after the time-out
  // is dropped, and so is a second reply. Both also do nothing once the session behind `alive` is
  // gone.
  auto settled = std::make_shared<bool>(false);
  // The id is stored before `start` is called, so a reply that arrives during that call still
  // cancels the right timer.
  auto timer = std::make_shared<base::TimerId>(0);
  *timer = timers.start(limit_ms, [settled, alive, then] {
    if (!alive.expired() && !*settled) {
      *settled = true;
      then(std::nullopt);
    }
  });
  start([&timers, settled, timer, alive, then](T value) {
    if (!alive.expired() && !*settled) {
      *settled = true;
      timers.cancel(*timer);
      then(std::optional<T>(std::move(value)));
    }
  });
}

}  // namespace

// Records the wish, then acts only from a settled slot. While the slot is Starting nothing else
// happens here: on_game_audio_started reads `audio_wanted` when the answer comes, so on, off, on
// during one start ends with that single feed running. Needs a pipeline.
void LiveSession::set_game_audio(bool on) {
  auto& p = *pipeline_;
  p.audio_wanted = on;
  if (!room_ || !p.in_room) {
    return;
  }
  using Slot = LivePipeline::AudioSlot;
  if (p.audio_slot == Slot::Off && on) {
    // All three hooks must be set, otherwise the source is treated as having no sound.
    const bool wired = deps_.feed_kind && deps_.run_blocking && deps_.start_feed;
    const auto kind = source_ && wired ? deps_.feed_kind(*source_) : std::nullopt;
    if (!kind) {
      // Task 0 marks an answer that no start produced, so it passes the stale check and is
      // reported like any other failure.
      on_game_audio_started(GameAudioStarted{0, nullptr, "this source has no sound to capture"});
      return;
    }
    p.audio_slot = Slot::Starting;
    p.audio_task = ++audio_tasks_;
    publish_game_audio(p.audio_task, *kind);
  } else if (p.audio_slot == Slot::Running && !on) {
    // The slot is free at once, so a new start may begin while the old feed is still being stopped
    // in the background.
    p.audio_slot = Slot::Off;
    stop_game_audio_in_background(std::exchange(p.game_audio, nullptr), true);
  }
}

// Opens the feed on a worker, then publishes its sink to the room from the session's thread. The
// outcome comes back as a GameAudioStarted event carrying `task`, except after an abort, which
// nobody answers. The mutex in `slot` decides whether the worker, the abort or the completion step
// owns an opened feed.
void LiveSession::publish_game_audio(std::uint64_t task, FeedKind kind) {
  std::weak_ptr<bool> alive = alive_;
  auto sink = room_->create_audio_source();
  auto slot = std::make_shared<GameAudioStart>();
  pipeline_->audio_start = slot;
  auto report = [this, alive, task](std::shared_ptr<PublishedGameAudio> published, std::string error) {
    if (!alive.expired()) {
      post(GameAudioStarted{task, std::move(published), std::move(error)});
    }
  };
  // The worker gets its own copy of `start_feed` and never touches the session, which may end
  // while the feed is opening.
  deps_.run_blocking(
      [slot, kind, sink, start = deps_.start_feed] {
        // Opened without the lock, because this can block and abort_game_audio_start takes the
        // same mutex on the session's thread.
        auto opened = start(kind, sink);
        std::unique_lock lock(slot->mutex);
        if (slot->aborted) {
          // Released before the stop for the same reason: stopping may take a while.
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
        // A later start may have put its own slot here, and that one must stay.
        if (pipeline_ && pipeline_->audio_start == slot) {
          pipeline_->audio_start.reset();
        }
        // An empty `feed` means the worker stored nothing; a filled one may still hold the error
        // from opening.
        if (!feed || !*feed) {
          report(nullptr, feed ? feed->error().message : std::string("game audio: the worker failed"));
          return;
        }
        auto running = std::make_shared<GameAudioFeed>(std::move(*feed).value());
        // Too late to publish. The feed is handed over with an empty track, which tells the stop
        // that there is nothing to unpublish.
        if (!room_ || state_ == State::TearingDown || state_ == State::Ended) {
          report(std::make_shared<PublishedGameAudio>(PublishedGameAudio{running, ""}), "");
          return;
        }
        std::function<void(std::function<void(base::Result<std::string>)>)> start =
            [this, sink](std::function<void(base::Result<std::string>)> reply) {
              room_->publish_audio(sink, std::move(reply));
            };
        within<base::Result<std::string>>(
            *deps_.timers, kAudioPublishLimitMs, alive, start,
            [this, running, kind, report](std::optional<base::Result<std::string>> answer) {
              if (!answer || !*answer) {
                // The room's message could contain the join token, and this text ends up in the
                // log and in a FromLiveError, so it is redacted first.
                const std::string error = !answer ? std::string("publishing the game audio took too long")
                                                  : "could not publish the game audio: " +
                                                        redact_token(answer->error().message, start_->token);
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

// Settles a start. Only the answer to the current task may change the slot. For example, if task 3
// is aborted, `audio_task` becomes 0, so a late answer with 3 matches nothing and its feed is just
// stopped.
void LiveSession::on_game_audio_started(GameAudioStarted started) {
  auto& p = *pipeline_;
  using Slot = LivePipeline::AudioSlot;
  if (started.task != 0 && started.task != p.audio_task) {
    // An answer nobody waits for any more: its feed goes.
    if (started.published) {
      stop_game_audio_in_background(std::move(started.published), !started.published->track.empty());
    }
    return;
  }
  p.audio_task = 0;
  if (!started.published) {
    p.audio_slot = Slot::Off;
    log()->warn("live: game audio did not start; video only error={}", started.error);
    deps_.send(FromLiveError{"Game audio did not start: " + started.error});
    return;
  }
  if (p.audio_wanted) {
    // A recording that is already running gets the sound from here on.
    if (p.recording && started.published->feed) {
      attach_game_audio_tap(*started.published->feed, p.recording->audio_tap());
    }
    p.game_audio = std::move(started.published);
    p.audio_slot = Slot::Running;
    return;
  }
  // Switched off while starting, so the feed is stopped without ever counting as Running.
  p.audio_slot = Slot::Off;
  stop_game_audio_in_background(std::move(started.published), room_ != nullptr);
}

// Unpublishes first if asked, then stops the feed on a worker, whether the unpublish worked,
// failed or timed out.
void LiveSession::stop_game_audio_in_background(std::shared_ptr<PublishedGameAudio> audio, bool unpublish) {
  auto task = std::make_shared<BackgroundTask>();
  // Listed before either step begins, so a teardown that waits for the task covers the unpublish
  // as well as the stop.
  pipeline_->audio_stops.push_back(task);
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
  if (!unpublish || !room_ || audio->track.empty()) {
    stop();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  const auto track = audio->track;
  std::function<void(std::function<void(std::optional<std::string>)>)> start =
      [this, track](std::function<void(std::optional<std::string>)> reply) {
        room_->unpublish(track, std::move(reply));
      };
  within<std::optional<std::string>>(*deps_.timers, kAudioUnpublishLimitMs, alive, start,
                                     [track, stop](std::optional<std::optional<std::string>> answer) {
                                       // Outer empty means no answer in time, inner empty means
                                       // success, and an inner value is the error text.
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

// Exactly one side stops the feed. If the worker has already stored it, it is taken here; if it is
// still opening, the worker finds `aborted` set and stops it itself. Once publishing has begun
// there is no slot left, and clearing `audio_task` makes the coming answer stale.
void LiveSession::abort_game_audio_start() {
  auto& p = *pipeline_;
  p.audio_task = 0;
  auto slot = std::exchange(p.audio_start, nullptr);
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
    // This feed never reached the room, hence the empty track and no unpublish.
    auto audio = std::make_shared<PublishedGameAudio>(
        PublishedGameAudio{std::make_shared<GameAudioFeed>(std::move(*opened).value()), ""});
    stop_game_audio_in_background(std::move(audio), false);
  }
}

// Handles the first unfinished task and calls itself with the rest. With A done, B stuck and C
// done, A is dropped, B uses up its limit and runs `late` once, C is dropped, then `then` runs.
// With nothing left to wait for, `then` runs before this returns.
void LiveSession::wait_for_tasks(std::vector<std::shared_ptr<BackgroundTask>> tasks, std::int64_t limit_ms,
                                 std::function<void()> late, std::function<void()> then) {
  while (!tasks.empty() && tasks.front()->done) {
    tasks.erase(tasks.begin());
  }
  if (tasks.empty()) {
    then();
    return;
  }
  auto task = tasks.front();
  tasks.erase(tasks.begin());
  auto next = [this, tasks, limit_ms, late, then] { wait_for_tasks(tasks, limit_ms, late, then); };
  // Tasks finish on the session's thread, so none can finish between the check above and setting
  // `waiter`.
  bounded<bool>(
      capped(limit_ms), [task](std::function<void(bool)> reply) { task->waiter = [reply] { reply(true); }; },
      [next](bool) { next(); },
      [late, next] {
        if (late) {
          late();
        }
        next();
      });
}

void LiveSession::stop_game_audio_capture(std::int64_t limit_ms, std::function<void()> then) {
  // First the stops already under way (game audio switched off earlier), each in its own time.
  wait_for_tasks(std::exchange(pipeline_->audio_stops, {}), limit_ms, nullptr, [this, limit_ms, then] {
    // Read only after the earlier stops, since the slot may have changed during the wait. Clearing
    // `audio_task` turns a start still in flight into a stale one.
    auto& p = *pipeline_;
    auto audio = std::exchange(p.game_audio, nullptr);
    p.audio_slot = LivePipeline::AudioSlot::Off;
    p.audio_task = 0;
    if (!audio || !audio->feed) {
      then();
      return;
    }
    // Worked out only now, because the earlier waits may have used part of the budget. The stop
    // and the wait for it get the same limit.
    const auto limit = capped(limit_ms);
    bounded<bool>(
        limit,
        [this, audio, limit](std::function<void(bool)> reply) {
          // The worker shares ownership of `audio`, so a stop that outlasts the wait still has a
          // valid feed to work on.
          deps_.run_blocking(
              [audio, limit] {
                stop_stream_audio(std::move(*audio->feed), std::chrono::milliseconds(limit));
                audio->feed.reset();
              },
              [reply] { reply(true); });
        },
        [then](bool) { then(); },
        [then] {
          log()->warn("live: the game audio capture did not stop in time");
          then();
        });
  });
}

}  // namespace tovrin::stream
