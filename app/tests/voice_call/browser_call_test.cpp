// A client of ours and LiveKit's own browser client in one voice channel on a real livekit-server:
// the browser hears our microphone and we hear its oscillator, each at its pitch; data messages
// on a topic go both ways; the browser's camera shows in our video pane at the size it sends, and
// ours plays in the browser.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <deque>
#include <numbers>

#include "app/tests/voice_call/call_client.h"
#include "app/ui/voice/video_pane.h"
#include "app/voice/camera_room_side.h"
#include "app/voice/camera_track.h"
#include "os/camera/synthetic_camera.h"
#include "room/client/room.h"
#include "tests/support/browser_peer.h"
#include "tests/support/livekit_server.h"
#include "tests/support/media_skip.h"

namespace tovrin::app::testing {
namespace {

using room::audio::testing::PulseModule;
using room::audio::testing::TonePlayer;
using tovrin::testing::BrowserPeer;
using tovrin::testing::DevServer;
using tovrin::testing::LiveKitServer;

constexpr double kOurHz = 1000;  // TonePlayer's
constexpr double kPageHz = 440;

// A member signed in over the server's own protocol, as another client of ours would be: it joins
// a voice channel and keeps the token the server hands out for its room.
class Member {
 public:
  Member(const QUrl& base, const QString& user) {
    QObject::connect(&socket_, &QWebSocket::textMessageReceived,
                     [this](const QString& t) { frames_.push_back(QJsonDocument::fromJson(t.toUtf8()).object()); });
    QNetworkRequest login(QUrl(base.toString() + "/login"));
    login.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = http_.post(
        login, QJsonDocument(QJsonObject{{"username", user}, {"password", kPassword}}).toJson(QJsonDocument::Compact));
    within(DevServer::kDeadlineMs, [reply] { return reply->isFinished(); });
    const QString token = QJsonDocument::fromJson(reply->readAll()).object()["token"].toString();
    delete reply;
    QUrl ws = base;
    ws.setScheme("ws");
    ws.setPath("/ws");
    QNetworkRequest open(ws);
    open.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    socket_.open(open);
    ready_ = next("ready");
  }
  std::int64_t id() const { return ready_["d"].toObject()["me"].toObject()["id"].toInteger(); }
  QString identity() const { return QStringLiteral("u%1").arg(id()); }

  /// The room token of a join of that voice channel; empty when none came.
  QString joinVoice(std::int64_t channel) {
    socket_.sendTextMessage(
        QJsonDocument(
            QJsonObject{{"t", "voice_join"}, {"d", QJsonObject{{"channel_id", qint64(channel)}, {"livekit", true}}}})
            .toJson(QJsonDocument::Compact));
    return next("voice_token")["d"].toObject()["token"].toString();
  }

 private:
  QJsonObject next(const QString& tag) {
    QJsonObject found;
    within(DevServer::kDeadlineMs, [&] {
      while (!frames_.empty() && found.isEmpty()) {
        if (frames_.front()["t"] == tag) {
          found = frames_.front();
        }
        frames_.pop_front();
      }
      return !found.isEmpty();
    });
    return found;
  }

  QNetworkAccessManager http_;
  QWebSocket socket_;
  std::deque<QJsonObject> frames_;
  QJsonObject ready_;
};

// What plays into a sink, as its monitor records it: the level and the pitch of the latest
// quarter second.
class Listener {
 public:
  explicit Listener(const std::string& source) : recorder_(source) {}
  bool ok() const { return recorder_.ok(); }

