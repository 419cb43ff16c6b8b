#include "app/net/tovrin_api.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include <QCoro/QCoroNetworkReply>
#include <cerrno>
#include <memory>

#include "app/net/error_detail.h"
#include "app/net/invite_link.h"

namespace tovrin::app {

namespace {
using Type = ReplyShape::Type;

const ReplyShape kAuth{{{"token", Type::string}, {"user", Type::object}}};
const ReplyShape kResetAsked{{{"id", Type::string}, {"code", Type::string}, {"expires_in_secs", Type::integer}}};
const ReplyShape kResetState{{{"state", Type::string}}};
const ReplyShape kProfile{{{"user", Type::integer}}};
const ReplyShape kInvites{{{"invites", Type::objectArray}}};
const ReplyShape kInviteCode{{{"code", Type::string}}};
const ReplyShape kAny{};
const ReplyShape kChannel{
    {{"id", Type::integer}, {"name", Type::string}, {"kind", Type::string}, {"position", Type::integer}}};
const ReplyShape kHistory{{{"messages", Type::objectArray}, {"has_more", Type::boolean}}};
const ReplyShape kAttachment{{{"id", Type::string},
                              {"name", Type::string},
                              {"mime", Type::string},
                              {"size", Type::integer},
                              {"width", Type::integer},
                              {"height", Type::integer}}};
const ReplyShape kFeedbackList{{{"items", Type::objectArray}}};
const ReplyShape kFeedback{{{"id", Type::integer},
                            {"author_id", Type::integer},
                            {"author", Type::string},
                            {"kind", Type::string},
                            {"title", Type::string},
                            {"body", Type::string},
                            {"client_version", Type::string},
                            {"status", Type::string},
                            {"votes", Type::integer},
                            {"voted", Type::boolean},
                            {"created_at", Type::integer},
                            {"updated_at", Type::integer}}};
const ReplyShape kCreated{{{"id", Type::integer}}};

bool fits(const ApiJson& value, Type type) {
  switch (type) {
    case Type::string:
      return value.is_string();
    case Type::integer:
      return value.is_number_integer();
    case Type::boolean:
      return value.is_boolean();
    case Type::object:
      return value.is_object();
    case Type::array:
      return value.is_array();
    case Type::objectArray:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const ApiJson& v) { return v.is_object(); });
  }
  return false;
}

std::optional<ApiJson> strictObject(const QByteArray& body) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)decoder.decode(body);
  if (decoder.hasError())
    return std::nullopt;
  ApiJson value = ApiJson::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (!value.is_object())
    return std::nullopt;
  return value;
}

// Form encoding: letters, digits and -._~ stay, a space is "+", the rest "%XX" per UTF-8 byte.
QByteArray formEncode(const QString& text) {
  QByteArray out = text.toUtf8().toPercentEncoding(" ", "", '%');
  out.replace(' ', '+');
  return out;
}

QString queryText(const QVariant& value) {
  if (value.typeId() == QMetaType::LongLong)
    return QString::number(value.toLongLong());
  if (value.typeId() == QMetaType::Int)
    return QString::number(value.toInt());
  return value.toString();
}

bool isTransportError(int error) {
  return (error >= 1 && error <= 199) || (error >= 301 && error <= 399);
}
}  // namespace

std::exception_ptr networkFailure(int qtNetworkError, const QString& errorText) {
  const std::string text = errorText.toStdString();
  switch (static_cast<QNetworkReply::NetworkError>(qtNetworkError)) {
    case QNetworkReply::ConnectionRefusedError:
      return std::make_exception_ptr(SocketFailure(text, ECONNREFUSED));
    case QNetworkReply::TimeoutError:
      return std::make_exception_ptr(SocketFailure(text, ETIMEDOUT));
    case QNetworkReply::RemoteHostClosedError:
      return std::make_exception_ptr(HttpClientFailure("connection closed before the reply was complete"));
    case QNetworkReply::SslHandshakeFailedError:
      return std::make_exception_ptr(TlsFailure(QStringLiteral("handshake"), text));
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
      return std::make_exception_ptr(HttpClientFailure(text));
    default:
      break;
  }
  if (qtNetworkError >= 301 && qtNetworkError <= 399)
    return std::make_exception_ptr(HttpProtocolFailure(text));
  return std::make_exception_ptr(SocketFailure(text));
}

TovrinApi::TovrinApi(QUrl server, QNetworkAccessManager& client, std::optional<QString> token, base::Timers& timers,
                     QString version, std::int64_t timeoutMs, std::int64_t uploadTimeoutMs)
    : server_(std::move(server)),
      client_(client),
      token_(std::move(token)),
      timers_(timers),
      version_(std::move(version)),
      timeoutMs_(timeoutMs),
      uploadTimeoutMs_(uploadTimeoutMs) {}

