/*
 * Names the texts in three preprocessor lists and builds the key enums and key counts from them;
 * the name functions expand the same lists into switch cases. A list takes a macro X and applies
 * it to each of its names, so one added name changes the enum, the count and the spelling
 * together. Plain texts and texts with placeholders share TextKey, while texts with plural forms
 * have CountedKey. Each use defines a small helper macro, expands a list with it and undefines it,
 * which frees the helper's name for the next use.
 */
#pragma once

// Keys of every user-visible text. Each language's table defines each key once; the
// lists here are the one place a new text is named.

// Sentences shown as they are: each becomes a line of app/copy.
#define TOVRIN_LINE_TEXTS(X)      \
  X(noServerLine)                 \
  X(unreadableLine)               \
  X(serverDownLine)               \
  X(serverProblemLine)            \
  X(loggedOutLine)                \
  X(passwordResetOtherDeviceLine) \
  X(loginWrongLine)               \
  X(loginSaveLine)                \
  X(loginFailedLine)              \
  X(registerFailedLine)           \
  X(loginInviteLine)              \
  X(loginTakenLine)               \
  X(loginUsernameLine)            \
  X(loginPasswordLine)            \
  X(loginTooManyLine)             \
  X(loginEnterLine)               \
  X(loginChooseLine)              \
  X(loginNeedInviteLine)          \
  X(loginBadAddressLine)          \
  X(resetFailedLine)              \
  X(resetGoneLine)                \
  X(resetUnsupportedLine)         \
  X(connectingStatus)             \
  X(reconnectingStatus)           \
  X(restartingStatus)             \
  X(messageTooLongLine)           \
  X(replyGoneLine)                \
  X(replyGoneNoticeLine)          \
  X(badReactionLine)              \
  X(messageEmptyLine)             \
  X(channelGoneLine)              \
  X(textChannelsOnlyLine)         \
  X(messageGoneLine)              \
  X(ownMessagesOnlyLine)          \
  X(imageNotReachedLine)          \
  X(wrongTypeText)                \
  X(imageBadLine)                 \
  X(imageUploadFailedLine)        \
  X(uploadQuotaLine)              \
  X(folderOrFileLine)             \
  X(fileOpenFailedLine)           \
  X(willSendLine)                 \
  X(notSentWaitingLine)           \
  X(composerWaitingHint)          \
  X(pinNotSavedLine)              \
  X(reactionNotSentLine)          \
  X(messagesLoadFailedLine)       \
  X(pinsLoadFailedLine)           \
  X(searchFailedLine)             \
  X(copyFailedLine)               \
  X(messageTooFarBackLine)        \
  X(pinnedNotHereLine)            \
  X(messageNotHereLine)           \
  X(messageDeletedNoticeLine)     \
  X(dropSendingLabel)             \
  X(dropRecordingLabel)           \
  X(dropEditLabel)                \
  X(attachmentUnknownLabel)       \
  X(tooShortToSendLine)           \
  X(voiceTooLargeLine)            \
  X(voiceBadAudioLine)            \
  X(voiceNotTakenLine)            \
  X(voiceUploadFailedLine)        \
  X(voiceNoteLoadFailedLine)      \
  X(voiceNoteCannotPlayLine)      \
  X(voiceNoteElsewhereLabel)      \
  X(callOldBackendLine)           \
  X(callLostLine)                 \
  X(callMovedLine)                \
  X(callNoConnectLine)            \
  X(notVoiceChannelLine)          \
  X(micPermissionJoinLine)        \
  X(microphoneUnavailableStatus)  \
  X(pttKeyStatus)                 \
  X(micOpenFailedLine)            \
  X(micStoppedLine)               \
  X(micNoneLine)                  \
  X(micBrowserBlockedLine)        \
  X(micBrowserNoneLine)           \
  X(micAndroidLine)               \
  X(micClippingLine)              \
  X(cameraFailedLine)             \
  X(cameraBusyLine)               \
  X(cameraRefusedLine)            \
  X(cameraNoneLine)               \
  X(cameraNotAllowedLine)         \
  X(pttRefusedLine)               \
  X(pttMissingLine)               \
  X(pttOnlyWindowsLine)           \
  X(testSoundFailedLine)          \
  X(testSoundNoPlayerLine)        \
  X(setupHeardNothingLine)        \
  X(undoFailedLine)               \
  X(changedSinceLine)             \
  X(undoneLine)                   \
  X(keyMiddleMouse)               \
  X(keyMouse4)                    \
  X(keyMouse5)                    \
  X(keySpace)                     \
  X(keyLeft)                      \
  X(keyUp)                        \
  X(keyRight)                     \
  X(keyDown)                      \
  X(keyLeftWin)                   \
  X(keyRightWin)                  \
  X(keyMenu)                      \
  X(keyLeftShift)                 \
  X(keyRightShift)                \
  X(keyLeftCtrl)                  \
  X(keyRightCtrl)                 \
  X(keyLeftAlt)                   \
  X(keyRightAlt)                  \
  X(keyMute)                      \
  X(keyVolumeDown)                \
  X(keyVolumeUp)                  \
  X(keyNextTrack)                 \
  X(keyPreviousTrack)             \
  X(keyPlayPause)                 \
  X(notificationsBlockedLine)     \
  X(liveNeedTitleLine)            \
  X(liveJoinFirstLine)            \
  X(liveAlreadyLine)              \
  X(liveNoStartLine)              \
  X(liveHungLine)                 \
  X(liveGoneLine)                 \
  X(liveGameAudioLine)            \
  X(liveOtherLine)                \
  X(liveRoomLine)                 \
  X(liveEncoderAutoLine)          \
  X(liveEncoderX264Line)          \
  X(liveCaptureLine)              \
  X(liveEndedLine)                \
  X(liveRefusedLine)              \
  X(liveDisconnectedLine)         \
  X(liveSourceEndedLine)          \
  X(restartLostLine)              \
  X(liveStripResumeLine)          \
  X(nothingToShareLabel)          \
  X(controlOwnLine)               \
  X(controlNotLiveLine)           \
  X(noticeStreamUnavailableLine)  \
  X(noticeNoAnswerLine)           \
  X(watchOwnLine)                 \
  X(watchJoinLine)                \
  X(watchSameChannelLine)         \
  X(watchNoStartLine)             \
  X(watchGoneLine)                \
  X(watchFailedLine)              \
  X(watchEndedLine)               \
  X(watchRestartLostLine)         \
  X(streamEndedStatus)            \
  X(viewerNotReachingStatus)      \
  X(recordFolderLine)             \
  X(recordWriteLine)              \
  X(recordNoEchoLine)             \
  X(updateFailedLine)             \
  X(updateStoppedLine)            \
  X(updateDiskFullLine)           \
  X(updateOwnFolderLine)          \
  X(updateRedirectLine)           \
  X(updateForeignFileLine)        \
  X(noAppUpdatesLine)             \
  X(updateStartFailedLine)        \
  X(updateDamagedLine)            \
  X(updateDownloadFailedLine)     \
  X(updateReplaceFailedLine)      \
  X(updateNotTovrinLine)          \
  X(updateUnsafeLine)             \
  X(apkInstallFailedLine)         \
  X(apkAllowInstallLine)          \
  X(profileSaveFailedLine)        \
  X(profilePictureLine)           \
  X(profileAccentLine)            \
  X(profileTooLargeLine)          \
  X(profileNotPictureLine)        \
  X(profilesNotYetLine)           \
  X(channelSaveFailedLine)        \
  X(channelNameTakenLine)         \
  X(channelTooManyLine)           \
  X(channelNameInvalidLine)       \
  X(channelNameEmptyLine)         \
  X(channelNameCharsLine)         \
  X(noChannelByNameLine)          \
  X(inviteLoadFailedLine)         \
  X(inviteMakeFailedLine)         \
  X(inviteNotYetLine)             \
  X(feedbackLoadFailedLine)       \
  X(feedbackSendFailedLine)       \
  X(feedbackVoteFailedLine)       \
  X(feedbackGoneLine)             \
  X(feedbackNotTakenLine)         \
  X(reportNotTakenLine)           \
  X(reportUnreadableLine)         \
  X(reportTooManyLine)            \
  X(reportNothingLoggedLine)      \
  X(logInFirstLine)               \
  X(adminNotAdminLine)            \
  X(adminLastLine)                \
  X(adminNotFoundLine)            \
  X(adminRequestGoneLine)         \
  X(settingsNotSavedLine)         \
  X(sessionNotClearedLine)        \
  X(startFailedLine)

