#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <stdexcept>

namespace tovrin::app {

/// Bytes that are no picture we take: undecodable, too large to decode, or no PNG came out.
class PictureFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The largest centred square of the first frame, scaled smoothly to size x size, as PNG.
QByteArray squarePng(const QByteArray& bytes, int size = 128);

/// The largest centred square of a decoded image, scaled smoothly to size x size, as PNG; empty
/// when no PNG came out.
QByteArray squarePngOf(const QImage& image, int size);

}  // namespace tovrin::app
