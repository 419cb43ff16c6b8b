/*
 * Runs one stream from its start line to its end: starts the pipeline, joins the room, publishes
 * the screen and takes everything down again. Events enter through post() and on_room(), and
 * state_ decides whether they are handled, queued or dropped. Work that spans several answers runs
 * as one operation at a time under run_op(), whose completion drains the queues. Waits for outside
 * answers go through bounded(), and raising generation_ abandons those in flight. Once the
 * pipeline has started, an end leads through teardown() to finish(), which reports the reason.
 */
#include "stream/src/live/live_session.h"

#include <algorithm>

#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

constexpr std::int64_t kConnectLimitMs = 20'000;
constexpr std::int64_t kPublishLimitMs = 10'000;
constexpr std::int64_t kUnpublishLimitMs = 3'000;
constexpr std::int64_t kSwitchWaitMs = 2'000;
constexpr std::int64_t kSwitchPollMs = 20;
constexpr std::int64_t kStepLimitMs = 3'000;
constexpr std::int64_t kFinishLimitMs = 3'000;

auto log() {
  return logger(target::kLive);
}

const char* codec_text(media::VideoCodec c) {
  return media::display_name(c).data();
}

std::string quality_text(const StreamQuality& q) {
  return fmt::format("{{max_height: {}, fps: {}, max_kbps: {}}}",
                     q.max_height ? std::to_string(*q.max_height) : std::string("none"), q.fps, q.max_kbps);
}

}  // namespace

// An empty token would match at every position and the loop would not end, hence the early return.
// Each search resumes 7 characters on, the length of the placeholder, so the text just put in is
// not searched again; a token such as "token" would otherwise match inside its own replacement
// forever.
std::string redact_token(std::string text, const std::string& token) {
  if (token.empty()) {
    return text;
  }
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 7)) {
    text.replace(at, token.size(), "<token>");
  }
  return text;
}

LiveSession::LiveSession(LiveSessionDeps deps, std::function<void(LiveEnd)> ended)
    : deps_(std::move(deps)), ended_(std::move(ended)) {}

LiveSession::~LiveSession() {
  *alive_ = false;
  if (tick_) {
    deps_.timers->cancel(*tick_);
  }
}

// Starts work that answers by callback and runs at most one of answered and expired. The shared
// flag settled lets the first of reply and timer win. A reply after a teardown still settles the
// wait and cancels its timer, but its continuation is dropped because the generation has moved on.
template <typename T>
void LiveSession::bounded(std::int64_t limit_ms, std::function<void(std::function<void(T)>)> start,
                          std::function<void(T)> answered, std::function<void()> expired) {
  auto settled = std::make_shared<bool>(false);
  // Shared, since both callbacks outlive this call. The timer starts before the work does, so that
  // *timer already holds the real id when a reply cancels it.
  auto timer = std::make_shared<base::TimerId>(0);
  const auto gen = generation_;
  std::weak_ptr<bool> alive = alive_;
  *timer = deps_.timers->start(limit_ms, [this, settled, alive, gen, expired] {
    if (alive.expired() || *settled) {
      return;
    }
    *settled = true;
    if (gen == generation_) {
      expired();
    }
  });
  start([this, settled, timer, alive, gen, answered](T value) {
    if (alive.expired() || *settled) {
      return;
    }
    *settled = true;
    deps_.timers->cancel(*timer);
    if (gen == generation_) {
      answered(std::move(value));
    }
  });
}

