/*
 * Turns endpoint calls into single HTTP requests and their replies into typed records or an
 * ApiException. An endpoint builds a Call through jsonCall() or plainCall(), or by hand for raw
 * bytes, and go() passes it to run(), whose 2xx reply is then parsed into the record. QCoro tasks
 * start eagerly, so the request leaves when the endpoint is called, not when its task is awaited.
 * A status of 0 in the exception means that no complete answer was accepted; otherwise it is the
 * server's own status.
 */
#include "app/net/tovrin_api.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include <QCoro/QCoroNetworkReply>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "app/net/capped_body.h"
#include "app/net/error_detail.h"
#include "app/net/invite_link.h"
#include "app/proto/json_reader.h"

namespace tovrin::app {

namespace {
// The decoded text is thrown away: decoding only proves that the bytes are valid UTF-8, and the
// JSON reader then works on the original bytes. With Stateless, a sequence cut off at the end
// counts as an error instead of being held for a next call.
std::optional<Json> strictObject(const QByteArray& body) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)decoder.decode(body);
  if (decoder.hasError())
    return std::nullopt;
  std::optional<Json> value = readJsonText(std::string_view(body.constData(), size_t(body.size())));
  if (!value || !value->is_object())
    return std::nullopt;
  return value;
}

// Form encoding: letters, digits and -._~ stay, a space is "+", the rest "%XX" per UTF-8 byte.
QByteArray formEncode(const QString& text) {
  // Spaces are spared in the first step and swapped in the second. A plus sign in the text is
  // already "%2B" by then, so the two cannot be confused: "a b+c" becomes "a b%2Bc" and then
  // "a+b%2Bc".
  QByteArray out = text.toUtf8().toPercentEncoding(" ", "", '%');
  out.replace(' ', '+');
  return out;
}

// A value without a text form comes back empty, and uri() then writes its key alone.
QString queryText(const QVariant& value) {
  if (value.typeId() == QMetaType::LongLong)
    return QString::number(value.toLongLong());
  if (value.typeId() == QMetaType::Int)
    return QString::number(value.toInt());
  return value.toString();
}

// The error Qt sets on a whole reply for its status alone: that reply is the server's answer.
QNetworkReply::NetworkError errorOfStatus(int status) {
  // replyCame() compares this result for equality with the error Qt reports, so the table has to
  // agree with Qt's own mapping; a wrong entry would turn a server's answer into a "network"
  // failure. Statuses without a case fall to the ranges below: 502 gives UnknownServerError, 422
  // gives UnknownContentError and 302 gives NoError.
  switch (status) {
    case 400:
    case 418:
      return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
      return QNetworkReply::AuthenticationRequiredError;
    case 403:
      return QNetworkReply::ContentAccessDenied;
    case 404:
      return QNetworkReply::ContentNotFoundError;
    case 405:
      return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
      return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
      return QNetworkReply::ContentConflictError;
    case 410:
      return QNetworkReply::ContentGoneError;
    case 500:
      return QNetworkReply::InternalServerError;
    case 501:
      return QNetworkReply::OperationNotImplementedError;
    case 503:
      return QNetworkReply::ServiceUnavailableError;
    default:
      break;
  }
  if (status > 500)
    return QNetworkReply::UnknownServerError;
  if (status >= 400)
    return QNetworkReply::UnknownContentError;
  return QNetworkReply::NoError;
}

// Whether the server's reply came whole: a status, and no error beyond the one its status brings.
bool replyCame(int status, int error) {
  // The status is 0 when no HTTP status line arrived. A 404 with ContentNotFoundError came whole,
  // while a 200 with RemoteHostClosedError did not.
  return status != 0 && (error == QNetworkReply::NoError || error == errorOfStatus(status));
}
}  // namespace

