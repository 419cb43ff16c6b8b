/*
 * Picks one encoded picture out of clipboard data, trying four fixed types in order before any
 * other image format.
 */
#include "app/ui/widgets/clipboard_picture.h"

#include <QMimeData>
#include <QString>

namespace tovrin::app {

QByteArray clipboardPictureBytes(const QMimeData* data) {
  if (!data) {
    return {};
  }
  for (const char* type : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    const QString name = QString::fromLatin1(type);
    if (data->hasFormat(name)) {
      return data->data(name);
    }
  }
  // Reached when none of the four is offered; the first image/ entry wins.
  for (const QString& format : data->formats()) {
    if (format.startsWith(QLatin1String("image/"))) {
      return data->data(format);
    }
  }
  return {};
}

}  // namespace tovrin::app
