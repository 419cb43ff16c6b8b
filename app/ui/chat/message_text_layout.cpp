/*
 * Turns message markup into a stack of QTextLayouts and answers where things are in it. The
 * constructor splits the text into parts, and addParagraph() and addBlock() fix each part's
 * string, formats and pressable ranges, with covered spoilers already replaced. layout() then
 * gives the parts their tops and heights and turns the ranges into the boxes of targets_. paint(),
 * blocks() and positionAt() read those results, so layout() has to run before them. An index in
 * Pos counts in the shown string of a part, not in the message's source.
 */
#include "app/ui/chat/message_text_layout.h"

#include <QFontDatabase>
#include <QPainter>
#include <QTextLine>

#include "app/state/format_parts.h"
#include "app/state/link_uri.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

namespace {

const QColor& kMint = palette::mint;
const QColor& kAmber = palette::amber;
const QColor kSpoiler(0x3A, 0x3F, 0x47);
const QColor& kCodeGround = palette::raised;
const QColor& kBlockGround = palette::page;
const QColor& kSoft = palette::soft;
const QColor& kDim = palette::dim;
constexpr int kCoverMax = 40;
// The pad lies inside a block's box and counts in its height, while the gap lies outside, above
// and below. Two blocks in a row thus stand 8 apart.
constexpr double kBlockPad = 8;
constexpr double kBlockGap = 4;

// Counts a surrogate pair once by skipping a low half that follows a high half: a letter and an
// emoji are 3 units but 2 code points. An unpaired half counts as one.
int codePoints(const QString& text) {
  int n = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())) {
      ++n;
    }
  }
  return n;
}

}  // namespace

// QTextLayout draws a line feed as nothing; a line separator breaks the line and keeps every index.
QString breakable(QString text) {
  return text.replace(QLatin1Char('\n'), QChar::LineSeparator);
}

// Undoes breakable() for text that leaves the layout. A line separator that was in the message
// itself also comes back as a line feed.
QString unbroken(QString text) {
  return text.replace(QChar::LineSeparator, QLatin1Char('\n'));
}

QString shownPartOf(const QString& text) {
  if (text.size() <= kMostLaidOut) {
    return text;
  }
  qsizetype end = kMostLaidOut;
  // When unit 3999 is the first half of a pair, the cut moves to 3999 units, and the ellipsis
  // follows a whole character.
  if (text.at(end - 1).isHighSurrogate()) {
    --end;  // never half a character
  }
  return text.left(end) + QChar(0x2026);
}

QString spoilerCover(const QString& text) {
  // The lower bound gives an empty line of a covered block a visible cover too. The upper bound
  // keeps a long run short, so the cover does not tell its true length.
  return QString(std::clamp(codePoints(text), 1, kCoverMax), QChar(0x2588));
}

// Everything that depends on the text, the reader or the revealed spoilers is settled here, and
// revealed_ is a copy. Another set of revealed spoilers therefore needs a new object, whereas a
// new width only needs layout().
MessageTextLayout::MessageTextLayout(const QString& text, const MentionLookup& lookup, std::optional<qint64> me,
                                     bool edited, const QString& editedMark, const QSet<int>& revealed,
                                     const QFont& font)
    : me_(me), edited_(edited), editedMark_(editedMark), revealed_(revealed), font_(font) {
  codeFont_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  codeFont_.setPixelSize(13);
  smallFont_ = font_;
  // pixelSize() is -1 for a font sized in points, and then 12 is used. Otherwise 14 gives 12, and
  // 10 gives 9 because of the lower bound.
  smallFont_.setPixelSize(std::max(9, font_.pixelSize() > 0 ? font_.pixelSize() - 2 : 12));
  const QList<FormatPart> parts = formatParts(shownPartOf(text));
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const bool last = i == parts.size() - 1;
    if (const auto* paragraph = std::get_if<FormatParagraph>(&parts.at(i))) {
      addParagraph(*paragraph, last, lookup);
    } else {
      addBlock(std::get<FormatBlock>(parts.at(i)), last);
    }
  }
  if (edited_ && !parts_.empty() && parts_.back().block) {
    // After a closing code block the mark takes a line of its own.
    Part mark;
    // In a paragraph the mark is appended as it is, spaces included. On a line of its own the
    // outer spaces would only shift it, so they are trimmed.
    mark.text = std::make_unique<QTextLayout>(editedMark_.trimmed(), smallFont_);
    QTextLayout::FormatRange range{0, static_cast<int>(mark.text->text().size()), {}};
    range.format.setForeground(kDim);
    mark.text->setFormats({range});
    parts_.push_back(std::move(mark));
  }
}

