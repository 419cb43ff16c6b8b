// The voice room's camera side over two real room clients and an in-process room server, with the
// synthetic camera: reception only while wanted, the quality's layer, the grant, and the camera
// closed when the room is let go.
#include <gtest/gtest.h>

#include <QDateTime>

#include "app/diag/logger.h"
#include "app/tests/platform/log_lines.h"
#include "app/voice/camera_room_side.h"
#include "base/fake_time.h"
#include "os/camera/synthetic_camera.h"
#include "room/client/camera_frames.h"
#include "room/client/room.h"
#include "room/server/room_server.h"
#include "room/token.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

// The server's configuration and the tokens minted in join both take this value, so the two sides
// agree on the signature by construction.
const QByteArray kSecret = "camera-side-secret";

// Just enough of a voice room link over one room client for the camera side.
class RoomOnlyLink final : public VoiceRoomLink {
 public:
  // The room is borrowed, not owned, so it has to outlive the link. Member sees to that by
  // declaring room before link, which destroys the link first.
  RoomOnlyLink(room::Room* room, QStringList sources) : room_(room), sources_(std::move(sources)) {}

  void setListener(Listener) override {}
  QCoro::Task<void> connect(QString, QString) override { co_return; }
  QCoro::Task<void> disconnect() override { co_return; }
  QCoro::Task<void> dispose() override { co_return; }
  bool signalDisconnected() const override { return false; }
  // Whether there is a local participant is read off the connection state, so it turns false by
  // itself once the room is no longer connected.
  bool hasLocalParticipant() const override { return room_->state() == room::ConnectionState::Connected; }
  QString localIdentity() const override { return room_->localIdentity(); }
  QString localSid() const override { return room_->localSid(); }
  QStringList canPublishSources() const override { return sources_; }
  QList<LinkRemote> remotes() const override {
    QList<LinkRemote> out;
    for (auto* p : room_->remoteParticipants())
      out.push_back({p->identity(), p->sid(), p->name()});
    return out;
  }
  // An identity that is not in the room gives an empty list, not an error.
  QList<LinkPublication> publications(const QString& identity) const override {
    QList<LinkPublication> out;
    if (auto* p = room_->remoteParticipant(identity)) {
      for (auto* pub : p->trackPublications())
        out.push_back(describe(pub, identity));
    }
    return out;
  }
  // Static, so that the signal handlers in join can build the same description straight from a
  // publication, without going through a link object.
  static LinkPublication describe(const room::RemoteTrackPublication* pub, const QString& identity) {
    LinkPublication out;
    out.identity = identity;
    out.sid = pub->sid();
    out.source = room::source_name(pub->info().source);
    out.audio = pub->info().kind == room::TrackKind::Audio;
    // The trackId is filled in only while the track is subscribed. A camera that is announced but
    // not received therefore carries a sid and leaves trackId at its default, which is how a
    // reader can tell the two apart.
    if (pub->subscribed())
      out.trackId = pub->sid();
    return out;
  }
  QStringList activeSpeakers() const override { return {}; }
  // A missing participant and a missing track end in the same error. As this is a coroutine, the
  // throw is stored in the task and surfaces where the task is awaited, not at the call.
  QCoro::Task<void> setSubscribed(QString identity, QString trackSid, bool on) override {
    auto* p = room_->remoteParticipant(identity);
    auto* pub = p ? p->track(trackSid) : nullptr;
    if (!pub)
      throw RoomClientError("no such track");
    pub->setSubscribed(on);
    co_return;
  }
  std::optional<MicTrack> micTrack() const override { return std::nullopt; }
  QCoro::Task<void> publishMicMuted(MicCapture) override { co_return; }
  QCoro::Task<void> setMicMuted(bool) override { co_return; }
  QCoro::Task<void> restartMic(MicCapture) override { co_return; }
  void storeMicCapture(MicCapture) override {}
  QCoro::Task<void> switchMicDevice(QString) override { co_return; }
  QCoro::Task<QList<LinkDevice>> devices(QString) override { co_return QList<LinkDevice>{}; }
  void selectInput(LinkDevice) override {}
  QCoro::Task<void> setOutput(LinkDevice) override { co_return; }
  QCoro::Task<QVariant> selectOutputBeforeConnect(QString) override { co_return QVariant(); }
  QCoro::Task<void> setVolume(QString, QString, double) override { co_return; }
  QCoro::Task<std::optional<std::vector<StatsReport>>> receiverStats(QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<std::vector<StatsReport>>> micSenderStats() override { co_return std::nullopt; }
  room::Room* room() override { return room_; }

 private:
  room::Room* room_;
  QStringList sources_;
};

bool waitUntil(const std::function<bool()>& done, int limitMs = 20000) {
  return tovrin::testing::spinUntil(done, limitMs);
}

// Runs a task to its end; the failure's text, empty on success.
QString finish(QCoro::Task<void> task) {
  bool done = false;
  QString failure;
  // The lambda captures nothing and takes its state as parameters on purpose. Parameters are kept
  // in the coroutine frame, while captures would live in the temporary closure, which is gone at
  // the end of this statement even if the coroutine is still suspended.
  auto watched = [](QCoro::Task<void> t, bool& flag, QString& error) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (const CameraUnavailable& e) {
      // This type has its own handler so that the text names the reason, as in
      // "CameraUnavailable(busy)", which the tests compare word for word.
      error = e.toString();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    // Set after either outcome, so a failed task also ends the wait below instead of running into
    // the time limit.
    flag = true;
  }(std::move(task), done, failure);
  EXPECT_TRUE(waitUntil([&] { return done; })) << "the operation did not finish";
  return failure;
}

// One participant: its room, link, camera side and the events it emitted.
struct Member {
  // Members are destroyed in reverse order of declaration: side goes before the events, link and
  // room it works with. Keep the order when adding fields.
  std::unique_ptr<room::Room> room = std::make_unique<room::Room>();
  std::unique_ptr<RoomOnlyLink> link;
  TransportEvents events;
  std::unique_ptr<CameraRoomSide> side;
  std::vector<TransportEvent> got;