// While an operation runs, an event that means an end cuts in at once and the others wait in
// deferred_. Once the teardown has begun events are dropped, except that a feed or recording that
// opened too late is still handed on to be stopped.
void LiveSession::post(LiveEvent event) {
  switch (state_) {
    case State::WaitingStart: {
      if (const auto* line = std::get_if<LiveLine>(&event)) {
        if (const auto* start = std::get_if<ToLiveStart>(&line->message)) {
          deps_.send(FromLiveState{LiveState::Starting, std::nullopt});
          begin(*start);
          return;
        }
        if (!std::holds_alternative<ToLiveStop>(line->message)) {
          log()->info("live: a line before start; ignored kind={}", to_live_kind(line->message));
          return;
        }
      }
      // Nothing runs yet, so the end is reported directly, without a teardown, which needs a
      // pipeline. A capture or encoder end has no stream to belong to here and is ignored.
      if (auto end = end_reason_of(event);
          end && !std::holds_alternative<CaptureEnded>(event) && !std::holds_alternative<EncoderEnded>(event)) {
        state_ = State::Ended;
        ended_(*end);
      }
      return;
    }
    case State::Busy:
      if (auto end = end_reason_of(event)) {
        // app_gone must be recorded first: teardown() chooses its order and time budget by it.
        cut_short(*end);
        teardown(end->reason);
      } else {
        deferred_.push_back(std::move(event));
      }
      return;
    case State::Live:
      handle_event(std::move(event));
      return;
    case State::TearingDown:
    case State::Ended:
      // What comes now is dropped with the channel; a feed that started meanwhile is stopped.
      if (auto* audio = std::get_if<GameAudioStarted>(&event); audio && audio->published && audio_) {
        audio_->stop_in_background(std::move(audio->published), false);
      }
      if (auto* opened = std::get_if<RecordingOpened>(&event); opened && opened->recording && recorder_) {
        recorder_->stop_in_background(std::move(opened->recording), RecordStop::StreamEnded);
      }
      return;
  }
}

// The two early failures go straight to Ended, as there is nothing to take down. Later ones go
// through teardown(), which dereferences pipeline_, audio_ and recorder_, so all three must exist
// before the first operation starts.
void LiveSession::begin(const ToLiveStart& start) {
  start_ = start;
  const auto source = parse_source_id(start.source);
  if (!source) {
    state_ = State::Ended;
    ended_({"failed: that is not a window or screen this helper knows", false});
    return;
  }
  log()->info("live: start source={} codec={} quality={} game_audio={}", format_source_id(*source),
              codec_text(start.codec), quality_text(start.quality), start.game_audio);
  auto pipeline = deps_.start_pipeline(*source, start);
  if (!pipeline) {
    state_ = State::Ended;
    ended_({"failed: " + pipeline.error().message, false});
    return;
  }
  pipeline_ = std::move(pipeline.value());
  std::weak_ptr<bool> alive = alive_;
  GameAudioSlotDeps audio;
  audio.timers = deps_.timers;
  audio.run_blocking = deps_.run_blocking;
  audio.feed_kind = deps_.feed_kind;
  audio.start_feed = deps_.start_feed;
  audio.send = deps_.send;
  audio.post = [this](GameAudioStarted started) { post(std::move(started)); };
  audio.room = [this]() -> LiveRoom* {
    return state_ == State::TearingDown || state_ == State::Ended ? nullptr : room_.get();
  };
  audio.any_room = [this] { return room_.get(); };
  // The two slots need each other: audio asks for the recorder's tap, the recorder for the running
  // feed. Both lambdas read the member when called, so the audio slot can be built while recorder_
  // is still empty.
  audio.recording_tap = [this] { return recorder_->audio_tap(); };
  audio_ = std::make_unique<GameAudioSlot>(std::move(audio), *source, start.token);
  RecordingSlotDeps record;
  record.run_blocking = deps_.run_blocking;
  record.open_recording = deps_.open_recording;
  record.send = deps_.send;
  record.post = [this](RecordingOpened opened) { post(std::move(opened)); };
  record.threads = pipeline_->threads.get();
  record.game_audio_feed = [this] { return audio_->running_feed(); };
  recorder_ = std::make_unique<RecordingSlot>(std::move(record));
  pipeline_->last_tick_ms = deps_.clock->monotonic_ms();
  tick_ = deps_.timers->start_repeating(1000, [this, alive] {
    if (!alive.expired()) {
      on_tick();
    }
  });
  // Game audio is switched on only after the room is joined and the screen published, since
  // join_room() calls back after both. The session stays Busy throughout, so lines that arrive
  // meanwhile are deferred.
  run_op([this](Done done) {
    join_room([this, done](std::optional<std::string> error) {
      if (!error && start_->game_audio) {
        set_game_audio(true);
      }
      done(std::move(error));
    });
  });
}

// An operation must call its Done on every path, or the session stays Busy and events pile up
// until a teardown. It may do so before returning, as follow_encoder_codec() does when nothing
// changed; the queues are then drained inside this call.
void LiveSession::run_op(const std::function<void(Done)>& op) {
  state_ = State::Busy;
  op([this](std::optional<std::string> error) { op_done(std::move(error)); });
}