// Texts with placeholders (%1, %2) and words the formatters and line builders put together.
#define TOVRIN_OTHER_TEXTS(X)   \
  X(generalRefusalLine)         \
  X(adminNotInVoiceNamedText)   \
  X(keyCodeText)                \
  X(adminNotInVoiceLine)        \
  X(adminNeedsUpdateNamedText)  \
  X(adminNeedsUpdateLine)       \
  X(controlNotControllableText) \
  X(controlNotWatchingText)     \
  X(recordDiskFullLine)         \
  X(recordSizeLimitLine)        \
  X(recordTooSlowLine)          \
  X(recordNoAacLine)            \
  X(testSoundNotConnectedLine)  \
  X(testSoundNoAnswerLine)      \
  X(testSoundStoppedLine)       \
  X(testSoundNoSpeakerLine)     \
  X(channelNameInUseLine)       \
  X(notTovrinLine)              \
  X(noServerAtLine)             \
  X(removedByLine)              \
  X(mutedByLine)                \
  X(missingDeviceLabel)         \
  X(dayTodayLabel)              \
  X(dayYesterdayLabel)          \
  X(fullTimeJoiner)             \
  X(attachmentVoiceWord)        \
  X(attachmentPictureWord)      \
  X(typingOneText)              \
  X(typingTwoText)              \
  X(typingThreeText)            \
  X(typingManyText)             \
  X(mentionYouTitle)            \
  X(mentionEveryoneTitle)       \
  X(mentionReplyTitle)          \
  X(unreadMessagesLabel)        \
  X(trayOpenLabel)              \
  X(trayQuitLabel)              \
  X(noticeJoinedTitle)          \
  X(noticeJoinedWithBody)       \
  X(noticeTalkingTitle)         \
  X(noticeTwoNames)             \
  X(resetNoticeTitle)           \
  X(chatNewMessagesLabel)       \
  X(chatJumpNewestLabel)        \
  X(chatPinnedLabel)            \
  X(chatSearchLabel)            \
  X(chatTryAgainLabel)          \
  X(chatSendingLabel)           \
  X(chatNotSentLabel)           \
  X(chatWaitingAnswerLabel)     \
  X(chatRefusedText)            \
  X(chatVoiceMessageText)       \
  X(chatEditLabel)              \
  X(chatDiscardLabel)           \
  X(chatPinnedByText)           \
  X(chatDeletedMessageLabel)    \
  X(chatEditedLabel)            \
  X(chatNewLabel)               \
  X(chatStartText)              \
  X(chatWelcomeText)            \
  X(chatSayHiLabel)             \
  X(chatReplyLabel)             \
  X(chatReactLabel)             \
  X(chatPinLabel)               \
  X(chatUnpinLabel)             \
  X(chatDeleteLabel)            \
  X(chatCopyLabel)              \
  X(chatConfirmDeleteLabel)     \
  X(chatCancelLabel)            \
  X(composerChannelHint)        \
  X(attachImagesTip)            \
  X(recordVoiceTip)             \
  X(imagesFilterLabel)          \
  X(dropEditNoticeLine)         \
  X(dropRecordingNoticeLine)    \
  X(dropSendingNoticeLine)      \
  X(dropToAttachLabel)          \
  X(copiedText)                 \
  X(editingBannerText)          \
  X(editingBannerTouchText)     \
  X(cancelEditTip)              \
  X(cancelReplyTip)             \
  X(replyingToText)             \
  X(replyingToNameText)         \
  X(composerSendingLabel)       \
  X(composerSendTip)            \
  X(emojiTip)                   \
  X(emojiSearchHint)            \
  X(noRecentEmojiText)          \
  X(recordCancelLabel)          \
  X(recordSendLabel)            \
  X(recordSendingLabel)         \
  X(pinsTitleText)              \
  X(panelCloseTip)              \
  X(noPinsYetText)              \
  X(pinsTryAgainLabel)          \
  X(pinnedByText)               \
  X(searchFieldHint)            \
  X(searchPromptText)           \
  X(searchNothingText)          \
  X(voicePlayTip)               \
  X(voicePauseTip)              \
  X(voiceMessageLengthText)     \
  X(linkPoorWords)              \
  X(linkFairWords)              \
  X(linkGoodWords)              \
  X(linkNumbersWithPing)        \
  X(linkNumbersText)