std::exception_ptr networkFailure(int qtNetworkError, const QString& errorText) {
  const std::string text = errorText.toStdString();
  switch (static_cast<QNetworkReply::NetworkError>(qtNetworkError)) {
    case QNetworkReply::ConnectionRefusedError:
      return std::make_exception_ptr(SocketFailure(text, ECONNREFUSED));
    case QNetworkReply::TimeoutError:
      return std::make_exception_ptr(SocketFailure(text, ETIMEDOUT));
    // The text is fixed because run() also passes this code for a body it found too short itself,
    // when the reply's own error text would not speak of a closed connection.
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
  // These are Qt's enum values, not HTTP statuses: its protocol errors run from
  // ProtocolUnknownError, 301, to ProtocolFailure, 399. What is left, such as a host that was not
  // found, becomes a SocketFailure without an errno value.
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

// Expects `path` to begin with a slash and to be percent-encoded already. The server's path is
// read fully encoded and the joined path is set in StrictMode, so existing escapes are not encoded
// a second time. A server path of "/chat/" and "/login" give "/chat/login".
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
      // An empty value leaves out the equals sign too, so the pair q and "" is written as "q".
      if (!v.isEmpty())
        q += '=' + formEncode(v);
    }
    // formEncode() returns only ASCII, so the Latin-1 conversion loses nothing.
    url.setQuery(QString::fromLatin1(q), QUrl::StrictMode);
  }
  return url;
}

ApiHeaders TovrinApi::headers(bool auth, const std::optional<QByteArray>& contentType) const {
  ApiHeaders h{{"x-tovrin-version", version_.toUtf8()}};
  // Asking for auth on a client without a token is no error: the request goes out without the
  // header, and the server decides.
  if (auth && token_)
    h.append({"Authorization", "Bearer " + token_->toUtf8()});
  if (contentType)
    h.append({"content-type", *contentType});
  return h;
}

// The body's error and message count only when both are strings; otherwise the status and reason
// phrase stand in. A 404 with an HTML body therefore gives the code "http_404".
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
  // A 401 has the code "unauthorized" whatever the body says, so callers can test for one code;
  // only the message is taken from the body.
  if (reply.status == 401)
    return ApiException(401, QStringLiteral("unauthorized"), errorBody ? errorBody->second : reason);
  if (errorBody)
    return ApiException(reply.status, errorBody->first, errorBody->second);
  return ApiException(reply.status, QStringLiteral("http_%1").arg(reply.status), reason);
}

std::optional<Json> TovrinApi::replyObject(const QByteArray& body) {
  return strictObject(body);
}

// The endpoints are plain functions that return a task, so an error thrown here reaches the caller
// from the call itself, before there is a task to await. caughtCall() covers both ways of failing.
template <typename Body>
TovrinApi::Call TovrinApi::jsonCall(QByteArray method, const QString& path, bool auth, const Body& body,
                                    std::int64_t limitMs) const {
  auto json = body.toJson();
  // Only a value that may never be sent fails here: a caller's fault, not the server's.
  if (!json)
    throw std::logic_error(json.error().message);
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; with the default handler
  // dump() would throw. The -1 keeps the text on one line.
  return Call{std::move(method), uri(path), headers(auth, QByteArray("application/json")),
              QByteArray::fromStdString(json.value().dump(-1, ' ', false, Json::error_handler_t::replace)), limitMs};
}

TovrinApi::Call TovrinApi::plainCall(QByteArray method, const QString& path, const ApiQuery& query, bool auth,
                                     std::int64_t limitMs) const {
  return Call{std::move(method), uri(path, query), headers(auth), {}, limitMs};
}

