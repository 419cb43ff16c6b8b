/*
 * Makes outside text fit for single log lines and limits how many lines a recurring kind may add.
 * Text is cut by code points and escaped in one pass, and list items take the same path. The
 * repeat limiter keeps one window per kind, opened by its first line and removed by its timer. It
 * takes no lock, so calls and timer callbacks must not overlap.
 */
#include "app/diag/log_text.h"

#include <QSet>

#include <utility>

namespace tovrin::app {

namespace {

bool escapes(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0xfeff;
}

}  // namespace

QString outsideText(const QString& text, qsizetype max) {
  QString out;
  out.reserve(std::min(text.size(), max) + 16);
  qsizetype i = 0;
  qsizetype taken = 0;
  while (i < text.size() && taken < max) {
    const QChar c = text.at(i);
    char32_t code = c.unicode();
    qsizetype width = 1;
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      code = QChar::surrogateToUcs4(c, text.at(i + 1));
      width = 2;
    } else if (c.isSurrogate()) {
      out += QChar(0xfffd);  // a lone half of a pair is no character
      i += 1;
      ++taken;
      continue;
    }
    if (escapes(code)) {
      out += QStringLiteral("\\u{%1}").arg(uint(code), 4, 16, QLatin1Char('0'));
    } else {
      out += text.mid(i, width);
    }
    i += width;
    ++taken;
  }
  if (i < text.size()) {
    qsizetype more = 0;
    for (qsizetype k = i; k < text.size(); ++k) {
      more += text.at(k).isLowSurrogate() && k > i && text.at(k - 1).isHighSurrogate() ? 0 : 1;
    }
    out += QStringLiteral("… (%1 more characters)").arg(more);
  }
  return out;
}

QString listForLog(const QStringList& items, qsizetype max) {
  QStringList shown;
  QSet<QString> seen;
  qsizetype more = 0;
  for (const QString& item : items) {
    if (seen.contains(item)) {
      continue;
    }
    if (shown.size() < max) {
      seen.insert(item);
      shown << outsideText(item, 40);
    } else {
      ++more;
    }
  }
  QString out = shown.join(QStringLiteral(", "));
  if (more > 0) {
    out += QStringLiteral(", … (+%1)").arg(more);
  }
  return out;
}

// The timer callbacks capture this, so none may stay pending once the object is gone.
LogRepeats::~LogRepeats() {
  for (const Window& w : std::as_const(windows_)) {
    timers_.cancel(w.timer);
  }
}

bool LogRepeats::admit(const QString& kind, Summary summary) {
  auto it = windows_.find(kind);
  if (it == windows_.end()) {
    Window w;
    w.passed = 1;
    w.summary = std::move(summary);
    w.timer = timers_.start(windowMs_, [this, kind] {
      // The window is taken out before the summary runs, so a summary that calls admit for the
      // same kind opens a new window.
      const Window ended = windows_.take(kind);
      if (ended.held > 0 && ended.summary) {
        ended.summary(ended.held);
      }
    });
    windows_.insert(kind, std::move(w));
    return true;
  }
  // With a burst of 5 the opening line sets passed to 1, four more bring it to 5, and the sixth is
  // held.
  if (it->passed < burst_) {
    ++it->passed;
    return true;
  }
  ++it->held;
  return false;
}

}  // namespace tovrin::app
