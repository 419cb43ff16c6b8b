/*
 * Turns a failure, or the bare code of a refusal, into the line shown to the user. errorLine
 * branches on the kind of failure. An api failure goes to apiLine, which settles lost connections,
 * rejected credentials, unreadable replies and server trouble first, and only then asks codeLine
 * for wording specific to the context. File failures go to fileLine, and what stays undecided ends
 * at contextLine, so errorLine has an answer for every kind. Refusals that arrive as a code alone
 * have their own functions, which skip the status checks of apiLine. Nothing here keeps state
 * between calls.
 */
#include "app/copy/error_lines.h"

#include <cerrno>

#include "app/copy/lines.h"

namespace tovrin::app {
namespace {

// Login and registration share their handling: there is no session yet, so a rejected request
// means wrong details rather than a lost login.
bool signingIn(ErrorContext context) {
  return context == ErrorContext::login || context == ErrorContext::register_;
}

// The network line for failures outside the REST client: it never names the server.
UserLine networkLine(ErrorContext context) {
  // An update and a voice note have wording of their own for a broken transfer; every other
  // context gets the general no-server line.
  if (context == ErrorContext::update) {
    return updateStoppedLine();
  }
  if (context == ErrorContext::voiceNotePlay) {
    return voiceNoteLoadFailedLine();
  }
  return noServerLine();
}

// One row of a code table. It holds the function and not a finished line, so only the line of the
// matching row is ever built.
struct CodeRow {
  const char* code;
  UserLine (*line)();
};

// Searches from the top and returns at the first exact, case-sensitive match. An unknown or empty
// code gives none, which leaves the fallback to the caller.
std::optional<UserLine> lookUp(std::initializer_list<CodeRow> rows, const QString& code) {
  for (const CodeRow& row : rows) {
    if (code == QLatin1String(row.code)) {
      return row.line();
    }
  }
  return std::nullopt;
}

}  // namespace

UserLine contextLine(ErrorContext context) {
  // The switch has no default, and passwordReset leaves it for the return below, so even a value
  // outside the enumerators still yields a line.
  switch (context) {
    case ErrorContext::login:
      return loginFailedLine();
    case ErrorContext::register_:
      return registerFailedLine();
    case ErrorContext::imageUpload:
      return imageUploadFailedLine();
    case ErrorContext::voiceNoteUpload:
      return voiceUploadFailedLine();
    case ErrorContext::voiceNotePlay:
      return voiceNoteLoadFailedLine();
    case ErrorContext::profile:
      return profileSaveFailedLine();
    case ErrorContext::channelEdit:
      return channelSaveFailedLine();
    case ErrorContext::invitesLoad:
      return inviteLoadFailedLine();
    case ErrorContext::inviteMake:
      return inviteMakeFailedLine();
    case ErrorContext::feedbackLoad:
      return feedbackLoadFailedLine();
    case ErrorContext::feedbackSend:
      return feedbackSendFailedLine();
    case ErrorContext::feedbackVote:
      return feedbackVoteFailedLine();
    case ErrorContext::report:
      return reportNotTakenLine();
    case ErrorContext::update:
      return updateFailedLine();
    case ErrorContext::passwordReset:
      break;
  }
  return resetFailedLine();
}

UserLine errorLine(const Failure& failure, ErrorContext context, const QString& server) {
  switch (failure.kind) {
    case FailureKind::api:
      return apiLine(failure, context, server);
    // These kinds hold no server reply to interpret, so the context alone picks the line; their
    // message and osError are not read here.
    case FailureKind::socket:
    case FailureKind::httpClient:
    case FailureKind::httpProtocol:
    case FailureKind::tls:
    case FailureKind::timeout:
      return networkLine(context);
    case FailureKind::fileSystem:
      return fileLine(failure, context);
    case FailureKind::platformCall:
      // The session could not be stored on the device.
      return signingIn(context) ? loginSaveLine() : contextLine(context);
    case FailureKind::update:
      // The failure brings its own line, as Failure::update sets it; the context line covers a
      // Failure of this kind built without one.
      return failure.line.value_or(contextLine(context));
    case FailureKind::voiceNote:
      return voiceNoteCannotPlayLine();
    // Nothing specific is known here. testSoundLine and pttLine word the test-tone and
    // push-to-talk failures in detail.
    case FailureKind::testTone:
    case FailureKind::pttHook:
    case FailureKind::other:
      break;
  }
  return contextLine(context);
}

UserLine apiLine(const Failure& failure, ErrorContext context, const QString& server) {
  const QString& code = failure.code;
  const int status = failure.status;
  // Status 0 means no reply came, so it is tested before anything else and wins over the code:
  // status 0 with the code "bad_response" still gives a no-server line.
  if (code == QLatin1String("network") || status == 0) {
    if (context == ErrorContext::update) {
      return updateStoppedLine();
    }
    // The address is named only while signing in, where the user has just typed it, and only if
    // the caller passed it.
    if (signingIn(context) && !server.isEmpty()) {
      return noServerAtLine(server);
    }
    return noServerLine();
  }
  // The same refusal has two meanings: wrong details while signing in, an ended session anywhere
  // else. The status alone is enough, so a 401 with any other code also ends here.
  if (code == QLatin1String("unauthorized") || code == QLatin1String("invalid_credentials") || status == 401) {
    return signingIn(context) ? loginWrongLine() : loggedOutLine();
  }
  // Must come before the general "http_404" test below, which would otherwise answer a password
  // reset with the unreadable line.
  if (context == ErrorContext::passwordReset && code == QLatin1String("http_404")) {
    return resetUnsupportedLine();
  }
  // Tests the code and not the status. A 404 whose code is "not_found" passes by and reaches
  // codeLine, so in channelEdit it becomes channelGoneLine, while "http_404" there gives the
  // unreadable line.
  if (code == QLatin1String("http_404") || code == QLatin1String("bad_response")) {
    // While signing in, such a reply suggests that the address belongs to some other server, so
    // the line names it when it is known.
    if (signingIn(context)) {
      return server.isEmpty() ? unreadableLine() : notTovrinLine(server);
    }
    if (context == ErrorContext::invitesLoad || context == ErrorContext::inviteMake) {
      return inviteNotYetLine();
    }
    return unreadableLine();
  }
  if (code == QLatin1String("internal") || status == 500) {
    return serverProblemLine();
  }
  // Only the status counts here: a 503 gives this line even if its code has a row in codeLine.
  if (status == 502 || status == 503 || status == 504) {
    return serverDownLine();
  }
  // Specific wording first, then the general line of the context, so an unknown code still gets an
  // answer.
  return codeLine(code, context).value_or(contextLine(context));
}

std::optional<UserLine> codeLine(const QString& code, ErrorContext context) {
  // Each context has its own table because the same code can need different words: "too_large" is
  // the image limit for imageUpload, but voiceTooLargeLine for voiceNoteUpload and
  // profileTooLargeLine for profile. A new code needs a row in every context that should word it.
  switch (context) {
    case ErrorContext::login:
    case ErrorContext::register_:
      return lookUp({{"invalid_invite", loginInviteLine},
                     {"username_taken", loginTakenLine},
                     {"invalid_username", loginUsernameLine},
                     {"weak_password", loginPasswordLine},
                     {"too_many_attempts", loginTooManyLine}},
                    code);
    case ErrorContext::imageUpload:
      return lookUp({{"too_large", tooLargeText},
                     {"unsupported_media_type", wrongTypeText},
                     {"bad_image", imageBadLine},
                     {"upload_quota", uploadQuotaLine}},
                    code);
    case ErrorContext::voiceNoteUpload:
      return lookUp({{"too_large", voiceTooLargeLine},
                     {"bad_audio", voiceBadAudioLine},
                     {"unsupported_media_type", voiceNotTakenLine},
                     {"upload_quota", uploadQuotaLine}},
                    code);
    case ErrorContext::profile:
      // Four codes about the picture share one line, and so do the two about size.
      return lookUp({{"status_too_long", profileStatusLongLine},
                     {"attachment_not_found", profilePictureLine},
                     {"not_an_image", profilePictureLine},
                     {"bad_image", profilePictureLine},
                     {"unsupported_media_type", profilePictureLine},
                     {"accent_not_in_palette", profileAccentLine},
                     {"too_large", profileTooLargeLine},
                     {"avatar_too_large", profileTooLargeLine},
                     {"too_many_updates", profileTooOftenLine},
                     {"upload_quota", uploadQuotaLine}},
                    code);
    case ErrorContext::channelEdit:
      return lookUp({{"channel_name_taken", channelNameTakenLine},
                     {"too_many_channels", channelTooManyLine},
                     {"not_found", channelGoneLine},
                     {"invalid_channel_name", channelNameInvalidLine}},
                    code);
    case ErrorContext::invitesLoad:
    case ErrorContext::inviteMake:
      // The "not_found" row gives the same line that apiLine gives these contexts for "http_404".
      return lookUp({{"too_many_invites", inviteLimitLine}, {"not_found", inviteNotYetLine}}, code);
    case ErrorContext::feedbackLoad:
    case ErrorContext::feedbackSend:
    case ErrorContext::feedbackVote:
      return lookUp({{"not_found", feedbackGoneLine}, {"invalid_feedback", feedbackNotTakenLine}}, code);
    case ErrorContext::report:
      return lookUp({{"too_many_logs", reportTooManyLine}}, code);
    case ErrorContext::passwordReset:
      return lookUp({{"invalid_username", loginUsernameLine},
                     {"weak_password", loginPasswordLine},
                     {"too_many_attempts", loginTooManyLine},
                     {"not_found", resetGoneLine},
                     {"not_approved", resetGoneLine}},
                    code);
    // No codes of their own, so the result is none and apiLine falls back to contextLine.
    case ErrorContext::voiceNotePlay:
    case ErrorContext::update:
      break;
  }
  return std::nullopt;
}

UserLine fileLine(const Failure& failure, ErrorContext context) {
  if (context == ErrorContext::update) {
    // A missing errno becomes 0, which equals none of the constants tested below, so it ends at
    // the general update line.
    const int error = failure.osError.value_or(0);
    // Access denied and a write-protected medium: the update may not touch its own folder.
    if (error == EACCES || error == EPERM || error == EROFS) {
      return updateOwnFolderLine();
    }
    if (error == ENOSPC) {
      return updateDiskFullLine();
    }
    return updateFailedLine();
  }
  // For a report, a file failure means the report's own file could not be read, so it differs from
  // contextLine, which says that the report was not taken.
  if (context == ErrorContext::report) {
    return reportUnreadableLine();
  }
  return contextLine(context);
}

std::optional<int> osCodeOf(const Failure& failure) {
  // A socket failure can carry an errno too, but it is withheld here so that callers see
  // file-system codes only.
  if (failure.kind != FailureKind::fileSystem) {
    return std::nullopt;
  }
  return failure.osError;
}

// No status accompanies these codes, so apiLine is not involved and "internal" needs a row of its
// own. A code without a row, the empty one included, gets the general refusal.
UserLine chatRefusalLine(const QString& code) {
  return lookUp({{"message_too_long", messageTooLongLine},
                 {"reply_not_found", replyGoneLine},
                 {"too_many_reactions", tooManyReactionsLine},
                 {"bad_reaction", badReactionLine},
                 {"too_many_pins", tooManyPinsLine},
                 {"empty_message", messageEmptyLine},
                 {"channel_not_found", channelGoneLine},
                 {"not_text_channel", textChannelsOnlyLine},
                 {"message_not_found", messageGoneLine},
                 {"not_your_message", ownMessagesOnlyLine},
                 {"attachment_not_found", imageNotReachedLine},
                 {"too_many_attachments", tooManyText},
                 {"too_large", tooLargeText},
                 {"unsupported_media_type", wrongTypeText},
                 {"internal", serverProblemLine}},
                code)
      .value_or(UserLine::fixed(TextKey::generalRefusalLine));
}

UserLine outboxRefusalLine(const std::optional<QString>& code, bool voiceNote) {
  const QString value = code.value_or(QString());
  // These four codes are the rows of the voiceNoteUpload table. Sent to chatRefusalLine instead,
  // "too_large" would quote the image limit for a voice note.
  if (voiceNote && (value == QLatin1String("too_large") || value == QLatin1String("bad_audio") ||
                    value == QLatin1String("unsupported_media_type") || value == QLatin1String("upload_quota"))) {
    // The status only has to avoid the earlier branches of apiLine. With 400, "too_large" travels
    // on to codeLine and becomes voiceTooLargeLine; with 0 it would turn into a no-server line.
    return errorLine(Failure::api(400, value), ErrorContext::voiceNoteUpload);
  }
  return chatRefusalLine(value);
}

std::optional<UserLine> adminRefusalLine(const QString& code, const std::optional<QString>& name) {
  // An absent name and an empty one are treated alike, and the lines that can name the target then
  // use their wording without a name.
  const QString target = name.value_or(QString());
  if (code == QLatin1String("not_admin")) {
    return adminNotAdminLine();
  }
  if (code == QLatin1String("target_not_in_voice")) {
    return target.isEmpty() ? UserLine::fixed(TextKey::adminNotInVoiceLine)
                            : UserLine::bound(TextKey::adminNotInVoiceNamedText, target);
  }
  if (code == QLatin1String("last_admin")) {
    return adminLastLine();
  }
  if (code == QLatin1String("target_needs_update")) {
    return target.isEmpty() ? UserLine::fixed(TextKey::adminNeedsUpdateLine)
                            : UserLine::bound(TextKey::adminNeedsUpdateNamedText, target);
  }
  if (code == QLatin1String("target_not_found")) {
    return adminNotFoundLine();
  }
  if (code == QLatin1String("request_gone")) {
    return adminRequestGoneLine();
  }
  // None tells the caller that this is no admin code, so it must choose the wording itself.
  return std::nullopt;
}

UserLine controlRefusalLine(const QString& code, const QString& name) {
  if (code == QLatin1String("not_controllable")) {
    return UserLine::bound(TextKey::controlNotControllableText, name);
  }
  if (code == QLatin1String("not_watching")) {
    return UserLine::bound(TextKey::controlNotWatchingText, name);
  }
  if (code == QLatin1String("not_live")) {
    return controlNotLiveLine();
  }
  if (code == QLatin1String("bad_target")) {
    return controlOwnLine();
  }
  // Any code not listed above ends here, so the caller always has a line to show.
  return noticeStreamUnavailableLine();
}

}  // namespace tovrin::app