  struct Heard {
    double db = -200;
    double hz = 0;
  };
  /// The RMS level (dBFS) and the strongest frequency between 100 Hz and 4 kHz, in 4 Hz steps.
  Heard latest() const {
    const std::vector<std::int16_t> raw = recorder_.last(kWindow);
    if (raw.size() < kWindow) {
      return {};
    }
    std::vector<double> s(raw.begin(), raw.end());
    for (double& v : s) {
      v /= 32768.0;
    }
    double power = 0;
    for (double v : s) {
      power += v * v;
    }
    Heard out;
    out.db = power > 0 ? 10 * std::log10(power / double(s.size())) : -200;
    double best = -1;
    for (double hz = 100; hz <= 4000; hz += 4) {
      // Goertzel at one frequency over the window.
      const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
      double a = 0;
      double b = 0;
      for (double v : s) {
        const double c = v + k * a - b;
        b = a;
        a = c;
      }
      const double p = a * a + b * b - k * a * b;
      if (p > best) {
        best = p;
        out.hz = hz;
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kWindow = 12000;
  room::audio::testing::Recorder recorder_;
};

bool hasEvent(const QJsonObject& e, const char* event, const QString& from) {
  return e["event"] == event && e["from"] == from;
}

// A participant's tracks as a room sees them, for a failure's message.
QString tracksOf(const room::Room& room, const QString& identity) {
  const room::RemoteParticipant* p = room.remoteParticipant(identity);
  if (!p) {
    return QStringLiteral("no ") + identity;
  }
  QStringList out;
  for (const room::RemoteTrackPublication* t : p->trackPublications()) {
    const room::TrackInfo& i = t->info();
    out << QStringLiteral("%1 kind %2 source %3 codec %4 %5x%6")
               .arg(i.sid)
               .arg(int(i.kind))
               .arg(int(i.source))
               .arg(int(i.codec))
               .arg(i.width)
               .arg(i.height);
  }
  return out.join(", ");
}

// Our client ann in the channel "lounge"; LiveKit's browser client as bob in the same call; and a
// room of the room layer as cat, for data messages, which the app does not use in a call.
class BrowserCall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tovrin::testing::skippedFor({LiveKitServer::missing(), BrowserPeer::missing()})) {
      return;
    }
    ASSERT_TRUE(speaker_.ok()) << "the harness's sound server is needed (scripts/harness.sh)";
    ASSERT_TRUE(livekit_.start()) << livekit_.error().toStdString();
    server_ = std::make_unique<DevServer>(
        QStringList{"--demo", "--room-key", livekit_.key(), "--media-url", livekit_.url()},
        QStringList{"TOVRIN_DEMO_PASSWORD=" + kPassword, "TOVRIN_ROOM_SECRET=" + QString::fromUtf8(livekit_.secret())});
    ASSERT_TRUE(server_->start()) << server_->error().toStdString();

    // Our microphone through the native chain with its filters off, as a user who chose so: a
    // noise filter takes a steady tone for noise.
    ClientSetup setup = speakingThroughTheChain(QStringLiteral("virtual_mic"), QStringLiteral("spk_browser_call"));
    setup.cameras = std::make_shared<os::camera::SyntheticCameras>();
    ann_ = std::make_unique<CallClient>(server_->url(), std::move(setup));
    ASSERT_TRUE(ann_->login(QStringLiteral("ann")));
    const std::int64_t lounge = ann_->channel(QStringLiteral("lounge"));
    ASSERT_GE(lounge, 0);

    // The browser is bob, with the token the server signs for bob's join of the channel.
    bob_ = std::make_unique<Member>(server_->url(), QStringLiteral("bob"));
    const QString bobToken = bob_->joinVoice(lounge);
    ASSERT_FALSE(bobToken.isEmpty());
    ASSERT_TRUE(page_.start()) << page_.errors().toStdString();
    page_.send({{"cmd", "join"}, {"url", livekit_.url()}, {"token", bobToken}});
    ASSERT_TRUE(page_.waitFor([](const QJsonObject& e) { return e["event"] == "joined"; }))
        << page_.errors().toStdString() << livekit_.log().right(3000).toStdString();

    ASSERT_TRUE(ann_->joinCall(QStringLiteral("lounge")));
    ASSERT_TRUE(within(20000, [&] {
      const auto& remotes = ann_->call().remotes();
      return remotes && remotes->count(bob_->id()) > 0;
    })) << "the browser's participant is a friend in our call";

    cat_ = std::make_unique<Member>(server_->url(), QStringLiteral("cat"));
    const QString catToken = cat_->joinVoice(lounge);
    ASSERT_FALSE(catToken.isEmpty());
    QObject::connect(&data_, &room::Room::dataReceived,
                     [this](const QByteArray& payload, const QString& topic, const QString& from) {
                       received_.append({from, topic, payload});
                     });
    // Shared: a join that outlives a failed wait still has somewhere to write.
    auto joined = std::make_shared<std::optional<QString>>();
    auto joining = data_.connect(livekit_.url(), catToken).then([joined](QString error) { *joined = error; });
    ASSERT_TRUE(within(DevServer::kDeadlineMs, [&] { return joined->has_value(); }));
    ASSERT_EQ(**joined, QString());
    ASSERT_TRUE(page_.waitFor(
        [&](const QJsonObject& e) { return e["event"] == "participant" && e["identity"] == cat_->identity(); }));
  }

  QString annIdentity() const { return QStringLiteral("u%1").arg(ann_->myId()); }

  struct Received {
    QString from;
    QString topic;
    QByteArray payload;
  };

