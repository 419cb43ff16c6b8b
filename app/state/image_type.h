#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace tovrin::app {

/// The image type the leading bytes show: "image/png", "image/jpeg", "image/gif" or "image/webp";
/// none for anything else, including data too short for any signature.
std::optional<QString> imageType(const QByteArray& bytes);

}  // namespace tovrin::app