// Joins the runs into one string and records formats and targets by their offsets in it. Since
// append() takes the current length as the start, the pieces must be added in reading order.
void MessageTextLayout::addParagraph(const FormatParagraph& paragraph, bool last, const MentionLookup& lookup) {
  Part part;
  QString shown;
  QList<QTextLayout::FormatRange> formats;
  auto append = [&](const QString& text, QTextCharFormat format, std::optional<Target> target) {
    const int start = static_cast<int>(shown.size());
    shown += text;
    formats.append({start, static_cast<int>(text.size()), format});
    if (target) {
      part.ranges.append({start, static_cast<int>(text.size()), std::move(target)});
    }
  };
  for (const FormatRun& run : paragraph.runs) {
    QTextCharFormat base;
    base.setForeground(kSoft);
    if (run.bold) {
      base.setFontWeight(QFont::Bold);
    }
    if (run.italic) {
      base.setFontItalic(true);
    }
    if (run.code) {
      base.setFont(codeFont_, QTextCharFormat::FontPropertiesSpecifiedOnly);
      base.setFontFamilies(codeFont_.families());
      base.setForeground(Qt::white);
      base.setBackground(kCodeGround);
    }
    if (run.spoiler) {
      // Recorded before the check for covering, so spoilers_ also holds those already revealed.
      spoilers_.insert(*run.spoiler);
      if (!revealed_.contains(*run.spoiler)) {
        // Covered: nothing of the text, its links or mentions shows or reacts.
        QTextCharFormat covered = base;
        // Text and ground share one colour, so the run looks like a solid bar.
        covered.setForeground(kSpoiler);
        covered.setBackground(kSpoiler);
        Target target;
        target.kind = Target::Kind::spoiler;
        target.spoiler = *run.spoiler;
        append(spoilerCover(run.text), covered, target);
        continue;
      }
      // Replaces the code ground set above, so revealed code shows the spoiler's shade.
      base.setBackground(QColor(0x3A, 0x3F, 0x47, 110));
    }
    if (run.code) {
      append(run.text, base, std::nullopt);  // no links or mentions inside code
      continue;
    }
    for (const MentionPiece& piece : splitMentions(run.text, lookup)) {
      QTextCharFormat format = base;
      if (piece.link) {
        // A piece that looks like a link but gives no URL falls through to the plain append at the
        // end of the loop: it is still shown, without underline or target.
        if (const std::optional<QUrl> url = linkUri(piece.text)) {
          format.setForeground(kMint);
          format.setFontUnderline(true);
          format.setUnderlineColor(kMint);
          Target target;
          target.kind = Target::Kind::link;
          target.url = *url;
          append(piece.text, format, target);
          continue;
        }
      } else if (piece.user) {
        // For reader 7, a mention of 7 or of id 0 is amber and one of 9 is mint. Without a known
        // reader only id 0 is amber.
        const bool amber = piece.user->id == 0 || (me_ && piece.user->id == *me_);
        const QColor colour = amber ? kAmber : kMint;
        format.setForeground(colour);
        QColor ground = colour;
        ground.setAlpha(38);
        format.setBackground(ground);
        format.setFontWeight(QFont::DemiBold);
        std::optional<Target> target;
        if (piece.user->id != 0) {  // "everyone" opens nothing
          target = Target{Target::Kind::mention, {}, piece.user->id, 0, {}};
        }
        append(piece.text, format, target);
        continue;
      }
      append(piece.text, format, std::nullopt);
    }
  }
  if (last && edited_) {
    QTextCharFormat mark;
    mark.setForeground(kDim);
    mark.setFont(smallFont_, QTextCharFormat::FontPropertiesSpecifiedOnly);
    append(editedMark_, mark, std::nullopt);
  }
  // The offsets in formats and part.ranges were counted before breakable(). They stay right
  // because it swaps one unit for one unit.
  part.text = std::make_unique<QTextLayout>(breakable(shown), font_);
  part.text->setFormats(formats);
  parts_.push_back(std::move(part));
}

