/*
 * Downloads pictures, decodes them on a worker thread and keeps the results in a cache. Requests
 * for the same address and width share one download: fetch queues each caller under a key, and
 * finish answers them all. Failures take the same path with a null image.
 */
#include "app/ui/chat/http_images.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtConcurrent/QtConcurrentRun>

#include "app/net/capped_body.h"

namespace tovrin::app {

// Costs are counted in KiB to fit the cache's int, so the 64 MiB bound is 65536.
HttpImages::HttpImages(QNetworkAccessManager& network, QObject* parent)
    : QObject(parent), network_(network), cache_(static_cast<int>(kCacheBytes / 1024)) {}

QImage HttpImages::decode(const QByteArray& bytes, int width) {
  QByteArray data = bytes;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize own = reader.size();
  if (width > 0 && own.isValid() && own.width() > width) {
    // A 4000x3000 picture asked for at 400 is read as 400x300. The 64-bit product avoids overflow,
    // and the minimum of 1 keeps a very flat picture from rounding to height 0.
    reader.setScaledSize(QSize(width, std::max(1, static_cast<int>(qint64(own.height()) * width / own.width()))));
  }
  // Lying types and bombs end here, within the reader's allocation limit.
  return reader.read();
}

void HttpImages::fetch(const QUrl& url, int decodeWidth, QObject* context, std::function<void(const QImage&)> done) {
  // The width is part of the key, so one address at two widths is downloaded and cached twice.
  const QString key = url.toString() + QLatin1Char(' ') + QString::number(decodeWidth);
  if (const QImage* hit = cache_.object(key)) {
    done(*hit);
    return;
  }
  auto& waiters = waiting_[key];
  waiters.append(Waiter{context, std::move(done)});
  if (waiters.size() > 1) {
    return;  // on its way already
  }
  if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
    finish(key, QImage());
    return;
  }
  QNetworkRequest request(url);
  request.setTransferTimeout(30000);
  QNetworkReply* reply = network_.get(request);
  auto* body = new CappedBody(*reply, kMaxDownloadBytes);
  connect(reply, &QNetworkReply::finished, this, [this, reply, body, key, decodeWidth] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError || body->tooLarge()) {
      finish(key, QImage());
      return;
    }
    const QByteArray bytes = body->take();
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, key] {
      watcher->deleteLater();
      finish(key, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([bytes, decodeWidth] { return decode(bytes, decodeWidth); }));
  });
}

void HttpImages::shrink() {
  // Lowering the limit evicts at once; raising it again brings nothing back but lets the cache
  // refill.
  cache_.setMaxCost(static_cast<int>(kQuietCacheBytes / 1024));
  cache_.setMaxCost(static_cast<int>(kCacheBytes / 1024));
}

void HttpImages::finish(const QString& key, const QImage& image) {
  // Failures are not cached, so a later fetch tries again.
  if (!image.isNull()) {
    cache_.insert(key, new QImage(image), std::max<int>(1, static_cast<int>(image.sizeInBytes() / 1024)));
  }
  // The list is taken out before the callbacks run, so one that calls fetch again cannot disturb
  // this loop.
  const QList<Waiter> waiters = waiting_.take(key);
  for (const Waiter& w : waiters) {
    if (w.context && w.done) {
      w.done(image);
    }
  }
}

}  // namespace tovrin::app
