/*
 * Mints and verifies HS256 JWTs that carry a room grant. Both directions build the same
 * `header.body` text and pass it to sign(), so a token verifies only with the secret that signed
 * it. Verification goes from shape to signature, and the JSON is parsed only once the signature
 * matches; issuer, identity and time window follow, and the grant is read last. The first check
 * that fails sets the reason.
 */
#include "room/token.h"

#include <QMessageAuthenticationCode>

#include <nlohmann/json.hpp>

namespace tovrin::room {
namespace {

using json = nlohmann::ordered_json;

// The URL alphabet has no dot and the padding is left off, so a dot in a token can only be a
// separator.
constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
constexpr qint64 kLeewayS = 10;

QByteArray sign(const QByteArray& input, const QByteArray& secret) {
  return QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256).toBase64(kB64);
}

std::string utf8(const QString& s) {
  return s.toStdString();
}

// A missing key or another JSON type gives an empty string, which the checks in verify_token()
// then refuse where the claim is required.
QString text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Only a JSON `true` grants anything; a missing key, 1 or "true" counts as false.
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Missing or fractional values become 0. Unsigned values too large for qint64 are capped, as a
// plain cast would turn them negative.
qint64 seconds(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) {
    return 0;
  }
  return it->is_number_unsigned() ? static_cast<qint64>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                                  : it->get<std::int64_t>();
}

bool fail(QString* why, const char* reason) {
  if (why) {
    *why = QString::fromLatin1(reason);
  }
  return false;
}

}  // namespace

QString mint_token(const TokenClaims& c, const QByteArray& secret) {
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json video = {{"room", utf8(c.video.room)},
                {"roomJoin", c.video.roomJoin},
                {"canPublish", c.video.canPublish},
                {"canSubscribe", c.video.canSubscribe},
                {"canPublishData", c.video.canPublishData}};
  // An empty list means every source, so the key is left out; verify_token() reads its absence
  // back as an empty list.
  if (!c.video.canPublishSources.isEmpty()) {
    json sources = json::array();
    for (const auto& s : c.video.canPublishSources) {
      sources.push_back(utf8(s));
    }
    video["canPublishSources"] = sources;
  }
  if (c.video.hidden) {
    video["hidden"] = true;
  }
  json body = {{"iss", utf8(c.issuer)}, {"sub", utf8(c.identity)}, {"nbf", c.notBefore}, {"exp", c.expiresAt}};
  if (!c.name.isEmpty()) {
    body["name"] = utf8(c.name);
  }
  if (!c.metadata.isEmpty()) {
    body["metadata"] = utf8(c.metadata);
  }
  body["video"] = video;
  // The signature covers the encoded text, so the verifier can sign the received parts as they are
  // without rebuilding the JSON.
  const QByteArray input = QByteArray::fromStdString(header.dump()).toBase64(kB64) + '.' +
                           QByteArray::fromStdString(body.dump()).toBase64(kB64);
  return QString::fromLatin1(input + '.' + sign(input, secret));
}

std::optional<TokenClaims> verify_token(const QString& token, const QString& issuer, const QByteArray& secret,
                                        qint64 now_s, QString* why) {
  const QByteArray raw = token.toLatin1();
  const auto parts = raw.split('.');
  if (parts.size() != 3 || token.size() > 8192) {
    fail(why, "malformed token");
    return std::nullopt;
  }
  const QByteArray input = parts[0] + '.' + parts[1];
  // Constant-time compare: the signature must not leak through timing.
  const QByteArray expected = sign(input, secret);
  // Equal lengths are needed before the loop below may index both arrays.
  if (expected.size() != parts[2].size()) {
    fail(why, "bad signature");
    return std::nullopt;
  }
  // Collects the differing bits of all positions without leaving early: 'A' against 'B' leaves 3,
  // and a later match cannot clear it.
  unsigned diff = 0;
  for (qsizetype i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned>(expected[i] ^ parts[2][i]);
  }
  if (diff != 0) {
    fail(why, "bad signature");
    return std::nullopt;
  }
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object() test
  // below.
  const json header = json::parse(QByteArray::fromBase64(parts[0], kB64).toStdString(), nullptr, false);
  const json body = json::parse(QByteArray::fromBase64(parts[1], kB64).toStdString(), nullptr, false);
  if (!header.is_object() || !body.is_object() || text(header, "alg") != "HS256") {
    fail(why, "malformed token");
    return std::nullopt;
  }
  TokenClaims c;
  c.issuer = text(body, "iss");
  c.identity = text(body, "sub");
  c.name = text(body, "name");
  c.metadata = text(body, "metadata");
  c.notBefore = seconds(body, "nbf");
  c.expiresAt = seconds(body, "exp");
  if (c.issuer != issuer) {
    fail(why, "unknown issuer");
    return std::nullopt;
  }
  if (c.identity.isEmpty()) {
    fail(why, "token without identity");
    return std::nullopt;
  }
  // An `exp` that is missing or unreadable arrives as 0 and counts as expired. With an `exp` of
  // 2000, second 2010 still passes and 2011 does not.
  if (c.expiresAt == 0 || now_s > c.expiresAt + kLeewayS) {
    fail(why, "token expired");
    return std::nullopt;
  }
  // A missing `nbf` is 0, which sets no lower bound for present-day times.
  if (now_s + kLeewayS < c.notBefore) {
    fail(why, "token not valid yet");
    return std::nullopt;
  }
  // Without a `video` object the token still verifies, but its grant keeps the defaults and allows
  // nothing.
  auto v = body.find("video");
  if (v != body.end() && v->is_object()) {
    c.video.room = text(*v, "room");
    c.video.roomJoin = flag(*v, "roomJoin");
    c.video.canPublish = flag(*v, "canPublish");
    c.video.canSubscribe = flag(*v, "canSubscribe");
    c.video.canPublishData = flag(*v, "canPublishData");
    c.video.hidden = flag(*v, "hidden");
    auto s = v->find("canPublishSources");
    if (s != v->end() && s->is_array()) {
      for (const auto& e : *s) {
        if (e.is_string()) {
          c.video.canPublishSources << QString::fromStdString(e.get<std::string>());
        }
      }
    }
  }
  return c;
}

QString redact_token(QString text, const QString& token) {
  // QString::replace() matches an empty string at every position and would scatter the marker
  // through the text.
  if (!token.isEmpty()) {
    text.replace(token, QStringLiteral("<token>"));
  }
  return text;
}

}  // namespace tovrin::room
