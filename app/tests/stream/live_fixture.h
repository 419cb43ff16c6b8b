#pragma once

#include <QStringList>

#include <memory>
#include <vector>

#include "app/platform/record_folders.h"
#include "app/stream/live.h"
#include "app/tests/stream/fake_helpers.h"
#include "base/fake_time.h"

namespace tovrin::app::testing {

/// A live controller over fake time, a fake launcher, a world where I am user 1 in voice
/// channel 10 with users 2 and 3, a server that supports streams, rates, control and
/// recording, and the user's Videos folder at /home/ann/Videos.
struct LiveFixture {
  base::FakeTime time;
  FakeLauncher launcher;
  std::vector<Json> frames;  // client frames sent
  std::shared_ptr<World> world = World::empty()->_copy();
  SettingsPtr settings = AppSettings::defaults();
  std::optional<Probe> probe = Probe{{VideoCodec::h264}, {VideoCodec::h264}, true};
  bool inVoice = true;
  bool restarted = false;
  bool transmitting = false;
  std::optional<QString> url = QStringLiteral("ws://127.0.0.1:7880/rtc");
  std::vector<std::pair<std::int64_t, bool>> expired;
  StreamAsks asks{time,
                  [this](const ClientMsg& f) {
                    frames.push_back(f.toJson().value());
                    return true;
                  },
                  [this](std::int64_t s, bool r) {
                    expired.emplace_back(s, r);
                    live->onAskExpired(r);
                  }};
  IoRecordFolders recordFolders{[] { return QStringLiteral("/home/ann/Videos"); }};
  std::unique_ptr<LiveController> live;

  explicit LiveFixture(bool inAppLive = false) {
    world->me = User{1, QStringLiteral("ann")};
    world->streamsSupported = true;
    world->streamRateSupported = true;
    world->streamControl = true;
    world->recordingSupported = true;
    world->users.insert(2, User{2, QStringLiteral("bob")});
    world->users.insert(3, User{3, QStringLiteral("cat")});
    RoomState room;
    room.members = {1, 2, 3};
    world->rooms.insert(10, room);
    LiveDeps d;
    d.pid = 42;
    d.asks = &asks;
    d.inAppLive = inAppLive;
    d.launcher = &launcher;
    d.probe = [this] { return probe; };
    d.send = [this](const ClientMsg& f) {
      frames.push_back(f.toJson().value());
      return true;
    };
    d.world = [this] { return WorldPtr(world); };
    d.inVoice = [this] { return inVoice; };
    d.livekitUrl = [this] { return url; };
    d.settings = [this] { return settings; };
    d.updateSettings = [this](SettingsPtr s) { settings = std::move(s); };
    d.serverRestarted = [this] { return restarted; };
    d.defaultRecordFolder = [this] { return recordFolders.defaultFolder(); };
    d.transmitting = [this] { return transmitting; };
    d.clock = &time;
    d.timers = &time;
    live = std::make_unique<LiveController>(std::move(d));
  }
  ~LiveFixture() {
    // Let every helper the test left behind end, so no close waits for ever.
    for (auto& p : launcher.started)
      p->exit(0);
  }

  static SourceInfo window(const QString& title = QStringLiteral("Game")) {
    SourceInfo s;
    s.id = QStringLiteral("win-1");
    s.kind = SourceKind::window;
    s.title = title;
    s.exe = QStringLiteral("game");
    return s;
  }
  void goLive(StreamEncoder encoder = StreamEncoder::auto_) {
    live->goLive(window(), StreamQuality{60, 16000, std::nullopt}, encoder, true);
  }
  ServerStreamToken token() const { return ServerStreamToken{1, QStringLiteral("stream-1"), QStringLiteral("tok")}; }
  /// Goes live and answers the ask: the helper is up and got its start line.
  std::shared_ptr<FakeProcess> toHelper(StreamEncoder encoder = StreamEncoder::auto_) {
    goLive(encoder);
    if (asks.answered(1))
      live->onToken(token());
    return launcher.last();
  }
  std::shared_ptr<FakeProcess> toLive(StreamEncoder encoder = StreamEncoder::auto_) {
    auto p = toHelper(encoder);
    p->push(Json{{"t", "state"}, {"d", {{"state", "live"}}}});
    listMyStream({});
    return p;
  }
  void listMyStream(QList<qint64> viewers) {
    LiveStreamInfo s;
    s.channelId = 10;
    s.title = QStringLiteral("Game");
    s.viewers = std::move(viewers);
    world->streams.insert(1, s);
  }
  QStringList tags() const {
    QStringList out;
    for (const Json& f : frames)
      out << QString::fromStdString(f["t"].get<std::string>());
    return out;
  }
  int count(const QString& tag) const { return static_cast<int>(tags().count(tag)); }
  Json lastFrame(const QString& tag) const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if ((*it)["t"] == tag.toStdString())
        return *it;
    }
    return nullptr;
  }
  void server(const ServerMsg& frame) { live->onServer(frame); }
};

}  // namespace tovrin::app::testing
