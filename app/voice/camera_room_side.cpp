/*
 * Runs the user's own camera and turns the room link's camera publications into events for the
 * app. attach() sets the link, roomUp() starts reports and statistics, and dropped() empties the
 * state again. The own camera is opened on a worker thread, published, then announced with
 * OwnCameraChanged. For friends, subscriptions_ is compared with what the link publishes, and
 * report() sends CamerasChanged with one cached receiver per publication. Coroutines can resume
 * after a drop or after this object is gone, so they check alive_, link_ or cameraGeneration_
 * before they go on using members.
 */
#include "app/voice/camera_room_side.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "app/voice/camera_problem.h"
#include "os/camera/camera.h"
#include "room/client/camera_receiver.h"
#include "room/client/camera_track.h"
#include "room/client/room.h"

namespace tovrin::app {
namespace {

const Logger& log() {
  static const Logger logger("voice.lk");
  return logger;
}

constexpr std::int64_t kStatsMs = 10000;

bool isCamera(const LinkPublication& p) {
  return p.source == QLatin1String("camera") && !p.audio;
}

// Walks from the link to the room, the participant and the publication, and gives null as soon as
// one of them is absent. Callers must handle null.
room::RemoteTrackPublication* roomPublication(VoiceRoomLink* link, const LinkPublication& p) {
  room::Room* r = link ? link->room() : nullptr;
  room::RemoteParticipant* participant = r ? r->remoteParticipant(p.identity) : nullptr;
  return participant ? participant->track(p.sid) : nullptr;
}

// Shows a missing statistic as "null", so the log tells it apart from a measured 0.
QString countText(const QVariant& v) {
  return v.isValid() ? QString::number(v.toDouble()) : QStringLiteral("null");
}

}  // namespace

CameraCaptureOptions cameraCaptureOptions(std::optional<QString> deviceId) {
  CameraCaptureOptions options;
  options.deviceId = std::move(deviceId);
  return options;
}

CameraRoomSide::CameraRoomSide(TransportEvents& events, std::shared_ptr<os::camera::Cameras> cameras,
                               base::Timers& timers)
    : events_(events), cameras_(std::move(cameras)), statsTimer_(timers) {}

// Releasing alive_ expires the weak pointers held by suspended coroutines, which then return
// without touching the members.
CameraRoomSide::~CameraRoomSide() = default;

void CameraRoomSide::attach(VoiceRoomLink* link) {
  // The link is borrowed, not owned. Coroutines remember this pointer before they wait and compare
  // it afterwards to notice that the room has changed.
  link_ = link;
}

void CameraRoomSide::roomUp() {
  // Needs attach() first: without a link cameraPubs() is empty, and so is the reported list.
  report();
  statsTimer_.start_repeating(kStatsMs, [this] { logStats(); });
}

void CameraRoomSide::dropped() {
  // With the flag back at false, setCamerasSubscribed(true) in the next room is not dropped as a
  // repeat.
  subscriptions_.clear();
  cameraQualities_.clear();
  cameraCounters_.clear();
  statsTimer_.cancel();
  // Makes a camera start still waiting for its device or its publish stale, so it undoes itself
  // instead of setting cameraTrack_.
  ++cameraGeneration_;
  receivers_.clear();
  link_ = nullptr;
  if (cameraTrack_) {
    // Forgetting the track ends it: the device closes with it, whatever the room did.
    cameraTrack_->stop();
    cameraTrack_.reset();
    ownVideo_.reset();
    // Sent last, when the members already describe a closed room, so a listener that calls back
    // sees the final state. Without an own camera no event is sent.
    events_.emitEvent(OwnCameraChanged{});
  }
}

std::optional<bool> CameraRoomSide::cameraAllowed() const {
  if (!link_ || !link_->hasLocalParticipant()) {
    return true;
  }
  const QStringList sources = link_->canPublishSources();
  // An empty list means no restriction. For example, ["microphone"] gives false, while ["Camera"]
  // and [] give true.
  return sources.isEmpty() || sources.contains(QStringLiteral("camera"), Qt::CaseInsensitive);
}

QCoro::Task<void> CameraRoomSide::setCameraEnabled(bool on, std::optional<QString> deviceId) {
  if (!on) {
    if (!link_ || !link_->hasLocalParticipant()) {
      co_return;
    }
    ++cameraGeneration_;  // a start in flight is stale from here
    // Taken out of the member before the wait, so a second stop finds no track and does not
    // unpublish it again. The local pointer keeps the track alive until the unpublish ends.
    auto track = std::exchange(cameraTrack_, nullptr);
    ownVideo_.reset();
    if (track) {
      std::weak_ptr<int> alive = alive_;
      QString error;
      try {
        auto task = track->unpublish();
        error = co_await std::move(task);
      } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
      }
      // Runs before the alive check, so the device closes even when this object went away during
      // the wait or the unpublish failed.
      track->stop();
      if (alive.expired()) {
        co_return;
      }
      if (!error.isEmpty()) {
        log().warning(QStringLiteral("camera stop: RoomClientError"));
      }
    }
    events_.emitEvent(OwnCameraChanged{});
    co_return;
  }

