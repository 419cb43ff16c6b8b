/*
 * Carries a voice call over one room link at a time and turns the link's events into transport
 * events. connect() drops the old room, attaches the listener, microphone and cameras to a new
 * link, joins, and calls roomUp() once the checks after each step have passed; from then on three
 * timers run the level, link and statistics passes. room_ and up_ are the shared state that
 * decides whether a result still counts. A coroutine here copies room_, and after a wait it checks
 * its weak copy of alive_ before it uses a member and isCurrent() before it goes on with the room.
 */
#include "app/voice/livekit_voice_room.h"

#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"

namespace tovrin::app {

namespace {

constexpr std::int64_t kLevelTickMs = 250;
constexpr std::int64_t kLinkTickMs = 5000;
constexpr std::int64_t kStatsLogMs = 10000;

}  // namespace

// Identities that name no user are skipped and repeated ones fall together, so "u7", "guest", "u7"
// gives {7}. reportSpeakers() relies on this, since it may add one identity from two sources.
std::set<std::int64_t> usersOfIdentities(const QStringList& identities) {
  std::set<std::int64_t> out;
  for (const QString& identity : identities) {
    if (const auto user = userOfIdentity(identity)) {
      out.insert(*user);
    }
  }
  return out;
}

// The helpers reach each other through callbacks that read the state when called: volumes_ asks
// mixLimiter_ for its boost, and mixLimiter_ has volumes_ apply it. mixLimiter_ is declared last
// and so built last, which means volumes_ must not call its boost callback while it is being
// constructed.
LiveKitVoiceRoom::LiveKitVoiceRoom(VoiceRoomConfig config, VoiceRoomLinkFactory makeLink, base::Timers& timers,
                                   const base::Clock& clock, CamerasFactory cameras)
    : config_(std::move(config)),
      makeLink_(std::move(makeLink)),
      timers_(timers),
      clock_(clock),
      volumes_(RemoteVolumesInputs{&clock, [this] { return room_; },
                                   [this](const LinkPtr& room) { return live(room) && !reconnecting_; },
                                   [this] { return mixLimiter_.boostDb(); }}),
      linkStats_(RxLogInputs{[this](std::int64_t user) { return volumes_.gainOf(user); },
                             [this](std::int64_t user) { return volumes_.reportedLevel(user); },
                             [this] { return volumes_.levelling(); }}),
      microphone_(MicPublishingInputs{config_.captureChainOpen, config_.captureHookInstalled,
                                      [this](const LinkPtr& room) { return isCurrent(room); }}),
      mixLimiter_(config_.renderChain, timers, [this] { volumes_.applyAll(); }) {
  // Without a factory NoVoiceCameras takes the place. A given factory has to return an object,
  // because the calls on cameras_ do not check for null.
  cameras_ = cameras ? cameras(events_) : std::make_unique<NoVoiceCameras>(events_);
}

// alive_ goes first, so a coroutine that wakes later finds its weak copy expired. The listener is
// taken off because it holds this. A destructor cannot wait, so the room is neither left nor
// disposed here; disconnect() does that.
LiveKitVoiceRoom::~LiveKitVoiceRoom() {
  alive_.reset();
  levelTimer_.cancel();
  linkTimer_.cancel();
  statsTimer_.cancel();
  if (room_) {
    room_->setListener({});
  }
}

QCoro::Task<void> LiveKitVoiceRoom::linkTick() {
  LinkPtr room = room_;
  if (!live(room)) {
    co_return;
  }
  std::weak_ptr<int> alive = alive_;
  std::function<bool()> current = [this, room] { return isCurrent(room); };
  std::function<bool()> stillLive = [this, room] { return live(room); };
  auto pass = linkStats_.linkPass(room, current, stillLive);
  const std::optional<std::map<std::int64_t, FriendLink>> links = co_await std::move(pass);
  // No result means that nothing is reported. An empty map is a result and is still emitted.
  if (alive.expired() || !links) {
    co_return;
  }
  events_.emitEvent(FriendLinksChanged{*links});
}

QCoro::Task<void> LiveKitVoiceRoom::logStatsPass() {
  LinkPtr room = room_;
  if (!live(room)) {
    co_return;
  }
  // Nothing after this wait uses a member, so no check of alive_ is needed.
  auto pass = linkStats_.logPass(room);
  co_await std::move(pass);
}

QCoro::Task<void> LiveKitVoiceRoom::teardown() {
  if (room_) {
    // dropRoom() takes the pointer by value, so the link outlives the reset of room_ inside it.
    auto pending1 = dropRoom(room_, true);
    co_await std::move(pending1);
  }
}

// Ends quietly if the transport is destroyed during a wait, rethrows the link's own error if
// joining fails, and throws RoomStateError if another connect() or a disconnect() took the room
// away meanwhile. Trouble with the output, loudspeaker or microphone does not stop the join.
QCoro::Task<void> LiveKitVoiceRoom::connect(QString url, QString token, std::optional<QString> inputDevice,
                                            std::optional<QString> outputDevice) {
  std::weak_ptr<int> alive = alive_;
  co_await teardown();
  if (alive.expired()) {
    co_return;
  }
  LinkOptions options;
  options.defaultCapture = microphone_.captureOptions(inputDevice);
  options.outputDevice = outputDevice;
  options.adaptiveStream = false;
  options.dynacast = true;
  options.customPeerConnection = config_.customPeerConnection;
  LinkPtr room = makeLink_(options);
  // The listener must be in place before joining: subscribed tracks and speakers that come during
  // the join are handled at once, while joins and leaves are held back by up_ and covered by the
  // full report in roomUp().
  attach(room);
  microphone_.attach(room, inputDevice);

  std::optional<QString> outputId = outputDevice;
  // With no chosen speaker and defaultOutput off, outputId stays empty and both output selections
  // are skipped.
  if (!outputId && config_.defaultOutput) {
    outputId = QStringLiteral("default");
  }
  if (outputId) {
    QVariant reply;
    std::optional<QString> error;
    // An error here becomes part of the selection note and the join goes on.
    try {
      auto pending2 = room->selectOutputBeforeConnect(*outputId);
      reply = co_await std::move(pending2);
    } catch (const std::exception& e) {
      error = exceptionTypeName(std::current_exception()) + QLatin1Char(' ') + QString::fromUtf8(e.what());
    }
    if (alive.expired()) {
      co_return;
    }
    microphone_.noteSelection(QStringLiteral("before"), reply, error);
  }
  if (config_.speakerphone && config_.preferLoudspeaker) {
    try {
      co_await config_.preferLoudspeaker();
    } catch (...) {
      // log_ is a member, so alive has to be checked inside the handler as well as after it.
      if (!alive.expired()) {
        log_.warning(QStringLiteral("speakerphone not set: ") + exceptionTypeName(std::current_exception()));
      }
    }
    if (alive.expired()) {
      co_return;
    }
  }

  // caught() turns an exception into a value, because co_await is not allowed inside a catch
  // handler and the room still has to be dropped with a wait before the error is rethrown.
  auto pending3 = caught(room->connect(url, token));
  const base::Caught<void> connected = co_await std::move(pending3);
  const std::exception_ptr connectFailure = connected.error();
  if (alive.expired()) {
    co_return;
  }
  if (connectFailure) {
    auto pending4 = dropRoom(room, false);
    co_await std::move(pending4);
    std::rethrow_exception(connectFailure);
  }
  // room_ changed during the wait. dropRoom() then leaves the state of the newer room alone and
  // just disposes this link.
  if (!isCurrent(room)) {
    auto pending5 = dropRoom(room, false);
    co_await std::move(pending5);
    throw RoomStateError("connect cancelled");
  }

  // The output is set once more on the joined room. The null reply makes this note "ok" unless
  // there was an error, and noteSelection() may keep the earlier note instead.
  if (outputId) {
    std::optional<QString> error;
    try {
      auto pending6 = room->setOutput(LinkDevice{*outputId, QString(), QStringLiteral("audiooutput")});
      co_await std::move(pending6);
    } catch (const std::exception& e) {
      error = exceptionTypeName(std::current_exception()) + QLatin1Char(' ') + QString::fromUtf8(e.what());
    }
    if (alive.expired()) {
      co_return;
    }
    microphone_.noteSelection(QStringLiteral("after"), QVariant(), error);
  }
  if (!isCurrent(room)) {
    auto pending7 = dropRoom(room, false);
    co_await std::move(pending7);
    throw RoomStateError("connect cancelled");
  }

  // A failed publish leaves the call up without a microphone track; a later setMicEnabled(true)
  // publishes one through applyMic().
  try {
    auto pending9 = microphone_.publish(room);
    co_await std::move(pending9);
  } catch (...) {
    if (!alive.expired()) {
      log_.warning(QStringLiteral("microphone publish failed: ") + exceptionTypeName(std::current_exception()));
    }
  }
  if (alive.expired()) {
    co_return;
  }
  if (!isCurrent(room)) {
    auto pending10 = dropRoom(room, false);
    co_await std::move(pending10);
    throw RoomStateError("connect cancelled");
  }
  // A disconnect event that came before up_ was set emitted nothing, as roomGone() reports live
  // rooms only. The link is therefore asked directly before the room is declared up.
  if (room->signalDisconnected()) {
    auto pending11 = dropRoom(room, false);
    co_await std::move(pending11);
    throw RoomStateError("room disconnected during connect");
  }
  roomUp(room);
  if (config_.onRoomUp) {
    config_.onRoomUp();
  }
  if (config_.logStats) {
    statsTimer_.start_repeating(
        kStatsLogMs, [this] { detachTask(logStatsPass(), log_, QStringLiteral("stats failed"), LogLevel::fine); });
  }
}

// Clears what belonged to the previous room. roomDisconnected_ has to be false again or
// reportSpeakers() would stay silent. The listener holds a weak pointer, since a strong one stored
// in the link would keep the link alive through itself.
void LiveKitVoiceRoom::attach(const LinkPtr& room) {
  volumes_.newRoom();
  room_ = room;
  up_ = false;
  reconnecting_ = false;
  roomDisconnected_ = false;
  signalSpeakers_.clear();
  lastSpeakers_.reset();
  std::weak_ptr<VoiceRoomLink> weak = room;
  room->setListener([this, weak](const LinkEvent& event) { onRoomEvent(weak, event); });
  cameras_->attach(room.get());
}

// Events of a replaced or destroyed link end here: lock() then gives null or a room other than
// room_, and isCurrent() refuses both. Joins and leaves during a reconnect are not reported one by
// one, because LinkReconnected sends the whole set.
void LiveKitVoiceRoom::onRoomEvent(const std::weak_ptr<VoiceRoomLink>& weak, const LinkEvent& event) {
  const LinkPtr room = weak.lock();
  if (!isCurrent(room)) {
    return;
  }
  if (std::holds_alternative<LinkParticipantConnected>(event)) {
    if (live(room) && !reconnecting_) {
      events_.emitEvent(RemotesChanged{remoteUsers(room)});
      reportSpeakers(room, QStringLiteral("participant joined"));
    }
  } else if (const auto* left = std::get_if<LinkParticipantDisconnected>(&event)) {
    // Done even while the room is not live, so the sid of someone who left does not linger in the
    // set.
    signalSpeakers_.erase(left->sid);
    if (live(room) && !reconnecting_) {
      events_.emitEvent(RemotesChanged{remoteUsers(room)});
      reportSpeakers(room, QStringLiteral("participant left"));
    }
  } else if (std::holds_alternative<LinkActiveSpeakersChanged>(event)) {
    reportSpeakers(room, std::nullopt);
  } else if (const auto* signal = std::get_if<LinkSignalSpeakers>(&event)) {
    // The entries are changes, not the full list: with {A, B} held, an update of B inactive and C
    // active leaves {A, C}.
    for (const auto& entry : signal->speakers) {
      if (entry.active) {
        signalSpeakers_.insert(entry.sid);
      } else {
        signalSpeakers_.erase(entry.sid);
      }
    }
    reportSpeakers(room, std::nullopt);
  } else if (const auto* subscribed = std::get_if<LinkTrackSubscribed>(&event)) {
    const LinkPublication& pub = subscribed->publication;
    if (pub.audio && pub.source == QLatin1String("microphone") && pub.hasTrack()) {
      volumes_.trackSubscribed(pub);
    } else if (pub.source == QLatin1String("camera")) {
      cameras_->cameraSubscribed(pub);
    }
  } else if (const auto* unsubscribed = std::get_if<LinkTrackUnsubscribed>(&event)) {
    if (unsubscribed->publication.source == QLatin1String("camera")) {
      cameras_->cameraChanged(unsubscribed->publication);
    }
  } else if (const auto* published = std::get_if<LinkTrackPublished>(&event)) {
    if (published->publication.source == QLatin1String("camera")) {
      cameras_->cameraChanged(published->publication);
    }
  } else if (const auto* unpublished = std::get_if<LinkTrackUnpublished>(&event)) {
    if (unpublished->publication.source == QLatin1String("camera")) {
      cameras_->cameraChanged(unpublished->publication);
    }
  } else if (const auto* reconnecting = std::get_if<LinkReconnecting>(&event)) {
    if (live(room)) {
      reconnecting_ = true;
      // A full reconnect forgets the speakers gathered from signals; otherwise they are kept.
      if (reconnecting->full) {
        signalSpeakers_.clear();
      }
      events_.emitEvent(TransportReconnecting{});
    }
  } else if (std::holds_alternative<LinkReconnected>(event)) {
    if (live(room)) {
      // The flag falls first because volumes_ treats a reconnecting room as not live.
      // TransportReconnected comes last, after the current friends and speakers have been
      // reported.
      reconnecting_ = false;
      volumes_.applyAll();
      events_.emitEvent(RemotesChanged{remoteUsers(room)});
      reportSpeakers(room, QStringLiteral("reconnect"));
      events_.emitEvent(TransportReconnected{});
    }
  } else if (const auto* gone = std::get_if<LinkDisconnected>(&event)) {
    roomGone(room, gone->reason);
  }
}

void LiveKitVoiceRoom::roomGone(const LinkPtr& room, std::optional<int> reason) {
  // Set before the live check, so a disconnect during the join also ends the speaker reports.
  // room_ is kept for a later disconnect() or connect() to dispose of; as up_ is false by then,
  // disconnect() emits no second TransportDisconnected.
  roomDisconnected_ = true;
  if (!live(room)) {
    return;
  }
  up_ = false;
  statsTimer_.cancel();
  levelTimer_.cancel();
  linkTimer_.cancel();
  mixLimiter_.stop();
  // A missing reason, or one not named below, counts as lost.
  DisconnectKind kind = DisconnectKind::lost;
  if (reason == kReasonDuplicateIdentity) {
    kind = DisconnectKind::duplicateIdentity;
  } else if (reason == kReasonParticipantRemoved) {
    kind = DisconnectKind::removed;
  }
  events_.emitEvent(TransportDisconnected{kind});
}

void LiveKitVoiceRoom::roomUp(const LinkPtr& room) {
  // up_ must be true before the volumes are applied and the passes run, since they work on a live
  // room. TransportConnected goes out last, after the first report of friends and speakers.
  up_ = true;
  mixLimiter_.start();
  volumes_.applyAll();
  levelTimer_.start_repeating(
      kLevelTickMs, [this] { detachTask(levelTick(), log_, QStringLiteral("level tick failed"), LogLevel::fine); });
  linkTimer_.start_repeating(
      kLinkTickMs, [this] { detachTask(linkTick(), log_, QStringLiteral("link tick failed"), LogLevel::fine); });
  events_.emitEvent(RemotesChanged{remoteUsers(room)});
  reportSpeakers(room, QStringLiteral("connect"));
  cameras_->roomUp();
  events_.emitEvent(TransportConnected{});
}

std::set<std::int64_t> LiveKitVoiceRoom::remoteUsers(const LinkPtr& room) const {
  QStringList identities;
  for (const LinkRemote& r : room->remotes()) {
    identities << r.identity;
  }
  return usersOfIdentities(identities);
}

// Joins two sources: the link's active speakers, less those who are no longer in the room, and the
// sids gathered from signals. If "u5" has left, "u7" is active and the own sid, identity "u3", is
// signalled, the result is {3, 7}.
void LiveKitVoiceRoom::reportSpeakers(const LinkPtr& room, std::optional<QString> why) {
  if (roomDisconnected_) {
    return;
  }
  const QList<LinkRemote> remotes = room->remotes();
  QStringList identities;
  for (const QString& identity : room->activeSpeakers()) {
    const bool local = identity == room->localIdentity();
    const bool stillRemote =
        std::any_of(remotes.begin(), remotes.end(), [&](const LinkRemote& r) { return r.identity == identity; });
    if (local || stillRemote) {
      identities << identity;
    }
  }
  if (signalSpeakers_.contains(room->localSid())) {
    identities << room->localIdentity();
  }
  for (const LinkRemote& r : remotes) {
    if (signalSpeakers_.contains(r.sid)) {
      identities << r.identity;
    }
  }
  const std::set<std::int64_t> users = usersOfIdentities(identities);
  if (why) {
    log_.fine(QStringLiteral("voice speakers at ") + *why + QStringLiteral(": ") +
              QString::number(static_cast<qulonglong>(users.size())));
  }
  // Called even if the set is unchanged, so it stands before the comparison below.
  volumes_.heard(users);
  // After attach() lastSpeakers_ is empty, which differs from an empty set, so the first report is
  // emitted even when nobody speaks.
  if (lastSpeakers_ == users) {
    return;
  }
  lastSpeakers_ = users;
  events_.emitEvent(SpeakersChanged{users});
}

// The state is cleared before the first wait, so callers and events see no current room while the
// link is still closing. With leave false the link is disposed without a disconnect, as connect()
// does for a failed or cancelled join.
QCoro::Task<void> LiveKitVoiceRoom::dropRoom(LinkPtr room, bool leave) {
  if (isCurrent(room)) {
    room->setListener({});
    room_.reset();
    signalSpeakers_.clear();
    lastSpeakers_.reset();
    microphone_.drop();
    cameras_->dropped();
    up_ = false;
    reconnecting_ = false;
    statsTimer_.cancel();
    levelTimer_.cancel();
    linkTimer_.cancel();
    linkStats_.clear();
    mixLimiter_.stop();
    volumes_.roomDropped();
  }
  std::weak_ptr<int> alive = alive_;
  // Copied because the transport may be gone after the waits below; from here on no member is
  // used.
  const Logger log = log_;
  if (leave) {
    try {
      co_await room->disconnect();
    } catch (...) {
      log.fine(QStringLiteral("disconnect failed: ") + exceptionTypeName(std::current_exception()));
    }
  }
  // Needed for a room that was no longer current, which skipped the block above. A failed
  // disconnect does not keep the link from being disposed.
  room->setListener({});
  try {
    co_await room->dispose();
  } catch (...) {
    log.fine(QStringLiteral("dispose failed: ") + exceptionTypeName(std::current_exception()));
  }
}

QCoro::Task<void> LiveKitVoiceRoom::disconnect() {
  LinkPtr room = room_;
  if (!room) {
    co_return;
  }
  // Read before dropRoom() clears it. A room that never came up, or whose loss roomGone() has
  // reported, gives no event here.
  const bool wasUp = up_;
  std::weak_ptr<int> alive = alive_;
  // The failure is held back so that the event goes out before it is rethrown.
  auto pending13 = caught(dropRoom(room, true));
  const base::Caught<void> dropped = co_await std::move(pending13);
  const std::exception_ptr failure = dropped.error();
  if (alive.expired()) {
    co_return;
  }
  if (wasUp) {
    events_.emitEvent(TransportDisconnected{DisconnectKind::left});
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> LiveKitVoiceRoom::ensureSubscribed() {
  LinkPtr room = room_;
  if (!live(room)) {
    co_return;
  }
  std::weak_ptr<int> alive = alive_;
  for (const LinkRemote& remote : room->remotes()) {
    for (const LinkPublication& pub : room->publications(remote.identity)) {
      // Picks microphones that may be subscribed but have no track yet. A request that fails is
      // logged and the next one is still tried.
      if (!pub.audio || pub.source != QLatin1String("microphone") || !pub.subscriptionAllowed || pub.hasTrack()) {
        continue;
      }
      log_.info(QStringLiteral("voice resubscribe ") + escapeControls(remote.identity));
      try {
        auto pending14 = room->setSubscribed(remote.identity, pub.sid, true);
        co_await std::move(pending14);
      } catch (...) {
        if (alive.expired()) {
          co_return;
        }
        log_.warning(QStringLiteral("resubscribe failed: ") + exceptionTypeName(std::current_exception()));
      }
      if (alive.expired()) {
        co_return;
      }
    }
  }
  // Tracks may have arrived during the waits, so the volumes are applied again at the end.
  volumes_.applyAll();
}

// The camera side, forwarded.
QCoro::Task<void> LiveKitVoiceRoom::setCameraEnabled(bool on, std::optional<QString> deviceId) {
  auto pending15 = cameras_->setCameraEnabled(on, std::move(deviceId));
  co_await std::move(pending15);
}
std::optional<bool> LiveKitVoiceRoom::cameraAllowed() const {
  return cameras_->cameraAllowed();
}
void LiveKitVoiceRoom::setCameraHidden(std::int64_t userId, bool hidden) {
  cameras_->setCameraHidden(userId, hidden);
}
void LiveKitVoiceRoom::setCamerasSubscribed(bool subscribed) {
  cameras_->setCamerasSubscribed(subscribed);
}
QCoro::Task<void> LiveKitVoiceRoom::setCameraPaused(bool paused) {
  auto pending16 = cameras_->setCameraPaused(paused);
  co_await std::move(pending16);
}
void LiveKitVoiceRoom::setCameraQuality(std::int64_t userId, CameraQuality quality) {
  cameras_->setCameraQuality(userId, quality);
}

}  // namespace tovrin::app
