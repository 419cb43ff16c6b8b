#pragma once

// The laid-out text of one message: its markup parts (paragraphs and code blocks), each a
// QTextLayout, with the boxes of its links, mentions and covered spoilers for hit-testing.
// Read once per text; laid out again only for a new width.

#include <memory>
#include <optional>

#include <QFont>
#include <QList>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QTextLayout>
#include <QUrl>

#include "app/copy/format_part.h"
#include "app/proto/server_records.h"
#include "app/state/mentions.h"

class QPainter;

namespace tovrin::app {

/// "█" once per code point of `text`, at least 1 and at most 40.
QString spoilerCover(const QString& text);

/// The most of a message's text a row lays out, in UTF-16 units: the longest message a client
/// sends (2,000 characters, each up to two units) fits whole. A longer text from a server is cut
/// there and ends in "…", so one message cannot stall the list.
constexpr qsizetype kMostLaidOut = 4000;
/// The text as a row shows it: whole, or its first kMostLaidOut code units and "…".
QString shownPartOf(const QString& text);

class MessageTextLayout {
 public:
  /// What a press on a stretch of the text does.
  struct Target {
    enum class Kind { link, mention, spoiler };
    Kind kind = Kind::link;
    QUrl url;
    qint64 user = 0;
    int spoiler = 0;
    QList<QRectF> boxes;  // relative to the text's top left
  };

  MessageTextLayout(const QString& text, const MentionLookup& lookup, std::optional<qint64> me, bool edited,
                    const QString& editedMark, const QSet<int>& revealed, const QFont& font);

  /// A place in the text: its part and the index inside that part's text.
  struct Pos {
    int part = 0;
    int index = 0;
    auto operator<=>(const Pos&) const = default;
  };
  using Selection = std::pair<Pos, Pos>;

  /// Lays the text out for `width`; the height it takes.
  double layout(double width);
  double height() const { return height_; }
  void paint(QPainter& painter, QPointF topLeft, const std::optional<Selection>& selection = std::nullopt) const;
  /// The place nearest to `point` (relative to the text's top left); none without text.
  std::optional<Pos> positionAt(QPointF point) const;
  /// The shown text between two places, in either order; parts joined by line breaks.
  QString textBetween(Pos a, Pos b) const;
  const QList<Target>& targets() const { return targets_; }
  /// The box of each code block, relative to the text's top left, and whether it is covered.
  struct Block {
    QRectF box;
    bool hidden = false;
  };
  QList<Block> blocks() const;
  /// The spoilers of the text, covered or not.
  const QSet<int>& spoilers() const { return spoilers_; }
  /// The plain text shown (covers in place of covered spoilers), for tests.
  QString shownText() const;

 private:
  struct Range {
    int start = 0;
    int length = 0;
    std::optional<Target> target;
  };
  struct Part {
    bool block = false;
    bool hiddenBlock = false;
    std::optional<int> spoiler;
    std::unique_ptr<QTextLayout> text;
    QList<Range> ranges;
    double top = 0;
    double height = 0;
  };

  void addParagraph(const FormatParagraph& paragraph, bool last, const MentionLookup& lookup);
  void addBlock(const FormatBlock& block, bool last);

  std::optional<qint64> me_;
  bool edited_;
  QString editedMark_;
  QSet<int> revealed_;
  QFont font_;
  QFont codeFont_;
  QFont smallFont_;
  std::vector<Part> parts_;
  QList<Target> targets_;
  QSet<int> spoilers_;
  double width_ = -1;
  double height_ = 0;
};

}  // namespace tovrin::app