void LiveSession::op_done(std::optional<std::string> error) {
  // A teardown may have overtaken the operation; its late completion must not bring the state back
  // to Live.
  if (state_ != State::Busy) {
    return;
  }
  if (error) {
    teardown("failed: " + *error);
    return;
  }
  state_ = State::Live;
  drain();
}

void LiveSession::drain() {
  // The state is tested before each event, because handling one may start an operation or a
  // teardown and the rest must then wait. Deferred events go ahead of room events, even of those
  // that came earlier.
  while (state_ == State::Live && (!deferred_.empty() || !room_queue_.empty())) {
    if (!deferred_.empty()) {
      auto event = std::move(deferred_.front());
      deferred_.pop_front();
      handle_event(std::move(event));
    } else {
      auto event = std::move(room_queue_.front());
      room_queue_.pop_front();
      handle_room(std::move(event));
    }
  }
}

void LiveSession::handle_event(LiveEvent event) {
  if (auto end = end_reason_of(event)) {
    log()->info("live: the stream ends reason={} app_gone={}", end->reason, end->app_gone);
    pipeline_->app_gone = pipeline_->app_gone || end->app_gone;
    teardown(end->reason);
    return;
  }
  if (const auto* line = std::get_if<LiveLine>(&event)) {
    handle_line(line->message);
  } else if (auto* audio = std::get_if<GameAudioStarted>(&event)) {
    audio_->on_started(std::move(*audio));
  } else if (auto* opened = std::get_if<RecordingOpened>(&event)) {
    recorder_->on_opened(std::move(*opened));
  } else if (auto* look = std::get_if<LookRecord>(&event)) {
    publish_look_to_controller(std::move(look->bytes));
  } else if (std::holds_alternative<CodecChanged>(event)) {
    run_op([this](Done done) { follow_encoder_codec(std::move(done)); });
  }
}

void LiveSession::handle_line(const ToLive& line) {
  log()->info("live: line kind={}", to_live_kind(line));
  if (const auto* record = std::get_if<ToLiveRecord>(&line); record && record->spec) {
    recorder_->set_gate(record->spec->friends_open, record->spec->mic_open, false);
  }
  if (std::holds_alternative<ToLiveStart>(line)) {
    log()->warn("live: already started; a second start is ignored");
  } else if (const auto* quality = std::get_if<ToLiveQuality>(&line)) {
    const auto q = quality->quality;
    run_op([this, q](Done done) { apply_quality(q, std::move(done)); });
  } else if (const auto* codec = std::get_if<ToLiveCodec>(&line)) {
    const auto c = codec->codec;
    run_op([this, c](Done done) { apply_codec(c, std::move(done)); });
  } else if (const auto* audio = std::get_if<ToLiveGameAudio>(&line)) {
    set_game_audio(audio->on);
  } else if (const auto* record = std::get_if<ToLiveRecord>(&line)) {
    recorder_->request(record->spec);
  } else if (const auto* gate = std::get_if<ToLiveRecordGate>(&line)) {
    recorder_->set_gate(gate->friends, gate->mic, true);
  } else if (const auto* control = std::get_if<ToLiveControl>(&line)) {
    // An explicit choice cancels the pending return: if A left and the application now names B,
    // A's rejoining no longer matches left_controller and B keeps control.
    pipeline_->left_controller.reset();
    set_controller(control->identity);
  }
}

void LiveSession::set_controller(const std::optional<std::string>& identity) {
  pipeline_->controller = identity;
  pipeline_->threads->set_controller(identity);
}

