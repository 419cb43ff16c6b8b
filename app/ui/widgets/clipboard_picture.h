#pragma once

#include <QByteArray>

class QMimeData;

namespace tovrin::app {

/// The clipboard's picture bytes in a format the server takes as is (PNG, JPEG, GIF, WebP), else
/// any other image format's bytes; empty when it holds no encoded picture.
QByteArray clipboardPictureBytes(const QMimeData* data);

}  // namespace tovrin::app
