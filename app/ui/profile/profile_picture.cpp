/*
 * Turns picture bytes into a small square PNG or a UserLine that tells the user why not. Both
 * asynchronous functions end in preparePicture on a worker of Qt's thread pool and resume their
 * caller with its result. The cheap tests come first: byte count, then the header's dimensions,
 * and only then the full decode. The picture source built last only hands out paths and clipboard
 * bytes; it prepares nothing itself.
 */
#include "app/ui/profile/profile_picture.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "app/controller/square_png.h"
#include "app/copy/lines.h"
#include "app/ui/widgets/folder_dialog.h"

namespace tovrin::app {

PreparedPicture preparePicture(const QByteArray& bytes, int size) {
  if (bytes.size() > kPictureFileMax) {
    return UserLine::fixed(TextKey::profileTooLargeLine);
  }
  QBuffer in;
  in.setData(bytes);
  in.open(QIODevice::ReadOnly);
  QImageReader reader(&in);
  reader.setAutoTransform(false);
  reader.setAllocationLimit(kPictureDecodeCapMb);
  // Read from the header without decoding. A format whose handler can't tell its size gives an
  // invalid one and is refused as no picture.
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) {
    return UserLine::fixed(TextKey::profileNotPictureLine);
  }
  // 4 bytes a pixel: what the decoder would allocate, refused from the header alone.
  if (qint64(full.width()) * full.height() * 4 > qint64(kPictureDecodeCapMb) * 1024 * 1024) {
    // 4096 x 4096 comes to exactly 64 MB and passes; 4097 x 4096 ends here. The qint64 casts keep
    // the product from overflowing int.
    return UserLine::fixed(TextKey::profileTooLargeLine);
  }
  const QImage image = reader.read();
  if (image.isNull()) {
    return UserLine::fixed(TextKey::profileNotPictureLine);
  }
  QByteArray png = squarePngOf(image, size);
  if (png.isEmpty()) {
    return UserLine::fixed(TextKey::profileNotPictureLine);
  }
  return png;
}

QCoro::Task<PreparedPicture> preparePictureAsync(QByteArray bytes) {
  // The lambda holds its own QByteArray, so the worker doesn't depend on the caller's buffer.
  QFuture<PreparedPicture> running = QtConcurrent::run([bytes] { return preparePicture(bytes); });
  co_return co_await running;
}

QCoro::Task<PreparedPicture> prepareFileAsync(QString path) {
  // A missing file has size 0 here and passes; it is turned down when the worker fails to open it.
  if (QFileInfo(path).size() > kPictureFileMax) {
    co_return PreparedPicture(UserLine::fixed(TextKey::profileTooLargeLine));
  }
  QFuture<PreparedPicture> running = QtConcurrent::run([path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      return PreparedPicture(UserLine::fixed(TextKey::profileNotPictureLine));
    }
    // One byte past the limit tells a file that grew since it was chosen.
    return preparePicture(file.read(kPictureFileMax + 1));
  });
  co_return co_await running;
}

PictureSource systemPictureSource() {
  PictureSource source;
  source.pick = [](QWidget* parent, const QString& typeLabel, std::function<void(QStringList)> chosen) {
    auto* dialog = new QFileDialog(parent, QString(), pictureDialogFolder());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilter(typeLabel + QStringLiteral(" (*.png *.jpg *.jpeg *.gif *.webp)"));
    // Listening to finished rather than accepted lets a cancel reach the callback too, as an empty
    // list. The paths are read before WA_DeleteOnClose frees the dialog.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
      chosen(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
    });
    dialog->open();
  };
  source.paste = [] { return clipboardPictureBytes(QApplication::clipboard()->mimeData()); };
  return source;
}

}  // namespace tovrin::app