// A block is one string in one format, without links or mentions. If its spoiler is covered, the
// whole block becomes a single target.
void MessageTextLayout::addBlock(const FormatBlock& block, bool last) {
  Q_UNUSED(last);
  Part part;
  part.block = true;
  part.spoiler = block.spoiler;
  QString shown = block.text;
  if (block.spoiler) {
    spoilers_.insert(*block.spoiler);
    if (!revealed_.contains(*block.spoiler)) {
      part.hiddenBlock = true;
      QStringList lines = block.text.split(QLatin1Char('\n'));
      // Covering line by line keeps the number of lines. Lines of 2, 0 and 4 letters become covers
      // of 2, 1 and 4, which with two breaks makes 9 units, the length of the range below.
      for (QString& line : lines) {
        line = spoilerCover(line);
      }
      shown = lines.join(QLatin1Char('\n'));
      part.ranges.append({0, static_cast<int>(shown.size()), Target{Target::Kind::spoiler, {}, 0, *block.spoiler, {}}});
    }
  }
  part.text = std::make_unique<QTextLayout>(breakable(shown), codeFont_);
  QTextLayout::FormatRange range{0, static_cast<int>(shown.size()), {}};
  range.format.setForeground(part.hiddenBlock ? kSpoiler : QColor(Qt::white));
  part.text->setFormats({range});
  parts_.push_back(std::move(part));
}

double MessageTextLayout::layout(double width) {
  // width_ starts at -1, so the first call with a real width always does the work.
  if (width == width_) {
    return height_;
  }
  width_ = width;
  targets_.clear();
  double y = 0;
  for (Part& part : parts_) {
    const double inset = part.block ? kBlockPad : 0;
    // A width smaller than the two pads would go negative, so at least 1 is kept. At width 300 a
    // block's lines get 284.
    const double lineWidth = std::max(1.0, width - 2 * inset);
    if (part.block) {
      y += kBlockGap;
    }
    part.top = y;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    part.text->setTextOption(option);
    part.text->beginLayout();
    // Starts below the top pad, and the bottom pad is added after the loop. Three lines of 16 in a
    // block make 8 + 48 + 8 = 64, and with both gaps y moves on by 72.
    double h = inset;
    while (true) {
      QTextLine line = part.text->createLine();
      if (!line.isValid()) {
        break;
      }
      line.setLineWidth(lineWidth);
      line.setPosition(QPointF(inset, h));
      h += line.height();
    }
    part.text->endLayout();
    part.height = h + inset;
    for (const Range& range : part.ranges) {
      Target target = *range.target;
      for (int i = 0; i < part.text->lineCount(); ++i) {
        const QTextLine line = part.text->lineAt(i);
        const int from = std::max(range.start, line.textStart());
        const int to = std::min(range.start + range.length, line.textStart() + line.textLength());
        if (from >= to) {
          continue;
        }
        const double x1 = line.cursorToX(from);
        const double x2 = line.cursorToX(to);
        // In right-to-left text the end lies left of the start, hence the smaller x and the
        // absolute width.
        target.boxes.append(QRectF(line.x() + std::min(x1, x2), part.top + line.y(), std::abs(x2 - x1), line.height()));
      }
      if (part.hiddenBlock) {
        // The boxes of the single lines give way to one for the whole block, so a press on its
        // padding counts too.
        target.boxes = {QRectF(0, part.top, width, part.height)};
      }
      targets_.append(target);
    }
    y += part.height + (part.block ? kBlockGap : 0);
  }
  height_ = y;
  return height_;
}