QUrl TovrinApi::uri(const QString& path, const ApiQuery& query) const {
  QString base = server_.path(QUrl::FullyEncoded);
  if (base.endsWith(QLatin1Char('/')))
    base.chop(1);
  QUrl url = server_;
  url.setFragment(QString());
  url.setPath(base + path, QUrl::StrictMode);
  if (!query.empty()) {
    QByteArray q;
    for (const auto& [key, value] : query) {
      if (!q.isEmpty())
        q += '&';
      q += formEncode(key);
      const QString v = queryText(value);
      if (!v.isEmpty())
        q += '=' + formEncode(v);
    }
    url.setQuery(QString::fromLatin1(q), QUrl::StrictMode);
  }
  return url;
}

ApiHeaders TovrinApi::headers(bool auth, const std::optional<QByteArray>& contentType) const {
  ApiHeaders h{{"x-tovrin-version", version_.toUtf8()}};
  if (auth && token_)
    h.append({"Authorization", "Bearer " + token_->toUtf8()});
  if (contentType)
    h.append({"content-type", *contentType});
  return h;
}

ApiException TovrinApi::failure(const ApiReply& reply) {
  std::optional<std::pair<QString, QString>> errorBody;
  if (const auto body = strictObject(reply.body)) {
    const auto e = body->find("error");
    const auto m = body->find("message");
    if (e != body->end() && e->is_string() && m != body->end() && m->is_string()) {
      errorBody = {{QString::fromStdString(e->get<std::string>()), QString::fromStdString(m->get<std::string>())}};
    }
  }
  const QString reason = QString::fromUtf8(reply.reason);
  if (reply.status == 401)
    return ApiException(401, QStringLiteral("unauthorized"), errorBody ? errorBody->second : reason);
  if (errorBody)
    return ApiException(reply.status, errorBody->first, errorBody->second);
  return ApiException(reply.status, QStringLiteral("http_%1").arg(reply.status), reason);
}

ApiJson TovrinApi::parse(const ApiReply& reply, const ReplyShape& shape) {
  auto body = strictObject(reply.body);
  bool good = body.has_value();
  for (const auto& [key, type] : shape.required) {
    if (!good)
      break;
    const auto it = body->find(key);
    good = it != body->end() && fits(*it, type);
  }
  if (!good)
    throw ApiException(reply.status, QStringLiteral("bad_response"), ApiException::kBadResponseMessage);
  return std::move(*body);
}

QCoro::Task<ApiJson> TovrinApi::json(QByteArray method, const QString& path, const ApiQuery& query, bool auth,
                                     const std::optional<ApiJson>& body, std::int64_t limitMs, ReplyShape shape) const {
  Call call{std::move(method), uri(path, query), {}, {}, limitMs};
  if (body) {
    call.headers = headers(auth, QByteArray("application/json"));
    call.body = QByteArray::fromStdString(body->dump(-1, ' ', false, ApiJson::error_handler_t::replace));
  } else {
    call.headers = headers(auth);
  }
  return run(client_, timers_, std::move(call), std::move(shape));
}

QCoro::Task<ApiJson> TovrinApi::run(QNetworkAccessManager& client, base::Timers& timers, Call call, ReplyShape shape) {
  QNetworkRequest request(call.url);
  for (const auto& [name, value] : call.headers)
    request.setRawHeader(name, value);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = call.body.isEmpty() && call.method == "GET"
                             ? client.get(request)
                             : client.sendCustomRequest(request, call.method, call.body);
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
  auto timedOut = std::make_shared<bool>(false);
  auto tooLarge = std::make_shared<bool>(false);
  QPointer<QNetworkReply> guard(reply);
  const base::TimerId limit = timers.start(call.limitMs, [guard, timedOut] {
    *timedOut = true;
    if (guard)
      guard->abort();
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [guard, tooLarge](qint64 received, qint64 total) {
    if (guard && (received > kMaxReplyBytes || total > kMaxReplyBytes)) {
      *tooLarge = true;
      guard->abort();
    }
  });
  co_await qCoro(reply).waitForFinished();
  timers.cancel(limit);

  if (*timedOut)
    throw ApiException(0, QStringLiteral("network"), ApiException::kTimeoutMessage);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (*tooLarge) {
    if (status >= 200 && status <= 299) {
      throw ApiException(status, QStringLiteral("bad_response"), ApiException::kBadResponseMessage);
    }
    throw failure({status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), {}});
  }
  const int error = reply->error();
  if (status == 0 || isTransportError(error)) {
    const QString detail = errorDetailCore(networkFailure(error, reply->errorString()));
    throw ApiException(0, QStringLiteral("network"), detail);
  }
  ApiReply got{status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), reply->readAll()};
  if (status < 200 || status > 299)
    throw failure(got);
  co_return parse(got, shape);
}

// ---- endpoints ----

QCoro::Task<ApiJson> TovrinApi::login(const QString& username, const QString& password) const {
  return json("POST", "/login", {}, false,
              ApiJson{{"username", username.toStdString()}, {"password", password.toStdString()}}, timeoutMs_, kAuth);
}

QCoro::Task<ApiJson> TovrinApi::register_(const QString& inviteCode, const QString& username,
                                          const QString& password) const {
  return json("POST", "/register", {}, false,
              ApiJson{{"invite_code", inviteCode.toStdString()},
                      {"username", username.toStdString()},
                      {"password", password.toStdString()}},
              timeoutMs_, kAuth);
}