  Member(std::shared_ptr<os::camera::Cameras> cameras, base::Timers& timers) {
    side = std::make_unique<CameraRoomSide>(events, std::move(cameras), timers);
    // The subscription captures this, so a Member must stay at one address. join therefore creates
    // it on the heap and hands out a unique_ptr.
    events.subscribe([this](const TransportEvent& e) { got.push_back(e); });
  }
  // Searches from the newest event backwards. No value means that no camera report has come at
  // all, while an empty map means that the latest report lists no cameras; the tests rely on that
  // difference.
  std::optional<std::map<std::int64_t, RemoteCamera>> lastCameras() const {
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      if (auto* c = std::get_if<CamerasChanged>(&*it))
        return c->cameras;
    }
    return std::nullopt;
  }
  // As with lastCameras, no value means no report yet. A value without a track is a report that
  // the own camera is off.
  std::optional<OwnCameraChanged> lastOwn() const {
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      if (auto* c = std::get_if<OwnCameraChanged>(&*it))
        return *c;
    }
    return std::nullopt;
  }
  // Every step that can be absent (report, user, track, frame source, picture) gives 0, so the
  // tests can poll this from the start without checking each one first.
  int frameWidthOf(std::int64_t user) const {
    const auto cameras = lastCameras();
    if (!cameras || !cameras->count(user) || !cameras->at(user).track || !cameras->at(user).track->frames())
      return 0;
    auto picture = cameras->at(user).track->frames()->latest();
    return picture ? picture->width() : 0;
  }
};

class CameraRoomSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<room::RoomServer>(room::RoomServerConfig{"devkey", kSecret, {}, 5});
    // Port 0 lets the system pick a free port, which join reads back through port(), so parallel
    // runs do not collide.
    ASSERT_TRUE(server_->listen(QHostAddress::LocalHost, 0));
  }

  // Returns a member that is already connected, wired and up. With the default empty source list a
  // camera can still be published, as the first test does; a non-empty list limits publishing to
  // the sources named in it.
  std::unique_ptr<Member> join(const QString& identity, QStringList sources = {}) {
    auto m = std::make_unique<Member>(cameras_, time_);
    room::TokenClaims c;
    c.issuer = "devkey";
    c.identity = identity;
    // Starting five seconds in the past and lasting an hour, the token is well inside its validity
    // when the server checks it.
    c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    // The room name is the same for each member, which is what lets u1 and u2 see each other.
    c.video.room = "voice-5";
    c.video.roomJoin = c.video.canPublish = c.video.canSubscribe = true;
    c.video.canPublishSources = sources;
    // Connect reports success as an empty text, so empty cannot also mean unfinished. This
    // placeholder marks the time before the answer.
    QString error = QStringLiteral("pending");
    auto connecting =
        m->room->connect(QStringLiteral("ws://127.0.0.1:%1").arg(server_->port()), room::mint_token(c, kSecret));
    auto done = connecting.then([&](QString e) { error = e; });
    EXPECT_TRUE(waitUntil([&] { return error != QLatin1String("pending"); }));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    m->link = std::make_unique<RoomOnlyLink>(m->room.get(), sources);
    // The handlers outlive this function and so take the plain pointer. The object stays where it
    // is when the unique_ptr is returned.
    auto* member = m.get();
    // What the voice room does with the room's camera events.
    auto changed = [member](room::RemoteTrackPublication* pub, room::RemoteParticipant* p) {
      if (pub->info().source == room::TrackSource::Camera) {
        member->side->cameraChanged(RoomOnlyLink::describe(pub, p->identity()));
      }
    };
    // A new subscription goes to cameraSubscribed, while unsubscribing, publishing and
    // unpublishing share cameraChanged. Other sources, such as a microphone, are filtered out in
    // both handlers.
    QObject::connect(m->room.get(), &room::Room::trackSubscribed,
                     [member](room::RemoteTrackPublication* pub, room::RemoteParticipant* p) {
                       if (pub->info().source == room::TrackSource::Camera) {
                         member->side->cameraSubscribed(RoomOnlyLink::describe(pub, p->identity()));
                       }
                     });
    QObject::connect(m->room.get(), &room::Room::trackUnsubscribed, changed);
    QObject::connect(m->room.get(), &room::Room::trackPublished, changed);
    QObject::connect(m->room.get(), &room::Room::trackUnpublished, changed);
    // The side needs its link before it is told that the room is up, and the link needs the
    // connected room, so these steps stay in this order.
    m->side->attach(m->link.get());
    m->side->roomUp();
    return m;
  }

  base::FakeTime time_;
  // One set of cameras serves all members of a test, so open_count() is a total over them and not
  // a count per member.
  std::shared_ptr<os::camera::SyntheticCameras> cameras_ = std::make_shared<os::camera::SyntheticCameras>();
  std::unique_ptr<room::RoomServer> server_;
};