void MessageTextLayout::paint(QPainter& painter, QPointF topLeft, const std::optional<Selection>& selection) const {
  std::optional<Pos> from;
  std::optional<Pos> to;
  if (selection) {
    // Pos compares by part and then by index, so a selection dragged backwards comes out in
    // reading order.
    from = std::min(selection->first, selection->second);
    to = std::max(selection->first, selection->second);
  }
  for (int i = 0; i < int(parts_.size()); ++i) {
    const Part& part = parts_[i];
    const QPointF at = topLeft + QPointF(0, part.top);
    QList<QTextLayout::FormatRange> marks;
    // From part 0, index 5 to part 2, index 3, part 0 is marked from 5 to its end, part 1 whole
    // and part 2 up to 3. Equal ends mark nothing.
    if (from && to && from != to && from->part <= i && i <= to->part) {
      const int size = static_cast<int>(part.text->text().size());
      const int start = from->part == i ? from->index : 0;
      const int end = to->part == i ? to->index : size;
      if (end > start) {
        QTextLayout::FormatRange mark;
        mark.start = start;
        mark.length = end - start;
        QColor ground = kMint;
        ground.setAlpha(90);
        mark.format.setBackground(ground);
        marks.append(mark);
      }
    }
    // The ground has to be drawn before the text, which would otherwise be hidden under it.
    if (part.block) {
      painter.save();
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(part.hiddenBlock ? Qt::NoPen : QPen(kCodeGround));
      painter.setBrush(part.hiddenBlock ? kSpoiler : kBlockGround);
      painter.drawRoundedRect(QRectF(at, QSizeF(width_, part.height)), 6, 6);
      painter.restore();
    }
    part.text->draw(&painter, at, marks);
  }
}

QList<MessageTextLayout::Block> MessageTextLayout::blocks() const {
  QList<Block> out;
  for (const Part& part : parts_) {
    if (part.block) {
      out.append({QRectF(0, part.top, width_, part.height), part.hiddenBlock});
    }
  }
  return out;
}

// Takes the last part, then the last line, that starts at or above the point. A point above
// everything falls to the first line, one below everything to the last, and one in a gap to the
// part before it.
std::optional<MessageTextLayout::Pos> MessageTextLayout::positionAt(QPointF point) const {
  if (parts_.empty()) {
    return std::nullopt;
  }
  int index = 0;
  for (int i = 0; i < int(parts_.size()); ++i) {
    if (point.y() >= parts_[i].top) {
      index = i;
    }
  }
  const Part& part = parts_[index];
  const QTextLayout& text = *part.text;
  if (text.lineCount() == 0) {
    return Pos{index, 0};
  }
  const double y = point.y() - part.top;
  QTextLine line = text.lineAt(0);
  for (int i = 0; i < text.lineCount(); ++i) {
    if (y >= text.lineAt(i).y()) {
      line = text.lineAt(i);
    }
  }
  return Pos{index, line.xToCursor(point.x() - line.x())};
}

// Reads the strings as shown, so a covered spoiler yields its cover and not its text. Part numbers
// past the end are ignored.
QString MessageTextLayout::textBetween(Pos a, Pos b) const {
  const Pos from = std::min(a, b);
  const Pos to = std::max(a, b);
  QStringList out;
  for (int i = from.part; i <= to.part && i < int(parts_.size()); ++i) {
    const QString text = parts_[i].text->text();
    const int start = i == from.part ? from.index : 0;
    const int end = i == to.part ? to.index : static_cast<int>(text.size());
    out.append(unbroken(text.mid(start, std::max(0, end - start))));
  }
  return out.join(QLatin1Char('\n'));
}

QString MessageTextLayout::shownText() const {
  QStringList out;
  for (const Part& part : parts_) {
    out.append(unbroken(part.text->text()));
  }
  return out.join(QLatin1Char('\n'));
}

}  // namespace tovrin::app
