/*
 * Turns a caught exception into the Failure that error lines and logs use. A WordedFailure hands
 * over the Failure it carries unchanged; anything else is sorted by type in kindOf and then given
 * the detail line of errorDetailCore.
 */
#include "app/net/failure_of.h"

#include "app/net/api_exception.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

// The first matching handler wins, so a type derived from a listed one must be caught before its
// base. NativeFailure has no handler here and ends as other().
Failure kindOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return Failure::api(static_cast<int>(e.status()), e.code(), e.message());
  } catch (const FileFailure& e) {
    return Failure::fileSystem(e.osError, QString::fromStdString(e.osMessage));
  } catch (const TimeoutFailure&) {
    return Failure::timeout();
  } catch (const SocketFailure& e) {
    return Failure::socket(QString::fromUtf8(e.what()), e.osError);
  } catch (const HttpClientFailure& e) {
    return Failure::httpClient(QString::fromUtf8(e.what()));
  } catch (const HttpProtocolFailure& e) {
    return Failure::httpProtocol(QString::fromUtf8(e.what()));
  } catch (const TlsFailure& e) {
    return Failure::tls(QString::fromUtf8(e.what()));
  } catch (...) {
    return Failure::other();
  }
}

}  // namespace

Failure failureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const WordedFailure& e) {
    return e.failure;
  } catch (...) {
  }
  Failure f = kindOf(failure);
  f.coreDetail = errorDetailCore(failure);
  return f;
}

}  // namespace tovrin::app