TEST_F(CameraRoomSideTest, AFriendsCameraIsReceivedOnlyWhileWantedAndAtTheQualityAsked) {
  // Created before the members join, so that it is listening when the publish line checked below
  // is logged.
  test::LogMessages lines(QStringLiteral("voice.lk"));
  auto a = join("u1");
  auto b = join("u2");
  ASSERT_TRUE(waitUntil([&] { return b->room->remoteParticipant("u1") != nullptr; }));

  EXPECT_EQ(finish(a->side->setCameraEnabled(true, QStringLiteral("synthetic:0"))), QString());
  // Events reach listeners on a later turn of the loop.
  ASSERT_TRUE(waitUntil([&] { return a->lastOwn() && a->lastOwn()->track; }));
  EXPECT_TRUE(lines.all().contains("camera published from synthetic:0"));
  EXPECT_EQ(cameras_->open_count(), 1);

  // The pane is closed: the room's own subscription is undone, the entry stays without a picture.
  ASSERT_TRUE(waitUntil([&] {
    // Identity "u1" is reported as user id 1. The wait asks for both halves: the entry exists
    // without a track, and the publication is there but unsubscribed.
    auto c = b->lastCameras();
    auto* p = b->room->remoteParticipant("u1");
    const auto pubs = p ? p->trackPublications() : QList<room::RemoteTrackPublication*>{};
    return c && c->count(1) && !c->at(1).track && !pubs.isEmpty() && !pubs.front()->subscribed();
  }));

  b->side->setCamerasSubscribed(true);
  // Full quality shows the capture width of 1280. Low quality below gives 320, a quarter of it,
  // and 720 / 4 = 180 is the height at the end of the stats line.
  ASSERT_TRUE(waitUntil([&] { return b->frameWidthOf(1) == 1280; })) << b->frameWidthOf(1);
  b->side->setCameraQuality(1, CameraQuality::low);
  ASSERT_TRUE(waitUntil([&] { return b->frameWidthOf(1) == 320; })) << b->frameWidthOf(1);

  // The first stats line shows +0 decoded although pictures have already arrived. Only its
  // beginning and end are compared; what lies between is left unchecked.
  b->side->logStats();
  const auto rx = lines.all().filter("camera rx u1: ");
  ASSERT_EQ(rx.size(), 1);
  EXPECT_TRUE(rx[0].startsWith("camera rx u1: +0 decoded +0 dropped +0 nack +0 pli ")) << rx[0].toStdString();
  EXPECT_TRUE(rx[0].endsWith("x180 libvpx")) << rx[0].toStdString();

  b->side->setCameraHidden(1, true);
  // Hiding takes the track away but keeps the entry, now marked hidden. Switching the camera off
  // at the sender, further down, removes the entry altogether.
  ASSERT_TRUE(waitUntil([&] {
    auto c = b->lastCameras();
    return c && c->count(1) && c->at(1).hidden && !c->at(1).track;
  }));

  EXPECT_EQ(finish(a->side->setCameraEnabled(false, std::nullopt)), QString());
  ASSERT_TRUE(waitUntil([&] { return a->lastOwn() && !a->lastOwn()->track; }));
  ASSERT_TRUE(waitUntil([&] { return cameras_->open_count() == 0; }));
  ASSERT_TRUE(waitUntil([&] {
    auto c = b->lastCameras();
    return c && c->empty();
  }));
}

