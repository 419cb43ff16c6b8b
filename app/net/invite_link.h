#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tovrin::app {

struct InviteInput {
  QString code;                   // possibly empty
  std::optional<QString> server;  // the origin named by a pasted link
  bool operator==(const InviteInput&) const = default;
};

/// The server's origin, "/#invite=" and the code percent-encoded as one URL component.
QString inviteLink(const QUrl& server, const QString& code);
/// Reads what a user pasted into the login form: a whole link, a fragment or a bare code.
InviteInput parseInviteInput(const QString& input);
/// The code of the first "invite" pair of a fragment, when it is a valid code.
std::optional<QString> inviteFromFragment(const QString& fragment);

/// Scheme, "://", host and a non-default port.
QString urlOrigin(const QUrl& url);
/// Percent-encodes text as one URL component (letters, digits and -_.!~*'() stay).
QString encodeComponent(const QString& text);

}  // namespace tovrin::app
