/*
 * Looks up typed JSON fields and parses decimal strings, answering a missing or mistyped value
 * with nullopt, and measures text in code points.
 */
#include "devserver/fields.h"

#include <QList>

namespace tovrin::devserver {

std::optional<std::string> text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A float is refused even when whole: 5 is read, 5.0 gives nullopt.
  if (it == object.end() || !it->is_number_integer())
    return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::int64_t> decimal(const QString& s) {
  bool good = false;
  const qint64 v = s.toLongLong(&good);
  // toLongLong gives 0 on failure, so only the flag tells "0" from "", "12a" or an overflow.
  if (!good)
    return std::nullopt;
  return v;
}

qsizetype codePointLength(const std::string& s) {
  // The clients count code points, so an emoji is one character here too.
  return QString::fromStdString(s).toUcs4().size();
}

}  // namespace tovrin::devserver
