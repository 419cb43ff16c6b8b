/*
 * Checks that squarePng cuts the centred square out of an encoded picture, scales it and hands
 * back PNG bytes, or throws PictureFailure. Pictures are drawn in memory, encoded, passed through
 * squarePng and decoded again, so the pixel checks see the final result.
 */
#include "app/controller/square_png.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

namespace tovrin::app {
namespace {

QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, format);
  return bytes;
}

QImage decoded(const QByteArray& png) {
  QImage image;
  image.loadFromData(png, "PNG");
  return image;
}

TEST(SquarePng, TakesTheCentredSquareOfAWidePicture) {
  // 1920 x 1080: red side bands of 420 px, a blue centre square.
  QImage wide(1920, 1080, QImage::Format_RGB32);
  wide.fill(Qt::red);
  for (int y = 0; y < 1080; ++y)
    for (int x = 420; x < 1500; ++x)
      wide.setPixel(x, y, qRgb(0, 0, 255));
  const QImage out = decoded(squarePng(encoded(wide, "PNG")));
  ASSERT_EQ(out.size(), QSize(128, 128));
  for (QPoint p : {QPoint(0, 0), QPoint(127, 0), QPoint(0, 127), QPoint(127, 127), QPoint(64, 64)})
    EXPECT_EQ(QColor(out.pixel(p)), QColor(Qt::blue)) << p.x() << "," << p.y();
}

TEST(SquarePng, TallPictureAndOtherSize) {
  QImage tall(30, 90, QImage::Format_RGB32);
  tall.fill(Qt::green);
  // The centred square starts at (90 - 30) / 2 = 30, so rows 30 to 59 are yellow and must fill the
  // enlarged 48 x 48 result.
  for (int y = 30; y < 60; ++y)
    for (int x = 0; x < 30; ++x)
      tall.setPixel(x, y, qRgb(255, 255, 0));
  const QImage out = decoded(squarePng(encoded(tall, "BMP"), 48));
  ASSERT_EQ(out.size(), QSize(48, 48));
  EXPECT_EQ(QColor(out.pixel(1, 1)), QColor(Qt::yellow));
  EXPECT_EQ(QColor(out.pixel(46, 46)), QColor(Qt::yellow));
}

TEST(SquarePng, RefusesWhatIsNoUsablePicture) {
  EXPECT_THROW(squarePng("just some text\n"), PictureFailure);
  EXPECT_THROW(squarePng({}), PictureFailure);
  // A BMP header claiming 50000 x 50000 pixels: refused from the size alone.
  QByteArray bmp = encoded(QImage(2, 2, QImage::Format_RGB32), "BMP");
  const auto le32 = [](quint32 v) {
    QByteArray b;
    for (int shift : {0, 8, 16, 24})
      b.append(char((v >> shift) & 0xff));
    return b;
  };
  // BMP keeps width at byte 18 and height at byte 22, each four bytes with the lowest first.
  bmp.replace(18, 8, le32(50000) + le32(50000));
  EXPECT_THROW(squarePng(bmp), PictureFailure);
  // A PNG cut off after its header: the size reads but the pixels do not.
  QByteArray cut = encoded(QImage(64, 64, QImage::Format_RGB32), "PNG").left(40);
  // The PNG signature and IHDR chunk take 33 bytes, so 40 keep the size but no complete chunk of
  // pixels.
  EXPECT_THROW(squarePng(cut), PictureFailure);
}

}  // namespace
}  // namespace tovrin::app
