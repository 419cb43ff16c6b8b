#pragma once

// Network images over HTTP: each picture downloaded (at most 16 MiB), decoded off the UI thread at
// the width asked for, and kept in a cache bounded by its bytes.

#include <QCache>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>

#include "app/ui/chat/network_images.h"

class QNetworkAccessManager;

namespace tovrin::app {

class HttpImages : public QObject, public NetworkImages {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxDownloadBytes = 16 * 1024 * 1024;
  static constexpr qint64 kCacheBytes = 64 * 1024 * 1024;
  // What the cache keeps once the server is quiet: the pictures in view and about, not a flood's.
  static constexpr qint64 kQuietCacheBytes = 16 * 1024 * 1024;

  explicit HttpImages(QNetworkAccessManager& network, QObject* parent = nullptr);
  void fetch(const QUrl& url, int decodeWidth, QObject* context, std::function<void(const QImage&)> done) override;

  /// Lets go of the least recently used pictures down to kQuietCacheBytes; the bound stays.
  void shrink();
  qint64 cachedBytes() const { return qint64(cache_.totalCost()) * 1024; }

  /// Decodes the first frame of `bytes` at `width` (0: its own size), never larger than its own.
  static QImage decode(const QByteArray& bytes, int width);

 private:
  struct Waiter {
    QPointer<QObject> context;
    std::function<void(const QImage&)> done;
  };
  void finish(const QString& key, const QImage& image);

  QNetworkAccessManager& network_;
  QCache<QString, QImage> cache_;
  QHash<QString, QList<Waiter>> waiting_;
};

}  // namespace tovrin::app
