#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "app/copy/format_part.h"
#include "app/l10n/app_localizations.h"

namespace tovrin::app {

/// The markup reader (formatParts): a message text split into its parts.
using MarkupReader = std::function<QList<FormatPart>(const QString&)>;

/// What a quote needs to know of the message it quotes.
struct QuotedMessage {
  QString content;
  QStringList attachmentTypes;  // MIME types, in order
};

/// "Voice message" for an audio attachment, else "Picture", in the reader's language.
QString attachmentWords(const AppLocalizations& texts, const QString& mimeType);

/// A message's text without its markup: parts joined by "\n", each hidden stretch as "▒▒▒".
QString plainText(const QList<FormatPart>& parts);
QString plainText(const QString& text, const MarkupReader& read);

/// The stand-in of a quote whose excerpt is the word for a message without text; none otherwise.
std::optional<QString> quoteStandIn(const AppLocalizations& texts, const QString& excerpt,
                                    const std::optional<QuotedMessage>& quoted);

/// The one-line text of a reply's quote.
QString quoteText(const QString& excerpt, const std::optional<QuotedMessage>& quoted, const AppLocalizations& texts,
                  const MarkupReader& read);

}  // namespace tovrin::app
