#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "stream/src/ice.h"
#include "stream/src/live/game_audio_slot.h"
#include "stream/src/live/live_event.h"
#include "stream/src/live/live_pipeline.h"
#include "stream/src/live/live_room.h"
#include "stream/src/live/recording_slot.h"
#include "stream/src/sources.h"

namespace tovrin::stream {

/// What a session is given. Every call of the session and of these comes on one thread.
struct LiveSessionDeps {
  base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
  std::function<void(const FromLive&)> send;
  std::function<base::Result<LivePipeline>(const SourceId&, const ToLiveStart&)> start_pipeline;
  std::function<std::unique_ptr<LiveRoom>()> make_room;
  std::function<base::Result<IceSettings>()> ice;
  /// Runs `work` on a worker thread, then `done` back on the session's thread.
  std::function<void(std::function<void()> work, std::function<void()> done)> run_blocking;
  /// Which sound goes with a source (none: the source has none to offer).
  std::function<std::optional<FeedKind>(const SourceId&)> feed_kind;
  /// Starts the game-audio feed on `sink` (blocking).
  std::function<base::Result<GameAudioFeed>(const FeedKind&, std::shared_ptr<GameAudioSink>)> start_feed;
  /// Opens a recording (blocking; runs through `run_blocking`).
  OpenRecording open_recording;
  /// Waits up to the limit for replaced hardware encoders to shut down (true once done); none
  /// when no hardware encoder ran, and when unset.
  std::function<std::optional<bool>(std::int64_t limit_ms)> wait_for_retires;
};

/// One live stream from `start` to its end, driven by events on one thread: lines, the room's
/// events, the pipeline's reports and its own timers. Every end goes through one teardown with
/// bounded waits and calls `ended` exactly once.
class LiveSession {
 public:
  static constexpr std::int64_t kAppGoneBudgetMs = 800;

  LiveSession(LiveSessionDeps deps, std::function<void(LiveEnd)> ended);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  void post(LiveEvent event);
  bool finished() const { return state_ == State::Ended; }
  const LivePipeline* pipeline() const { return pipeline_ ? &*pipeline_ : nullptr; }

 private:
  enum class State { WaitingStart, Live, Busy, TearingDown, Ended };
  struct RoomConnected {
    std::string identity;
  };
  struct RoomDisconnectedPeer {
    std::string identity;
  };
  struct RoomData {
    std::vector<std::uint8_t> payload;
    std::string topic;
    std::optional<std::string> from;
  };
  struct RoomLost {
    std::string reason;
  };
  struct RoomReconnecting {};
  struct RoomReconnected {};
  using RoomEvent =
      std::variant<RoomConnected, RoomDisconnectedPeer, RoomData, RoomLost, RoomReconnecting, RoomReconnected>;
  using Done = std::function<void(std::optional<std::string> error)>;

  void begin(const ToLiveStart& start);
  void handle_event(LiveEvent event);
  void handle_line(const ToLive& line);
  void on_room(RoomEvent event);
  void handle_room(RoomEvent event);
  void on_tick();
  void drain();
  void run_op(const std::function<void(Done)>& op);
  void op_done(std::optional<std::string> error);

  void join_room(Done done);
  void publish_screen(Done done);
  void unpublish_screen(std::function<void()> then);
  void apply_quality(const StreamQuality& quality, Done done);
  void apply_codec(media::VideoCodec codec, Done done);
  void wait_for_switch(media::VideoCodec codec, std::int64_t deadline_ms, Done done);
  void follow_encoder_codec(Done done);
  void plan_rates();
  void set_controller(const std::optional<std::string>& identity);
  void publish_look_to_controller(std::vector<std::uint8_t> record);

  void cut_short(const LiveEnd& end);
  void teardown(std::string reason);
  void leave_room(std::int64_t limit_ms, std::function<void()> then);
  void finish();
  void set_game_audio(bool on);
  void stop_game_audio_capture(std::int64_t limit_ms, std::function<void()> then);
  /// Waits for each task in turn, each at most `limit_ms` capped by the budget; `late` runs for
  /// each one that did not finish in its time.
  void wait_for_tasks(std::vector<std::shared_ptr<BackgroundTask>> tasks, std::int64_t limit_ms,
                      std::function<void()> late, std::function<void()> then);
  void wait_for_recordings(std::function<void()> then);
  std::int64_t capped(std::int64_t limit_ms) const;
  media::VideoCodec codec_in_force() const;

  /// Runs `start` with a reply that counts once; `expired` runs instead after `limit_ms`. Both
  /// are dropped when the operation was abandoned meanwhile.
  template <typename T>
  void bounded(std::int64_t limit_ms, std::function<void(std::function<void(T)>)> start,
               std::function<void(T)> answered, std::function<void()> expired);

  LiveSessionDeps deps_;
  std::function<void(LiveEnd)> ended_;
  State state_ = State::WaitingStart;
  std::optional<ToLiveStart> start_;
  std::optional<LivePipeline> pipeline_;
  // Made with the pipeline, and dropped before its threads are.
  std::unique_ptr<GameAudioSlot> audio_;
  std::unique_ptr<RecordingSlot> recorder_;
  std::unique_ptr<LiveRoom> room_;
  std::deque<LiveEvent> deferred_;
  std::deque<RoomEvent> room_queue_;
  std::optional<base::TimerId> tick_;
  std::uint64_t generation_ = 0;  // bumped whenever what is in flight is abandoned
  std::string end_reason_;
  std::optional<std::int64_t> budget_deadline_ms_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// `text` with every occurrence of `token` replaced by "<token>".
std::string redact_token(std::string text, const std::string& token);

}  // namespace tovrin::stream
