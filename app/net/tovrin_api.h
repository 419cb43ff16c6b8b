#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "app/net/api_exception.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_records.h"
#include "base/clock.h"
#include "tovrin/version.h"

class QNetworkAccessManager;

namespace tovrin::app {

/// Query parameters in the order they are written.
using ApiQuery = std::vector<std::pair<QString, QVariant>>;
using ApiHeaders = QList<QPair<QByteArray, QByteArray>>;

/// A reply as it came off the wire.
struct ApiReply {
  int status = 0;
  QByteArray reason;
  QByteArray body;
};

/// The REST client. Holds no state between calls and is cheap to make; the HTTP client and the
/// timers are borrowed and must outlive every call started. Each call sends one request, with no
/// retries and no redirects followed (so the token never reaches another origin), and fails with
/// ApiException.
class TovrinApi {
 public:
  static constexpr const char* kVersion = kProductVersion;
  static constexpr std::int64_t kTimeoutMs = 15000;
  static constexpr std::int64_t kUploadTimeoutMs = 120000;
  static constexpr std::int64_t kLogUploadTimeoutMs = 60000;
  /// Replies above this size are not read to the end.
  static constexpr qint64 kMaxReplyBytes = 32 * 1024 * 1024;

  TovrinApi(QUrl server, QNetworkAccessManager& client, std::optional<QString> token, base::Timers& timers,
            QString version = QString::fromLatin1(kVersion), std::int64_t timeoutMs = kTimeoutMs,
            std::int64_t uploadTimeoutMs = kUploadTimeoutMs);

  // Account, profile, invites and diagnostics.
  QCoro::Task<AuthResponse> login(const QString& username, const QString& password) const;
  /// `register` in the protocol; the name is a keyword here.
  QCoro::Task<AuthResponse> register_(const QString& inviteCode, const QString& username,
                                      const QString& password) const;
  QCoro::Task<PasswordResetAsked> askPasswordReset(const QString& username) const;
  QCoro::Task<PasswordResetState> passwordResetState(const QString& resetId) const;
  QCoro::Task<AuthResponse> completePasswordReset(const QString& resetId, const QString& password) const;
  QCoro::Task<Profile> putProfile(const ProfileUpdate& update) const;
  QCoro::Task<InvitesResponse> invites() const;
  QCoro::Task<InviteCode> createInvite() const;
  QCoro::Task<Diagnostics> diagnostics() const;

  // Channels, history, pins, search, uploads and files.
  QCoro::Task<Channel> createChannel(const QString& name, ChannelKind kind) const;
  QCoro::Task<Channel> renameChannel(std::int64_t channelId, const QString& name) const;
  QCoro::Task<HistoryResponse> history(std::int64_t channelId, std::optional<std::int64_t> before = std::nullopt,
                                       std::optional<std::int64_t> limit = std::nullopt) const;
  QCoro::Task<HistoryResponse> pins(std::int64_t channelId) const;
  QCoro::Task<HistoryResponse> search(std::int64_t channelId, const QString& text) const;
  QCoro::Task<Attachment> upload(const QByteArray& bytes, const QString& mediaType,
                                 const std::optional<QString>& name = std::nullopt) const;
  QUrl fileUri(const QString& id) const;

  // Feedback, problem reports and log uploads.
  QCoro::Task<FeedbackListResponse> feedback() const;
  QCoro::Task<Feedback> postFeedback(const NewFeedback& item) const;
  QCoro::Task<Feedback> voteFeedback(std::int64_t feedbackId) const;
  QCoro::Task<ReportCreated> postReport(const NewReport& report) const;
  QCoro::Task<LogUploadCreated> postLogs(const NewLogUpload& upload) const;

  // The shared steps, open for tests.
  QUrl uri(const QString& path, const ApiQuery& query = {}) const;
  ApiHeaders headers(bool auth, const std::optional<QByteArray>& contentType = std::nullopt) const;
  static ApiException failure(const ApiReply& reply);
  /// The 2xx reply read as R; ApiException "bad_response" when it is not a JSON object R can read.
  template <typename R>
  static R parse(const ApiReply& reply) {
    if (auto body = replyObject(reply.body)) {
      if (auto record = R::fromJson(*body))
        return std::move(record).value();
    }
    throw ApiException(reply.status, QStringLiteral("bad_response"), ApiException::kBadResponseMessage);
  }
  /// Strict UTF-8, JSON, and an object; none otherwise.
  static std::optional<Json> replyObject(const QByteArray& body);

  const QUrl& server() const { return server_; }
  const std::optional<QString>& token() const { return token_; }

 private:
  struct Call {
    QByteArray method;
    QUrl url;
    ApiHeaders headers;
    QByteArray body;
    std::int64_t limitMs;
  };
  template <typename Body>
  Call jsonCall(QByteArray method, const QString& path, bool auth, const Body& body, std::int64_t limitMs) const;
  Call plainCall(QByteArray method, const QString& path, const ApiQuery& query, bool auth, std::int64_t limitMs) const;
  /// Runs one call up to its 2xx reply; static so that a client dropped while a call is out
  /// leaves nothing dangling.
  static QCoro::Task<ApiReply> run(QNetworkAccessManager& client, base::Timers& timers, Call call);
  template <typename R>
  static QCoro::Task<R> read(QCoro::Task<ApiReply> pending) {
    const ApiReply reply = co_await std::move(pending);
    co_return parse<R>(reply);
  }
  template <typename R>
  QCoro::Task<R> go(Call call) const {
    return read<R>(run(client_, timers_, std::move(call)));
  }

  QUrl server_;
  QNetworkAccessManager& client_;
  std::optional<QString> token_;
  base::Timers& timers_;
  QString version_;
  std::int64_t timeoutMs_;
  std::int64_t uploadTimeoutMs_;
};

/// The failure value behind a network-level error of a Qt reply (for its one-line detail).
std::exception_ptr networkFailure(int qtNetworkError, const QString& errorText);

}  // namespace tovrin::app
