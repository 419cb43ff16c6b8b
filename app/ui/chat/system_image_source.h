#pragma once

// The system's images for the chat: the open-file dialog and the clipboard. File reads and the
// PNG encoding run off the UI thread.

#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include "app/ui/chat/composer_host.h"

class QMimeData;
class QWidget;

namespace tovrin::app {

/// Bytes `imageType` knows come back unchanged; any other picture the image codec reads comes
/// back as the PNG of its first frame; anything else comes back as it was. Never fails.
QByteArray sendableImageNow(const QByteArray& bytes);
/// The same, off the calling thread.
QCoro::Task<QByteArray> sendableImage(QByteArray bytes);

/// The clipboard's picture as bytes, before `sendableImage`: a picture format's own bytes when it
/// offers one, else the bitmap it holds as PNG; empty without a picture.
QByteArray clipboardImageBytes(const QMimeData* data);

class SystemImageSource final : public FileImageSource {
 public:
  /// The file dialog's parent window; none gives a dialog of its own.
  explicit SystemImageSource(std::function<QWidget*()> dialogParent = {});

  /// Opens the open-file dialog without blocking (several files, one filter named by the label).
  /// A cancelled dialog gives an empty list; a file that cannot be read fails the whole call.
  QCoro::Task<QList<PickedImage>> pickImages(const QString& filterLabel) override;
  QCoro::Task<std::optional<QByteArray>> pasteImage() override;

 private:
  std::function<QWidget*()> dialogParent_;
};

}  // namespace tovrin::app
