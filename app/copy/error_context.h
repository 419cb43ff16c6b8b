#pragma once

#include <QString>

namespace tovrin::app {

/// The operation whose failure a line explains.
enum class ErrorContext {
  login,
  register_,  // "register" is a reserved word in C++
  imageUpload,
  voiceNoteUpload,
  voiceNotePlay,
  profile,
  channelEdit,
  invitesLoad,
  inviteMake,
  feedbackLoad,
  feedbackSend,
  feedbackVote,
  report,
  update,
  passwordReset,
};

/// "ErrorContext." followed by the value's name ("ErrorContext.register" for `register_`).
QString errorContextName(ErrorContext context);

}  // namespace tovrin::app
