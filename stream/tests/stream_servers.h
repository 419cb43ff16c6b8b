#pragma once

// The servers a stream test runs on: the local server's own rooms (the relay), or a real
// livekit-server on 127.0.0.1 whose tokens the local server signs with its key. The helpers and
// room clients are given the media URL and a token and find out by themselves which one it is.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"

namespace tovrin::testing {

enum class Transport { relay, livekit };

// The grants of a streamer's token: publish, and subscribe too, as over LiveKit a participant that
// may not subscribe gets no subscriber connection and so none of the data messages sent to it.
inline const char* const kStreamerRole = "streamer";

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::livekit ? "LiveKit" : "Relay";
}

/// The sanitizer options of the helpers this process starts, when they differ from its own.
inline void use_helper_sanitizer_options() {
  if (const QByteArray options = qgetenv("TOVRIN_HELPER_ASAN_OPTIONS"); !options.isEmpty()) {
    qputenv("ASAN_OPTIONS", options);
  }
}

class StreamServers {
 public:
  explicit StreamServers(Transport transport) : transport_(transport) {}

  Transport transport() const { return transport_; }
  bool livekit() const { return transport_ == Transport::livekit; }

  /// Why these servers cannot run here (no livekit-server), empty when they can; under CI=true a
  /// missing server fails instead.
  QString missing() const { return livekit() && !LiveKitServer::mustRun() ? LiveKitServer::missing() : QString(); }

  bool start() {
    QStringList args;
    QStringList env;
    if (livekit()) {
      livekit_ = std::make_unique<LiveKitServer>();
      if (!livekit_->start()) {
        error_ = livekit_->error();
        return false;
      }
      args << QStringLiteral("--media-url") << livekit_->url() << QStringLiteral("--room-key") << livekit_->key();
      env << QStringLiteral("TOVRIN_ROOM_SECRET=") + QString::fromLatin1(livekit_->secret());
    }
    dev_ = std::make_unique<DevServer>(args, env);
    if (!dev_->start()) {
      error_ = dev_->error();
      return false;
    }
    return true;
  }

  /// Where the media rooms are.
  QString url() const { return livekit() ? livekit_->url() : QStringLiteral("ws://127.0.0.1:%1").arg(dev_->port()); }
  std::optional<QString> token(const QString& room, const QString& identity, const QString& role) {
    return dev_->query(QStringLiteral("room-token %1 %2 %3").arg(room, identity, role));
  }
  /// Ends the room for everyone in it, as its server's operator would.
  bool delete_room(const QString& room) {
    if (!livekit()) {
      return dev_->control(QStringLiteral("room-delete ") + room);
    }
    if (!livekit_->api(QStringLiteral("DeleteRoom"), QJsonObject{{"room", room}})) {
      error_ = livekit_->error();
      return false;
    }
    return true;
  }
  /// The room's participants as the LiveKit server lists them, with their tracks.
  std::optional<QJsonObject> list_participants(const QString& room) {
    return livekit_ ? livekit_->api(QStringLiteral("ListParticipants"), QJsonObject{{"room", room}}) : std::nullopt;
  }

  DevServer& dev() { return *dev_; }
  LiveKitServer* livekit_server() { return livekit_.get(); }
  /// The media server's own log, for a wait that ran out.
  std::string media_log() {
    if (!livekit_) {
      return std::string();
    }
    // Its last lines, each cut short: some carry whole RTP reports.
    const QStringList lines = livekit_->log().split(QLatin1Char('\n'));
    std::string out;
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 80); i < lines.size(); ++i) {
      out += lines[i].left(300).toStdString() + "\n";
    }
    return out;
  }
  const QString& error() const { return error_; }

 private:
  Transport transport_;
  std::unique_ptr<LiveKitServer> livekit_;
  std::unique_ptr<DevServer> dev_;
  QString error_;
};

}  // namespace tovrin::testing
