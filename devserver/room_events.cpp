/*
 * Checks a signed room event and returns its JSON body. The token is split into three parts and
 * its signature is recomputed over the first two; header and claims are parsed only once that
 * matches. A digest claim then ties the token to the body, which is parsed last. Each failed check
 * leaves through one helper, so the caller gets nullopt and a short reason.
 */
#include "devserver/room_events.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>

#include <limits>

namespace tovrin::devserver {

namespace {

constexpr auto kB64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
constexpr qint64 kLeewayS = 10;
constexpr qsizetype kMaxToken = 8192;

std::optional<Json> refuse(QString* why, const char* reason) {
  if (why)
    *why = QString::fromLatin1(reason);
  return std::nullopt;
}

std::optional<qint64> seconds(const Json& claims, const char* key) {
  const auto it = claims.find(key);
  if (it == claims.end() || !it->is_number_integer())
    return std::nullopt;
  if (it->is_number_unsigned())
    return static_cast<qint64>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<qint64>::max()));
  return it->get<std::int64_t>();
}

// Bad base64 gives a null value and bad JSON a discarded one, without an exception; neither is an
// object, so one is_object test in the caller covers both.
Json decoded(const QByteArray& part) {
  const auto bytes = QByteArray::fromBase64Encoding(part, kB64Url | QByteArray::AbortOnBase64DecodingErrors);
  return bytes ? Json::parse(bytes.decoded.toStdString(), nullptr, false) : Json();
}

}  // namespace

std::optional<Json> verifiedRoomEvent(const QByteArray& authorization, const QByteArray& body, const QString& key,
                                      const QByteArray& secret, qint64 nowS, QString* why) {
  QByteArray token = authorization.trimmed();
  if (token.startsWith("Bearer "))
    token = token.mid(7).trimmed();
  if (token.isEmpty())
    return refuse(why, "no token");
  const QList<QByteArray> parts = token.split('.');
  if (parts.size() != 3 || token.size() > kMaxToken)
    return refuse(why, "malformed token");
  // The signature covers the encoded text of the first two parts, so it is computed before any
  // decoding and compared in its encoded form.
  const QByteArray expected =
      QMessageAuthenticationCode::hash(parts[0] + '.' + parts[1], secret, QCryptographicHash::Sha256).toBase64(kB64Url);
  // Compared in constant time: the signature must not leak through timing.
  unsigned diff = expected.size() == parts[2].size() ? 0 : 1;
  // Unequal lengths have already set diff; the shorter length only keeps the index within both
  // arrays.
  for (qsizetype i = 0; i < std::min(expected.size(), parts[2].size()); ++i)
    diff |= static_cast<unsigned>(expected[i] ^ parts[2][i]);
  if (diff != 0)
    return refuse(why, "bad signature");
  const Json header = decoded(parts[0]);
  const Json claims = decoded(parts[1]);
  if (!header.is_object() || !claims.is_object() || header.value("alg", Json()) != "HS256")
    return refuse(why, "malformed token");
  if (claims.value("iss", Json()) != key.toStdString())
    return refuse(why, "unknown issuer");
  const auto expires = seconds(claims, "exp");
  // With exp 1000 the token still passes at 1010 and is refused at 1011.
  if (!expires || nowS > *expires + kLeewayS)
    return refuse(why, "token expired");
  // Unlike exp, nbf may be absent. With nbf 1000 the token passes from 990 on.
  if (const auto notBefore = seconds(claims, "nbf"); notBefore && nowS + kLeewayS < *notBefore)
    return refuse(why, "token not valid yet");
  const auto digest = claims.find("sha256");
  if (digest == claims.end() || !digest->is_string())
    return refuse(why, "no body digest");
  // The digest claim uses the standard base64 alphabet, not the URL one of the token parts.
  const auto claimed = QByteArray::fromBase64Encoding(QByteArray::fromStdString(digest->get<std::string>()),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!claimed || claimed.decoded != QCryptographicHash::hash(body, QCryptographicHash::Sha256))
    return refuse(why, "the body is not the one signed");
  Json event = Json::parse(body.toStdString(), nullptr, false);
  if (!event.is_object())
    return refuse(why, "the body is no event");
  return event;
}

}  // namespace tovrin::devserver