QCoro::Task<ApiJson> TovrinApi::askPasswordReset(const QString& username) const {
  return json("POST", "/password-reset", {}, false, ApiJson{{"username", username.toStdString()}}, timeoutMs_,
              kResetAsked);
}

QCoro::Task<ApiJson> TovrinApi::passwordResetState(const QString& resetId) const {
  return json("GET", "/password-reset/" + encodeComponent(resetId), {}, false, std::nullopt, timeoutMs_, kResetState);
}

QCoro::Task<ApiJson> TovrinApi::completePasswordReset(const QString& resetId, const QString& password) const {
  return json("POST", "/password-reset/" + encodeComponent(resetId) + "/complete", {}, false,
              ApiJson{{"password", password.toStdString()}}, timeoutMs_, kAuth);
}

QCoro::Task<ApiJson> TovrinApi::putProfile(const ApiJson& update) const {
  return json("PUT", "/profile", {}, true, update, timeoutMs_, kProfile);
}

QCoro::Task<ApiJson> TovrinApi::invites() const {
  return json("GET", "/invites", {}, true, std::nullopt, timeoutMs_, kInvites);
}

QCoro::Task<ApiJson> TovrinApi::createInvite() const {
  return json("POST", "/invites", {}, true, std::nullopt, timeoutMs_, kInviteCode);
}

QCoro::Task<ApiJson> TovrinApi::diagnostics() const {
  return json("GET", "/diagnostics", {}, true, std::nullopt, timeoutMs_, kAny);
}

QCoro::Task<ApiJson> TovrinApi::createChannel(const QString& name, const QString& kind) const {
  return json("POST", "/channels", {}, true, ApiJson{{"name", name.toStdString()}, {"kind", kind.toStdString()}},
              timeoutMs_, kChannel);
}

QCoro::Task<ApiJson> TovrinApi::renameChannel(std::int64_t channelId, const QString& name) const {
  return json("PATCH", QStringLiteral("/channels/%1").arg(channelId), {}, true, ApiJson{{"name", name.toStdString()}},
              timeoutMs_, kChannel);
}

QCoro::Task<ApiJson> TovrinApi::history(std::int64_t channelId, std::optional<std::int64_t> before,
                                        std::optional<std::int64_t> limit) const {
  ApiQuery query;
  if (before)
    query.emplace_back(QStringLiteral("before"), QVariant::fromValue<qlonglong>(*before));
  if (limit)
    query.emplace_back(QStringLiteral("limit"), QVariant::fromValue<qlonglong>(*limit));
  return json("GET", QStringLiteral("/channels/%1/messages").arg(channelId), query, true, std::nullopt, timeoutMs_,
              kHistory);
}

QCoro::Task<ApiJson> TovrinApi::pins(std::int64_t channelId) const {
  return json("GET", QStringLiteral("/channels/%1/pins").arg(channelId), {}, true, std::nullopt, timeoutMs_, kHistory);
}

QCoro::Task<ApiJson> TovrinApi::search(std::int64_t channelId, const QString& text) const {
  return json("GET", QStringLiteral("/channels/%1/search").arg(channelId), {{QStringLiteral("q"), text}}, true,
              std::nullopt, timeoutMs_, kHistory);
}

QCoro::Task<ApiJson> TovrinApi::upload(const QByteArray& bytes, const QString& mediaType,
                                       const std::optional<QString>& name) const {
  ApiQuery query;
  if (name)
    query.emplace_back(QStringLiteral("name"), *name);
  Call call{"POST", uri(QStringLiteral("/upload"), query), headers(true, mediaType.toUtf8()), bytes, uploadTimeoutMs_};
  return run(client_, timers_, std::move(call), kAttachment);
}

QUrl TovrinApi::fileUri(const QString& id) const {
  return uri(QStringLiteral("/files/") + encodeComponent(id));
}

QCoro::Task<ApiJson> TovrinApi::feedback() const {
  return json("GET", "/feedback", {}, true, std::nullopt, timeoutMs_, kFeedbackList);
}

QCoro::Task<ApiJson> TovrinApi::postFeedback(const ApiJson& newFeedback) const {
  return json("POST", "/feedback", {}, true, newFeedback, timeoutMs_, kFeedback);
}

QCoro::Task<ApiJson> TovrinApi::voteFeedback(std::int64_t feedbackId) const {
  return json("POST", QStringLiteral("/feedback/%1/vote").arg(feedbackId), {}, true, std::nullopt, timeoutMs_,
              kFeedback);
}

QCoro::Task<ApiJson> TovrinApi::postReport(const ApiJson& newReport) const {
  return json("POST", "/reports", {}, true, newReport, timeoutMs_, kCreated);
}

QCoro::Task<ApiJson> TovrinApi::postLogs(const ApiJson& newLogUpload) const {
  return json("POST", "/logs", {}, true, newLogUpload, kLogUploadTimeoutMs, kCreated);
}

}  // namespace tovrin::app
