/*
 * Tells image formats apart by comparing the leading bytes with known signatures.
 */
#include "app/state/image_type.h"

#include <string_view>

namespace tovrin::app {
namespace {

bool hasAt(const QByteArray& bytes, qsizetype offset, std::string_view pattern) {
  const auto size = static_cast<qsizetype>(pattern.size());
  // The length test comes first, so short data is a mismatch and is not read past its end.
  if (bytes.size() < offset + size) {
    return false;
  }
  return std::string_view(bytes.constData() + offset, pattern.size()) == pattern;
}

}  // namespace

std::optional<QString> imageType(const QByteArray& bytes) {
  using namespace std::string_view_literals;
  if (hasAt(bytes, 0, "\x89PNG\r\n\x1a\n"sv)) {
    return QStringLiteral("image/png");
  }
  if (hasAt(bytes, 0, "\xff\xd8\xff"sv)) {
    return QStringLiteral("image/jpeg");
  }
  if (hasAt(bytes, 0, "GIF87a"sv) || hasAt(bytes, 0, "GIF89a"sv)) {
    return QStringLiteral("image/gif");
  }
  // Other formats also start with "RIFF"; the four bytes after it are a size, so the format's own
  // name is at offset 8.
  if (hasAt(bytes, 0, "RIFF"sv) && hasAt(bytes, 8, "WEBP"sv)) {
    return QStringLiteral("image/webp");
  }
  return std::nullopt;
}

}  // namespace tovrin::app