// `call` is taken by value so that the coroutine frame owns the URL, headers and body across the
// suspension.
QCoro::Task<ApiReply> TovrinApi::run(QNetworkAccessManager& client, base::Timers& timers, Call call) {
  QNetworkRequest request(call.url);
  for (const auto& [name, value] : call.headers)
    request.setRawHeader(name, value);
  // Qt 6 would otherwise follow redirects by default. With the manual policy a 302 comes back as
  // an ordinary reply and ends below as failure(), with the code "http_302" unless its body names
  // another.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = call.body.isEmpty() && call.method == "GET"
                             ? client.get(request)
                             : client.sendCustomRequest(request, call.method, call.body);
  // Frees the reply on every way out, by return or by throw. Deletion is deferred because the
  // coroutine may be resumed from inside one of the reply's own signals.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
  // The timer callback shares this flag and holds a QPointer, so it touches neither the coroutine
  // frame nor a deleted reply, even when it fires late.
  auto timedOut = std::make_shared<bool>(false);
  auto* body = new CappedBody(*reply, kMaxReplyBytes);
  QPointer<QNetworkReply> guard(reply);
  const base::TimerId limit = timers.start(call.limitMs, [guard, timedOut] {
    *timedOut = true;
    if (guard)
      guard->abort();
  });
  co_await qCoro(reply).waitForFinished();
  timers.cancel(limit);

  // Tested first because abort() also ends the wait with an error on the reply, and without the
  // flag a timeout would be reported as a cancelled operation.
  if (*timedOut)
    throw ApiException(0, QStringLiteral("network"), ApiException::kTimeoutMessage);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Judged before reply->error() is looked at, so an oversized reply is classed by its status
  // alone. Outside 2xx the status still matters more than the lost body: a 401 stays
  // "unauthorized", and a 500 becomes "http_500".
  if (body->tooLarge()) {
    if (status >= 200 && status <= 299) {
      throw ApiException(status, QStringLiteral("bad_response"), ApiException::kBadResponseMessage);
    }
    throw failure({status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), {}});
  }
  const int error = reply->error();
  QByteArray data = body->take();
  // Qt may end an error reply on its status before it sees the connection close early, and so
  // give a cut body as a whole one; the length its head announced tells.
  bool announcedLength = false;
  const qint64 announced = reply->rawHeader("Content-Length").toLongLong(&announcedLength);
  // A reply to HEAD announces a length but carries no body, and with a Content-Encoding the length
  // counts the encoded bytes, so neither can be compared. Otherwise 500 bytes announced and 200
  // received means that the body was cut.
  const bool cut = announcedLength && call.method != "HEAD" && reply->rawHeader("Content-Encoding").isEmpty() &&
                   data.size() < announced;
  if (cut || !replyCame(status, error)) {
    // A cut body can come with a status and error that look whole, so the closed connection is put
    // in as the cause; in other cases Qt's own error is the cause.
    const int why = replyCame(status, error) ? int(QNetworkReply::RemoteHostClosedError) : error;
    throw ApiException(0, QStringLiteral("network"), errorDetailCore(networkFailure(why, reply->errorString())));
  }
  ApiReply got{status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), std::move(data)};
  if (status < 200 || status > 299)
    throw failure(got);
  co_return got;
}

// ---- endpoints ----

QCoro::Task<AuthResponse> TovrinApi::login(const QString& username, const QString& password) const {
  // Sent without the token even if this client holds one, as are the registration and password
  // reset calls below.
  return go<AuthResponse>(jsonCall("POST", "/login", false, LoginRequest{username, password}, timeoutMs_));
}

QCoro::Task<AuthResponse> TovrinApi::register_(const QString& inviteCode, const QString& username,
                                               const QString& password) const {
  return go<AuthResponse>(
      jsonCall("POST", "/register", false, RegisterRequest{inviteCode, username, password}, timeoutMs_));
}

QCoro::Task<PasswordResetAsked> TovrinApi::askPasswordReset(const QString& username) const {
  return go<PasswordResetAsked>(jsonCall("POST", "/password-reset", false, PasswordResetRequest{username}, timeoutMs_));
}

QCoro::Task<PasswordResetState> TovrinApi::passwordResetState(const QString& resetId) const {
  // The id is encoded here because uri() takes its path as already encoded.
  return go<PasswordResetState>(plainCall("GET", "/password-reset/" + encodeComponent(resetId), {}, false, timeoutMs_));
}

QCoro::Task<AuthResponse> TovrinApi::completePasswordReset(const QString& resetId, const QString& password) const {
  return go<AuthResponse>(jsonCall("POST", "/password-reset/" + encodeComponent(resetId) + "/complete", false,
                                   PasswordResetComplete{password}, timeoutMs_));
}

QCoro::Task<Profile> TovrinApi::putProfile(const ProfileUpdate& update) const {
  return go<Profile>(jsonCall("PUT", "/profile", true, update, timeoutMs_));
}

QCoro::Task<InvitesResponse> TovrinApi::invites() const {
  return go<InvitesResponse>(plainCall("GET", "/invites", {}, true, timeoutMs_));
}

QCoro::Task<InviteCode> TovrinApi::createInvite() const {
  return go<InviteCode>(plainCall("POST", "/invites", {}, true, timeoutMs_));
}

