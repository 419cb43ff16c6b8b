/*
 * Holds pictures under a key of address and width, next to placeholders for those still awaited.
 * fetch answers from the map, or inserts a placeholder and starts a request whose callback stores
 * the result through keep and then calls arrived_. bytes_ counts the pictures held and returns to
 * zero when they are dropped.
 */
#include "app/ui/chat/row_pictures.h"

#include <QPointer>

#include "app/ui/chat/network_images.h"

namespace tovrin::app {

namespace {

QString pictureKey(const QUrl& url, int width) {
  return url.toString() + QLatin1Char(' ') + QString::number(width);
}

}  // namespace

void RowPictures::setFiles(AvatarFiles files) {
  files_ = std::move(files);
  pictures_.clear();
  bytes_ = 0;
}

QImage RowPictures::held(const QUrl& url, int width) const {
  return pictures_.value(pictureKey(url, width)).image;
}

bool RowPictures::failed(const QUrl& url, int width) const {
  return pictures_.value(pictureKey(url, width)).failed;
}

void RowPictures::keep(const QString& key, const QImage& image) {
  // With 30 MiB held, a 4 MiB picture passes the 32 MiB bound: the held ones go and bytes_ ends at
  // 4 MiB. Failed entries, being null, stay as well and are not asked for again.
  if (bytes_ + image.sizeInBytes() > kMostBytes) {
    // Pending ones stay, so that no picture is asked for twice while on its way.
    for (auto it = pictures_.begin(); it != pictures_.end();) {
      if (!it->image.isNull()) {
        it = pictures_.erase(it);
      } else {
        ++it;
      }
    }
    bytes_ = 0;
  }
  pictures_.insert(key, Picture{image, image.isNull()});
  bytes_ += image.sizeInBytes();
}

QImage RowPictures::fetch(const QUrl& url, int width) {
  const QString key = pictureKey(url, width);
  if (const auto it = pictures_.constFind(key); it != pictures_.cend()) {
    return it->image;
  }
  if (!files_.images || !url.isValid()) {
    return {};
  }
  // Inserted before the request, so that a callback run at once replaces the placeholder and the
  // lookup below finds its picture.
  pictures_.insert(key, Picture{});
  const QPointer<QObject> guard(context_);
  files_.images->fetch(url, width, context_, [this, guard, key](const QImage& image) {
    if (!guard) {
      return;
    }
    keep(key, image);
    arrived_();
  });
  return pictures_.value(key).image;
}

}  // namespace tovrin::app