// Texts whose form follows the plural rule of the language.
#define TOVRIN_COUNTED_TEXTS(X) \
  X(chatNewMessages)            \
  X(trayUnreadMentions)         \
  X(sidebarCamerasBack)         \
  X(sidebarLive)                \
  X(noticeAndOthers)            \
  X(settingsAdvancedChanged)    \
  X(errTooLarge)                \
  X(errTooMany)                 \
  X(errTooManyPins)             \
  X(errTooManyReactions)        \
  X(errProfileTooOften)         \
  X(errProfileStatusLong)       \
  X(errFeedbackTitleShort)      \
  X(errFeedbackBodyLong)        \
  X(errChannelNameLong)         \
  X(errInviteLimit)             \
  X(errFeedbackLimitLabel)      \
  X(logoutUnsentItems)

namespace tovrin::app {

// Values run from 0 without gaps in list order: noServerLine is 0, unreadableLine is 1, and the
// last name of the second list is kTextKeyCount - 1. A key can therefore index an array of
// kTextKeyCount elements. A name put in the middle of a list moves each later value up by one, so
// the numbers hold within one build only; the spelling from textKeyName does not depend on the
// position.
enum class TextKey {
// The comma belongs to the helper because the lists put nothing between their entries. It leaves
// one comma after the last enumerator, which C++ allows in an enum.
#define TOVRIN_TEXT_KEY(name) name,
  // The order of the two expansions sets the numbering: generalRefusalLine, first in the second
  // list, comes right after startFailedLine, last in the first. Both lists feed one enum, so a
  // name that stands twice, in one list or across the two, fails to compile as a repeated
  // enumerator. A backslash joins the lines of a list before comments are removed, so a // comment
  // after an entry would swallow the entries behind it, and a name added at the end needs a
  // backslash on the line above it.
  TOVRIN_LINE_TEXTS(TOVRIN_TEXT_KEY) TOVRIN_OTHER_TEXTS(TOVRIN_TEXT_KEY)
#undef TOVRIN_TEXT_KEY
};

// A type apart from TextKey because these texts need a count to choose a form: CountedEntry holds
// four strings for such a key where TextEntry holds one. Neither enum converts to the other by
// itself, so passing a counted key where a plain one is expected does not compile. Numbering
// starts again at 0, so chatNewMessages here and noServerLine in TextKey share the number 0, and a
// bare number does not tell which kind of key it came from.
enum class CountedKey {
// The same helper name as for TextKey can be used again only because it was undefined after that
// enum; defining it with a different body while it still stood would be an error.
#define TOVRIN_TEXT_KEY(name) name,
  // Only the counted list goes in here. A text that gains plural forms has to move from its old
  // list to this one, which changes the type of its key, so the compiler then points out the
  // places that still use it as a TextKey.
  TOVRIN_COUNTED_TEXTS(TOVRIN_TEXT_KEY)
#undef TOVRIN_TEXT_KEY
};

// Drops the name and leaves +1, so expanding a list with it writes out a sum with one term for
// each entry. A list of three names after a leading 0 becomes 0 +1 +1 +1, which is 3.
#define TOVRIN_TEXT_COUNT(name) +1
// The leading 0 keeps the expression valid even for an empty list. Both lists are added because
// both feed TextKey, so a further list expanded into that enum has to be added here as well, or
// the count falls behind the highest key. The sum is a compile-time constant, fit for array sizes
// and static_assert, and inline lets each source file that includes the header share one
// definition.
inline constexpr int kTextKeyCount = 0 TOVRIN_LINE_TEXTS(TOVRIN_TEXT_COUNT) TOVRIN_OTHER_TEXTS(TOVRIN_TEXT_COUNT);
// Counts the CountedKey values alone, 18 with the list as it stands, so the valid numbers are 0
// for chatNewMessages to 17 for logoutUnsentItems. It must not be used as a bound for TextKey,
// whose numbers run much higher.
inline constexpr int kCountedKeyCount = 0 TOVRIN_COUNTED_TEXTS(TOVRIN_TEXT_COUNT);
#undef TOVRIN_TEXT_COUNT

/// The key's name as written in the code, e.g. "noServerLine".
const char* textKeyName(TextKey key);
// The same for a counted key, e.g. "errTooMany". The result points to a string literal: it stays
// valid for the whole run, is not to be freed, and is an empty string rather than null for a value
// outside the enum.
const char* countedKeyName(CountedKey key);

}  // namespace tovrin::app
