/*
 * Fixes which line the user reads for a failure, and which rule wins when several fit. errorLine
 * turns a Failure and a context into a line, and the tables feed it REST replies, failures raised
 * outside the REST client and failures it cannot place. codeLine and the refusal functions are
 * also tested directly with the server's codes. Lines are compared as UserLine values, or called
 * with the English or Ukrainian localization where the wording matters. The last test covers
 * errorDetail, which writes the technical text and passes parts of it through a cleaner.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/tests/copy/line_printer.h"

namespace tovrin::app {
namespace {

using C = ErrorContext;

// The order matters: UnknownFailuresGetTheContextLine pairs these with its expected lines by index
// and takes the loop bound from this array. A context added here needs its line at the same
// position there, or the loop reads past the end of that list.
const ErrorContext kAllContexts[] = {
    C::login,        C::register_,    C::imageUpload, C::voiceNoteUpload, C::voiceNotePlay,
    C::profile,      C::channelEdit,  C::invitesLoad, C::inviteMake,      C::feedbackLoad,
    C::feedbackSend, C::feedbackVote, C::report,      C::update,          C::passwordReset,
};

// The first rule that fits decides. A 500 with code too_large during an image upload gives the
// server problem line, since status is looked at before the code table, while a 400 with the same
// code reaches the table and gives the too-large line. A 400 with an unlisted code falls through
// to the context's own line.
TEST(ApiLine, RulesApplyInOrder) {
  struct Case {
    // 0 means that no reply came. The code "network" counts the same, even beside status 200.
    int status;
    // A bare http_404 and a bad_response lead to the same lines in the sign-in and invite rows.
    // Password reset tells them apart: the 404 gives resetUnsupportedLine, the other
    // unreadableLine.
    const char* code;
    ErrorContext context;
    // Named in the line only for login and register. Feedback loading gets the plain line even
    // with an address given, and an empty address leaves login without a host to name.
    const char* server;
    UserLine expected;
  };
  const QString host = QStringLiteral("chat.example.org:8443");
  const Case cases[] = {
      // No reply at all: status 0 wins over any code.
      {0, "internal", C::profile, "", noServerLine()},
      {0, "network", C::login, "chat.example.org:8443", noServerAtLine(host)},
      {0, "network", C::register_, "chat.example.org:8443", noServerAtLine(host)},
      {0, "network", C::login, "", noServerLine()},
      {0, "network", C::feedbackLoad, "chat.example.org:8443", noServerLine()},
      {0, "network", C::update, "", updateStoppedLine()},
      {200, "network", C::imageUpload, "", noServerLine()},
      // A refused session or sign-in, whatever the code.
      {401, "http_401", C::profile, "", loggedOutLine()},
      {401, "too_large", C::login, "", loginWrongLine()},
      {400, "invalid_credentials", C::register_, "", loginWrongLine()},
      {403, "unauthorized", C::report, "", loggedOutLine()},
      // A path the server does not know.
      {404, "http_404", C::passwordReset, "", resetUnsupportedLine()},
      {404, "http_404", C::login, "chat.example.org:8443", notTovrinLine(host)},
      {404, "http_404", C::login, "", unreadableLine()},
      {200, "bad_response", C::register_, "chat.example.org:8443", notTovrinLine(host)},
      {404, "http_404", C::inviteMake, "", inviteNotYetLine()},
      {200, "bad_response", C::invitesLoad, "", inviteNotYetLine()},
      {404, "http_404", C::profile, "", unreadableLine()},
      {200, "bad_response", C::passwordReset, "", unreadableLine()},
      // Server trouble; status checks come before the code table.
      {500, "too_large", C::imageUpload, "", serverProblemLine()},
      {400, "internal", C::feedbackSend, "", serverProblemLine()},
      {502, "", C::report, "", serverDownLine()},
      {503, "too_large", C::imageUpload, "", serverDownLine()},
      {504, "username_taken", C::register_, "", serverDownLine()},
      // The code table, then the context's line.
      {400, "too_large", C::imageUpload, "", tooLargeText()},
      {400, "nothing_we_know", C::channelEdit, "", channelSaveFailedLine()},
      {409, "http_409", C::login, "", loginFailedLine()},
      {429, "too_many_attempts", C::passwordReset, "", loginTooManyLine()},
  };
  for (const Case& c : cases) {
    const Failure failure = Failure::api(c.status, QString::fromLatin1(c.code), QStringLiteral("message"));
    EXPECT_EQ(errorLine(failure, c.context, QString::fromLatin1(c.server)), c.expected)
        << c.status << " " << c.code << " " << errorContextName(c.context).toStdString();
  }
}

// An empty result means that the code says nothing in this context, and errorLine then goes on to
// the context's line, as the check after the loop shows with too_large while editing a channel.
TEST(CodeLine, CodesMeanSomethingOnlyInTheirContexts) {
  struct Case {
    // Matched exactly: "Too_Large" and "too_large " with a trailing space are both unknown.
    const char* code;
    // The same code can lead to different lines. not_found gives channelGoneLine for channelEdit,
    // inviteNotYetLine for inviteMake and feedbackGoneLine for loading feedback, but nothing for
    // login or profile.
    ErrorContext context;
    std::optional<UserLine> expected;
  };
  const Case cases[] = {
      {"invalid_invite", C::register_, loginInviteLine()},
      {"username_taken", C::register_, loginTakenLine()},
      {"invalid_username", C::login, loginUsernameLine()},
      {"weak_password", C::register_, loginPasswordLine()},
      {"too_many_attempts", C::login, loginTooManyLine()},
      {"too_large", C::imageUpload, tooLargeText()},
      {"unsupported_media_type", C::imageUpload, wrongTypeText()},
      {"bad_image", C::imageUpload, imageBadLine()},
      {"upload_quota", C::imageUpload, uploadQuotaLine()},
      {"too_large", C::voiceNoteUpload, voiceTooLargeLine()},
      {"bad_audio", C::voiceNoteUpload, voiceBadAudioLine()},
      {"unsupported_media_type", C::voiceNoteUpload, voiceNotTakenLine()},
      {"upload_quota", C::voiceNoteUpload, uploadQuotaLine()},
      {"status_too_long", C::profile, profileStatusLongLine()},
      {"attachment_not_found", C::profile, profilePictureLine()},
      {"not_an_image", C::profile, profilePictureLine()},
      {"bad_image", C::profile, profilePictureLine()},
      {"unsupported_media_type", C::profile, profilePictureLine()},
      {"accent_not_in_palette", C::profile, profileAccentLine()},
      {"too_large", C::profile, profileTooLargeLine()},
      {"avatar_too_large", C::profile, profileTooLargeLine()},
      {"too_many_updates", C::profile, profileTooOftenLine()},
      {"upload_quota", C::profile, uploadQuotaLine()},
      {"channel_name_taken", C::channelEdit, channelNameTakenLine()},
      {"too_many_channels", C::channelEdit, channelTooManyLine()},
      {"not_found", C::channelEdit, channelGoneLine()},
      {"invalid_channel_name", C::channelEdit, channelNameInvalidLine()},
      {"too_many_invites", C::invitesLoad, inviteLimitLine()},
      {"too_many_invites", C::inviteMake, inviteLimitLine()},
      {"not_found", C::inviteMake, inviteNotYetLine()},
      {"not_found", C::feedbackLoad, feedbackGoneLine()},
      {"invalid_feedback", C::feedbackSend, feedbackNotTakenLine()},
      {"not_found", C::feedbackVote, feedbackGoneLine()},
      {"too_many_logs", C::report, reportTooManyLine()},
      {"invalid_username", C::passwordReset, loginUsernameLine()},
      {"weak_password", C::passwordReset, loginPasswordLine()},
      {"too_many_attempts", C::passwordReset, loginTooManyLine()},
      {"not_found", C::passwordReset, resetGoneLine()},
      {"not_approved", C::passwordReset, resetGoneLine()},
      // Listed codes outside their contexts, and near misses.
      {"too_large", C::channelEdit, std::nullopt},
      {"not_found", C::login, std::nullopt},
      {"not_found", C::profile, std::nullopt},
      {"not_found", C::imageUpload, std::nullopt},
      {"not_found", C::voiceNoteUpload, std::nullopt},
      {"upload_quota", C::login, std::nullopt},
      {"Too_Large", C::imageUpload, std::nullopt},
      {"too_large ", C::imageUpload, std::nullopt},
      {"", C::report, std::nullopt},
      {"not_found", C::voiceNotePlay, std::nullopt},
      {"too_many_logs", C::update, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codeLine(QString::fromLatin1(c.code), c.context), c.expected)
        << c.code << " " << errorContextName(c.context).toStdString();
  }
  // Without a line of its own the context's line is shown.
  EXPECT_EQ(errorLine(Failure::api(400, QStringLiteral("too_large")), C::channelEdit), channelSaveFailedLine());
}

// Kind and context decide together. Connection trouble gives the no-server line, except that an
// update is reported as stopped and a voice note as not loaded. File errors are told apart by
// errno only in the update rows: no space, no permission or read-only, and the rest. ENOSPC while
// saving a profile just gives the profile line.
TEST(ErrorLine, FailureKindsOutsideTheRestClient) {
  struct Case {
    const char* what;
    Failure failure;
    ErrorContext context;
    UserLine expected;
  };
  // Shown unchanged although the row's context is profile: an update failure brings its finished
  // line with it, so the context is not consulted.
  const UserLine carried = updateDamagedLine();
  // A failed platform call gets loginSaveLine during login or registration, but the profile's own
  // line in a profile. A voice note failure says that the note cannot be played even during an
  // upload, whereas a push-to-talk failure falls back to the context's line.
  const Case cases[] = {
      {"time-out, voice note", Failure::timeout(), C::voiceNotePlay, voiceNoteLoadFailedLine()},
      {"time-out, update", Failure::timeout(), C::update, updateStoppedLine()},
      {"time-out, login never names the server", Failure::timeout(), C::login, noServerLine()},
      {"socket", Failure::socket(QStringLiteral("refused"), ECONNREFUSED), C::profile, noServerLine()},
      {"tls", Failure::tls(), C::update, updateStoppedLine()},
      {"http client", Failure::httpClient(), C::voiceNotePlay, voiceNoteLoadFailedLine()},
      {"http protocol", Failure::httpProtocol(), C::feedbackLoad, noServerLine()},
      {"disk full, update", Failure::fileSystem(ENOSPC), C::update, updateDiskFullLine()},
      {"access denied, update", Failure::fileSystem(EACCES), C::update, updateOwnFolderLine()},
      {"not permitted, update", Failure::fileSystem(EPERM), C::update, updateOwnFolderLine()},
      {"read-only, update", Failure::fileSystem(EROFS), C::update, updateOwnFolderLine()},
      {"other errno, update", Failure::fileSystem(EIO), C::update, updateFailedLine()},
      {"no errno, update", Failure::fileSystem(std::nullopt), C::update, updateFailedLine()},
      {"disk full, report", Failure::fileSystem(ENOSPC), C::report, reportUnreadableLine()},
      {"disk full, profile", Failure::fileSystem(ENOSPC), C::profile, profileSaveFailedLine()},
      {"platform, register", Failure::platformCall(QStringLiteral("keyring")), C::register_, loginSaveLine()},
      {"platform, login", Failure::platformCall(QStringLiteral("keyring")), C::login, loginSaveLine()},
      {"platform, profile", Failure::platformCall(QStringLiteral("keyring")), C::profile, profileSaveFailedLine()},
      {"update carries its line", Failure::update(carried), C::profile, carried},
      {"voice note", Failure::voiceNote(QStringLiteral("bad ogg")), C::voiceNoteUpload, voiceNoteCannotPlayLine()},
      {"push-to-talk", Failure::pttHook(QStringLiteral("x")), C::inviteMake, inviteMakeFailedLine()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorLine(c.failure, c.context), c.expected) << c.what;
  }
}

TEST(ErrorLine, UnknownFailuresGetTheContextLine) {
  const UserLine expected[] = {
      loginFailedLine(),         registerFailedLine(),     imageUploadFailedLine(),  voiceUploadFailedLine(),
      voiceNoteLoadFailedLine(), profileSaveFailedLine(),  channelSaveFailedLine(),  inviteLoadFailedLine(),
      inviteMakeFailedLine(),    feedbackLoadFailedLine(), feedbackSendFailedLine(), feedbackVoteFailedLine(),
      reportNotTakenLine(),      updateFailedLine(),       resetFailedLine(),
  };
  for (size_t i = 0; i < std::size(kAllContexts); ++i) {
    EXPECT_EQ(errorLine(Failure::other(), kAllContexts[i]), expected[i])
        << errorContextName(kAllContexts[i]).toStdString();
  }
  // The enumerator has its underscore because register is a C++ keyword; the name shown for it
  // drops the underscore.
  EXPECT_EQ(errorContextName(C::register_), QStringLiteral("ErrorContext.register"));
  // Only the file failure gives up its number. A socket failure made with the same ENOSPC yields
  // nothing, so a caller cannot mistake it for a full disk.
  EXPECT_EQ(osCodeOf(Failure::fileSystem(ENOSPC)), ENOSPC);
  EXPECT_EQ(osCodeOf(Failure::socket({}, ENOSPC)), std::nullopt);
}

TEST(RefusalLines, ChatAndOutbox) {
  struct Case {
    const char* code;
    UserLine expected;
  };
  // Taken from an unlisted code, to serve as the expected fallback. The table alone would only
  // show that unknown codes agree with each other, so the wording is checked after the loop in
  // both languages.
  const UserLine general = chatRefusalLine(QStringLiteral("no_such_code"));
  const Case cases[] = {
      {"message_too_long", messageTooLongLine()},
      {"reply_not_found", replyGoneLine()},
      {"too_many_reactions", tooManyReactionsLine()},
      {"bad_reaction", badReactionLine()},
      {"too_many_pins", tooManyPinsLine()},
      {"empty_message", messageEmptyLine()},
      {"channel_not_found", channelGoneLine()},
      {"not_text_channel", textChannelsOnlyLine()},
      {"message_not_found", messageGoneLine()},
      {"not_your_message", ownMessagesOnlyLine()},
      {"attachment_not_found", imageNotReachedLine()},
      {"too_many_attachments", tooManyText()},
      {"too_large", tooLargeText()},
      {"unsupported_media_type", wrongTypeText()},
      {"internal", serverProblemLine()},
      {"", general},
      {"MESSAGE_TOO_LONG", general},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chatRefusalLine(QString::fromLatin1(c.code)), c.expected) << c.code;
  }
  EXPECT_EQ(general(AppLocalizationsEn()), QStringLiteral("The server did not take it."));
  EXPECT_EQ(general(AppLocalizationsUk()), QString::fromUtf8("Сервер цього не прийняв."));

  // With true the codes about the file get voice note lines: too_large gives voiceTooLargeLine
  // here but tooLargeText with false. A code about the message, such as message_too_long, still
  // gets the chat line, and a missing code gets the general one.
  EXPECT_EQ(outboxRefusalLine(QStringLiteral("too_large"), true), voiceTooLargeLine());
  EXPECT_EQ(outboxRefusalLine(QStringLiteral("bad_audio"), true), voiceBadAudioLine());
  EXPECT_EQ(outboxRefusalLine(QStringLiteral("unsupported_media_type"), true), voiceNotTakenLine());
  EXPECT_EQ(outboxRefusalLine(QStringLiteral("upload_quota"), true), uploadQuotaLine());
  EXPECT_EQ(outboxRefusalLine(QStringLiteral("too_large"), false), tooLargeText());
  EXPECT_EQ(outboxRefusalLine(QStringLiteral("message_too_long"), true), messageTooLongLine());
  EXPECT_EQ(outboxRefusalLine(std::nullopt, true), general);
  EXPECT_EQ(outboxRefusalLine(std::nullopt, false), general);
}

TEST(RefusalLines, AdminWithAndWithoutName) {
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  // Only target_needs_update and target_not_in_voice put the name into their text; the other lines
  // compared below take none.
  const auto ann = std::optional<QString>(QStringLiteral("Ann"));
  EXPECT_EQ(adminRefusalLine(QStringLiteral("not_admin"), ann), adminNotAdminLine());
  EXPECT_EQ(adminRefusalLine(QStringLiteral("last_admin"), std::nullopt), adminLastLine());
  EXPECT_EQ(adminRefusalLine(QStringLiteral("target_not_found"), ann), adminNotFoundLine());
  EXPECT_EQ(adminRefusalLine(QStringLiteral("request_gone"), ann), adminRequestGoneLine());
  // Unlike the chat codes, an unknown code here has no general line; the caller gets nullopt and
  // has to deal with it.
  EXPECT_EQ(adminRefusalLine(QStringLiteral("kicked"), ann), std::nullopt);
  EXPECT_EQ(adminRefusalLine(QString(), std::nullopt), std::nullopt);

  const auto named = adminRefusalLine(QStringLiteral("target_needs_update"), ann);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)(en), QStringLiteral("Ann needs to update Tovrin first."));
  EXPECT_EQ((*named)(uk), QString::fromUtf8("Ann спершу має оновити Tovrin."));
  // A missing name and an empty one must both lead to the "They" wording, so no sentence starts
  // with a blank.
  for (const auto& none : {std::optional<QString>(), std::optional<QString>(QString())}) {
    const auto unnamed = adminRefusalLine(QStringLiteral("target_needs_update"), none);
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ((*unnamed)(en), QStringLiteral("They need to update Tovrin first."));
    EXPECT_EQ((*unnamed)(uk), QString::fromUtf8("Цьому другові спершу треба оновити Tovrin."));
  }
  const auto inVoice = adminRefusalLine(QStringLiteral("target_not_in_voice"), ann);
  EXPECT_EQ((*inVoice)(en), QStringLiteral("Ann is not in a voice channel."));
  EXPECT_EQ((*inVoice)(uk), QString::fromUtf8("Ann зараз не в голосовому каналі."));
  // A plain QString() turns into an optional that holds an empty string, so this is the empty-name
  // case and not the missing one.
  const auto notInVoice = adminRefusalLine(QStringLiteral("target_not_in_voice"), QString());
  EXPECT_EQ((*notInVoice)(en), QStringLiteral("They are not in a voice channel."));
  EXPECT_EQ((*notInVoice)(uk), QString::fromUtf8("Цього друга немає в голосовому каналі."));
}

TEST(RefusalLines, StreamControl) {
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  const QString bo = QStringLiteral("Bo");
  EXPECT_EQ(controlRefusalLine(QStringLiteral("not_controllable"), bo)(en),
            QStringLiteral("Bo watches from a phone, a browser or an older Tovrin and cannot take control."));
  EXPECT_EQ(controlRefusalLine(QStringLiteral("not_watching"), bo)(uk),
            QString::fromUtf8("Bo не дивиться твою трансляцію."));
  EXPECT_EQ(controlRefusalLine(QStringLiteral("not_live"), bo), controlNotLiveLine());
  EXPECT_EQ(controlRefusalLine(QStringLiteral("bad_target"), bo), controlOwnLine());
  // An unknown code still gets a line, so the result needs no check for a value, unlike
  // adminRefusalLine.
  EXPECT_EQ(controlRefusalLine(QStringLiteral("whatever"), bo), noticeStreamUnavailableLine());
}

TEST(ErrorDetail, OwnFailureTypesCleanOnlyTheirFreeText) {
  // A stand-in cleaner that marks what passed through it.
  const CleanDetail mark = [](const QString& text) { return QStringLiteral("[") + text + QStringLiteral("]"); };
  // The brackets show what the cleaner received: the update's line in English, but not the type
  // name in front of it.
  EXPECT_EQ(errorDetail(Failure::update(updateDiskFullLine()), mark),
            QStringLiteral("UpdateException: [There is not enough free disk space for the update.]"));
  EXPECT_EQ(errorDetail(Failure::testTone(kTestToneNoPlayer), mark),
            QStringLiteral("TestToneFailure: [TestToneProblem.noPlayer]"));
  EXPECT_EQ(errorDetail(Failure::voiceNote(QStringLiteral("no ogg")), mark),
            QStringLiteral("VoiceNoteFailure: [no ogg]"));
  EXPECT_EQ(errorDetail(Failure::pttHook(QStringLiteral("hook did not load")), mark),
            QStringLiteral("PttHookFailure: [hook did not load]"));
  // No brackets: platform text comes back as given, without passing through this cleaner.
  EXPECT_EQ(errorDetail(Failure::platformCall(QStringLiteral("token=abc")), mark),
            QStringLiteral("platform: token=abc"));
  Failure api = Failure::api(401, QStringLiteral("unauthorized"));
  // For an API failure errorDetail returns coreDetail as it stands, down to the trailing space,
  // and adds neither a type name nor the cleaner's mark.
  api.coreDetail = QStringLiteral("api 401 unauthorized: ");
  EXPECT_EQ(errorDetail(api, mark), QStringLiteral("api 401 unauthorized: "));
  EXPECT_EQ(serverErrorDetail(QStringLiteral("too_large"), QStringLiteral("eyJabc"), mark),
            QStringLiteral("server too_large: [eyJabc]"));
}

}  // namespace
}  // namespace tovrin::app
