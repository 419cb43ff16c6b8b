/*
 * Builds invite links and reads codes back out of whatever a user pastes. A link is the server's
 * origin plus a fragment with an "invite" pair; reading splits the fragment at '&', decodes the
 * value strictly, normalizes it and checks its form. The functions keep no state between calls,
 * apart from one compiled pattern.
 */
#include "app/net/invite_link.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace tovrin::app {

namespace {
int defaultPort(const QString& scheme) {
  if (scheme == QLatin1String("https"))
    return 443;
  if (scheme == QLatin1String("http"))
    return 80;
  // Equal to QUrl's "no port" value, so for other schemes urlOrigin keeps every port that is set.
  return -1;
}

int hexValue(QChar c) {
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
    return c.unicode() - '0';
  if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
    return c.unicode() - 'a' + 10;
  if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
    return c.unicode() - 'A' + 10;
  return -1;
}

// Strict percent-decoding: none for a broken escape, a character outside ASCII or bytes that are
// not UTF-8.
std::optional<QString> percentDecode(const QString& text) {
  QByteArray bytes;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.unicode() > 0x7f)
      return std::nullopt;
    if (c != QLatin1Char('%')) {
      bytes.append(static_cast<char>(c.unicode()));
      continue;
    }
    // Both hex digits must be there: in "a%4" the escape starts at index 1, and 1 + 2 reaches the
    // size 3, so the text is refused.
    if (i + 2 >= text.size())
      return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    bytes.append(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Decoding waits until all bytes are gathered, since one character may span several escapes:
  // %C3%A9 gives 0xC3 and 0xA9, together one "é".
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = decoder.decode(bytes);
  if (decoder.hasError())
    return std::nullopt;
  return decoded;
}
}  // namespace

QString urlOrigin(const QUrl& url) {
  QString origin = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
  if (url.port() != -1 && url.port() != defaultPort(url.scheme()))
    origin += QLatin1Char(':') + QString::number(url.port());
  return origin;
}

QString encodeComponent(const QString& text) {
  return QString::fromLatin1(text.toUtf8().toPercentEncoding("!~*'()"));
}

QString inviteLink(const QUrl& server, const QString& code) {
  return urlOrigin(server) + QStringLiteral("/#invite=") + encodeComponent(code);
}

// The first "invite" pair decides: if it is malformed, later pairs are not tried. For example
// "x=1&invite=ab%2D12" skips the first part, decodes "ab-12" and returns "AB-12". Trimming and
// upper-casing come before the match because the pattern takes neither spaces nor small letters.
std::optional<QString> inviteFromFragment(const QString& fragment) {
  static const QRegularExpression codePattern(QStringLiteral("^[A-Z0-9-]{4,40}$"));
  for (const QString& part : fragment.split(QLatin1Char('&'))) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    if (eq < 0)
      continue;
    if (part.left(eq) != QLatin1String("invite"))
      continue;
    const auto decoded = percentDecode(part.mid(eq + 1));
    if (!decoded)
      return std::nullopt;
    const QString code = decoded->trimmed().toUpper();
    if (!codePattern.match(code).hasMatch())
      return std::nullopt;
    return code;
  }
  return std::nullopt;
}

InviteInput parseInviteInput(const QString& input) {
  const QString trimmed = input.trimmed();
  if (trimmed.contains(QLatin1String("invite="))) {
    const qsizetype hash = trimmed.indexOf(QLatin1Char('#'));
    const QString fragment = hash < 0 ? trimmed : trimmed.mid(hash + 1);
    if (const auto code = inviteFromFragment(fragment)) {
      // With '#' at position 0 only a fragment was pasted, so there is no server to name. Text
      // before it counts as a server only if it is a valid http or https URL with a host;
      // otherwise the code is returned alone.
      if (hash > 0) {
        const QUrl url(trimmed.left(hash), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && !url.host().isEmpty() &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
          return {*code, urlOrigin(url)};
        }
      }
      return {*code, std::nullopt};
    }
  }
  // A bare code is not checked against the pattern here, and blank input gives an empty code.
  return {trimmed.toUpper(), std::nullopt};
}

}  // namespace tovrin::app
