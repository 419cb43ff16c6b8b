/*
 * Turns room-layer signals and calls into the voice room's link terms, over a room, an audio
 * engine and a RoomAudio that joins the two. Connecting starts the engine first, then waits for
 * the room, and only after success makes the RoomAudio, so the microphone can be published only
 * after a connect. Device and capture choices are remembered in the link, so those made before the
 * engine exists are used when it starts. Letting go takes the RoomAudio, then the room, then the
 * engine; afterwards the room queries answer empty and connecting throws.
 */
#include "app/voice/voice_room_link_real.h"

#include <nlohmann/json.hpp>

#include "app/voice/voice_peer_connection.h"
#include "room/audio/audio_devices.h"
#include "room/audio/audio_engine.h"
#include "room/audio/room_audio.h"
#include "room/client/room.h"

namespace tovrin::app {

namespace {

// The texts are the ones `LinkPublication::source` lists. Unknown leaves the switch and shares the
// last return with a value outside the enumeration.
QString sourceName(room::TrackSource source) {
  switch (source) {
    case room::TrackSource::Microphone:
      return QStringLiteral("microphone");
    case room::TrackSource::Camera:
      return QStringLiteral("camera");
    case room::TrackSource::ScreenShare:
      return QStringLiteral("screen_share");
    case room::TrackSource::ScreenShareAudio:
      return QStringLiteral("screen_share_audio");
    case room::TrackSource::Unknown:
      break;
  }
  return QStringLiteral("unknown");
}

// Copies what it needs, so an event or list stays usable after the publication is gone. `pub` must
// not be null. The identity comes from the caller, which may know it from the participant or only
// from the track's info.
LinkPublication describe(const room::RemoteTrackPublication* pub, const QString& identity) {
  LinkPublication out;
  out.identity = identity;
  out.sid = pub->sid();
  out.source = sourceName(pub->info().source);
  out.audio = pub->info().kind == room::TrackKind::Audio;
  out.subscriptionAllowed = true;
  if (pub->subscribed()) {
    out.trackId = pub->sid();  // one media track per publication: the track is named by it
  }
  return out;
}

// What the token lets this participant publish; read, not checked: the server checks it.
QStringList sourcesOfToken(const QString& token) {
  // A signed token has three parts, header.payload.signature. Any other shape gives an empty list,
  // which callers read as no limit on the sources.
  const QStringList parts = token.split(QLatin1Char('.'));
  if (parts.size() != 3) {
    return {};
  }
  const QByteArray payload =
      QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  // Parsing without exceptions: a broken payload gives a discarded value, which fails the
  // is_object test below.
  const nlohmann::json claims =
      nlohmann::json::parse(payload.constData(), payload.constData() + payload.size(), nullptr, false, true);
  QStringList out;
  // `claims` is const, and operator[] on a const object must not be given a missing key, so
  // contains has to come first.
  if (!claims.is_object() || !claims.contains("video") || !claims["video"].is_object()) {
    return out;
  }
  const auto it = claims["video"].find("canPublishSources");
  if (it == claims["video"].end() || !it->is_array()) {
    return out;
  }
  // Entries that are not text are skipped: ["microphone", 3, "camera"] gives microphone and
  // camera.
  for (const auto& s : *it) {
    if (s.is_string()) {
      out << QString::fromStdString(s.get<std::string>());
    }
  }
  return out;
}

std::vector<StatsReport> reportsOf(const QList<room::RtcStats>& stats) {
  std::vector<StatsReport> out;
  out.reserve(static_cast<std::size_t>(stats.size()));
  for (const room::RtcStats& s : stats) {
    out.push_back({s.id, s.type, s.fields});
  }
  return out;
}

// Brings the three ways of saying "no particular device" to one value. The comparisons in
// publishMicMuted and restartMic depend on it: going from none to "default" is no move, going from
// "usb-1" to "usb-2" is one.
std::optional<std::string> deviceOf(const std::optional<QString>& id) {
  // "default" follows the system's choice, as no device at all does.
  if (!id || id->isEmpty() || *id == QLatin1String("default")) {
    return std::nullopt;
  }
  return id->toStdString();
}

}  // namespace

// Only makes the room and wires its signals; no connection or sound device is opened before
// connect.
RoomClientLink::RoomClientLink(RoomLinkConfig config, LinkOptions options)
    : config_(std::move(config)), options_(std::move(options)), room_(std::make_unique<room::Room>()) {
  capture_ = options_.defaultCapture;
  inputDevice_ = options_.defaultCapture.deviceId;
  outputDevice_ = options_.outputDevice;
  room::Room* r = room_.get();
  // The link is the context: a room let go of late (deleteLater) reaches a link that is gone never.
  QObject* guard = guard_.get();
  QObject::connect(r, &room::Room::participantConnected, guard,
                   [this](room::RemoteParticipant* p) { tell(LinkParticipantConnected{p->identity()}); });
  QObject::connect(r, &room::Room::participantDisconnected, guard, [this](room::RemoteParticipant* p) {
    tell(LinkParticipantDisconnected{p->identity(), p->sid()});
  });
  QObject::connect(r, &room::Room::activeSpeakersChanged, guard,
                   [this](const QStringList&) { tell(LinkActiveSpeakersChanged{}); });
  // The participant can be null in the track signals; the publication's own info then says whose
  // track it is.
  QObject::connect(r, &room::Room::trackSubscribed, guard,
                   [this](room::RemoteTrackPublication* pub, room::RemoteParticipant* p) {
                     tell(LinkTrackSubscribed{describe(pub, p ? p->identity() : pub->info().participant)});
                   });
  QObject::connect(r, &room::Room::trackUnsubscribed, guard,
                   [this](room::RemoteTrackPublication* pub, room::RemoteParticipant* p) {
                     tell(LinkTrackUnsubscribed{describe(pub, p ? p->identity() : pub->info().participant)});
                   });
  QObject::connect(r, &room::Room::trackPublished, guard,
                   [this](room::RemoteTrackPublication* pub, room::RemoteParticipant* p) {
                     tell(LinkTrackPublished{describe(pub, p ? p->identity() : pub->info().participant)});
                   });
  QObject::connect(r, &room::Room::trackUnpublished, guard,
                   [this](room::RemoteTrackPublication* pub, room::RemoteParticipant* p) {
                     tell(LinkTrackUnpublished{describe(pub, p ? p->identity() : pub->info().participant)});
                   });
  // The signal is taken without a kind, so this link tells each reconnect as a full one and never
  // as a resume.
  QObject::connect(r, &room::Room::reconnecting, guard, [this] { tell(LinkReconnecting{true}); });
  QObject::connect(r, &room::Room::reconnected, guard, [this] { tell(LinkReconnected{}); });
  QObject::connect(r, &room::Room::disconnected, guard, [this](room::DisconnectReason reason) {
    // The enumerator's number is passed on as it is, so it has to agree with the kReason
    // constants, such as 2 for a duplicate identity. Unknown becomes none.
    tell(LinkDisconnected{reason == room::DisconnectReason::Unknown ? std::nullopt
                                                                    : std::optional<int>(static_cast<int>(reason))});
  });
}

// The listener goes first, so a signal raised while the room is let go cannot call out of a link
// that is being destroyed.
RoomClientLink::~RoomClientLink() {
  listener_ = {};
  letGo();
}

// The order matters: RoomAudio was given plain pointers to the room and the engine, so it must go
// before both. A second call, as when the destructor follows dispose, finds everything empty and
// does nothing.
void RoomClientLink::letGo() {
  audio_.reset();
  if (room_) {
    // A connect still waiting in the room ends now; the room itself goes once that has run.
    room_->disconnect();
    // `room_` is empty from here on, so the other methods see no room at once, while the object
    // itself lives until the event loop deletes it.
    room_.release()->deleteLater();
  }
  engine_.reset();
}

// An event without a listener is dropped, not kept for a later one.
void RoomClientLink::tell(const LinkEvent& event) const {
  if (listener_) {
    listener_(event);
  }
}

// Hands on only the three processing switches; the device is moved separately. Without an engine
// nothing is lost, because connect starts it with the same three values from `capture_`.
void RoomClientLink::applyCapture(const MicCapture& capture) {
  if (engine_) {
    engine_->setCaptureOptions({capture.echoCancellation, capture.noiseSuppression, capture.autoGainControl});
  }
}

QCoro::Task<void> RoomClientLink::connect(QString url, QString token) {
  if (!room_) {
    throw RoomClientError("the room was disposed");
  }
  // An engine left from an earlier connect, even a failed one, is used again instead of opening
  // the devices twice.
  if (!engine_) {
    room::audio::AudioEngineConfig audio;
    audio.hooks = config_.hooks;
    audio.server = config_.soundServer;
    // Taken from `inputDevice_` and not from `capture_`, since selectInput may have changed it
    // after the options were set.
    audio.inputDevice = deviceOf(inputDevice_);
    audio.outputDevice = deviceOf(outputDevice_);
    audio.capture = {capture_.echoCancellation, capture_.noiseSuppression, capture_.autoGainControl};
    auto started = room::audio::AudioEngine::start(std::move(audio), nullptr);
    if (!started) {
      throw RoomClientError("audio engine: " + started.error().message);
    }
    engine_ = std::move(started).value();
  }
  room::RoomOptions options;
  options.autoSubscribe = true;
  options.adaptiveStream = options_.adaptiveStream;
  options.dynacast = options_.dynacast;
  if (options_.customPeerConnection) {
    options.connectionFactory = [] { return createVoicePeerConnection(); };
  }
  // Read before the wait, so canPublishSources answers for this token even while the room is still
  // connecting.
  sources_ = sourcesOfToken(token);
  room::Room* r = room_.get();
  auto pending1 = r->connect(url, token, options);
  const QString error = co_await std::move(pending1);
  if (!error.isEmpty()) {
    throw RoomClientError(error.toStdString());  // the room layer has replaced the token already
  }
  // The room can have been let go during the wait, and then there is nothing to join. A RoomAudio
  // from an earlier connect is kept.
  if (room_ && !audio_) {
    audio_ = std::make_unique<room::audio::RoomAudio>(room_.get(), engine_.get());
  }
}

// Ends the connection but keeps the room, engine and RoomAudio, so the same link can connect
// again. After dispose, connect throws.
QCoro::Task<void> RoomClientLink::disconnect() {
  if (room_) {
    room_->disconnect();
  }
  co_return;
}

QCoro::Task<void> RoomClientLink::dispose() {
  // Cleared before letGo, so the disconnect made there is not told as an event.
  listener_ = {};
  // Destroying the room lets go of its connection and stops its local tracks.
  letGo();
  co_return;
}

bool RoomClientLink::signalDisconnected() const {
  return !room_ || room_->state() == room::ConnectionState::Disconnected;
}

// Both tests are needed: a room that is no longer disconnected may not have been given its
// identity yet.
bool RoomClientLink::hasLocalParticipant() const {
  return room_ && room_->state() != room::ConnectionState::Disconnected && !room_->localIdentity().isEmpty();
}

QString RoomClientLink::localIdentity() const {
  return room_ ? room_->localIdentity() : QString();
}

QString RoomClientLink::localSid() const {
  return room_ ? room_->localSid() : QString();
}

QList<LinkRemote> RoomClientLink::remotes() const {
  QList<LinkRemote> out;
  if (!room_) {
    return out;
  }
  for (const room::RemoteParticipant* p : room_->remoteParticipants()) {
    out.push_back({p->identity(), p->sid(), p->name()});
  }
  return out;
}

QList<LinkPublication> RoomClientLink::publications(const QString& identity) const {
  QList<LinkPublication> out;
  const room::RemoteParticipant* p = room_ ? room_->remoteParticipant(identity) : nullptr;
  // An unknown identity and a friend without tracks both give an empty list.
  if (!p) {
    return out;
  }
  for (const room::RemoteTrackPublication* pub : p->trackPublications()) {
    out.push_back(describe(pub, identity));
  }
  return out;
}

QStringList RoomClientLink::activeSpeakers() const {
  return room_ ? room_->activeSpeakers() : QStringList();
}

QCoro::Task<void> RoomClientLink::setSubscribed(QString identity, QString trackSid, bool on) {
  room::RemoteParticipant* p = room_ ? room_->remoteParticipant(identity) : nullptr;
  room::RemoteTrackPublication* pub = p ? p->track(trackSid) : nullptr;
  // A missing room, friend or track ends in the same error. The task is done once the wish is
  // handed over; it does not wait for the media.
  if (!pub) {
    throw RoomClientError("no such track");
  }
  pub->setSubscribed(on);
  co_return;
}

// A non-empty sid means published. The mute state and options come from the link's own fields, so
// whatever changes the microphone must keep `muted_` and `capture_` up to date.
std::optional<MicTrack> RoomClientLink::micTrack() const {
  if (!audio_ || audio_->microphoneSid().isEmpty()) {
    return std::nullopt;
  }
  return MicTrack{muted_, capture_};
}

QCoro::Task<void> RoomClientLink::publishMicMuted(MicCapture capture) {
  if (!audio_) {
    throw RoomClientError("not connected to the room");
  }
  capture_ = std::move(capture);
  applyCapture(capture_);
  // Compared before `inputDevice_` is overwritten, so the engine is asked to move only for a real
  // change of device.
  if (deviceOf(capture_.deviceId) != deviceOf(inputDevice_)) {
    inputDevice_ = capture_.deviceId;
    if (auto moved = engine_->setInputDevice(deviceOf(inputDevice_)); !moved) {
      throw RoomClientError("microphone: " + moved.error().message);
    }
  }
  // Set before the wait, so micTrack already says muted if it is asked while publishing is under
  // way.
  muted_ = true;
  room::audio::RoomAudio* audio = audio_.get();
  auto pending2 = audio->publishMicrophone(true);
  const room::PublishResult result = co_await std::move(pending2);
  if (!result.error.isEmpty()) {
    throw RoomClientError(result.error.toStdString());
  }
}

QCoro::Task<void> RoomClientLink::setMicMuted(bool muted) {
  // Without a RoomAudio neither the track nor `muted_` changes; publishing starts muted anyway.
  if (audio_) {
    audio_->setMicEnabled(!muted);
    muted_ = muted;
  }
  co_return;
}

QCoro::Task<void> RoomClientLink::restartMic(MicCapture capture) {
  if (!engine_) {
    throw RoomClientError("no microphone");
  }
  // Worked out first, because the next line moves `capture` away.
  const bool deviceChanged = deviceOf(capture.deviceId) != deviceOf(inputDevice_);
  capture_ = std::move(capture);
  applyCapture(capture_);
  if (deviceChanged) {
    inputDevice_ = capture_.deviceId;
    if (auto moved = engine_->setInputDevice(deviceOf(inputDevice_)); !moved) {
      throw RoomClientError("microphone: " + moved.error().message);
    }
  }
  co_return;
}

// Starts from the current options, so only the device differs. For the same device restartMic just
// applies the switches again.
QCoro::Task<void> RoomClientLink::switchMicDevice(QString deviceId) {
  MicCapture next = capture_;
  next.deviceId = deviceId;
  auto pending3 = restartMic(std::move(next));
  co_await std::move(pending3);
}

QCoro::Task<QList<LinkDevice>> RoomClientLink::devices(QString kind) {
  // Asks the sound server directly, so the list is available before connect has started an engine.
  auto lister = room::audio::AudioDevices::open(config_.soundServer);
  if (!lister) {
    throw RoomClientError("device list: " + lister.error().message);
  }
  const bool input = kind == QLatin1String("audioinput");
  auto listed = input ? lister.value()->inputs() : lister.value()->outputs();
  if (!listed) {
    throw RoomClientError("device list: " + listed.error().message);
  }
  QList<LinkDevice> out;
  for (const auto& d : listed.value()) {
    out.push_back({QString::fromStdString(d.deviceId), QString::fromStdString(d.label), kind});
  }
  co_return out;
}

// Counts only before the engine runs, when connect will open this device. Later `inputDevice_`
// must go on naming the device the engine was told to use, because restartMic and publishMicMuted
// compare against it.
void RoomClientLink::selectInput(LinkDevice device) {
  if (!engine_) {
    inputDevice_ = device.deviceId;
  }
}

// The choice is remembered in either case: a running engine moves now, otherwise connect starts
// with it.
QCoro::Task<void> RoomClientLink::setOutput(LinkDevice device) {
  outputDevice_ = device.deviceId;
  if (engine_) {
    if (auto moved = engine_->setOutputDevice(deviceOf(outputDevice_)); !moved) {
      throw RoomClientError("speaker: " + moved.error().message);
    }
  }
  co_return;
}

QCoro::Task<QVariant> RoomClientLink::selectOutputBeforeConnect(QString deviceId) {
  // The sound server opens the chosen device by name: no fallback to report.
  outputDevice_ = deviceId;
  co_return QVariant();
}

// Volume is kept per friend here, so the track id plays no part.
QCoro::Task<void> RoomClientLink::setVolume(QString identity, QString, double volume) {
  if (audio_) {
    audio_->setVolume(identity, volume);
  }
  co_return;
}

QCoro::Task<std::optional<std::vector<StatsReport>>> RoomClientLink::receiverStats(QString, QString trackSid) {
  if (!room_) {
    co_return std::nullopt;
  }
  const QList<room::RtcStats> stats = room_->stats(trackSid);
  // Reports without an "inbound-rtp" entry mean that nothing is received, and the answer is none.
  // With one, the whole set is returned, not just that entry.
  const bool received = std::any_of(stats.begin(), stats.end(),
                                    [](const room::RtcStats& s) { return s.type == QLatin1String("inbound-rtp"); });
  if (!received) {
    co_return std::nullopt;
  }
  co_return reportsOf(stats);
}

QCoro::Task<std::optional<std::vector<StatsReport>>> RoomClientLink::micSenderStats() {
  if (!room_ || !audio_ || audio_->microphoneSid().isEmpty()) {
    co_return std::nullopt;
  }
  co_return reportsOf(room_->stats(audio_->microphoneSid()));
}

// The configuration is copied into the factory, and each call makes a separate link with its own
// room.
VoiceRoomLinkFactory roomClientLinks(RoomLinkConfig config) {
  return [config](const LinkOptions& options) -> std::shared_ptr<VoiceRoomLink> {
    return std::make_shared<RoomClientLink>(config, options);
  };
}

}  // namespace tovrin::app
