#pragma once

#include <optional>

#include <QList>
#include <QString>

namespace tovrin::app {

/// A stretch of message text: a web link, or the plain text between links.
struct LinkPiece {
  bool link = false;
  QString text;
  bool operator==(const LinkPiece&) const = default;
};

/// The text cut into plain and link pieces, in order; their texts joined give the text back.
/// The markup reader and the mention finder use it too, so a link is never read as markup.
QList<LinkPiece> splitLinks(const QString& text);

/// The length of the link that starts at `pos`, or none.
std::optional<qsizetype> _linkLengthAt(const QString& text, qsizetype pos);

/// White space as trimming counts it.
bool _isSpace(QChar c);

}  // namespace tovrin::app