  PulseModule speaker_{"module-null-sink sink_name=spk_browser_call"};
  LiveKitServer livekit_;
  std::unique_ptr<DevServer> server_;
  // Declared after the servers: these end before them.
  std::unique_ptr<CallClient> ann_;
  std::unique_ptr<Member> bob_;
  BrowserPeer page_;
  std::unique_ptr<Member> cat_;
  room::Room data_;
  QList<Received> received_;
};

TEST_F(BrowserCall, EachSideHearsTheOthersToneAtItsPitch) {
  TonePlayer tone("mic_src", 0.25);
  Listener heard("spk_browser_call.monitor");
  ASSERT_TRUE(tone.ok() && heard.ok());
  page_.send({{"cmd", "tone"}, {"hz", kPageHz}});

  // At the browser, from an analyser on our remote track.
  EXPECT_TRUE(page_.waitFor([&](const QJsonObject& e) {
    return hasEvent(e, "level", annIdentity()) && e["rms"].toDouble() > 0.05 &&
           std::abs(e["peakHz"].toDouble() - kOurHz) < 15;
  })) << "the latest: "
      << page_.latest([&](const QJsonObject& e) { return hasEvent(e, "level", annIdentity()); }).toStdString() << "\n"
      << page_.errors().toStdString() << page_.dump().toStdString();

  // At ours, in what the app renders to the sound server: the browser's pitch, not our own.
  Listener::Heard last;
  EXPECT_TRUE(within(30000,
                     [&] {
                       last = heard.latest();
                       return last.db > -30 && std::abs(last.hz - kPageHz) <= 4;
                     }))
      << "heard " << last.hz << " Hz at " << last.db << " dBFS";
}

TEST_F(BrowserCall, DataMessagesOnATopicGoBothWays) {
  auto sent = std::make_shared<std::optional<QString>>();
  auto sending = data_.publishData("hello from tovrin", "chat", true).then([sent](QString error) { *sent = error; });
  ASSERT_TRUE(within(DevServer::kDeadlineMs, [&] { return sent->has_value(); }));
  EXPECT_EQ(**sent, QString());
  EXPECT_TRUE(page_.waitFor([&](const QJsonObject& e) {
    return hasEvent(e, "data", cat_->identity()) && e["topic"] == "chat" && e["payload"] == "hello from tovrin";
  })) << page_.dump().toStdString();

  // The server forwards a message only once our subscriber's data channel is up, which nothing
  // here tells: the browser sends until one comes.
  bool delivered = false;
  for (int attempt = 0; attempt < 30 && !delivered; ++attempt) {
    page_.send({{"cmd", "send"},
                {"topic", "pos"},
                {"payload", "hello from the browser"},
                {"reliable", false},
                {"to", QJsonArray{cat_->identity()}}});
    delivered = within(2000, [&] { return !received_.isEmpty(); });
  }
  ASSERT_TRUE(delivered) << page_.errors().toStdString();
  EXPECT_EQ(received_.front().from, bob_->identity());
  EXPECT_EQ(received_.front().topic, QStringLiteral("pos"));
  EXPECT_EQ(received_.front().payload, QByteArray("hello from the browser"));
}

// The browser publishes its camera as LiveKit's client does by default; our pane, once shown and
// asking for a wide tile's quality, gets its pictures decoded at the size the browser sends.
TEST_F(BrowserCall, TheBrowsersCameraShowsInOurVideoPaneAtItsSize) {
  page_.send({{"cmd", "camera"}});
  const std::optional<QJsonObject> camera =
      page_.first([](const QJsonObject& e) { return e["event"] == "published" && e["kind"] == "video"; });
  ASSERT_TRUE(camera) << page_.errors().toStdString() << page_.dump().toStdString();
  const int width = (*camera)["width"].toInt();
  const int height = (*camera)["height"].toInt();
  ASSERT_GT(width, 0);

  ann_->call().setPaneShown(true);
  ann_->call().setCameraQuality(bob_->id(), CameraQuality::high);
  // Bob's tile as the pane would draw it now.
  const auto tile = [&]() -> room::CameraFrames* {
    const VideoPaneModel pane = VideoPaneModel::of(ann_->call(), *ann_->controller->world());
    for (const VideoPaneFriend& f : pane.friends) {
      if (f.userId == bob_->id() && f.track) {
        return f.track->frames();
      }
    }
    return nullptr;
  };
  int seenW = 0;
  int seenH = 0;
  EXPECT_TRUE(within(30000,
                     [&] {
                       if (const auto picture = tile() ? tile()->latest() : nullptr) {
                         seenW = picture->width();
                         seenH = picture->height();
                       }
                       return seenW == width && seenH == height;
                     }))
      << "the browser sends " << width << "x" << height << ", the pane got " << seenW << "x" << seenH << " ("
      << (tile() ? "a tile" : "no tile") << "); the room has " << tracksOf(data_, bob_->identity()).toStdString();
}

// Our camera (a synthetic device at the process's edge) plays in the browser at the size we send.
TEST_F(BrowserCall, OurCameraPlaysInTheBrowserAtItsSize) {
  ASSERT_TRUE(ann_->run(ann_->call().setCamera(true)));
  ASSERT_TRUE(ann_->call().cameraOn());
  const CameraCaptureOptions asked = cameraCaptureOptions(std::nullopt);
  EXPECT_TRUE(page_.waitFor(
      [&](const QJsonObject& e) {
        return hasEvent(e, "video", annIdentity()) && e["width"].toInt() == asked.width &&
               e["height"].toInt() == asked.height;
      },
      30000))
      << "we send " << asked.width << "x" << asked.height << ", the browser plays "
      << page_.latest([&](const QJsonObject& e) { return hasEvent(e, "video", annIdentity()); }).toStdString() << "\n"
      << page_.dump().toStdString();
}

}  // namespace
}  // namespace tovrin::app::testing
