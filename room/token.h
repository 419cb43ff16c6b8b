#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovrin::room {

/// What a token lets its holder do in one room.
struct VideoGrant {
  QString room;
  bool roomJoin = false;
  bool canPublish = false;
  bool canSubscribe = false;
  bool canPublishData = false;
  /// Empty: every source. Else the sources by wire name ("microphone", "camera",
  /// "screen_share", "screen_share_audio").
  QStringList canPublishSources;
  bool hidden = false;
  bool operator==(const VideoGrant&) const = default;
};

/// The claims of a room access token (an HS256 JWT).
struct TokenClaims {
  QString issuer;    // "iss": the server's key name
  QString identity;  // "sub"
  QString name;
  QString metadata;
  qint64 notBefore = 0;  // "nbf", seconds since the epoch
  qint64 expiresAt = 0;  // "exp", seconds since the epoch
  VideoGrant video;
  bool operator==(const TokenClaims&) const = default;
};

/// Signs the claims with the server's secret.
QString mint_token(const TokenClaims& claims, const QByteArray& secret);

/// Checks signature, issuer and time window (with 10 s of leeway for clock skew); the claims when
/// all hold, else nullopt with the reason in `why` (never the token itself).
std::optional<TokenClaims> verify_token(const QString& token, const QString& issuer, const QByteArray& secret,
                                        qint64 now_s, QString* why = nullptr);

/// Replaces every occurrence of `token` in `text` by "<token>", so errors can be shown and logged.
QString redact_token(QString text, const QString& token);

}  // namespace tovrin::room
