#include "app/update/update_exception.h"

#include "app/copy/error_lines.h"
#include "app/copy/failure.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/update/update_log.h"

namespace tovrin::app {

Q_LOGGING_CATEGORY(lcUpdate, "update")

UpdateException::UpdateException(UserLine line) : line_(std::move(line)), what_(toString().toStdString()) {}

QString UpdateException::toString() const {
  return QStringLiteral("UpdateException: ") + line_(*strings(AppLanguage::en));
}

namespace {
Failure failureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UpdateException& e) {
    return Failure::update(e.line());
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
  } catch (const ApiException& e) {
    return Failure::api(static_cast<int>(e.status()), e.code(), e.message());
  } catch (...) {
    return Failure::other();
  }
}
}  // namespace

UserLine updateLineOf(const std::exception_ptr& failure) {
  return errorLine(failureOf(failure), ErrorContext::update);
}

QString updateDetailOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UpdateException& e) {
    return e.toString();
  } catch (...) {
    return errorDetailCore(failure);
  }
}

QString updateTypeOf(const std::exception_ptr& failure) {
  return exceptionTypeName(failure);
}

std::optional<int> osCodeOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FileFailure& e) {
    return e.osError;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tovrin::app