  if (!link_ || !link_->hasLocalParticipant()) {
    throw CameraUnavailable(CameraProblem::failed);
  }
  if (cameraTrack_) {
    co_return;
  }
  if (cameraAllowed() == false) {
    throw CameraUnavailable(CameraProblem::notAllowed);
  }
  // Each start takes a new number. If a stop, a drop or another start raises it during a wait,
  // this start knows it has been overtaken.
  const std::uint64_t generation = ++cameraGeneration_;
  VoiceRoomLink* const room = link_;
  std::weak_ptr<int> alive = alive_;
  auto stale = [this, generation, room, alive] {
    // alive must be tested first: the other two tests read members through this, which is invalid
    // once the object is destroyed.
    return alive.expired() || cameraGeneration_ != generation || link_ != room;
  };

  const auto options = cameraCaptureOptions(deviceId);
  os::camera::CaptureSettings settings;
  settings.device_id = options.deviceId.value_or(QString()).toStdString();
  settings.width = options.width;
  settings.height = options.height;
  settings.fps = options.fps;
  // The worker's copy of the pointer may be the last one released, on the worker thread. The
  // deleter therefore stops the capture and leaves the deletion to the event loop of the thread
  // the track belongs to.
  auto track = std::shared_ptr<room::CameraTrack>(new room::CameraTrack(cameras_, settings), [](room::CameraTrack* t) {
    t->stop();
    t->deleteLater();
  });
  // Opening a device can block for a while: off the event loop.
  QFuture<QString> opening = QtConcurrent::run([track] { return track->start(); });
  const QString startError = co_await opening;
  if (alive.expired()) {
    co_return;
  }
  if (!startError.isEmpty()) {
    log().warning(QStringLiteral("camera capture: CameraFailure ") + startError);
    throw CameraUnavailable(cameraProblemOf(startError));
  }
  // The device is open by now but the room does not know the track yet, so stopping it is the
  // whole undo.
  if (stale()) {
    log().info(QStringLiteral("camera start dropped before the publish"));
    track->stop();
    co_return;
  }
  // stale() has just confirmed that this is still the attached link, so the remembered pointer can
  // be used.
  room::Room* target = room->room();
  QString publishError = target ? QString() : QStringLiteral("no room client underneath");
  if (target) {
    auto task = track->publish(target);
    publishError = co_await std::move(task);
    if (alive.expired()) {
      co_return;
    }
  }
  if (!publishError.isEmpty()) {
    log().warning(QStringLiteral("camera publish: RoomClientError ") + publishError);
    track->stop();
    throw CameraUnavailable(CameraProblem::failed);
  }
  // The room has the track now, so it must be unpublished as well as stopped. A stop that came
  // during the publish found cameraTrack_ empty and could not do this itself.
  if (stale()) {
    log().info(QStringLiteral("camera start dropped after the publish"));
    auto undo = track->unpublish();
    const QString undoError = co_await std::move(undo);
    track->stop();
    if (!undoError.isEmpty() && !alive.expired()) {
      log().warning(QStringLiteral("camera undo: RoomClientError"));
    }
    co_return;
  }
  cameraTrack_ = track;
  // The track is passed as the owner too, so the frames stay alive while a view holds the
  // VideoTrack, even after cameraTrack_ is released.
  ownVideo_ = std::make_shared<VideoTrack>(track->sid(), track->frames(), track);
  log().info(QStringLiteral("camera published") + (deviceId ? QStringLiteral(" from ") + *deviceId : QString()));
  events_.emitEvent(OwnCameraChanged{ownVideo_});
}