QCoro::Task<Diagnostics> TovrinApi::diagnostics() const {
  return go<Diagnostics>(plainCall("GET", "/diagnostics", {}, true, timeoutMs_));
}

QCoro::Task<Channel> TovrinApi::createChannel(const QString& name, ChannelKind kind) const {
  return go<Channel>(jsonCall("POST", "/channels", true, NewChannel{name, kind}, timeoutMs_));
}

QCoro::Task<Channel> TovrinApi::renameChannel(std::int64_t channelId, const QString& name) const {
  return go<Channel>(
      jsonCall("PATCH", QStringLiteral("/channels/%1").arg(channelId), true, RenameChannel{name}, timeoutMs_));
}

QCoro::Task<HistoryResponse> TovrinApi::history(std::int64_t channelId, std::optional<std::int64_t> before,
                                                std::optional<std::int64_t> limit) const {
  ApiQuery query;
  // An absent bound is left out of the query altogether; with both given it reads
  // "before=120&limit=50". The qlonglong type matches the LongLong test in queryText(), whereas
  // std::int64_t may be plain long, which is a different QVariant type.
  if (before)
    query.emplace_back(QStringLiteral("before"), QVariant::fromValue<qlonglong>(*before));
  if (limit)
    query.emplace_back(QStringLiteral("limit"), QVariant::fromValue<qlonglong>(*limit));
  return go<HistoryResponse>(
      plainCall("GET", QStringLiteral("/channels/%1/messages").arg(channelId), query, true, timeoutMs_));
}

QCoro::Task<HistoryResponse> TovrinApi::pins(std::int64_t channelId) const {
  return go<HistoryResponse>(
      plainCall("GET", QStringLiteral("/channels/%1/pins").arg(channelId), {}, true, timeoutMs_));
}

QCoro::Task<HistoryResponse> TovrinApi::search(std::int64_t channelId, const QString& text) const {
  return go<HistoryResponse>(plainCall("GET", QStringLiteral("/channels/%1/search").arg(channelId),
                                       {{QStringLiteral("q"), text}}, true, timeoutMs_));
}

QCoro::Task<Attachment> TovrinApi::upload(const QByteArray& bytes, const QString& mediaType,
                                          const std::optional<QString>& name) const {
  ApiQuery query;
  if (name)
    query.emplace_back(QStringLiteral("name"), *name);
  // Built by hand because the body is raw bytes with their own media type, and because it gets the
  // upload limit, by default 120 s against 15 s for ordinary calls.
  return go<Attachment>(
      Call{"POST", uri(QStringLiteral("/upload"), query), headers(true, mediaType.toUtf8()), bytes, uploadTimeoutMs_});
}

QUrl TovrinApi::fileUri(const QString& id) const {
  // Only builds the address: nothing is sent, and the token is not part of it, so whoever fetches
  // the file has to supply the headers.
  return uri(QStringLiteral("/files/") + encodeComponent(id));
}

QCoro::Task<FeedbackListResponse> TovrinApi::feedback() const {
  return go<FeedbackListResponse>(plainCall("GET", "/feedback", {}, true, timeoutMs_));
}

QCoro::Task<Feedback> TovrinApi::postFeedback(const NewFeedback& item) const {
  return go<Feedback>(jsonCall("POST", "/feedback", true, item, timeoutMs_));
}

QCoro::Task<Feedback> TovrinApi::voteFeedback(std::int64_t feedbackId) const {
  return go<Feedback>(plainCall("POST", QStringLiteral("/feedback/%1/vote").arg(feedbackId), {}, true, timeoutMs_));
}

QCoro::Task<ReportCreated> TovrinApi::postReport(const NewReport& report) const {
  return go<ReportCreated>(jsonCall("POST", "/reports", true, report, timeoutMs_));
}

QCoro::Task<LogUploadCreated> TovrinApi::postLogs(const NewLogUpload& upload) const {
  // Uses the fixed limit of 60 s, so the timeouts given to the constructor have no effect on this
  // call.
  return go<LogUploadCreated>(jsonCall("POST", "/logs", true, upload, kLogUploadTimeoutMs));
}

}  // namespace tovrin::app
