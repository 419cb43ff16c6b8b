/*
 * Collects a reply's body under a byte cap, testing the announced length when headers arrive and
 * the real length after each read. Both tests meet in check(), which drops the body and aborts the
 * reply.
 */
#include "app/net/capped_body.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace tovrin::app {

CappedBody::CappedBody(QNetworkReply& reply, qint64 maxBytes) : QObject(&reply), reply_(reply), maxBytes_(maxBytes) {
  reply.setReadBufferSize(kWindowBytes);
  connect(&reply, &QNetworkReply::metaDataChanged, this, [this] {
    bool known = false;
    const qint64 announced = reply_.header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known)
      check(announced);
  });
  connect(&reply, &QNetworkReply::readyRead, this, [this] { readIn(); });
}

void CappedBody::readIn() {
  if (tooLarge_)
    return;
  // Only what still fits is read: one byte past the cap is enough to know.
  const qint64 room = maxBytes_ + 1 - body_.size();
  // With a cap of 10 and 8 bytes held, room is 3: reading all 3 gives 11, which check() refuses.
  body_ += reply_.read(std::min(room, reply_.bytesAvailable()));
  check(body_.size());
}

void CappedBody::check(qint64 size) {
  if (tooLarge_ || size <= maxBytes_)
    return;
  // Set before abort(), which can emit signals at once; a handler that calls back in then finds
  // the flag and reads nothing more.
  tooLarge_ = true;
  body_ = QByteArray();
  reply_.abort();
}

QByteArray CappedBody::take() {
  readIn();
  return tooLarge_ ? QByteArray() : std::move(body_);
}

}  // namespace tovrin::app
