/*
 * Builds log lines for failures by kind: the application's own kinds get a fixed prefix, and the
 * rest return coreDetail unchanged.
 */
#include "app/copy/error_detail.h"

#include "app/l10n/app_localizations.h"

namespace tovrin::app {

QString errorDetail(const Failure& failure, const CleanDetail& clean) {
  switch (failure.kind) {
    // The braces keep the local objects in this case; jumping past their initialisation to a later
    // label would not compile.
    case FailureKind::update: {
      // Logs are in English whatever the interface language.
      const AppLocalizationsEn english;
      // The line is a function of the localisation, and a failure without one leaves just the
      // prefix and the cleaned empty text.
      const QString text = failure.line.has_value() ? (*failure.line)(english) : QString();
      return QStringLiteral("UpdateException: ") + clean(text);
    }
    case FailureKind::testTone:
      return QStringLiteral("TestToneFailure: ") + clean(failure.message);
    case FailureKind::voiceNote:
      return QStringLiteral("VoiceNoteFailure: ") + clean(failure.message);
    case FailureKind::pttHook:
      return QStringLiteral("PttHookFailure: ") + clean(failure.message);
    case FailureKind::platformCall:
      return QStringLiteral("platform: ") + failure.code;
    default:
      break;
  }
  return failure.coreDetail;
}

QString serverErrorDetail(const QString& code, const QString& message, const CleanDetail& clean) {
  // Only the message passes through the cleaner; the code is logged as received.
  return QStringLiteral("server ") + code + QStringLiteral(": ") + clean(message);
}

}  // namespace tovrin::app