TEST_F(CameraRoomSideTest, OffWhileStartingDropsTheStartAndClosesTheCamera) {
  test::LogMessages lines(QStringLiteral("voice.lk"));
  auto a = join("u1");
  // Drops the events from joining, so that lastOwn() below can only find a report caused by this
  // start and stop.
  a->got.clear();
  bool started = false;
  // QCoro tasks begin running when called, so the start proceeds to its first suspension here and
  // is left pending while the next line asks for off.
  auto starting = [](CameraRoomSide& side, bool& flag) -> QCoro::Task<void> {
    co_await side.setCameraEnabled(true, std::nullopt);
    flag = true;
  }(*a->side, started);
  EXPECT_EQ(finish(a->side->setCameraEnabled(false, std::nullopt)), QString());
  ASSERT_TRUE(waitUntil([&] { return a->lastOwn().has_value(); }));
  EXPECT_FALSE(a->lastOwn()->track);
  // The flag is set only if the start returns normally; an exception would leave it false. A
  // dropped start thus counts as finished, not as failed.
  ASSERT_TRUE(waitUntil([&] { return started; }));
  EXPECT_TRUE(lines.all().contains("camera start dropped before the publish")) << lines.all().join('|').toStdString();
  // Goes through all events and not just the last, because a track that appeared briefly and was
  // withdrawn would not show in lastOwn().
  int withTrack = 0;
  for (const auto& e : a->got) {
    if (auto* own = std::get_if<OwnCameraChanged>(&e); own && own->track)
      ++withTrack;
  }
  EXPECT_EQ(withTrack, 0);
  EXPECT_EQ(cameras_->open_count(), 0);
}

TEST_F(CameraRoomSideTest, TheGrantTheDeviceAndTheRoomDecideTheStart) {
  auto micOnly = join("u3", {"microphone"});
  EXPECT_EQ(micOnly->side->cameraAllowed(), false);
  EXPECT_EQ(finish(micOnly->side->setCameraEnabled(true, std::nullopt)), "CameraUnavailable(notAllowed)");

  auto a = join("u1", {"microphone", "camera"});
  EXPECT_EQ(a->side->cameraAllowed(), true);
  // The failure applies to a single open: this start reports busy, the unknown device after it
  // reports notFound, and the third start succeeds.
  cameras_->fail_next_open({"NotReadableError", "busy"});
  EXPECT_EQ(finish(a->side->setCameraEnabled(true, std::nullopt)), "CameraUnavailable(busy)");
  EXPECT_EQ(finish(a->side->setCameraEnabled(true, QStringLiteral("nope"))), "CameraUnavailable(notFound)");

  // Letting the room go closes a camera that is on.
  EXPECT_EQ(finish(a->side->setCameraEnabled(true, std::nullopt)), QString());
  EXPECT_EQ(cameras_->open_count(), 1);
  a->got.clear();
  // The camera is closed before dropped() returns, so the count is read at once. The event is
  // delivered on a later turn of the loop and has to be waited for.
  a->side->dropped();
  EXPECT_EQ(cameras_->open_count(), 0);
  ASSERT_TRUE(waitUntil([&] { return a->lastOwn().has_value(); }));
  EXPECT_FALSE(a->lastOwn()->track);
  EXPECT_EQ(a->side->cameraAllowed(), true);  // no room: no answer against it
  // Permission and ability are separate answers: without a room cameraAllowed() still says true,
  // yet a start fails.
  EXPECT_EQ(finish(a->side->setCameraEnabled(true, std::nullopt)), "CameraUnavailable(failed)");
}

TEST(CameraSubscriptionsRule, WantsOnlySubscribedAndNotHidden) {
  CameraSubscriptions s;
  EXPECT_FALSE(s.wants(1));
  s.subscribed = true;
  s.hidden.insert(2);
  EXPECT_TRUE(s.wants(1));
  EXPECT_FALSE(s.wants(2));
  // Clearing resets the general switch as well as the hidden users, so nothing is wanted
  // afterwards until subscribed is set again.
  s.clear();
  EXPECT_FALSE(s.subscribed);
  EXPECT_TRUE(s.hidden.empty());
  const auto options = cameraCaptureOptions(QStringLiteral("cam"));
  EXPECT_EQ(options.width, 1280);
  EXPECT_EQ(options.height, 720);
  EXPECT_EQ(options.fps, 30);
  EXPECT_EQ(options.deviceId, "cam");
}

}  // namespace
}  // namespace tovrin::app
