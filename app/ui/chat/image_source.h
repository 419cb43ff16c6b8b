#pragma once

// Network images for the chat views (avatars, attachments): fetched by URL and decoded at a
// given width, never at full size. Given by constructor; tests use a fake.

#include <functional>

#include <QImage>
#include <QUrl>

class QObject;

namespace tovrin::app {

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  /// Calls `done` on the UI thread with the decoded image, or a null image when the fetch or the
  /// decode failed; never once `context` is gone. `decodeWidth` 0 keeps the image's own width.
  virtual void fetch(const QUrl& url, int decodeWidth, QObject* context, std::function<void(const QImage&)> done) = 0;
};

}  // namespace tovrin::app
