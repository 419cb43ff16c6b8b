/*
 * Builds Failure values, one factory per kind, for the code that catches the original error. Each
 * factory sets the kind and only the fields that belong to it, and leaves the others at their
 * defaults. The line functions branch on the kind first and then read those fields, so the two
 * must agree.
 */
#include "app/copy/failure.h"

#include <utility>

namespace tovrin::app {
namespace {

// Shared start of the factories; the message is taken by value and moved on, so a caller's
// temporary is not copied.
Failure make(FailureKind kind, QString message = {}) {
  Failure failure;
  failure.kind = kind;
  failure.message = std::move(message);
  return failure;
}

}  // namespace

Failure Failure::api(int status, QString code, QString message) {
  Failure failure = make(FailureKind::api, std::move(message));
  failure.status = status;
  failure.code = std::move(code);
  return failure;
}

Failure Failure::socket(QString message, std::optional<int> osError) {
  Failure failure = make(FailureKind::socket, std::move(message));
  failure.osError = osError;
  return failure;
}

Failure Failure::httpClient(QString message) {
  return make(FailureKind::httpClient, std::move(message));
}

Failure Failure::httpProtocol(QString message) {
  return make(FailureKind::httpProtocol, std::move(message));
}

Failure Failure::tls(QString message) {
  return make(FailureKind::tls, std::move(message));
}

Failure Failure::timeout() {
  return make(FailureKind::timeout);
}

Failure Failure::fileSystem(std::optional<int> osError, QString message) {
  Failure failure = make(FailureKind::fileSystem, std::move(message));
  failure.osError = osError;
  return failure;
}

// The code shares its field with api failures, so a reader must check the kind before interpreting
// it.
Failure Failure::platformCall(QString code) {
  Failure failure = make(FailureKind::platformCall);
  failure.code = std::move(code);
  return failure;
}

Failure Failure::update(UserLine line) {
  Failure failure = make(FailureKind::update);
  failure.line = std::move(line);
  return failure;
}

Failure Failure::voiceNote(QString message) {
  return make(FailureKind::voiceNote, std::move(message));
}

// The problem text travels in message, where testSoundLine looks for it.
Failure Failure::testTone(QString problem) {
  return make(FailureKind::testTone, std::move(problem));
}

Failure Failure::pttHook(QString message) {
  return make(FailureKind::pttHook, std::move(message));
}

// The detail goes to coreDetail and message stays empty.
Failure Failure::other(QString coreDetail) {
  Failure failure = make(FailureKind::other);
  failure.coreDetail = std::move(coreDetail);
  return failure;
}

}  // namespace tovrin::app
