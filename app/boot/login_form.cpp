/*
 * Turns the typed form into a request or a line for the user, and a caught exception into the
 * Failure from which error lines are made. The form checks stop at the first problem, in the order
 * address, invite code, then empty name or password.
 */
#include "app/boot/login_form.h"

#include "app/boot/server_address.h"
#include "app/copy/lines.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/net/invite_link.h"

namespace tovrin::app {

std::variant<LoginForm, UserLine> checkLogin(const QString& server, const QString& username, const QString& password,
                                             bool create, const QString& invite) {
  const std::optional<QUrl> url = normalizeServer(server);
  if (!url)
    return loginBadAddressLine();
  const QString code = parseInviteInput(invite).code;
  if (create && code.isEmpty())
    return loginNeedInviteLine();
  if (username.isEmpty() || password.isEmpty())
    return create ? loginChooseLine() : loginEnterLine();
  return LoginForm{*url, code, username, password};
}

Failure failureOf(const std::exception_ptr& failure) {
  try {
    // Rethrowing recovers the exception's type, so the pointer must not be null. The first
    // matching clause wins, which is why the catch-all stays last.
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return Failure::api(static_cast<int>(e.status()), e.code(), e.message());
  } catch (const SessionSaveFailure& e) {
    return Failure::platformCall(QString::fromStdString(e.code));
  } catch (const FileFailure& e) {
    return Failure::fileSystem(e.osError);
  } catch (const TimeoutFailure&) {
    return Failure::timeout();
  } catch (const SocketFailure& e) {
    return Failure::socket({}, e.osError);
  } catch (const HttpClientFailure&) {
    return Failure::httpClient();
  } catch (const HttpProtocolFailure&) {
    return Failure::httpProtocol();
  } catch (const TlsFailure&) {
    return Failure::tls();
  } catch (...) {
    // Other types keep only their error detail text.
    return Failure::other(errorDetailCore(failure));
  }
}

}  // namespace tovrin::app
