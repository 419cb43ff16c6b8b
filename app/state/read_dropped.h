#pragma once

// Reading picked and dropped image files within the size limit. Only regular files are read, and
// never more than one byte past the limit, so a FIFO cannot hang the read and a file that grows
// after its size was taken cannot slip a larger image through.

#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

namespace tovrin::app {

inline constexpr qint64 kMaxImageBytes = 8'388'608;

/// One picked, dropped or pasted file. When `tooLarge` is set the bytes are empty: the file was
/// not read.
struct PickedImage {
  QString name;
  QByteArray bytes;
  bool tooLarge = false;
  bool operator==(const PickedImage&) const = default;
};

/// One item of a desktop drop; `local` is false for an address that is not a local file.
struct DroppedItem {
  QString path;
  bool local = true;
};

struct DropResult {
  QList<PickedImage> images;
  int more = 0;
  int unreadable = 0;
  int wrongType = 0;
};

/// Reads one file for an image: a PickedImage with the too-large flag past the limit. Throws
/// FileFailure for anything that is not a regular file or cannot be read.
PickedImage readImageFile(const QString& path, const QString& name);

/// Every file in order; the first failure ends the call and is passed on.
QList<PickedImage> readPicked(const QList<QString>& paths, const std::function<QString(const QString&)>& nameOf);

/// Never fails: folders and unreadable items are counted in `unreadable`, foreign extensions in
/// `wrongType`, items beyond `room` in `more`. Runs on the calling thread.
DropResult readDroppedNow(const QList<DroppedItem>& items, int room);

/// The same, with the file reads on a worker thread.
QCoro::Task<DropResult> readDropped(QList<DroppedItem> items, int room);

/// The part of a path after its last "/" or "\\".
QString lastPathPart(const QString& path);

}  // namespace tovrin::app
