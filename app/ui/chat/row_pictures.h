#pragma once

// The pictures the chat list's rows show (avatars, image attachments), each asked for once by
// address and width and kept while they fit in a bound: past it the ones not on their way go,
// and the rows shown ask the image cache again as they paint. A flood of pictures in an open
// channel stays bounded.

#include <functional>

#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>

#include "app/ui/widgets/avatar.h"

namespace tovrin::app {

class RowPictures {
 public:
  static constexpr qint64 kMostBytes = 32 * 1024 * 1024;

  /// `context` ends the fetches on its way when it goes; `arrived` is called as each comes.
  RowPictures(QObject* context, std::function<void()> arrived) : context_(context), arrived_(std::move(arrived)) {}

  /// Where pictures come from; every picture held is let go.
  void setFiles(AvatarFiles files);
  const AvatarFiles& files() const { return files_; }

  /// The picture for `url` at `width`, asked for once; null until it came.
  QImage fetch(const QUrl& url, int width);
  /// The picture held, without asking; null while loading or after a failure.
  QImage held(const QUrl& url, int width) const;
  bool failed(const QUrl& url, int width) const;
  qint64 heldBytes() const { return bytes_; }

 private:
  struct Picture {
    QImage image;
    bool failed = false;
  };
  void keep(const QString& key, const QImage& image);

  QObject* context_;
  std::function<void()> arrived_;
  AvatarFiles files_;
  QHash<QString, Picture> pictures_;  // by url and width, pending ones included
  qint64 bytes_ = 0;
};

}  // namespace tovrin::app
