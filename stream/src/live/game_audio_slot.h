#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "stream/src/live/game_audio_feed.h"
#include "stream/src/live/live_event.h"
#include "stream/src/live/live_pipeline.h"
#include "stream/src/live/live_room.h"
#include "stream/src/sources.h"

namespace tovrin::stream {

/// A game-audio start under way on a worker. Once aborted, the worker stops the feed it opens
/// itself; a feed opened before the abort waits here for whoever aborts it.
struct GameAudioStart {
  std::mutex mutex;
  bool aborted = false;
  std::optional<base::Result<GameAudioFeed>> feed;
};

/// What the game-audio slot is given. Every call comes on the session's thread.
struct GameAudioSlotDeps {
  base::Timers* timers = nullptr;
  std::function<void(std::function<void()> work, std::function<void()> done)> run_blocking;
  std::function<std::optional<FeedKind>(const SourceId&)> feed_kind;
  std::function<base::Result<GameAudioFeed>(const FeedKind&, std::shared_ptr<GameAudioSink>)> start_feed;
  std::function<void(const FromLive&)> send;
  /// Hands a start's outcome back to the session's queue.
  std::function<void(GameAudioStarted)> post;
  /// The stream room while the stream may still publish in it; null once it is gone or ending.
  std::function<LiveRoom*()> room;
  /// The room, also while the stream ends; null when there is none.
  std::function<LiveRoom*()> any_room;
  /// The recording's tap for a feed that goes on the air; none when nothing records.
  std::function<std::optional<GameAudioTap>()> recording_tap;
};

/// The stream's game sound: starting the feed, publishing it, switching it off and stopping it in
/// the background. The stream's teardown takes what is left of it.
class GameAudioSlot {
 public:
  GameAudioSlot(GameAudioSlotDeps deps, SourceId source, std::string token);
  ~GameAudioSlot();
  GameAudioSlot(const GameAudioSlot&) = delete;
  GameAudioSlot& operator=(const GameAudioSlot&) = delete;

  /// Before the session is in the room only the wish is kept.
  void set_wanted(bool on, bool in_room);
  void on_started(GameAudioStarted started);
  /// Unpublishes (when asked and there is a track) and stops the feed on a worker.
  void stop_in_background(std::shared_ptr<PublishedGameAudio> audio, bool unpublish);
  /// Abandons a start under way; a feed it opened meanwhile is stopped in the background.
  void abort_start();

  bool running() const { return state_ == State::Running; }
  /// The running feed, for the recording's tap.
  GameAudioFeed* running_feed() const;
  std::optional<std::string> published_track() const;
  /// The background stops under way, for the teardown to wait for.
  std::vector<std::shared_ptr<BackgroundTask>> take_stops() { return std::exchange(stops_, {}); }
  /// What is on the air, switched off; the teardown stops its feed.
  std::shared_ptr<PublishedGameAudio> take_running();

 private:
  enum class State { Off, Starting, Running };
  void publish(std::uint64_t task, FeedKind kind);

  GameAudioSlotDeps deps_;
  SourceId source_;
  std::string token_;
  State state_ = State::Off;
  bool wanted_ = false;
  std::uint64_t tasks_ = 0;
  std::uint64_t task_ = 0;  // the start task whose answer counts; 0: none
  std::shared_ptr<PublishedGameAudio> audio_;
  std::shared_ptr<GameAudioStart> start_;               // the start task under way, if any
  std::vector<std::shared_ptr<BackgroundTask>> stops_;  // background unpublishes and stops
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::stream