void LiveSession::publish_look_to_controller(std::vector<std::uint8_t> record) {
  auto& p = *pipeline_;
  if (!p.controller || !room_ || !p.in_room) {
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  room_->publish_data(std::move(record), "control", *p.controller, [this, alive](std::optional<std::string> error) {
    if (!error || alive.expired() || !pipeline_) {
      return;
    }
    // Each kind of failure is told once a stream.
    auto kind = error->substr(0, error->find_first_of("{ ("));
    // kind is the text up to the first space, opening brace or parenthesis, so "timeout (5 s)" and
    // "timeout (9 s)" both count as "timeout" and only the first is logged. Text without any of
    // these counts whole.
    if (pipeline_->look_errors.insert(kind).second) {
      log()->warn("live: a look record was not published kind={}", kind);
    }
  });
}

// Room events wait behind a running operation, a lost room included, and are dropped before the
// start and during the teardown.
void LiveSession::on_room(RoomEvent event) {
  if (state_ == State::Live) {
    handle_room(std::move(event));
  } else if (state_ == State::Busy) {
    room_queue_.push_back(std::move(event));
  }
}

void LiveSession::handle_room(RoomEvent event) {
  auto& p = *pipeline_;
  if (const auto* joined = std::get_if<RoomConnected>(&event)) {
    if (p.left_controller == joined->identity) {
      p.left_controller.reset();
      log()->info("live: the controller is back; control restored who={}", joined->identity);
      set_controller(joined->identity);
    }
  } else if (const auto* left = std::get_if<RoomDisconnectedPeer>(&event)) {
    // The identity is kept aside when control is taken back, so the same participant rejoining
    // gets it again.
    if (p.controller == left->identity) {
      log()->info("live: the controller left the room; control taken back who={}", left->identity);
      p.left_controller = left->identity;
      set_controller(std::nullopt);
    }
  } else if (auto* data = std::get_if<RoomData>(&event)) {
    if (data->topic == "control") {
      p.threads->pass_control_packet(std::move(data->payload), data->from);
    }
  } else if (const auto* lost = std::get_if<RoomLost>(&event)) {
    log()->warn("live: disconnected reason={}", lost->reason);
    // Set before teardown(), which then leaves the room without unpublish or close calls.
    p.room_gone = true;
    teardown("disconnected");
  } else if (std::holds_alternative<RoomReconnecting>(event)) {
    log()->info("live: reconnecting");
  } else if (std::holds_alternative<RoomReconnected>(event)) {
    log()->info("live: reconnected");
  }
}

void LiveSession::on_tick() {
  if (state_ != State::Live) {
    return;  // a tick missed while busy is skipped, not made up
  }
  plan_rates();
  recorder_->check();
  run_op([this](Done done) { follow_encoder_codec(std::move(done)); });
}

void LiveSession::plan_rates() {
  auto& p = *pipeline_;
  const auto& stats = p.threads->encoder_stats();
  const auto& pump = p.threads->pump_counters();
  const auto [arrived, delay_us] = p.threads->capture_counts();
  // Positional: the order must follow the fields of RateCounters, here and in publish_screen().
  // The values are loaded one by one while the threads go on counting, so they are not from a
  // single instant.
  const RateCounters now{stats.frames_taken.load(),
                         stats.units_out.load(),
                         stats.encode_count.load(),
                         stats.encode_us_total.load(),
                         pump.frames_sent.load(),
                         pump.bytes_sent.load(),
                         arrived,
                         delay_us};
  const auto now_ms = deps_.clock->monotonic_ms();
  // The time really elapsed is passed, not an assumed second: after two skipped ticks it is about
  // 3000 ms, given as 3.0.
  const auto measured = measure_rates(p.previous_counters, now, static_cast<float>(now_ms - p.last_tick_ms) / 1000.0f);
  p.last_tick_ms = now_ms;
  const StatsInputs inputs{
      codec_in_force(),           stats.width.load(), stats.height.load(), pump.current_kbps.load(),
      stats.keyframes_out.load(), audio_->running(),  p.encoder_kind,      stats.fps.load()};
  deps_.send(stats_line(measured, inputs));
  const auto& r = measured.rates;
  log()->debug("live: rates captured={} encoded={} sent={} delay_ms={} encode_ms={} keyframe_requests={}", r.captured,
               r.encoded, measured.sent, r.delay_ms, r.encode_ms, pump.keyframe_requests.load());
  const auto baseline = p.rate_plan.baseline();
  if (const auto change = p.rate_plan.tick(r, stats.fps.load())) {
    const auto& ceiling = p.rate_plan.ladder().front();
    log()->warn(
        "live: the stream adapts to the GPU resolution={} fps={} ceiling={} ceiling_fps={} encode_ms={} captured={} "
        "encoded={} capture_delay_ms={} baseline_ms={} sign={} headroom_run={}",
        stream_media::to_string(change->entry.step), change->entry.fps, stream_media::to_string(ceiling.step),
        ceiling.fps, r.encode_ms, r.captured, r.encoded, r.delay_ms,
        baseline.ready ? fmt::format("{:.2f}", baseline.baseline_ms) : std::string("none"), change->sign,
        p.rate_plan.headroom_run());
    p.threads->send_encoder(stream_media::EncoderCommand::set_plan(change->entry.fps, change->entry.step));
  }
}

// What the encoder makes at this moment; 1 means AV1 and every other value counts as H.264. It can
// differ from pipeline_->codec, the one wanted, and from published_codec, the one the current
// track was announced with. Comparing these decides when to re-publish.
media::VideoCodec LiveSession::codec_in_force() const {
  return pipeline_->threads->encoder_stats().codec.load() == 1 ? media::VideoCodec::Av1 : media::VideoCodec::H264;
}

void LiveSession::join_room(Done done) {
  auto ice = deps_.ice();
  if (!ice) {
    done(ice.error().message);
    return;
  }
  room_ = deps_.make_room();
  std::weak_ptr<bool> alive = alive_;
  // Each handler holds a weak pointer to the session's life flag, so an event delivered after the
  // session is gone touches nothing.
  LiveRoomEvents events;
  events.participant_connected = [this, alive](const std::string& id) {
    if (!alive.expired()) {
      on_room(RoomConnected{id});
    }
  };
  events.participant_disconnected = [this, alive](const std::string& id) {
    if (!alive.expired()) {
      on_room(RoomDisconnectedPeer{id});
    }
  };
  events.data_received = [this, alive](std::vector<std::uint8_t> payload, const std::string& topic,
                                       const std::optional<std::string>& from) {
    if (!alive.expired()) {
      on_room(RoomData{std::move(payload), topic, from});
    }
  };
  events.disconnected = [this, alive](const std::string& reason) {
    if (!alive.expired()) {
      on_room(RoomLost{reason});
    }
  };
  events.reconnecting = [this, alive] {
    if (!alive.expired()) {
      on_room(RoomReconnecting{});
    }
  };
  events.reconnected = [this, alive] {
    if (!alive.expired()) {
      on_room(RoomReconnected{});
    }
  };
  room_->set_events(std::move(events));
  const auto token = start_->token;
  bounded<std::optional<std::string>>(
      kConnectLimitMs,
      [this, ice = ice.value()](std::function<void(std::optional<std::string>)> reply) {
        room_->connect(start_->url, start_->token, ice, std::move(reply));
      },
      [this, done, token](std::optional<std::string> error) {
        if (error) {
          // This text becomes the end reason handed to ended_, so the token is cut out before it
          // leaves here.
          done("could not join the stream room: " + redact_token(*error, token));
          return;
        }
        log()->info("live: joined room={} identity={}", room_->name(), room_->identity());
        pipeline_->in_room = true;
        publish_screen([this, done](std::optional<std::string> publish_error) {
          if (!publish_error) {
            deps_.send(FromLiveState{LiveState::Live, std::nullopt});
          }
          done(std::move(publish_error));
        });
      },
      [done] { done("joining the stream room took too long"); });
}

void LiveSession::publish_screen(Done done) {
  auto& p = *pipeline_;
  if (!room_ || !p.in_room) {
    done("not in the stream room");
    return;
  }
  const auto& stats = p.threads->encoder_stats();
  // Size and codec come from the encoder's own figures, so the track is announced as what is
  // really being made. The cap is widened before multiplying: 5000000 kbps times 1000 would not
  // fit 32 bits.
  VideoPublishOptions options{stats.width.load(), stats.height.load(), codec_in_force(),
                              std::uint64_t{p.quality.max_kbps} * 1000, static_cast<double>(p.quality.fps)};
  bounded<base::Result<PublishedVideo>>(
      kPublishLimitMs,
      [this, options](std::function<void(base::Result<PublishedVideo>)> reply) {
        room_->publish_video(options, std::move(reply));
      },
      [this, done, options](base::Result<PublishedVideo> published) {
        if (!published) {
          done("could not publish the stream: " + published.error().message);
          return;
        }
        auto& p = *pipeline_;
        log()->info("live: published track={} codec={} max_kbps={} fps={}", published.value().track,
                    codec_text(options.codec), p.quality.max_kbps, p.quality.fps);
        // The sender gets the new source first, then the encoder is asked for a key frame: viewers
        // of a new track cannot decode until one arrives.
        p.threads->send_pump(SetVideoSource{published.value().source, options.codec});
        p.threads->send_encoder(stream_media::EncoderCommand::force_keyframe());
        p.video_track = published.value().track;
        // The codec announced, not the one in force now: if the encoder switched while the publish
        // was under way, follow_encoder_codec() sees the difference and re-publishes.
        p.published_codec = options.codec;
        p.published_kbps = p.quality.max_kbps;
        const auto& s = p.threads->encoder_stats();
        const auto& pump = p.threads->pump_counters();
        const auto [arrived, delay_us] = p.threads->capture_counts();
        // Moves the starting point for the rates to this moment, so the next measurement does not
        // count frames made while no track was up.
        p.previous_counters = {s.frames_taken.load(),
                               s.units_out.load(),
                               s.encode_count.load(),
                               s.encode_us_total.load(),
                               pump.frames_sent.load(),
                               pump.bytes_sent.load(),
                               arrived,
                               delay_us};
        p.last_tick_ms = deps_.clock->monotonic_ms();
        done(std::nullopt);
      },
      [done] { done("publishing the stream took too long"); });
}

// The sender loses its source first, so that it stops feeding the track. video_track is cleared
// whatever the outcome, so a failed or late unpublish is not tried again. The continuation runs on
// success, error and timeout alike, but not once a teardown has raised generation_.
void LiveSession::unpublish_screen(std::function<void()> then) {
  auto& p = *pipeline_;
  p.threads->send_pump(SetVideoSource{});
  auto track = std::exchange(p.video_track, std::nullopt);
  if (!track || !room_ || !p.in_room) {
    then();
    return;
  }
  bounded<std::optional<std::string>>(
      kUnpublishLimitMs,
      [this, track](std::function<void(std::optional<std::string>)> reply) {
        room_->unpublish(*track, std::move(reply));
      },
      [track, then](std::optional<std::string> error) {
        if (error) {
          log()->warn("live: unpublish failed error={}", *error);
        } else {
          log()->info("live: unpublished track={}", *track);
        }
        then();
      },
      [then] {
        log()->warn("live: unpublish took too long");
        then();
      });
}

void LiveSession::apply_quality(const StreamQuality& quality, Done done) {
  auto& p = *pipeline_;
  log()->info("live: quality quality={}", quality_text(quality));
  const auto step = stream_media::step_for_max_height(quality.max_height);
  const auto fps = std::max(quality.fps, std::uint32_t{1});
  p.threads->send_encoder(stream_media::EncoderCommand::set_plan(fps, step));
  p.threads->send_pump(SetUploadCap{quality.max_kbps});
  p.rate_plan.reset(fps, step);
  p.quality = quality;
  // Only a cap above the one the track was published with needs a new track. Published at 4000, a
  // change to 2000 goes to the sender alone and published_kbps stays 4000, so a return to 4000
  // needs no re-publish either; 6000 does. p.quality must be set by now, as publish_screen() reads
  // it.
  if (p.video_track && p.published_kbps < quality.max_kbps) {
    log()->info("live: upload cap above the track's; re-publishing published_kbps={} max_kbps={}", p.published_kbps,
                quality.max_kbps);
    unpublish_screen([this, done] { publish_screen(done); });
    return;
  }
  done(std::nullopt);
}

void LiveSession::apply_codec(media::VideoCodec codec, Done done) {
  auto& p = *pipeline_;
  if (codec == media::VideoCodec::Av1 && p.x264) {
    log()->info("live: x264 encodes H.264 only; codec kept asked={}", codec_text(codec));
    done(std::nullopt);
    return;
  }
  if (codec == p.codec) {
    done(std::nullopt);
    return;
  }
  p.codec = codec;
  // The track can already carry the wanted codec when the encoder did not follow the earlier
  // choice: AV1 asked, H.264 made and published, then H.264 asked. The encoder is told and the
  // track stays.
  if (p.video_track && p.published_codec == codec) {
    p.threads->send_encoder(stream_media::EncoderCommand::switch_codec(codec));
    done(std::nullopt);
    return;
  }
  log()->info("live: codec change; re-publishing wanted={}", codec_text(codec));
  // The old track goes before the encoder switches, so units of the new codec are not sent on a
  // track announced with the old one.
  unpublish_screen([this, codec, done] {
    pipeline_->threads->send_encoder(stream_media::EncoderCommand::switch_codec(codec));
    wait_for_switch(codec, deps_.clock->monotonic_ms() + kSwitchWaitMs, done);
  });
}

// Polls by rescheduling itself, so it checks generation_ by hand as bounded() would; a teardown
// between two polls ends the chain without calling done. Past the deadline the screen is published
// in the codec really in force, and a later switch is left to follow_encoder_codec().
void LiveSession::wait_for_switch(media::VideoCodec codec, std::int64_t deadline_ms, Done done) {
  if (codec_in_force() != codec && deps_.clock->monotonic_ms() < deadline_ms) {
    const auto gen = generation_;
    std::weak_ptr<bool> alive = alive_;
    deps_.timers->start(kSwitchPollMs, [this, alive, gen, codec, deadline_ms, done] {
      if (!alive.expired() && gen == generation_) {
        wait_for_switch(codec, deadline_ms, done);
      }
    });
    return;
  }
  if (codec_in_force() != codec) {
    log()->warn("live: the encoder did not switch; publishing what it makes in_force={}", codec_text(codec_in_force()));
  }
  publish_screen(done);
}

// Brings the track in line with the encoder by publishing it anew. p.codec, the wanted one, is
// left alone. With no track up there is nothing to correct and the operation completes at once.
void LiveSession::follow_encoder_codec(Done done) {
  auto& p = *pipeline_;
  if (!p.video_track || codec_in_force() == p.published_codec) {
    done(std::nullopt);
    return;
  }
  log()->warn("live: the encoder switched codec; re-publishing published={} in_force={}", codec_text(p.published_codec),
              codec_text(codec_in_force()));
  unpublish_screen([this, done] { publish_screen(done); });
}

void LiveSession::cut_short(const LiveEnd& end) {
  log()->info("live: cut short reason={} app_gone={}", end.reason, end.app_gone);
  pipeline_->app_gone = pipeline_->app_gone || end.app_gone;
}

// Fits a wait into what is left of the budget, which is set only when the application is gone.
// With 100 ms left a limit of 3000 becomes 100; past the deadline it becomes 0, not negative.
std::int64_t LiveSession::capped(std::int64_t limit_ms) const {
  if (!budget_deadline_ms_) {
    return limit_ms;
  }
  return std::clamp(*budget_deadline_ms_ - deps_.clock->monotonic_ms(), std::int64_t{0}, limit_ms);
}

// Needs a pipeline, so it is called from Busy or Live only. The state and the generation change
// first: from then on new events are dropped and answers to the interrupted operation run nothing.
void LiveSession::teardown(std::string reason) {
  state_ = State::TearingDown;
  ++generation_;  // whatever was in flight is abandoned where it stands
  end_reason_ = std::move(reason);
  if (tick_) {
    deps_.timers->cancel(*tick_);
    tick_.reset();
  }
  auto& p = *pipeline_;
  if (p.app_gone) {
    budget_deadline_ms_ = deps_.clock->monotonic_ms() + kAppGoneBudgetMs;
  }
  p.threads->stop_inject(capped(kStepLimitMs));
  p.threads->send_pump(SetVideoSource{});
  recorder_->detach(RecordStop::StreamEnded);
  // Goes on once the recordings are finished or out of time. With the application gone the threads
  // are joined first and each step gets a small share of the budget; otherwise the room is left
  // first and the threads are joined last, at up to 3 s a step. In both orders the taps are
  // dropped only after the join, because running threads may still use them.
  wait_for_recordings([this] {
    audio_->abort_start();
    auto& p = *pipeline_;
    if (p.app_gone) {
      p.threads->join_threads(capped(120));
      recorder_->drop_taps();
      if (capped(kAppGoneBudgetMs) < 500) {
        log()->warn("live: the encoder's retire wait no longer fits the budget");
      }
      leave_room(capped(150), [this] { stop_game_audio_capture(capped(150), [this] { finish(); }); });
    } else {
      leave_room(kStepLimitMs, [this] {
        stop_game_audio_capture(kStepLimitMs, [this] {
          pipeline_->threads->join_threads(kStepLimitMs);
          recorder_->drop_taps();
          finish();
        });
      });
    }
  });
}

void LiveSession::leave_room(std::int64_t limit_ms, std::function<void()> then) {
  auto& p = *pipeline_;
  if (!room_) {
    then();
    return;
  }
  auto track = std::exchange(p.video_track, std::nullopt);
  const auto audio_track = audio_->published_track();
  if (p.room_gone) {
    log()->info("live: the room is gone; close skipped");
    then();
    return;
  }
  const auto started = deps_.clock->monotonic_ms();
  // Must come before bounded(), which notes the generation on entry; raised afterwards, it would
  // discard the close's own answer.
  ++generation_;
  bounded<bool>(
      limit_ms,
      [this, track, audio_track](std::function<void(bool)> reply) {
        // Built from the last step to the first: unpublish the video, then the game audio, then
        // close, each started by the answer to the one before. Unpublish errors are ignored, as
        // the room is being left anyway. limit_ms covers the whole chain, not each step.
        auto close = [this, reply] {
          room_->close();
          reply(true);
        };
        auto audio = [this, audio_track, close] {
          if (audio_track && pipeline_->in_room) {
            room_->unpublish(*audio_track, [close](std::optional<std::string>) { close(); });
          } else {
            close();
          }
        };
        if (track && pipeline_->in_room) {
          room_->unpublish(*track, [audio](std::optional<std::string>) { audio(); });
        } else {
          audio();
        }
      },
      [this, started, then](bool) {
        log()->info("live: unpublished and closed ms={}", deps_.clock->monotonic_ms() - started);
        then();
      },
      [limit_ms, then] {
        log()->warn("live: the room did not close in time limit_ms={}", limit_ms);
        then();
      });
}

void LiveSession::set_game_audio(bool on) {
  audio_->set_wanted(on, room_ && pipeline_->in_room);
}

// Waits for the tasks one after another, each with its own limit: three slow ones at 3000 ms can
// take 9000 in all, unless the budget cuts them. Finished tasks at the front go first, because
// their finish() has already run and would not call a waiter set now. After a late task the rest
// are still waited for.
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
  wait_for_tasks(audio_->take_stops(), limit_ms, nullptr, [this, limit_ms, then] {
    auto audio = audio_->take_running();
    if (!audio || !audio->feed) {
      then();
      return;
    }
    const auto limit = capped(limit_ms);
    bounded<bool>(
        limit,
        [this, audio, limit](std::function<void(bool)> reply) {
          // The job holds audio by copy, which keeps the feed's state alive if the wait for the
          // blocking stop gives up first.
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

void LiveSession::wait_for_recordings(std::function<void()> then) {
  wait_for_tasks(
      recorder_->take_finishes(), kFinishLimitMs, [] { log()->warn("live: the recording did not finish in time"); },
      std::move(then));
}

// Last step of both teardown orders. The counters are read from the threads object after the
// joins, so pipeline_ has to live until here. A second call returns at once, so ended_ is not
// called twice.
void LiveSession::finish() {
  if (state_ == State::Ended) {
    return;
  }
  const auto& p = *pipeline_;
  const auto& s = p.threads->encoder_stats();
  const auto& pump = p.threads->pump_counters();
  // With no hook set the value is empty, which does not equal false, so the warning below appears
  // only after a wait that ran out.
  const auto retired = deps_.wait_for_retires ? deps_.wait_for_retires(capped(kStepLimitMs)) : std::nullopt;
  if (retired == false) {
    log()->warn("live: the hardware encoder did not shut down in time");
  }
  // "none": no hardware encoder ran in this process, so nothing was waited for.
  log()->info("live: done encoded={} keyframes={} sent={} keyframe_requests={} app_gone={} retired={}",
              s.units_out.load(), s.keyframes_out.load(), pump.frames_sent.load(), pump.keyframe_requests.load(),
              p.app_gone, retired ? (*retired ? "true" : "false") : "none");
  state_ = State::Ended;
  ended_({end_reason_, p.app_gone});
}

}  // namespace tovrin::stream
