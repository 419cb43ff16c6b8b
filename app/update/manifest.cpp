/*
 * Fetches the update manifest, checks it and compares versions. `fetchManifest` accepts only an
 * https server, or plain http on loopback, limits the time and size of the request, and sorts the
 * answer by status before `AppManifest::fromJson` checks each field. The package address is then
 * resolved and must stay on the server's own host and port. An absent manifest gives an empty
 * result, while a refused or malformed one throws.
 */
#include "app/update/manifest.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

#include <QCoro/QCoroNetworkReply>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/net/error_detail.h"
#include "app/net/tovrin_api.h"
#include "app/proto/json_reader.h"
#include "app/update/update_log.h"

namespace tovrin::app {

using Json = nlohmann::ordered_json;

namespace {
// The three captures are what `isNewer` compares. Without the Unicode option, \d matches ASCII
// digits only.
const QRegularExpression kVersionPattern(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)$"));

[[noreturn]] void badField(const char* key) {
  throw ManifestFormatError(std::string("manifest field \"") + key + "\"");
}

QString requiredText(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string())
    badField(key);
  return QString::fromStdString(it->get<std::string>());
}

// A missing list is empty, but a list of the wrong type, or one entry that is not text, rejects
// the whole manifest.
QStringList noteList(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end())
    return {};
  if (!it->is_array())
    badField(key);
  QStringList out;
  for (const Json& line : *it) {
    if (!line.is_string())
      throw ManifestFormatError("manifest note");
    out << QString::fromStdString(line.get<std::string>());
  }
  return out;
}

// Fills in the default port, so an https address with :443 and one without compare as equal.
int portOf(const QUrl& url) {
  return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

QString kindName(RefusedKind kind) {
  return kind == RefusedKind::redirect ? QStringLiteral("redirect") : QStringLiteral("foreignFile");
}
}  // namespace

AppManifest AppManifest::fromJson(const QByteArray& body) {
  // The decoded text is thrown away; the pass only detects invalid UTF-8. Such a body becomes a
  // null value, as does one that does not parse, and both fail the object check below.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)decoder.decode(body);
  const Json o = decoder.hasError()
                     ? Json()
                     : readJsonText(std::string_view(body.constData(), size_t(body.size()))).value_or(Json());
  if (!o.is_object())
    throw ManifestFormatError("manifest is not an object");
  AppManifest m;
  m.version = requiredText(o, "version").trimmed();
  // The version names the package file and the staged folder: digits and dots only.
  if (!isPlainVersion(m.version))
    badField("version");
  const QString url = requiredText(o, "url");
  // A relative address is still relative here; `fetchManifest` resolves it.
  m.url = QUrl(url, QUrl::StrictMode);
  if (!m.url.isValid())
    badField("url");
  m.sha256 = requiredText(o, "sha256").toLower();
  const auto size = o.find("size");
  // Large unsigned values are tested before the signed read, where 18446744073709551615 would turn
  // into -1. Zero and exactly 2147483648 (2 GiB) pass; a fraction such as 3.0 is not an integer
  // and fails.
  if (size == o.end() || !size->is_number_integer() ||
      (size->is_number_unsigned() && size->get<std::uint64_t>() > std::uint64_t(kMaxPackageBytes)) ||
      size->get<std::int64_t>() < 0 || size->get<std::int64_t>() > kMaxPackageBytes)
    badField("size");
  m.size = size->get<std::int64_t>();
  m.date = requiredText(o, "date");
  m.notes = noteList(o, "notes");
  m.notesUk = noteList(o, "notes_uk");
  return m;
}

// `what_` is built by `toString`, which reads `kind_`, so `kind_` must stay declared before it.
ManifestRefused::ManifestRefused(RefusedKind kind, std::optional<int> status, std::optional<QString> target)
    : kind_(kind), status_(status), target_(std::move(target)), what_(toString().toStdString()) {}

QString ManifestRefused::toString() const {
  return QStringLiteral("ManifestRefused(") + kindName(kind_) + QLatin1Char(')');
}

