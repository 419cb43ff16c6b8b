/*
 * Turns encoded picture bytes into a square PNG. squarePng checks the size the header declares
 * before decoding, then hands the image to squarePngOf, whose empty result it turns into a
 * PictureFailure like its other refusals.
 */
#include "app/controller/square_png.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>

namespace tovrin::app {

namespace {
// A picture this large would take hundreds of megabytes to decode; refused from its header alone.
constexpr qint64 kMaxPixels = 40'000'000;
}  // namespace

QByteArray squarePng(const QByteArray& bytes, int size) {
  QBuffer in;
  in.setData(bytes);
  in.open(QIODevice::ReadOnly);
  QImageReader reader(&in);
  reader.setAutoTransform(false);
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty())
    throw PictureFailure("not an image");
  // Widened before multiplying, since the product can overflow an int. 8000 x 5000 is exactly the
  // limit and still passes.
  if (qint64(full.width()) * full.height() > kMaxPixels)
    throw PictureFailure("image too large");
  const QImage image = reader.read();
  if (image.isNull())
    throw PictureFailure("not an image");
  QByteArray png = squarePngOf(image, size);
  if (png.isEmpty())
    throw PictureFailure("no PNG");
  return png;
}

QByteArray squarePngOf(const QImage& image, int size) {
  const int side = std::min(image.width(), image.height());
  // A 300 x 200 image gives side 200 at x 50, y 0.
  const QRect square((image.width() - side) / 2, (image.height() - side) / 2, side, side);
  QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, and transparent sources blend with what is there.
  out.fill(Qt::transparent);
  {
    // The scope ends the painter before the image is written.
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, size, size), image, square);
  }
  QByteArray png;
  QBuffer sink(&png);
  sink.open(QIODevice::WriteOnly);
  if (!QImageWriter(&sink, "png").write(out))
    return {};
  return png;
}

}  // namespace tovrin::app
