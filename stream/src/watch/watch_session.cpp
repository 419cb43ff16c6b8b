/*
 * Joins a stream room as a viewer, takes one streamer's screen share and game audio, and hands the
 * received units and samples to the decode and sound queues, with events telling the owner how it
 * goes. run() joins and subscribes; room signals then lead through subscribePublication and
 * onSubscribed to the forwarders, while command() brings in the owner's requests. Control records
 * use a second room, opened by connectControl, whose results carry a generation number so that
 * stale ones can be told apart. end() closes the session once: it sets ended_, after which
 * commands are ignored, releases the queues and emits finished().
 */
#include "stream/src/watch/watch_session.h"

#include <QJsonDocument>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <span>

#include "stream/src/ice.h"
#include "stream/src/log.h"
#include "stream/src/watch/control_room.h"

namespace tovrin::stream {

namespace {

constexpr int kJoinLimitMs = 20000;
// Used twice for one control connection: as the join's time limit and again for the wait until its
// data channels open, so both together may take up to 40 s.
constexpr int kControlJoinLimitMs = 20000;
constexpr auto kKeyframeSpacing = std::chrono::milliseconds(250);
// The pause between dropping the screen share and asking for it again when no picture came.
constexpr std::int64_t kResubscribePauseMs = 500;
constexpr std::int64_t kStatsPeriodMs = 10000;

std::string text(const QString& s) {
  return s.toStdString();
}

// There is no default label, so a compiler's switch warning can point at a source added later; the
// text after the switch also covers values outside the enum.
const char* source_text(room::TrackSource source) {
  switch (source) {
    case room::TrackSource::Microphone:
      return "microphone";
    case room::TrackSource::Camera:
      return "camera";
    case room::TrackSource::ScreenShare:
      return "screen_share";
    case room::TrackSource::ScreenShareAudio:
      return "screen_share_audio";
    case room::TrackSource::Unknown:
      break;
  }
  return "unknown";
}

// How each kind of received unit is named in logs and taken by the forwarder.
struct UnitKind {
  stream_media::EncodedCodecKind kind;
  UnitCodec codec;
  const char* name;
};
constexpr UnitKind kUnitKinds[] = {{stream_media::EncodedCodecKind::H264, UnitCodec::H264, "h264"},
                                   {stream_media::EncodedCodecKind::H265, UnitCodec::H265, "h265"},
                                   {stream_media::EncodedCodecKind::VP8, UnitCodec::Vp8, "vp8"},
                                   {stream_media::EncodedCodecKind::VP9, UnitCodec::Vp9, "vp9"},
                                   {stream_media::EncodedCodecKind::AV1, UnitCodec::Av1, "av1"}};

// Anything unknown is not for the decoder.
const UnitKind& unit_kind(stream_media::EncodedCodecKind codec) {
  for (const auto& k : kUnitKinds) {
    if (k.kind == codec) {
      return k;
    }
  }
  // Static because the function returns a reference, which must outlive the call.
  static constexpr UnitKind kUnknown{stream_media::EncodedCodecKind::VP8, UnitCodec::Vp8, "unknown"};
  return kUnknown;
}

// The room client may have marked the token already: its marks are left as they are, as the
// mark itself may contain the token's text.
std::string without_token(const std::string& text, const std::string& token) {
  static constexpr std::string_view kMark = "<token>";
  // An empty token is found at every position, so the replacing loop below would never end.
  if (token.empty()) {
    return text;
  }
  std::string out;
  std::size_t from = 0;
  // With <= rather than <, a text that ends in a mark gets one more round with an empty piece and
  // leaves by the break.
  while (from <= text.size()) {
    // Only the text between existing marks is searched. With the token "ken", "<token> ken" splits
    // into "" and " ken" and becomes "<token> <token>"; a plain replace would also have hit the
    // "ken" inside the first mark.
    const auto mark = text.find(kMark, from);
    std::string piece = text.substr(from, mark == std::string::npos ? std::string::npos : mark - from);
    // The search goes on behind the mark just put in. Starting again at the same place would find
    // a token such as "ken" inside the new mark, over and over.
    for (auto at = piece.find(token); at != std::string::npos; at = piece.find(token, at + kMark.size())) {
      piece.replace(at, token.size(), kMark);
    }
    out += piece;
    if (mark == std::string::npos) {
      break;
    }
    out += kMark;
    from = mark + kMark.size();
  }
  return out;
}

StatsRecords records_of(const QList<room::RtcStats>& stats) {
  StatsRecords out;
  for (const auto& s : stats) {
    // With exceptions switched off, a failed parse gives a discarded value, which is not an
    // object; the check below turns it into an empty one, so the record still carries its type and
    // id.
    auto record = nlohmann::json::parse(QJsonDocument::fromVariant(s.fields).toJson().toStdString(), nullptr, false);
    if (!record.is_object()) {
      record = nlohmann::json::object();
    }
    // Written after the fields, so these two win over fields of the same name.
    record["type"] = text(s.type);
    record["id"] = text(s.id);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

// Connects the room's signals before run() starts the join, so that signals raised during the join
// already find their handlers. The control link gets a callback through which it asks for a
// connection.
WatchSession::WatchSession(WatchSessionInputs inputs, base::Timers& timers, SteadyNow now, QObject* parent)
    : QObject(parent),
      in_(std::move(inputs)),
      timers_(timers),
      now_(std::move(now)),
      log_(logger(target::kWatch)),
      stats_(log_) {
  connect(&room_, &room::Room::participantDisconnected, this, &WatchSession::onParticipantLeft);
  connect(&room_, &room::Room::trackPublished, this,
          [this](room::RemoteTrackPublication* publication, room::RemoteParticipant* participant) {
            log_->info("watch: published from={} source={}", text(participant->identity()),
                       source_text(publication->info().source));
            subscribePublication(publication, participant);
          });
  connect(&room_, &room::Room::trackUnpublished, this,
          [this](room::RemoteTrackPublication* publication, room::RemoteParticipant*) {
            log_->info("watch: unpublished source={}", source_text(publication->info().source));
            // Compared by sid, so another track being unpublished leaves the remembered screen
            // share alone. Forwarding is not stopped here; onUnsubscribed does that.
            if (screenSharePublication_ && screenSharePublication_->sid() == publication->sid()) {
              screenSharePublication_.clear();
            }
          });
  connect(&room_, &room::Room::trackSubscribed, this, &WatchSession::onSubscribed);
  connect(&room_, &room::Room::subscriptionFailed, this, [this](room::RemoteTrackPublication*, const QString& error) {
    log_->warn("watch: a subscription failed error={}", text(error));
  });
  connect(&room_, &room::Room::trackUnsubscribed, this,
          [this](room::RemoteTrackPublication* publication, room::RemoteParticipant*) { onUnsubscribed(publication); });
  connect(&room_, &room::Room::reconnecting, this, [this] { log_->info("watch: reconnecting"); });
  connect(&room_, &room::Room::reconnected, this, [this] { log_->info("watch: reconnected"); });
  connect(&room_, &room::Room::disconnected, this, &WatchSession::onDisconnected);
  control_ = std::make_unique<ControlLink>(
      [this](const std::string& token, std::uint64_t generation) {
        // Letting go of the task does not cancel it: the coroutine runs on by itself and watches
        // for the session's end through its own guard.
        auto task = connectControl(token, generation);
        (void)task;
      },
      log_);
}

// Joins the control room and reports a connection or a failure word to the link under the caller's
// generation. The token is taken by value because a reference could dangle once the coroutine is
// suspended.
QCoro::Task<> WatchSession::connectControl(std::string token, std::uint64_t generation) {
  QPointer<WatchSession> guard(this);
  auto room = std::make_unique<room::Room>();
  QPointer<room::Room> watched(room.get());
  room::RoomOptions options;
  options.autoSubscribe = false;  // it only sends records and hears look records
  options.connectTimeoutMs = kControlJoinLimitMs;
  ControlConnectResult result{generation, std::string()};
  auto ice = ice_servers_from_env();
  if (!ice.ok()) {
    result.outcome = std::string("options");
  } else {
    options.relayOnly = ice.value().relay_only;
    auto joining = room->connect(QString::fromStdString(in_.url), QString::fromStdString(token), options);
    const QString error = co_await std::move(joining);
    if (!guard || !watched) {
      co_return;  // the session is gone: the room goes with this frame
    }
    if (!error.isEmpty()) {
      // The room reports a timeout only as text, so it is recognized by its wording. Other errors
      // have the token masked before they are reduced to a kind.
      const bool late = error.contains(QLatin1String("timed out")) || error.contains(QLatin1String("took too long"));
      result.outcome = late ? std::string("timeout") : error_kind(without_token(text(error), token));
    } else if (!room->isDataOpen()) {
      // Over LiveKit the join comes before the data channels: a record the streamer sends us
      // before ours is open is lost, so the connection is up only once they are.
      if (!ended_) {
        // The result is reported later by controlDataWait, so this task returns without calling
        // connect_result.
        awaitControlData(std::move(room), generation);
      }
      co_return;
    } else {
      result.outcome = controlConnection(std::move(room), generation);
    }
  }
  // The session ended during the join: a connection that did come up leaves its room again, and
  // the link hears nothing more.
  if (ended_) {
    if (auto* conn = std::get_if<std::unique_ptr<ControlRoomConnection>>(&result.outcome); conn && *conn) {
      (*conn)->leave();
    }
    co_return;
  }
  controlEvent(control_->connect_result(std::move(result)));
}

// Wraps a control room whose data channels are open and ties its callbacks to one generation. Once
// the link has moved from generation 1 to 2, late records or a late disconnect from connection 1
// are dropped.
std::unique_ptr<ControlRoomConnection> WatchSession::controlConnection(std::unique_ptr<room::Room> room,
                                                                       std::uint64_t generation) {
  QPointer<WatchSession> guard(this);
  ControlRoomEvents events;
  const auto mine = generation;
  events.data = [this, guard, mine](const std::vector<std::uint8_t>& payload, const std::optional<std::string>& topic,
                                    const std::optional<std::string>& from) {
    // The guard must be tested first, as control_ belongs to the session and goes with it.
    if (guard && control_->generation() == mine) {
      controlEvent(control_->data(payload, topic, from));
    }
  };
  events.disconnected = [this, guard, mine](const std::string& reason) {
    if (guard && control_->generation() == mine) {
      controlEvent(control_->disconnected(reason));
    }
  };
  events.ended = [this, guard, mine] {
    if (guard && control_->generation() == mine && control_->connected()) {
      controlEvent(control_->events_ended());
    }
  };
  return make_control_room_connection(std::move(room), control_->to(), control_->unexpected_counter(),
                                      std::move(events), log_, timers_, this);
}

// Keeps a joined control room until its data channels open, it disconnects or the time runs out.
// All three outcomes meet in controlDataWait, and the first one settles the wait.
void WatchSession::awaitControlData(std::unique_ptr<room::Room> room, std::uint64_t generation) {
  // There is one place for a waiting room, so an earlier one is closed before its generation and
  // timer are overwritten.
  dropPendingControl();
  pendingControl_ = std::move(room);
  pendingGeneration_ = generation;
  connect(pendingControl_.get(), &room::Room::dataOpen, this, [this] { controlDataWait(true); });
  connect(pendingControl_.get(), &room::Room::disconnected, this, [this] { controlDataWait(false); });
  pendingControlTimer_ = timers_.start(kControlJoinLimitMs, [this] {
    // The timer has already fired; its id is forgotten first so that controlDataWait does not try
    // to cancel it.
    pendingControlTimer_.reset();
    controlDataWait(false);
  });
}

void WatchSession::controlDataWait(bool open) {
  if (!pendingControl_) {
    return;
  }
  if (pendingControlTimer_) {
    timers_.cancel(*pendingControlTimer_);
    pendingControlTimer_.reset();
  }
  // Cuts the room's signals to this session before the room is handed on or dropped, so that a
  // later disconnect is not taken for the end of this wait.
  QObject::disconnect(pendingControl_.get(), nullptr, this, nullptr);
  // The link is told "timeout" both when the time runs out and when the room disconnects before
  // its channels open.
  ControlConnectResult result{pendingGeneration_, std::string("timeout")};
  if (open) {
    // The move leaves pendingControl_ empty, which is how a repeated call sees that the wait is
    // over.
    result.outcome = controlConnection(std::move(pendingControl_), pendingGeneration_);
  } else {
    dropPendingControl();
  }
  controlEvent(control_->connect_result(std::move(result)));
}

// Closes a waiting control room without reporting to the link. With nothing waiting it does
// nothing.
void WatchSession::dropPendingControl() {
  if (pendingControlTimer_) {
    timers_.cancel(*pendingControlTimer_);
    pendingControlTimer_.reset();
  }
  if (pendingControl_) {
    // Must come before the room's disconnect(), whose signal would otherwise enter controlDataWait
    // and report a timeout for a room dropped on purpose.
    QObject::disconnect(pendingControl_.get(), nullptr, this, nullptr);
    pendingControl_->disconnect();
    pendingControl_.release()->deleteLater();  // maybe inside its own signal
  }
}

// Passes what the link concluded on to the owner. An empty value means the record or state change
// needs no event.
void WatchSession::controlEvent(std::optional<ControlLinkEvent> event) {
  if (!event) {
    return;
  }
  if (std::holds_alternative<ControlOver>(*event)) {
    send(EventControlOver{});
  } else if (const auto* look = std::get_if<LookChanged>(&*event)) {
    send(EventLookChanged{look->on});
  }
}

// Cleans up without end(), so no event and no finished() come from here. The timers object belongs
// to someone else and its callbacks capture this, so those still pending have to be cancelled.
WatchSession::~WatchSession() {
  stopForwarding();
  stopGameAudio();
  if (statsTimer_) {
    timers_.cancel(*statsTimer_);
  }
  if (resubscribeTimer_) {
    timers_.cancel(*resubscribeTimer_);
  }
  if (pendingControlTimer_) {
    timers_.cancel(*pendingControlTimer_);
  }
}

void WatchSession::send(SessionEvent event) {
  (void)in_.events.send(std::move(event));
}

// Joins the stream room, reports the outcome and starts the subscriptions and statistics. Failure
// events go out before end(), which gives up the event sender.
QCoro::Task<> WatchSession::run() {
  QPointer<WatchSession> guard(this);
  room::RoomOptions options;
  options.autoSubscribe = false;  // only the streamer's two tracks are taken
  options.connectTimeoutMs = kJoinLimitMs;
  auto ice = ice_servers_from_env();
  if (!ice.ok()) {
    send(EventJoinFailed{ice.error().message});
    roomGone_ = true;  // nothing was joined
    end();
    co_return;
  }
  options.relayOnly = ice.value().relay_only;
  // Lets command() recognize a stop that arrives while the join is still under way.
  joining_ = true;
  auto joining = room_.connect(QString::fromStdString(in_.url), QString::fromStdString(in_.token), options);
  QString error = co_await std::move(joining);
  // The session may have been destroyed during the wait, so no member may be touched before this
  // check.
  if (!guard) {
    co_return;
  }
  if (ended_) {
    room_.disconnect();  // stopped while joining: the join came to nothing
    co_return;
  }
  joining_ = false;
  if (!error.isEmpty()) {
    // The room's error text may quote the token, so the masked copy is used for both the log and
    // the event.
    const std::string shown = without_token(text(error), in_.token);
    if (error.contains(QLatin1String("timed out")) || error.contains(QLatin1String("took too long"))) {
      log_->warn("watch: joining took too long");
      send(EventJoinFailed{"joining the stream room took too long"});
    } else {
      log_->warn("watch: could not join error={}", shown);
      send(EventJoinFailed{"could not join the stream room: " + shown});
    }
    roomGone_ = true;
    end();
    co_return;
  }
  joined_ = true;
  log_->info("watch: joined room={} identity={}", text(room_.name()), text(room_.localIdentity()));
  send(EventJoined{});
  screenSharePublication_.clear();
  // Picks up tracks that were published before the join; those that come later arrive through
  // trackPublished.
  subscribeStreamerTracks();
  // The first tick runs at once, and the timer repeats it every 10 s.
  statisticsTick();
  statsTimer_ = timers_.start_repeating(kStatsPeriodMs, [this] { statisticsTick(); });
}

void WatchSession::command(const SessionCommand& command) {
  if (ended_) {
    return;
  }
  if (std::holds_alternative<SessionStop>(command)) {
    const bool joining = joining_;
    if (joining) {
      log_->info("watch: closed while joining");
      roomGone_ = true;  // nothing to leave yet
    }
    // Ends the session before the join is called off: when run() resumes it then finds ended_ set
    // and returns, instead of reporting a failed join.
    end();
    if (joining) {
      // The join is called off, so the task waiting for it ends now: left waiting, it would never
      // be resumed once the session goes, with a server slow to answer.
      room_.disconnect();
    }
    return;
  }
  if (const auto* grant = std::get_if<SessionGrant>(&command)) {
    control_->grant(Grant{grant->to, grant->token});
    return;
  }
  if (std::holds_alternative<SessionControlEnded>(command)) {
    control_->control_ended();
    return;
  }
  if (const auto* record = std::get_if<SessionOutgoingRecord>(&command)) {
    control_->outgoing(OutgoingRecord{record->record, record->reliable});
    return;
  }
  // What follows acts on the stream room's tracks and needs a finished join. The grant and control
  // commands above are taken while the join is still running.
  if (!joined_) {
    return;
  }
  if (std::holds_alternative<SessionKeyframeRequest>(command)) {
    if (!forwarder_ || !videoTrack_) {
      return;
    }
    const auto now = now_();
    // Spaces the requests out: of three at 0, 100 and 260 ms the first and the third pass, as the
    // second comes less than 250 ms after the first.
    if (!lastKeyframeRequest_ || now - *lastKeyframeRequest_ >= kKeyframeSpacing) {
      lastKeyframeRequest_ = now;
      if (lastFrame_) {
        lastFrame_->request_keyframe();
      }
    }
    return;
  }
  if (std::holds_alternative<SessionNoPicture>(command)) {
    if (screenSharePublication_) {
      log_->warn("watch: no picture; resubscribing the screen share");
      // The publication may be deleted during the pause, for instance when the streamer leaves, so
      // the timer holds a pointer that turns null.
      QPointer<room::RemoteTrackPublication> publication = screenSharePublication_;
      publication->setSubscribed(false);
      // A second report within the pause starts the pause anew, so at most one resubscription is
      // pending.
      if (resubscribeTimer_) {
        timers_.cancel(*resubscribeTimer_);
      }
      resubscribeTimer_ = timers_.start(kResubscribePauseMs, [this, publication] {
        resubscribeTimer_.reset();
        if (publication && !ended_) {
          publication->setSubscribed(true);
        }
      });
    } else {
      log_->warn("watch: no picture and no screen share; looking again");
      subscribeStreamerTracks();
    }
    send(EventPictureExpected{});
  }
}

void WatchSession::subscribeStreamerTracks() {
  // Screen shares first, so that one streamer is chosen before any game audio is looked at.
  const auto participants = room_.remoteParticipants();
  // The second pass offers every other source too; subscribePublication turns away microphones and
  // cameras.
  for (const bool screen : {true, false}) {
    for (auto* participant : participants) {
      for (auto* publication : participant->trackPublications()) {
        const bool is_screen = publication->info().source == room::TrackSource::ScreenShare;
        if (is_screen == screen) {
          subscribePublication(publication, participant);
        }
      }
    }
  }
}

// Decides whether a track is wanted and asks for it. It is reached for tracks found on joining and
// for new ones, so it may see the same publication twice; the subscribed() checks keep a repeat
// from asking again.
void WatchSession::subscribePublication(room::RemoteTrackPublication* publication,
                                        room::RemoteParticipant* participant) {
  const auto source = publication->info().source;
  if (source != room::TrackSource::ScreenShare && source != room::TrackSource::ScreenShareAudio) {
    return;  // the viewer takes only the screen share and the game audio
  }
  // Only the first participant to share a screen is watched, until it leaves: anyone else's
  // tracks would mix into the picture and the sound.
  if (source == room::TrackSource::ScreenShare && !streamer_) {
    streamer_ = participant->identity();
    log_->info("watch: streamer identity={}", text(*streamer_));
    // Game audio published before the screen share was turned away below, as no streamer was
    // chosen yet, so it is fetched now. The nested call passes an audio source and cannot enter
    // this block again.
    for (auto* other : participant->trackPublications()) {
      if (other != publication && other->info().source == room::TrackSource::ScreenShareAudio) {
        subscribePublication(other, participant);
      }
    }
  }
  if (!streamer_ || participant->identity() != *streamer_) {
    log_->info("watch: not the streamer's; ignored from={} source={}", text(participant->identity()),
               source_text(source));
    return;
  }
  if (source == room::TrackSource::ScreenShareAudio) {
    if (!publication->subscribed()) {
      publication->setSubscribed(true);
    }
    return;
  }
  // Remembered even when already subscribed, because the no-picture command needs it to
  // resubscribe.
  screenSharePublication_ = publication;
  if (!publication->subscribed()) {
    publication->setSubscribed(true);
    send(EventPictureExpected{});
  }
}

void WatchSession::onSubscribed(room::RemoteTrackPublication* publication, room::RemoteParticipant* participant) {
  // Checked again because the streamer may have left, or another been chosen, between the request
  // and its answer.
  if (!streamer_ || participant->identity() != *streamer_) {
    return;
  }
  const auto source = publication->info().source;
  if (source == room::TrackSource::ScreenShare) {
    // Ends the previous forwarder and its connection first, so that two subscriptions never feed
    // the decoder together.
    stopForwarding();
    // Requests go through the decoder's flag on the unit at hand; its next unit answers them.
    forwarder_ = std::make_unique<UnitForwarder>(in_.units, in_.counters, [this] {
      if (lastFrame_) {
        lastFrame_->request_keyframe();
      }
    });
    videoTrack_ = publication;
    // Shared with the frame handler and made anew for each subscription, so the first unit is
    // logged again after a resubscription.
    auto first = std::make_shared<bool>(true);
    videoConnection_ = connect(publication, &room::RemoteTrackPublication::videoFrame, this,
                               [this, first](const room::ReceivedVideoFrame& frame) { onVideoFrame(frame, *first); });
    log_->info("watch: screen share subscribed track={}", text(publication->sid()));
    send(EventScreenShareSubscribed{});
  } else if (source == room::TrackSource::ScreenShareAudio) {
    stopGameAudio();
    soundForwarder_ = std::make_unique<SoundForwarder>(in_.sound);
    audioTrack_ = publication;
    audioConnection_ =
        connect(publication, &room::RemoteTrackPublication::pcmFrame, this, [this](const room::PcmFrame& frame) {
          if (!soundForwarder_) {
            return;
          }
          // The span only views the frame's samples and must not be kept beyond this call.
          const std::span<const std::int16_t> samples(frame.samples.constData(),
                                                      static_cast<std::size_t>(frame.samples.size()));
          // False means the sound can no longer be passed on, so the track's forwarding is shut
          // down rather than tried again with the next frame.
          if (!soundForwarder_->forward(samples, static_cast<std::uint32_t>(frame.sampleRate),
                                        static_cast<std::uint32_t>(frame.channels))) {
            stopGameAudio();
          }
        });
    log_->info("watch: game audio subscribed track={}", text(publication->sid()));
    send(EventGameAudioSubscribed{});
  }
}

// Turns a received frame into a unit for the decoder. The flag passed as first belongs to the
// subscription and is cleared once its first encoded unit is seen.
void WatchSession::onVideoFrame(const room::ReceivedVideoFrame& frame, bool& first) {
  if (!forwarder_) {
    return;
  }
  if (stream_media::as_encoded_buffer(frame.frame.buffer) == nullptr) {
    // The room's engine decodes on its own: nothing here the viewer's decoders can take.
    if (!warnedDecoded_) {
      // Warned once per session, as this would otherwise repeat with every frame.
      warnedDecoded_ = true;
      log_->warn("watch: the room handed up decoded pictures; they are not shown");
    }
    return;
  }
  // The check above has shown that this is an encoded buffer, which the static cast depends on.
  auto buffer = std::static_pointer_cast<stream_media::EncodedVideoFrameBuffer>(frame.frame.buffer);
  if (first) {
    first = false;
    log_->info("watch: first access unit codec={} width={} height={} key={}", unit_kind(buffer->codec_kind()).name,
               buffer->width(), buffer->height(), buffer->is_keyframe());
  }
  // Kept because keyframe requests are made through the newest buffer; it is replaced by each unit
  // and dropped in stopForwarding.
  lastFrame_ = buffer;
  EncodedUnit unit;
  unit.payload = buffer->bytes();
  unit.timestamp = frame.frame.rtp_timestamp;
  unit.codec = unit_kind(buffer->codec_kind()).codec;
  unit.keyframe = buffer->is_keyframe();
  unit.after_gap = frame.afterGap;
  if (!forwarder_->forward(unit, now_())) {
    stopForwarding();  // the decoder is gone
  }
}

void WatchSession::onUnsubscribed(room::RemoteTrackPublication* publication) {
  const auto source = publication->info().source;
  log_->info("watch: unsubscribed source={}", source_text(source));
  // The comparison keeps a late signal for an old publication from stopping the forwarder of a
  // newer one.
  if (source == room::TrackSource::ScreenShare && videoTrack_ == publication) {
    stopForwarding();
  } else if (source == room::TrackSource::ScreenShareAudio && audioTrack_ == publication) {
    stopGameAudio();
  }
}

void WatchSession::onParticipantLeft(room::RemoteParticipant* participant) {
  log_->info("watch: the streamer left who={}", text(participant->identity()));
  if (!streamer_ || participant->identity() != *streamer_) {
    return;
  }
  // The streamer is gone: its tracks go with it, and the next to share a screen is watched.
  stopForwarding();
  stopGameAudio();
  screenSharePublication_.clear();
  // Must be cleared before looking again, or subscribePublication would turn away everyone but the
  // participant who left.
  streamer_.reset();
  const auto participants = room_.remoteParticipants();
  // The room may still list the participant who is leaving, so it does not count as someone left
  // to watch.
  if (std::any_of(participants.begin(), participants.end(),
                  [participant](const auto* p) { return p != participant; })) {
    QPointer<WatchSession> guard(this);
    // Queued, so the search runs after the room has finished with this signal. The session may end
    // or go in between, hence both checks.
    QMetaObject::invokeMethod(
        this,
        [guard] {
          if (guard && !guard->ended_) {
            guard->subscribeStreamerTracks();
          }
        },
        Qt::QueuedConnection);
  }
}

// Handles the loss of a joined room. Before the join is complete run() reports the failure itself,
// and after end() the disconnect is the session's own doing.
void WatchSession::onDisconnected(room::DisconnectReason reason) {
  if (ended_ || !joined_) {
    return;
  }
  log_->warn("watch: disconnected reason={}", text(room::reason_name(reason)));
  // Set before end(), which then skips leaving a room that is already gone.
  roomGone_ = true;
  send(EventRoomClosed{reason == room::DisconnectReason::RoomDeleted});
  end();
}

void WatchSession::statisticsTick() {
  if (ended_) {
    return;
  }
  // Left empty when the track is not taken, which differs from a taken track whose list of records
  // is empty.
  std::optional<StatsRecords> audio;
  std::optional<StatsRecords> video;
  if (audioTrack_) {
    audio = records_of(room_.stats(audioTrack_->sid()));
  }
  if (videoTrack_) {
    video = records_of(room_.stats(videoTrack_->sid()));
  }
  if (auto figures =
          stats_.tick(audio, video, in_.counters->after_gap.load(), audioTrack_ != nullptr, videoTrack_ != nullptr)) {
    send(EventNet{*figures});
  }
}

// Stops passing video on but does not unsubscribe the track. It can be called repeatedly, and the
// signal is cut before the forwarder goes.
void WatchSession::stopForwarding() {
  if (videoConnection_) {
    disconnect(videoConnection_);
  }
  forwarder_.reset();
  lastFrame_.reset();
  videoTrack_.clear();
}

void WatchSession::stopGameAudio() {
  if (audioConnection_) {
    disconnect(audioConnection_);
  }
  soundForwarder_.reset();
  audioTrack_.clear();
}

void WatchSession::end() {
  if (ended_) {
    return;
  }
  // Set before the teardown, so signals raised by leaving the room find the session already ended
  // and do not report it again.
  ended_ = true;
  if (statsTimer_) {
    timers_.cancel(*statsTimer_);
    statsTimer_.reset();
  }
  if (resubscribeTimer_) {
    timers_.cancel(*resubscribeTimer_);
    resubscribeTimer_.reset();
  }
  stopForwarding();
  stopGameAudio();
  // The waiting control room goes before the link is told, so its closing cannot come back as a
  // failed connection.
  dropPendingControl();
  control_->session_ended();
  if (roomGone_) {
    if (joined_) {
      log_->info("watch: the room is gone; close skipped");
    }
  } else {
    const auto started = now_();
    room_.disconnect();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - started).count();
    log_->info("watch: left the room ms={} units={} after_gap={}", ms, in_.counters->units.load(),
               in_.counters->after_gap.load());
  }
  // Dropping the senders lets the decode and sound threads see their queues close.
  in_.units.reset();
  in_.sound.reset();
  in_.events.reset();
  // Comes last, when the queues are already released. A slot called directly must not delete the
  // session, since command() still uses room_ after end() returns from a stop during the join.
  emit finished();
}

}  // namespace tovrin::stream