QCoro::Task<void> CameraRoomSide::setCameraPaused(bool paused) {
  if (cameraTrack_) {
    // Only the mute flag changes. The track stays published, so resuming needs no new capture or
    // publish.
    cameraTrack_->setMuted(paused);
  }
  co_return;
}

void CameraRoomSide::setCameraHidden(std::int64_t userId, bool hidden) {
  if (hidden) {
    subscriptions_.hidden.insert(userId);
  } else {
    subscriptions_.hidden.erase(userId);
  }
  // Runs detached, so the caller does not wait. Publications already in the wanted state are left
  // alone, and the closing report() carries the new hidden flag.
  detachTask(applySubscriptions(), log(), QStringLiteral("camera subscriptions"));
}

void CameraRoomSide::setCamerasSubscribed(bool subscribed) {
  if (subscribed == subscriptions_.subscribed) {
    return;
  }
  subscriptions_.subscribed = subscribed;
  detachTask(applySubscriptions(), log(), QStringLiteral("camera subscriptions"));
}

// Returns copies, so callers can keep the list across a wait. Participants whose identity gives no
// user id are left out.
std::vector<CameraRoomSide::CameraPub> CameraRoomSide::cameraPubs() const {
  std::vector<CameraPub> out;
  if (!link_) {
    return out;
  }
  for (const auto& remote : link_->remotes()) {
    const auto userId = userOfIdentity(remote.identity);
    if (!userId) {
      continue;
    }
    for (const auto& p : link_->publications(remote.identity)) {
      if (isCamera(p)) {
        out.push_back({*userId, p});
      }
    }
  }
  return out;
}

// The publication is taken by value because the coroutine may outlive the caller's object.
QCoro::Task<void> CameraRoomSide::applySubscription(LinkPublication publication) {
  const auto userId = userOfIdentity(publication.identity);
  if (!userId || !link_) {
    co_return;
  }
  const bool wants = subscriptions_.wants(*userId);
  bool on;
  // Acts only on a difference between wish and state: wanted without a track subscribes, unwanted
  // with a track unsubscribes. Everything else, including a publication that may not be
  // subscribed, needs no request.
  if (wants && publication.subscriptionAllowed && !publication.hasTrack()) {
    on = true;
  } else if (!wants && publication.subscriptionAllowed && publication.hasTrack()) {
    on = false;
  } else {
    co_return;
  }
  std::weak_ptr<int> alive = alive_;
  auto task = caught(link_->setSubscribed(publication.identity, publication.sid, on));
  const base::Caught<void> done = co_await std::move(task);
  if (!done.ok() && !alive.expired()) {
    log().warning(QStringLiteral("camera subscription of ") + publication.identity + QStringLiteral(": ") +
                  exceptionTypeName(done.error()));
  }
}

QCoro::Task<void> CameraRoomSide::applySubscriptions() {
  VoiceRoomLink* const room = link_;
  std::weak_ptr<int> alive = alive_;
  for (const auto& pub : cameraPubs()) {
    auto task = applySubscription(pub.publication);
    co_await std::move(task);
    // The rest of the list belongs to the old link, so a changed link ends the loop, and the
    // report is skipped as well.
    if (alive.expired() || link_ != room) {
      co_return;
    }
  }
  report();
}

QCoro::Task<void> CameraRoomSide::subscribedThenQuality(LinkPublication publication) {
  VoiceRoomLink* const room = link_;
  std::weak_ptr<int> alive = alive_;
  auto task = applySubscription(publication);
  co_await std::move(task);
  if (alive.expired() || link_ != room || !link_) {
    co_return;
  }
  const auto userId = userOfIdentity(publication.identity);
  if (!userId) {
    co_return;
  }
  // The publication is read again because the copy passed in predates the subscription and may
  // still lack its track.
  for (const auto& p : link_->publications(publication.identity)) {
    if (p.sid == publication.sid && p.subscriptionAllowed && p.hasTrack()) {
      if (auto q = cameraQualities_.find(*userId); q != cameraQualities_.end()) {
        askQuality(p, q->second);
      }
    }
  }
}

void CameraRoomSide::cameraSubscribed(const LinkPublication& publication) {
  detachTask(subscribedThenQuality(publication), log(), QStringLiteral("camera subscription"));
  report();
}

void CameraRoomSide::cameraChanged(const LinkPublication&) {
  report();
}

