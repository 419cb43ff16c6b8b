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
#include "base/clock.h"

class QNetworkAccessManager;

namespace tovrin::app {

using ApiJson = nlohmann::ordered_json;
/// Query parameters in the order they are written.
using ApiQuery = std::vector<std::pair<QString, QVariant>>;
using ApiHeaders = QList<QPair<QByteArray, QByteArray>>;

/// A reply as it came off the wire.
struct ApiReply {
  int status = 0;
  QByteArray reason;
  QByteArray body;
};

/// What a 2xx reply must hold for its call: the keys that are required, and their JSON types.
struct ReplyShape {
  enum class Type { string, integer, boolean, object, array, objectArray };
  std::vector<std::pair<const char*, Type>> required;
};

/// The REST client. Holds no state between calls and is cheap to make; the HTTP client and the
/// timers are borrowed and must outlive every call started. Each call sends one request, with no
/// retries and no redirects followed (so the token never reaches another origin), and fails with
/// ApiException.
class TovrinApi {
 public:
  static constexpr const char* kVersion = "0.205.0";
  static constexpr std::int64_t kTimeoutMs = 15000;
  static constexpr std::int64_t kUploadTimeoutMs = 120000;
  static constexpr std::int64_t kLogUploadTimeoutMs = 60000;
  /// Replies above this size are not read to the end.
  static constexpr qint64 kMaxReplyBytes = 32 * 1024 * 1024;

  TovrinApi(QUrl server, QNetworkAccessManager& client, std::optional<QString> token, base::Timers& timers,
            QString version = QString::fromLatin1(kVersion), std::int64_t timeoutMs = kTimeoutMs,
            std::int64_t uploadTimeoutMs = kUploadTimeoutMs);

  // Account, profile, invites and diagnostics.
  QCoro::Task<ApiJson> login(const QString& username, const QString& password) const;
  QCoro::Task<ApiJson> register_(const QString& inviteCode, const QString& username, const QString& password) const;
  QCoro::Task<ApiJson> askPasswordReset(const QString& username) const;
  QCoro::Task<ApiJson> passwordResetState(const QString& resetId) const;
  QCoro::Task<ApiJson> completePasswordReset(const QString& resetId, const QString& password) const;
  /// `update`: the profile update body as written by its record.
  QCoro::Task<ApiJson> putProfile(const ApiJson& update) const;
  QCoro::Task<ApiJson> invites() const;
  QCoro::Task<ApiJson> createInvite() const;
  QCoro::Task<ApiJson> diagnostics() const;

  // Channels, history, pins, search, uploads and files.
  QCoro::Task<ApiJson> createChannel(const QString& name, const QString& kind) const;
  QCoro::Task<ApiJson> renameChannel(std::int64_t channelId, const QString& name) const;
  QCoro::Task<ApiJson> history(std::int64_t channelId, std::optional<std::int64_t> before = std::nullopt,
                               std::optional<std::int64_t> limit = std::nullopt) const;
  QCoro::Task<ApiJson> pins(std::int64_t channelId) const;
  QCoro::Task<ApiJson> search(std::int64_t channelId, const QString& text) const;
  QCoro::Task<ApiJson> upload(const QByteArray& bytes, const QString& mediaType,
                              const std::optional<QString>& name = std::nullopt) const;
  QUrl fileUri(const QString& id) const;

  // Feedback, problem reports and log uploads (bodies as written by their records).
  QCoro::Task<ApiJson> feedback() const;
  QCoro::Task<ApiJson> postFeedback(const ApiJson& newFeedback) const;
  QCoro::Task<ApiJson> voteFeedback(std::int64_t feedbackId) const;
  QCoro::Task<ApiJson> postReport(const ApiJson& newReport) const;
  QCoro::Task<ApiJson> postLogs(const ApiJson& newLogUpload) const;

  // The shared steps, open for tests.
  QUrl uri(const QString& path, const ApiQuery& query = {}) const;
  ApiHeaders headers(bool auth, const std::optional<QByteArray>& contentType = std::nullopt) const;
  static ApiException failure(const ApiReply& reply);
  /// The reply's JSON object when it fits `shape`; ApiException "bad_response" otherwise.
  static ApiJson parse(const ApiReply& reply, const ReplyShape& shape);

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
  QCoro::Task<ApiJson> json(QByteArray method, const QString& path, const ApiQuery& query, bool auth,
                            const std::optional<ApiJson>& body, std::int64_t limitMs, ReplyShape shape) const;
  /// Runs one call; static so that a client dropped while a call is out leaves nothing dangling.
  static QCoro::Task<ApiJson> run(QNetworkAccessManager& client, base::Timers& timers, Call call, ReplyShape shape);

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
