/*
 * Words the failures of an install: UpdateException wraps a line for the user, and the free
 * functions take a caught exception_ptr and derive from it a line, a log detail, a type name or an
 * errno.
 */
#include "app/update/update_exception.h"

#include "app/copy/error_lines.h"
#include "app/copy/failure.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/update/update_log.h"

namespace tovrin::app {

Q_LOGGING_CATEGORY(lcUpdate, "update")

namespace {
QString englishOf(const UserLine& line) {
  return QStringLiteral("UpdateException: ") + line(*strings(AppLanguage::en));
}
}  // namespace

UpdateException::UpdateException(UserLine line) : WordedFailure(Failure::update(line), englishOf(line).toStdString()) {}

QString UpdateException::toString() const {
  return englishOf(line());
}

UserLine updateLineOf(const std::exception_ptr& failure) {
  return errorLine(failureOf(failure), ErrorContext::update);
}

// An exception_ptr can't be inspected directly, so it is rethrown here and sorted by the handlers.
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
    // May itself be empty, as a FileFailure can come without an errno.
    return e.osError;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tovrin::app