void CameraRoomSide::setCameraQuality(std::int64_t userId, CameraQuality quality) {
  if (auto it = cameraQualities_.find(userId); it != cameraQualities_.end() && it->second == quality) {
    return;
  }
  // Stored even when the user has no subscribed camera yet; subscribedThenQuality() applies it
  // once the track is there.
  cameraQualities_[userId] = quality;
  for (const auto& pub : cameraPubs()) {
    if (pub.userId == userId && pub.publication.subscriptionAllowed && pub.publication.hasTrack()) {
      askQuality(pub.publication, quality);
    }
  }
}

void CameraRoomSide::askQuality(const LinkPublication& publication, CameraQuality quality) {
  room::RemoteTrackPublication* pub = roomPublication(link_, publication);
  if (!pub) {
    log().fine(QStringLiteral("camera quality: RoomClientError"));
    return;
  }
  // The room's simulcast layers, smallest first, are the three qualities.
  pub->setVideoLayer(static_cast<int>(quality));
}

VideoTrackPtr CameraRoomSide::remoteTrack(const LinkPublication& publication) {
  // The cached track is returned, so repeated reports hand the views the same object instead of
  // building a second receiver for one camera.
  if (auto it = receivers_.find(publication.sid); it != receivers_.end()) {
    return it->second.second;
  }
  room::RemoteTrackPublication* pub = roomPublication(link_, publication);
  if (!pub) {
    return nullptr;
  }
  auto receiver = std::make_shared<room::CameraReceiver>(pub);
  auto track = std::make_shared<VideoTrack>(publication.sid, receiver->frames(), receiver);
  receivers_[publication.sid] = {receiver, track};
  return track;
}

void CameraRoomSide::report() {
  std::map<std::int64_t, RemoteCamera> cameras;
  std::set<QString> live;
  for (const auto& pub : cameraPubs()) {
    VideoTrackPtr track;
    if (pub.publication.subscriptionAllowed && pub.publication.hasTrack()) {
      track = remoteTrack(pub.publication);
      live.insert(pub.publication.sid);
    }
    cameras[pub.userId] = RemoteCamera{track, subscriptions_.hidden.count(pub.userId) > 0};
  }
  // Drops receivers whose publication ended or lost its track. A view still holding the VideoTrack
  // keeps its receiver alive, as the track owns it.
  for (auto it = receivers_.begin(); it != receivers_.end();) {
    it = live.count(it->first) ? std::next(it) : receivers_.erase(it);
  }
  events_.emitEvent(CamerasChanged{std::move(cameras)});
}

void CameraRoomSide::logStats() {
  for (const auto& pub : cameraPubs()) {
    if (!pub.publication.subscriptionAllowed || !pub.publication.hasTrack()) {
      continue;
    }
    auto it = receivers_.find(pub.publication.sid);
    if (it == receivers_.end()) {
      continue;  // no statistics for this track
    }
    const QVariantMap s = it->second.first->stats();
    const QString key = pub.publication.trackId.value_or(QString::number(pub.userId));
    Counts now{s.value(QStringLiteral("framesDecoded")).toDouble(), s.value(QStringLiteral("framesDropped")).toDouble(),
               s.value(QStringLiteral("nackCount")).toDouble(), s.value(QStringLiteral("pliCount")).toDouble()};
    const auto before = cameraCounters_.find(key);
    // The first round has nothing to compare with and logs +0. After that the growth is logged:
    // 300 decoded frames, then 600, gives +300.
    const Counts was = before == cameraCounters_.end() ? now : before->second;
    cameraCounters_[key] = now;
    log().info(QStringLiteral("camera rx u%1: +%2 decoded +%3 dropped +%4 nack +%5 pli %6 fps %7x%8 %9")
                   .arg(pub.userId)
                   .arg(now.decoded - was.decoded)
                   .arg(now.dropped - was.dropped)
                   .arg(now.nack - was.nack)
                   .arg(now.pli - was.pli)
                   .arg(countText(s.value(QStringLiteral("framesPerSecond"))),
                        countText(s.value(QStringLiteral("frameWidth"))),
                        countText(s.value(QStringLiteral("frameHeight"))),
                        s.contains(QStringLiteral("decoderImplementation"))
                            ? s.value(QStringLiteral("decoderImplementation")).toString()
                            : QStringLiteral("null")));
  }
}

}  // namespace tovrin::app
