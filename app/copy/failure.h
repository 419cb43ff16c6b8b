#pragma once

#include <optional>

#include <QString>

#include "app/copy/user_line.h"

namespace tovrin::app {

/// The kinds of failure the error lines tell apart.
enum class FailureKind {
  api,           // ApiException {status, code, message}
  socket,        // a socket failure of the platform or inside the HTTP client
  httpClient,    // the HTTP client's own failure, an aborted request included
  httpProtocol,  // a malformed HTTP exchange
  tls,           // handshake, certificate or other TLS failure
  timeout,       // a time limit that passed
  fileSystem,    // carries the errno of the call that failed, when there was one
  platformCall,  // a failed platform call, with its text code
  update,        // UpdateException, with the line it carries
  voiceNote,     // VoiceNoteFailure {message}
  testTone,      // TestToneFailure {problem}
  pttHook,       // PttHookFailure {message}
  other,
};

/// What the line and log code need to know of a caught failure. The code that catches
/// the original exception fills it in, so this library depends on no failure type.
struct Failure {
  FailureKind kind = FailureKind::other;
  int status = 0;                // api: the HTTP status, 0 when no reply came
  QString code;                  // api: the error code; platformCall: the platform's code
  QString message;               // the free text (api message, voice-note or push-to-talk message, test-tone problem)
  std::optional<int> osError;    // socket and fileSystem: errno
  std::optional<UserLine> line;  // update: the line the user is shown
  QString coreDetail;            // the log line of the general detail function, for kinds handled there

  static Failure api(int status, QString code, QString message = {});
  static Failure socket(QString message = {}, std::optional<int> osError = std::nullopt);
  static Failure httpClient(QString message = {});
  static Failure httpProtocol(QString message = {});
  static Failure tls(QString message = {});
  static Failure timeout();
  static Failure fileSystem(std::optional<int> osError, QString message = {});
  static Failure platformCall(QString code);
  static Failure update(UserLine line);
  static Failure voiceNote(QString message);
  static Failure testTone(QString problem);
  static Failure pttHook(QString message);
  static Failure other(QString coreDetail = {});
};

/// The problem text of a TestToneFailure when there is no player at all.
inline const QString kTestToneNoPlayer = QStringLiteral("TestToneProblem.noPlayer");

}  // namespace tovrin::app
