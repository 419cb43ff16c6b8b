/*
 * Downloads one voice message into memory under a size cap and a deadline. Both limits abort the
 * reply and note the cause in a shared Cut, which is read once the reply has finished and decides
 * the exception. Only after that do the network error, the HTTP status and the body count.
 */
#include "app/state/voice_player_fetch.h"

#include <memory>
#include <stdexcept>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <QCoro/QCoroNetworkReply>

#include "app/net/error_detail.h"

namespace tovrin::app {
namespace {

enum class Cut { none, tooLarge, tooSlow };

QCoro::Task<QByteArray> fetchCapped(QNetworkAccessManager* client, base::Timers* timers, QUrl uri) {
  QNetworkRequest request(uri);
  // Redirects are not followed: a 302 ends below as "voice message: HTTP 302".
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = client->get(request);
  const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply,
                                                                       [](QNetworkReply* r) { r->deleteLater(); });
  auto cut = std::make_shared<Cut>(Cut::none);
  QPointer<QNetworkReply> guard(reply);
  const base::TimerId deadline = timers->start(kVoiceNoteFetchMs, [guard, cut] {
    if (guard && guard->isRunning()) {
      *cut = Cut::tooSlow;
      // abort emits finished, so the cause has to be noted before it.
      guard->abort();
    }
  });
  const auto checkSize = [guard, cut] {
    if (!guard) {
      return;
    }
    const QVariant length = guard->header(QNetworkRequest::ContentLengthHeader);
    // Nothing is read until the end, so bytesAvailable is the whole body so far; a declared length
    // stops an oversized note before its bytes arrive.
    if (guard->bytesAvailable() > kVoiceNoteMaxBytes ||
        (length.isValid() && length.toLongLong() > kVoiceNoteMaxBytes)) {
      *cut = Cut::tooLarge;
      guard->abort();
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, checkSize);
  co_await reply;
  timers->cancel(deadline);
  if (*cut == Cut::tooLarge) {
    throw std::runtime_error("voice message: larger than 8 MiB");
  }
  if (*cut == Cut::tooSlow) {
    throw TimeoutFailure();
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Qt also reports an error for statuses such as 404. Status 0 means that no HTTP answer came,
  // which makes it a connection failure.
  if (reply->error() != QNetworkReply::NoError && status == 0) {
    throw SocketFailure(reply->errorString().toStdString());
  }
  if (status != 200) {
    throw std::runtime_error("voice message: HTTP " + std::to_string(status));
  }
  QByteArray body = reply->readAll();
  if (body.size() > kVoiceNoteMaxBytes) {
    throw std::runtime_error("voice message: larger than 8 MiB");
  }
  co_return body;
}

}  // namespace

VoicePlayer::Fetch voiceNoteFetch(QNetworkAccessManager& client, base::Timers& timers) {
  return [client = &client, timers = &timers](const QUrl& uri) { return fetchCapped(client, timers, uri); };
}

}  // namespace tovrin::app