// No name lookup takes place: apart from "localhost", only a literal loopback address counts.
bool isLoopbackServer(const QUrl& url) {
  const QString host = url.host();
  if (host == QLatin1String("localhost"))
    return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

bool isPlainVersion(const QString& version) {
  return kVersionPattern.match(version).hasMatch();
}

// Compares major, minor and patch in turn: for 1.10.0 against 1.9.5 the first parts are equal,
// then "10" is longer than "9", so it is newer. Text that is not a version is never newer.
bool isNewer(const QString& version, const QString& current) {
  const auto a = kVersionPattern.match(version.trimmed());
  const auto b = kVersionPattern.match(current.trimmed());
  if (!a.hasMatch() || !b.hasMatch())
    return false;
  for (int i = 1; i <= 3; ++i) {
    // Compare as digit strings so that a huge number cannot overflow.
    QString x = a.captured(i), y = b.captured(i);
    // Leading zeros go, so that length stands for magnitude; one digit stays, so "0" is not
    // emptied.
    while (x.size() > 1 && x.startsWith(QLatin1Char('0')))
      x.remove(0, 1);
    while (y.size() > 1 && y.startsWith(QLatin1Char('0')))
      y.remove(0, 1);
    if (x.size() != y.size())
      return x.size() > y.size();
    if (x != y)
      return x > y;
  }
  return false;
}

// `client` and `timers` are held by reference across the wait and must outlive the task; the
// address and path are copied.
QCoro::Task<std::optional<AppManifest>> fetchManifest(QNetworkAccessManager& client, base::Timers& timers, QUrl server,
                                                      QString path) {
  // Plain http only towards this machine: tests and the local server.
  const bool plainLocal = server.scheme() == QLatin1String("http") && isLoopbackServer(server);
  if (server.scheme() != QLatin1String("https") && !plainLocal) {
    qCDebug(lcUpdate, "no update check: the server is not https");
    co_return std::nullopt;
  }
  QUrl address = server;
  address.setPath(path);
  address.setQuery(QString());
  address.setFragment(QString());

  QNetworkRequest request(address);
  // A redirect then comes back as a plain 3xx status, which is refused below.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = client.get(request);
  // Every way out, throws included, releases the reply through the event loop, as it may still be
  // delivering signals.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
  QPointer<QNetworkReply> guard(reply);
  auto timedOut = std::make_shared<bool>(false);
  auto timer = std::make_shared<base::TimerId>(0);
  auto expire = [guard, timedOut] {
    *timedOut = true;
    if (guard)
      guard->abort();
  };
  *timer = timers.start(kManifestHeadMs, expire);
  // The body is read only up to the cap: the reply's buffer stops there and a longer one is dropped.
  reply->setReadBufferSize(kMaxManifestBytes + 1);
  auto tooLarge = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [guard, tooLarge] {
    // The buffer holds one byte more than the cap, which tells a body of exactly 1048576 bytes
    // from a longer one.
    if (guard && guard->bytesAvailable() > kMaxManifestBytes && !*tooLarge) {
      *tooLarge = true;
      guard->abort();
    }
  });
  // Once the head arrives, the body gets a time limit of its own. The shared id is replaced too,
  // so the cancel after the wait hits the timer now running.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&timers, timer, expire] {
    timers.cancel(*timer);
    *timer = timers.start(kManifestBodyMs, expire);
  });
  co_await qCoro(reply).waitForFinished();
  timers.cancel(*timer);
  // Both flags come before the status: an aborted reply may already carry a 200 with only part of
  // the body.
  if (*timedOut)
    throw TimeoutFailure();
  if (*tooLarge)
    throw ManifestFormatError("manifest too large");
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Status 0 means that no HTTP answer came at all.
  if (status == 0)
    std::rethrow_exception(networkFailure(reply->error(), reply->errorString()));
  if (status == 404)
    co_return std::nullopt;
  if (status >= 300 && status <= 399) {
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
    std::optional<QString> target;
    if (location.isValid() && !location.host().isEmpty())
      target = location.host() + location.path();
    throw ManifestRefused(RefusedKind::redirect, status, target);
  }
  if (status != 200)
    throw HttpClientFailure("manifest status " + std::to_string(status));
  AppManifest manifest = AppManifest::fromJson(reply->readAll());
  // With the default path, a bare file name resolves to a file under /dl/app/.
  manifest.url = address.resolved(manifest.url);
  const bool schemeOk =
      manifest.url.scheme() == QLatin1String("https") || (plainLocal && manifest.url.scheme() == QLatin1String("http"));
  if (!schemeOk || manifest.url.host().compare(server.host(), Qt::CaseInsensitive) != 0 ||
      portOf(manifest.url) != portOf(server))
    throw ManifestRefused(RefusedKind::foreignFile);
  co_return manifest;
}

}  // namespace tovrin::app
