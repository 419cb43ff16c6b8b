/*
 * Turns message text into code blocks and paragraphs in two stages. formatParts pairs up the
 * fences and passes the text between blocks to parseInline, which walks it, asks openAt for a span
 * at each index and recurses into every span but code. Each level first maps its links, so that
 * bars and stars inside an address are not taken for markers. One counter runs through the whole
 * message, so spoilers are numbered in reading order across paragraphs and blocks.
 */
#include "app/state/format_parts.h"

#include <optional>

#include <QRegularExpression>

#include "app/state/links.h"

namespace tovrin::app {

namespace {

const QString kFence = QStringLiteral("```");
const QString kBars = QStringLiteral("||");

// Blank for markup: every control character and the space, and the wide white space.
bool isBlank(QChar c) {
  // Wider than _isSpace, which leaves out most control characters.
  const char16_t u = c.unicode();
  return u <= 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 ||
         u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

bool hasNonBlank(QStringView s) {
  for (QChar c : s) {
    if (!isBlank(c)) {
      return true;
    }
  }
  return false;
}

bool isOnlyTrimSpace(QStringView s) {
  for (QChar c : s) {
    if (!_isSpace(c)) {
      return false;
    }
  }
  return true;
}

const QRegularExpression& languageLine() {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_+#.-]*$"));
  return re;
}
const QRegularExpression& trailingBars() {
  static const QRegularExpression re(QStringLiteral("\\|\\|[ \\t]*\\n?[ \\t]*\\z"));
  return re;
}
const QRegularExpression& leadingBars() {
  static const QRegularExpression re(QStringLiteral("[ \\t]*\\n?[ \\t]*\\|\\|"));
  return re;
}
const QRegularExpression& codeSpan() {
  static const QRegularExpression re(QStringLiteral("`[^`\\n]+`"));
  return re;
}

// For each index inside a link, the index just after it; 0 elsewhere.
QList<qsizetype> linkEnds(const QString& text) {
  QList<qsizetype> ends(text.size(), 0);
  qsizetype pos = 0;
  for (const LinkPiece& piece : splitLinks(text)) {
    if (piece.link) {
      for (qsizetype i = pos; i < pos + piece.text.size(); ++i) {
        ends[i] = pos + piece.text.size();
      }
    }
    pos += piece.text.size();
  }
  return ends;
}

// The first `marker` at or after `from` that does not start inside a link.
qsizetype indexOutside(const QString& text, const QString& marker, qsizetype from, const QList<qsizetype>& ends) {
  qsizetype at = text.indexOf(marker, from);
  while (at >= 0 && ends.at(at) != 0) {
    // Searching on from the link's end skips any further markers inside the same link.
    at = text.indexOf(marker, ends.at(at));
  }
  return at;
}

enum class Kind { code, spoiler, bold, italic };

struct Span {
  Kind kind;
  qsizetype innerStart;
  qsizetype innerEnd;
  qsizetype end;  // just after the closing marker
};

// Returns the span whose opening marker stands at `i`, or none when it does not form; the caller
// then leaves that character in the plain text and moves on by one. The double star must be tested
// before the single one, which would match it too.
std::optional<Span> openAt(const QString& text, qsizetype i, const QList<qsizetype>& ends) {
  const QChar c = text.at(i);
  if (c == u'`') {
    const qsizetype close = text.indexOf(u'`', i + 1);
    if (close < 0 || close == i + 1) {
      return std::nullopt;
    }
    const QStringView inner = QStringView(text).mid(i + 1, close - i - 1);
    if (inner.contains(u'\n') || !hasNonBlank(inner)) {
      return std::nullopt;
    }
    return Span{Kind::code, i + 1, close, close + 1};
  }
  if (QStringView(text).mid(i).startsWith(kBars)) {
    const qsizetype close = indexOutside(text, kBars, i + 2, ends);
    if (close < 0 || close == i + 2 || !hasNonBlank(QStringView(text).mid(i + 2, close - i - 2))) {
      return std::nullopt;
    }
    return Span{Kind::spoiler, i + 2, close, close + 2};
  }
  if (QStringView(text).mid(i).startsWith(QLatin1String("**"))) {
    qsizetype close = indexOutside(text, QStringLiteral("**"), i + 2, ends);
    if (close < 0) {
      return std::nullopt;
    }
    // In "***a***" the first closing pair is at index 4 and moves to 5, so the bold text is "*a*"
    // and the recursion finds the italic in it.
    while (close + 2 < text.size() && text.at(close + 2) == u'*') {
      ++close;  // extra stars belong to the inner text
    }
    const QStringView inner = QStringView(text).mid(i + 2, close - i - 2);
    if (inner.isEmpty() || isBlank(inner.front()) || isBlank(inner.back())) {
      return std::nullopt;  // and no italic at this index either
    }
    return Span{Kind::bold, i + 2, close, close + 2};
  }
  if (c == u'*') {
    if (i + 1 >= text.size() || isBlank(text.at(i + 1))) {
      return std::nullopt;
    }
    // Starting at i + 2 guarantees at least one inner character. A star after a blank cannot
    // close: "*a * b*" is one italic span holding "a * b".
    qsizetype close = indexOutside(text, QStringLiteral("*"), i + 2, ends);
    while (close >= 0 && isBlank(text.at(close - 1))) {
      close = indexOutside(text, QStringLiteral("*"), close + 1, ends);
    }
    if (close < 0) {
      return std::nullopt;
    }
    return Span{Kind::italic, i + 1, close, close + 1};
  }
  return std::nullopt;
}

struct Style {
  bool bold = false;
  bool italic = false;
  std::optional<int> spoiler;
};

// Appends the runs of `text` in order, each carrying the style of the spans around it. `pending`
// is the start of the text not yet put in a run, so markers that form no span simply stay in it.
// The links are mapped anew for each inner text because the indexes are relative to it.
void parseInline(const QString& text, QList<FormatRun>& runs, int& counter, Style style) {
  const QList<qsizetype> ends = linkEnds(text);
  qsizetype pending = 0;
  auto flush = [&](qsizetype upTo) {
    if (upTo > pending) {
      runs.append(FormatRun{text.mid(pending, upTo - pending), style.bold, style.italic, false, style.spoiler});
    }
  };
  qsizetype i = 0;
  while (i < text.size()) {
    if (ends.at(i) != 0) {
      i = ends.at(i);  // a link's text stays in the surrounding run
      continue;
    }
    const auto span = openAt(text, i, ends);
    if (!span) {
      ++i;
      continue;
    }
    flush(i);
    const QString inner = text.mid(span->innerStart, span->innerEnd - span->innerStart);
    Style innerStyle = style;
    switch (span->kind) {
      case Kind::code:
        runs.append(FormatRun{inner, style.bold, style.italic, true, style.spoiler});
        break;
      case Kind::spoiler:
        // A spoiler inside a spoiler keeps the outer number, so the whole outer span shares one.
        if (!innerStyle.spoiler) {
          innerStyle.spoiler = counter++;
        }
        parseInline(inner, runs, counter, innerStyle);
        break;
      case Kind::bold:
        innerStyle.bold = true;
        parseInline(inner, runs, counter, innerStyle);
        break;
      case Kind::italic:
        innerStyle.italic = true;
        parseInline(inner, runs, counter, innerStyle);
        break;
    }
    i = span->end;
    pending = i;
  }
  flush(text.size());
}

FormatParagraph paragraph(const QString& text, int& counter) {
  FormatParagraph p;
  parseInline(text, p.runs, counter, Style{});
  return p;
}

// "||" counted from the left without overlap, inline code spans taken out first.
qsizetype barCount(QString text) {
  text.remove(codeSpan());
  return text.count(kBars);
}

}  // namespace

QList<FormatPart> formatParts(const QString& text) {
  QList<FormatPart> parts;
  // `search` is where the next fence is looked for, `placed` the start of the text not yet in any
  // part. They differ after a skipped block, whose fence then stays in the following text.
  qsizetype search = 0;
  qsizetype placed = 0;
  int counter = 0;
  while (true) {
    const qsizetype open = text.indexOf(kFence, search);
    if (open < 0) {
      break;
    }
    search = open + 3;
    const qsizetype close = text.indexOf(kFence, search);
    if (close < 0) {
      break;  // an unclosed fence is ordinary text
    }
    QString code = text.mid(search, close - search);
    const qsizetype newline = code.indexOf(u'\n');
    // The first line goes when it could be a language name or is empty: "cpp\nx\n" becomes "x"
    // once the final newline is cut below. A first line with a space, such as "int x;", is kept as
    // code.
    if (newline >= 0 && languageLine().match(QStringView(code).left(newline)).hasMatch()) {
      code.remove(0, newline + 1);
    }
    if (code.endsWith(u'\n')) {
      code.chop(1);
    }
    if (isOnlyTrimSpace(code)) {
      continue;  // no block; the second fence may open the next one
    }
    QString before = text.mid(placed, open - placed);
    const auto trailing = trailingBars().match(before);
    // The anchor makes the bars count only directly after the fence, apart from blanks and one
    // newline.
    const auto leading = leadingBars().match(text, close + 3, QRegularExpression::NormalMatch,
                                             QRegularExpression::AnchorAtOffsetMatchOption);
    // An odd count means the last bars before the fence open a spoiler rather than close one:
    // "||a|| ||" has three, so the block is hidden, while "||a||" has two and stays an ordinary
    // spoiler before a visible block.
    const bool hidden = trailing.hasMatch() && barCount(before) % 2 == 1 && leading.hasMatch();
    if (hidden) {
      before.truncate(trailing.capturedStart());
    }
    search = close + 3;
    // One newline on either side belongs to the fence, not to the neighbouring paragraphs; further
    // ones are kept.
    if (before.endsWith(u'\n')) {
      before.chop(1);
    }
    if (!before.isEmpty()) {
      parts.append(paragraph(before, counter));
    }
    // The number is taken after the paragraph before the block has been parsed, which keeps the
    // numbering in reading order.
    parts.append(FormatBlock{code, hidden ? std::optional<int>(counter++) : std::nullopt});
    if (hidden) {
      search = leading.capturedEnd();
    }
    if (search < text.size() && text.at(search) == u'\n') {
      ++search;
    }
    placed = search;
  }
  const QString rest = text.mid(placed);
  // A text that ends with a block gets no empty paragraph after it.
  if (!rest.isEmpty() || parts.isEmpty()) {
    parts.append(paragraph(rest, counter));
  }
  return parts;
}

}  // namespace tovrin::app
