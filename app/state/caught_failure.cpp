/*
 * Rethrows a stored exception so that the catch clauses can sort it by type into a Failure.
 */
#include "app/state/caught_failure.h"

#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/state/voice_player.h"

namespace tovrin::app {

Failure caughtFailure(const std::exception_ptr& error) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined behaviour.
    std::rethrow_exception(error);
  } catch (const VoicePlayerFailure& e) {
    // This exception already carries a finished Failure, which passes through unchanged.
    return e.failure;
  } catch (const ApiException& e) {
    return Failure::api(static_cast<int>(e.status()), e.code(), e.message());
  } catch (const FileFailure& e) {
    return Failure::fileSystem(e.osError, QString::fromStdString(e.osMessage));
  } catch (const TimeoutFailure&) {
    return Failure::timeout();
  } catch (const SocketFailure& e) {
    return Failure::socket(QString::fromUtf8(e.what()), e.osError);
  } catch (...) {
    return Failure::other(errorDetailCore(error));
  }
}

}  // namespace tovrin::app
