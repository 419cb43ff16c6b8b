#include "app/copy/message_text.h"

#include <utility>

#include "app/l10n/text_keys.h"

namespace tovrin::app {
namespace {

const QString kHidden = QStringLiteral("\u2592\u2592\u2592");

// Bars pair up left to right, so "|||" holds one pair, not two. Gives the count and where
// the last pair starts.
std::pair<qsizetype, qsizetype> barPairs(const QString& text) {
  qsizetype pairs = 0;
  qsizetype last = -1;
  for (qsizetype at = text.indexOf(QLatin1String("||")); at >= 0; at = text.indexOf(QLatin1String("||"), at + 2)) {
    ++pairs;
    last = at;
  }
  return {pairs, last};
}

}  // namespace

QString attachmentWords(const AppLocalizations& texts, const QString& mimeType) {
  return texts.text(mimeType.startsWith(QLatin1String("audio/")) ? TextKey::attachmentVoiceWord
                                                                 : TextKey::attachmentPictureWord);
}

QString plainText(const QList<FormatPart>& parts) {
  QString out;
  bool first = true;
  for (const FormatPart& part : parts) {
    if (!first) {
      out += QLatin1Char('\n');
    }
    first = false;
    if (const auto* block = std::get_if<FormatBlock>(&part)) {
      out += block->spoiler.has_value() ? kHidden : block->text;
      continue;
    }
    // One mark per stretch of runs under the same spoiler, so neither the hidden text nor
    // its length shows.
    std::optional<int> openSpoiler;
    for (const FormatRun& run : std::get<FormatParagraph>(part).runs) {
      if (run.spoiler.has_value()) {
        if (run.spoiler != openSpoiler) {
          out += kHidden;
        }
        openSpoiler = run.spoiler;
        continue;
      }
      openSpoiler.reset();
      out += run.text;
    }
  }
  return out;
}

QString plainText(const QString& text, const MarkupReader& read) {
  return plainText(read(text));
}

std::optional<QString> quoteStandIn(const AppLocalizations& texts, const QString& excerpt,
                                    const std::optional<QuotedMessage>& quoted) {
  const bool picture = excerpt == QLatin1String("Picture");
  const bool voice = excerpt == QLatin1String("Voice message");
  if (!picture && !voice) {
    return std::nullopt;
  }
  if (quoted.has_value()) {
    if (!quoted->content.isEmpty()) {
      return std::nullopt;  // the message's real text happens to be that word
    }
    if (!quoted->attachmentTypes.isEmpty()) {
      return attachmentWords(texts, quoted->attachmentTypes.first());
    }
  }
  return texts.text(picture ? TextKey::attachmentPictureWord : TextKey::attachmentVoiceWord);
}

QString quoteText(const QString& excerpt, const std::optional<QuotedMessage>& quoted, const AppLocalizations& texts,
                  const MarkupReader& read) {
  if (auto standIn = quoteStandIn(texts, excerpt, quoted)) {
    return *standIn;
  }
  const auto [pairs, last] = barPairs(excerpt);
  if (pairs % 2 == 1) {
    // Cut inside a spoiler: show what came before it and hide the rest.
    return plainText(excerpt.left(last), read) + kHidden;
  }
  return plainText(excerpt, read);
}

}  // namespace tovrin::app
