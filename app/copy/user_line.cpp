/*
 * Renders a key and its bound values through the localisation passed in, and offers a log form and
 * a hash over the same fields; isCounted_ decides which of the two keys counts.
 */
#include "app/copy/user_line.h"

namespace tovrin::app {

QString UserLine::operator()(const AppLocalizations& texts) const {
  if (isCounted_) {
    return texts.counted(counted_, count_);
  }
  switch (args_.size()) {
    case 0:
      return texts.text(text_);
    case 1:
      return texts.text(text_, args_[0]);
    // The factories bind two values at most, so args_[1] exists here.
    default:
      return texts.text(text_, args_[0], args_[1]);
  }
}

QString UserLine::toString() const {
  if (isCounted_) {
    return QStringLiteral("UserLine(%1 %2)").arg(QLatin1String(countedKeyName(counted_))).arg(count_);
  }
  QString out = QStringLiteral("UserLine(") + QLatin1String(textKeyName(text_));
  for (const QString& arg : args_) {
    out += QStringLiteral(" \"") + arg + QLatin1Char('"');
  }
  return out + QLatin1Char(')');
}

size_t UserLine::hash(size_t seed) const {
  return qHashMulti(seed, isCounted_, static_cast<int>(text_), static_cast<int>(counted_), count_, args_);
}

}  // namespace tovrin::app
