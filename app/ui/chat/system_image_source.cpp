/*
 * Brings pictures from the open-file dialog and the clipboard to the chat as bytes. Picking waits
 * for the dialog's single answer and then reads the chosen files on a worker thread; pasting takes
 * the clipboard's bytes on the calling thread and lets a worker turn them into a sendable form. An
 * empty list or nullopt means there was no picture to give. A failed read travels back from the
 * worker as a value and is thrown again in the waiting coroutine.
 */
#include "app/ui/chat/system_image_source.h"

#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <exception>
#include <variant>

#include "app/state/image_type.h"
#include "app/ui/widgets/clipboard_picture.h"
#include "app/ui/widgets/folder_dialog.h"

namespace tovrin::app {
namespace {

// The decoder may allocate at most this many megabytes for a clipboard picture.
constexpr int kDecodeCapMb = 256;

QByteArray pngOf(const QImage& image) {
  QByteArray png;
  QBuffer sink(&png);
  sink.open(QIODevice::WriteOnly);
  // A null image or a failed write gives empty bytes, which sendableImageNow takes as "keep the
  // original".
  if (image.isNull() || !QImageWriter(&sink, "png").write(image)) {
    return {};
  }
  return png;
}

// A worker's failure comes back as a value: an exception would arrive as QUnhandledException.
using PickedOrError = std::variant<QList<PickedImage>, std::exception_ptr>;

PickedOrError readChosen(const QStringList& paths) {
  try {
    return readPicked(paths, lastPathPart);
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

QByteArray sendableImageNow(const QByteArray& bytes) {
  if (imageType(bytes)) {
    return bytes;
  }
  QBuffer in;
  in.setData(bytes);
  in.open(QIODevice::ReadOnly);
  QImageReader reader(&in);
  // A picture that needs more memory than this is refused: read() gives a null image, pngOf gives
  // nothing, and the bytes go back as they came.
  reader.setAllocationLimit(kDecodeCapMb);
  const QByteArray png = pngOf(reader.read());
  return png.isEmpty() ? bytes : png;
}

QCoro::Task<QByteArray> sendableImage(QByteArray bytes) {
  // The lambda captures the bytes by value, so the worker does not depend on this coroutine's
  // frame.
  QFuture<QByteArray> work = QtConcurrent::run([bytes] { return sendableImageNow(bytes); });
  co_return co_await work;
}

QByteArray clipboardImageBytes(const QMimeData* data) {
  // Null data leaves here too, before data->hasImage() below could be reached with it.
  if (const QByteArray encoded = clipboardPictureBytes(data); !encoded.isEmpty() || !data) {
    return encoded;
  }
  // A bitmap put there by this process carries no encoded bytes.
  if (data->hasImage()) {
    return pngOf(qvariant_cast<QImage>(data->imageData()));
  }
  return {};
}

SystemImageSource::SystemImageSource(std::function<QWidget*()> dialogParent) : dialogParent_(std::move(dialogParent)) {}

QCoro::Task<QList<PickedImage>> SystemImageSource::pickImages(const QString& filterLabel) {
  QWidget* parent = dialogParent_ ? dialogParent_() : nullptr;
  auto* dialog = new QFileDialog(parent, QString(), pictureDialogFolder());
  dialog->setObjectName(QStringLiteral("image-file-dialog"));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setNameFilter(filterLabel + QStringLiteral(" (*.png *.jpg *.jpeg *.gif *.webp)"));
  // One answer: the chosen files, or none when the dialog is cancelled or goes with its parent.
  auto answer = std::make_shared<QPromise<QStringList>>();
  QFuture<QStringList> chosen = answer->future();
  answer->start();
  const auto give = [answer](const QStringList& files) {
    // Both finished and destroyed end up here, and a promise can be finished once, so the first
    // answer wins.
    if (!answer->future().isFinished()) {
      answer->addResult(files);
      answer->finish();
    }
  };
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, give](int result) {
    give(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
    dialog->deleteLater();
  });
  // A dialog deleted with its parent may never emit finished; without this empty answer the
  // co_await below would not resume.
  QObject::connect(dialog, &QObject::destroyed, [give] { give({}); });
  dialog->open();
  const QStringList files = co_await chosen;
  if (files.isEmpty()) {
    co_return QList<PickedImage>{};
  }
  QFuture<PickedOrError> work = QtConcurrent::run(readChosen, files);
  const PickedOrError read = co_await work;
  if (const auto* error = std::get_if<std::exception_ptr>(&read)) {
    std::rethrow_exception(*error);
  }
  co_return std::get<QList<PickedImage>>(read);
}

QCoro::Task<std::optional<QByteArray>> SystemImageSource::pasteImage() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // The clipboard is read here on the calling thread; the worker gets bytes and does not touch the
  // clipboard.
  const QByteArray bytes = clipboard ? clipboardImageBytes(clipboard->mimeData()) : QByteArray();
  if (bytes.isEmpty()) {
    co_return std::nullopt;
  }
  auto converting = sendableImage(bytes);
  QByteArray sendable = co_await std::move(converting);
  co_return sendable;
}

}  // namespace tovrin::app
