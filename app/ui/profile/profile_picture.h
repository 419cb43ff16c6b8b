#pragma once

// Pictures for the own profile, from a chosen file or the clipboard. Every picture is held to the
// file limit and decoded under an allocation cap on a worker thread, before crop and scale, so a
// huge or hostile paste neither stalls the window nor reaches the server.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <variant>

#include "app/copy/user_line.h"
#include "app/ui/widgets/clipboard_picture.h"

class QMimeData;
class QWidget;

namespace tovrin::app {

inline constexpr qint64 kPictureFileMax = 8 * 1024 * 1024;
/// Decoding may allocate at most this many megabytes.
inline constexpr int kPictureDecodeCapMb = 64;

/// The 128 x 128 PNG of the centred square, or the line that says why not.
using PreparedPicture = std::variant<QByteArray, UserLine>;

/// Runs on a worker thread.
PreparedPicture preparePicture(const QByteArray& bytes, int size = 128);
/// The same, off the calling thread.
QCoro::Task<PreparedPicture> preparePictureAsync(QByteArray bytes);
/// A chosen file: too large from its size alone, else read and prepared off the calling thread.
QCoro::Task<PreparedPicture> prepareFileAsync(QString path);

/// Where pictures come from; tests give their own.
struct PictureSource {
  /// Opens the file dialog with the type label; `chosen` gets the paths (empty: cancelled).
  std::function<void(QWidget* parent, const QString& typeLabel, std::function<void(QStringList)> chosen)> pick;
  /// The clipboard's picture bytes, empty without one.
  std::function<QByteArray()> paste;
};

/// The system file dialog and clipboard.
PictureSource systemPictureSource();

}  // namespace tovrin::app
