/*
 * Splits feedback into a title and a body, skipping leading blank lines; text with only blank
 * lines gives two empty parts.
 */
#include "app/controller/split_feedback.h"

#include <QStringList>

namespace tovrin::app {

namespace {
constexpr int kTitleMax = 120;
constexpr int kTitleCut = 117;
}  // namespace

FeedbackParts splitFeedback(const QString& text) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  qsizetype first = 0;
  while (first < lines.size() && lines[first].trimmed().isEmpty())
    ++first;
  if (first == lines.size())
    return {};
  const QString title = lines[first].trimmed();
  const QString body = lines.mid(first + 1).join(QLatin1Char('\n')).trimmed();
  // Counted in code points, so the cut cannot split a surrogate pair. A 121-point title becomes
  // 117 points plus the ellipsis, 118 in all.
  const QList<uint> points = title.toUcs4();
  if (points.size() <= kTitleMax)
    return {title, body};
  return {QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), kTitleCut) + QStringLiteral("…"),
          text.trimmed()};
}

}  // namespace tovrin::app
