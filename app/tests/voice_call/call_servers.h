#pragma once

// The servers a call runs on, for the call tests and the benchmarks: the local server with the
// media rooms of its own, or the local server handing out a real livekit-server on 127.0.0.1 and
// signing tokens with its key. No gtest here: the benchmarks use it too.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>
#include <optional>

#include "app/tests/voice_call/call_client.h"
#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"

namespace tovrin::app::testing {

enum class Media { relay, livekit };

inline const char* mediaName(Media media) {
  return media == Media::livekit ? "LiveKit" : "Relay";
}

class CallServers {
 public:
  explicit CallServers(Media media) : media_(media) {}

  Media media() const { return media_; }
  /// Why these servers cannot run here (no livekit-server), empty when they can.
  QString missing() const { return media_ == Media::livekit ? tovrin::testing::LiveKitServer::missing() : QString(); }

  /// Starts the LiveKit server (for that medium) and the demo community pointed at it.
  bool start(QStringList extra = {}, QStringList env = {}) {
    if (media_ == Media::livekit) {
      livekit_ = std::make_unique<tovrin::testing::LiveKitServer>();
      if (!livekit_->start()) {
        error_ = livekit_->error();
        return false;
      }
      extra += {QStringLiteral("--media-url"), livekit_->url(), QStringLiteral("--room-key"), livekit_->key()};
      env += QStringLiteral("TOVRIN_ROOM_SECRET=") + QString::fromLatin1(livekit_->secret());
    }
    extra.prepend(QStringLiteral("--demo"));
    env += QStringLiteral("TOVRIN_DEMO_PASSWORD=") + kPassword;
    community_ = std::make_unique<tovrin::testing::DevServer>(extra, env);
    if (!community_->start()) {
      error_ = community_->error();
      return false;
    }
    return true;
  }

  /// Restarts what holds the media rooms: the LiveKit server, or the local server whose own rooms
  /// go with it.
  bool restartMedia() {
    const bool ok = livekit_ ? livekit_->restart() : community_->restart();
    error_ = ok ? QString() : (livekit_ ? livekit_->error() : community_->error());
    return ok;
  }

  tovrin::testing::DevServer& community() { return *community_; }
  tovrin::testing::LiveKitServer* livekit() { return livekit_.get(); }
  QUrl url() const { return community_->url(); }
  const QString& error() const { return error_; }

  /// The room's participants as the LiveKit server lists them (its RoomService API), none on
  /// failure or without LiveKit.
  std::optional<QJsonArray> listParticipants(const QString& room) {
    if (!livekit_) {
      return std::nullopt;
    }
    const auto answer = twirp(QStringLiteral("ListParticipants"), room, QJsonObject{{"room", room}});
    // An empty list is left out of the answer.
    return answer ? std::optional<QJsonArray>(answer->value(QStringLiteral("participants")).toArray()) : std::nullopt;
  }

  /// Whether the LiveKit server takes this token for a join now (its validate endpoint).
  bool livekitTakes(const QString& token) {
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(
        livekit_->httpUrl() + "/rtc/validate?access_token=" + QString::fromLatin1(QUrl::toPercentEncoding(token)))));
    tovrin::testing::spinUntil([reply] { return reply->isFinished(); });
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status == 200;
  }

 private:
  static QByteArray base64url(const QByteArray& raw) {
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  }

  // An admin token of the server's own key for one room's API calls.
  QString adminToken(const QString& room) const {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject claims{{"iss", livekit_->key()},
                             {"sub", "tovrin-test"},
                             {"nbf", now - 10},
                             {"exp", now + 600},
                             {"video", QJsonObject{{"room", room}, {"roomAdmin", true}}}};
    const QByteArray signedPart =
        base64url(QJsonDocument(QJsonObject{{"alg", "HS256"}, {"typ", "JWT"}}).toJson(QJsonDocument::Compact)) + '.' +
        base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray mac = QMessageAuthenticationCode::hash(signedPart, livekit_->secret(), QCryptographicHash::Sha256);
    return QString::fromLatin1(signedPart + '.' + base64url(mac));
  }

  std::optional<QJsonObject> twirp(const QString& method, const QString& room, const QJsonObject& body) {
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(livekit_->httpUrl() + "/twirp/livekit.RoomService/" + method));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + adminToken(room).toLatin1());
    QNetworkReply* reply = nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    tovrin::testing::spinUntil([reply] { return reply->isFinished(); });
    const bool ok = reply->error() == QNetworkReply::NoError;
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    delete reply;
    return ok ? std::optional<QJsonObject>(answer) : std::nullopt;
  }

  Media media_;
  std::unique_ptr<tovrin::testing::LiveKitServer> livekit_;
  std::unique_ptr<tovrin::testing::DevServer> community_;
  QString error_;
};

}  // namespace tovrin::app::testing
