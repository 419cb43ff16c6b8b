/*
 * Checks the address first, then the invite code, then name and password, so the user gets one
 * line for the first problem found.
 */
#include "app/controller/login_form.h"

#include "app/controller/server_address.h"
#include "app/copy/lines.h"
#include "app/net/invite_link.h"

namespace tovrin::app {

std::variant<LoginForm, UserLine> checkLogin(const QString& server, const QString& username, const QString& password,
                                             bool create, const QString& invite) {
  const std::optional<QUrl> url = normalizeServer(server);
  if (!url)
    return loginBadAddressLine();
  const QString code = parseInviteInput(invite).code;
  // Invite text that yields no code counts as no invite; without create an empty code passes and
  // means a plain login.
  if (create && code.isEmpty())
    return loginNeedInviteLine();
  if (username.isEmpty() || password.isEmpty())
    return create ? loginChooseLine() : loginEnterLine();
  return LoginForm{*url, code, username, password};
}

}  // namespace tovrin::app
