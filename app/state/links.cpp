/*
 * Finds web links in plain text by trying every position from left to right. _linkLengthAt decides
 * whether one starts there and how far it goes, and splitLinks takes it whole and resumes behind
 * it, so links do not overlap.
 */
#include "app/state/links.h"

namespace tovrin::app {

bool _isSpace(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 ||
         u == 0xFEFF;
}

std::optional<qsizetype> _linkLengthAt(const QString& text, qsizetype pos) {
  // A cheap test that spares most positions the substring below, whose 8 characters are the length
  // of the longest prefix.
  const QChar first = text.at(pos).toLower();
  if (first != u'h' && first != u'w') {
    return std::nullopt;
  }
  const QString start = text.mid(pos, 8).toLower();
  qsizetype prefix = 0;
  for (const char* p : {"https://", "http://", "www."}) {
    if (start.startsWith(QLatin1String(p))) {
      prefix = qsizetype(qstrlen(p));
      break;
    }
  }
  if (prefix == 0) {
    return std::nullopt;
  }
  if (pos > 0) {
    const QChar before = text.at(pos - 1);
    if (!_isSpace(before) && !QStringLiteral("([{<\"'*|").contains(before)) {
      return std::nullopt;  // never inside a word
    }
  }
  qsizetype end = pos;
  while (end < text.size()) {
    const QChar c = text.at(end);
    if (_isSpace(c) || c == u'<' || c == u'>' || c == u'"' || c == u'`') {
      break;
    }
    ++end;
  }
  while (end > pos) {
    const QChar last = text.at(end - 1);
    if (QStringLiteral(".,;:!?'*|").contains(last)) {
      --end;
      continue;
    }
    QChar open;
    if (last == u')') {
      open = u'(';
    } else if (last == u']') {
      open = u'[';
    } else if (last == u'}') {
      open = u'{';
    } else {
      break;
    }
    const QStringView candidate = QStringView(text).mid(pos, end - pos);
    if (candidate.count(last) > candidate.count(open)) {
      --end;
      continue;
    }
    break;
  }
  const qsizetype length = end - pos;
  if (length > prefix) {
    return length;
  }
  return std::nullopt;
}

QList<LinkPiece> splitLinks(const QString& text) {
  QList<LinkPiece> pieces;
  qsizetype plainStart = 0;
  qsizetype pos = 0;
  while (pos < text.size()) {
    const auto n = _linkLengthAt(text, pos);
    if (!n) {
      ++pos;
      continue;
    }
    if (pos > plainStart) {
      pieces.append({false, text.mid(plainStart, pos - plainStart)});
    }
    pieces.append({true, text.mid(pos, *n)});
    pos += *n;
    plainStart = pos;
  }
  if (plainStart < text.size()) {
    pieces.append({false, text.mid(plainStart)});
  }
  return pieces;
}

}  // namespace tovrin::app
