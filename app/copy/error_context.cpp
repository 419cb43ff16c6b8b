/*
 * Maps each ErrorContext value to its name through a switch and puts the type's name in front, so
 * ErrorContext::report gives "ErrorContext.report".
 */
#include "app/copy/error_context.h"

namespace tovrin::app {

QString errorContextName(ErrorContext context) {
  // Set before the switch because a number cast to the enum may match no case, and the pointer is
  // read afterwards regardless.
  const char* name = "";
  // Without a default label, compilers that check enum switches can warn when a new value has no
  // name here.
  switch (context) {
    case ErrorContext::login:
      name = "login";
      break;
    case ErrorContext::register_:
      name = "register";
      break;
    case ErrorContext::imageUpload:
      name = "imageUpload";
      break;
    case ErrorContext::voiceNoteUpload:
      name = "voiceNoteUpload";
      break;
    case ErrorContext::voiceNotePlay:
      name = "voiceNotePlay";
      break;
    case ErrorContext::profile:
      name = "profile";
      break;
    case ErrorContext::channelEdit:
      name = "channelEdit";
      break;
    case ErrorContext::invitesLoad:
      name = "invitesLoad";
      break;
    case ErrorContext::inviteMake:
      name = "inviteMake";
      break;
    case ErrorContext::feedbackLoad:
      name = "feedbackLoad";
      break;
    case ErrorContext::feedbackSend:
      name = "feedbackSend";
      break;
    case ErrorContext::feedbackVote:
      name = "feedbackVote";
      break;
    case ErrorContext::report:
      name = "report";
      break;
    case ErrorContext::update:
      name = "update";
      break;
    case ErrorContext::passwordReset:
      name = "passwordReset";
      break;
  }
  return QStringLiteral("ErrorContext.") + QLatin1String(name);
}

}  // namespace tovrin::app
