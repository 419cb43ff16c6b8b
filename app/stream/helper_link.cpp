/*
 * Gives each kind of protocol error a fixed name for the log; a value outside the switch becomes
 * plain Error.
 */
#include "app/stream/helper_link.h"

namespace tovrin::app {

QString protoErrorKind(const ProtoError& error) {
  switch (error.kind) {
    case ProtoError::Kind::format:
      return QStringLiteral("FormatException");
    case ProtoError::Kind::type:
      return QStringLiteral("TypeError");
    case ProtoError::Kind::state:
      return QStringLiteral("StateError");
  }
  return QStringLiteral("Error");
}

}  // namespace tovrin::app
