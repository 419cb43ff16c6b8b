/*
 * Provides one function per user-facing line, so callers name a line without handling its key.
 * Fixed lines are generated from the key list, lines with a limit pass their number to the plural
 * rule, and the remaining ones bind names or addresses. Functions without parameters share one
 * signature, which lets the code tables in error_lines.cpp point at them.
 */
#pragma once

#include "app/copy/user_line.h"

namespace tovrin::app {

// Every fixed line is a function returning its UserLine, named after its key
// (noServerLine(), loginWrongLine(), ...).
#define TOVRIN_LINE_FUNCTION(name)         \
  inline UserLine name() {                 \
    return UserLine::fixed(TextKey::name); \
  }
// Expands the macro once per listed key, so a new key in the list gets its function without a
// change here.
TOVRIN_LINE_TEXTS(TOVRIN_LINE_FUNCTION)
#undef TOVRIN_LINE_FUNCTION

// Lines with a fixed limit, worded through the plural rule for that number.
inline constexpr int kImageMegabytes = 8;
// The constants only word the lines; nothing here enforces them. A limit that changes elsewhere
// must change here too, or the user reads the wrong number.
inline constexpr int kImagesPerMessage = 10;
inline constexpr int kPinsPerChannel = 50;
inline constexpr int kReactionsPerMessage = 20;
inline constexpr int kProfileChangeSeconds = 2;
inline constexpr int kStatusCharacters = 80;
inline constexpr int kFeedbackTitleMinCharacters = 3;
inline constexpr int kFeedbackBodyMaxCharacters = 4000;
inline constexpr int kChannelNameCharacters = 32;
inline constexpr int kOpenInvites = 5;

// Takes no argument although it carries a number, so it fits a code table like any fixed line.
inline UserLine tooLargeText() {
  return UserLine::counted(CountedKey::errTooLarge, kImageMegabytes);
}
inline UserLine tooManyText() {
  return UserLine::counted(CountedKey::errTooMany, kImagesPerMessage);
}
inline UserLine tooManyPinsLine() {
  return UserLine::counted(CountedKey::errTooManyPins, kPinsPerChannel);
}
inline UserLine tooManyReactionsLine() {
  return UserLine::counted(CountedKey::errTooManyReactions, kReactionsPerMessage);
}
inline UserLine profileTooOftenLine() {
  return UserLine::counted(CountedKey::errProfileTooOften, kProfileChangeSeconds);
}
inline UserLine profileStatusLongLine() {
  return UserLine::counted(CountedKey::errProfileStatusLong, kStatusCharacters);
}
inline UserLine feedbackTitleShortLine() {
  return UserLine::counted(CountedKey::errFeedbackTitleShort, kFeedbackTitleMinCharacters);
}
inline UserLine feedbackBodyLongLine() {
  return UserLine::counted(CountedKey::errFeedbackBodyLong, kFeedbackBodyMaxCharacters);
}
inline UserLine channelNameLongLine() {
  return UserLine::counted(CountedKey::errChannelNameLong, kChannelNameCharacters);
}
inline UserLine inviteLimitLine() {
  return UserLine::counted(CountedKey::errInviteLimit, kOpenInvites);
}

// Lines bound to values when they are made.
inline UserLine channelNameInUseLine(const QString& name) {
  return UserLine::bound(TextKey::channelNameInUseLine, name);
}
inline UserLine notTovrinLine(const QString& server) {
  return UserLine::bound(TextKey::notTovrinLine, server);
}
inline UserLine noServerAtLine(const QString& server) {
  return UserLine::bound(TextKey::noServerAtLine, server);
}
// Both parameters are strings, so swapping them compiles; the admin comes first, then the channel.
inline UserLine removedByLine(const QString& admin, const QString& channel) {
  return UserLine::bound(TextKey::removedByLine, admin, channel);
}
inline UserLine mutedByLine(const QString& admin) {
  return UserLine::bound(TextKey::mutedByLine, admin);
}
inline UserLine missingDeviceLabel(const QString& device) {
  return UserLine::bound(TextKey::missingDeviceLabel, device);
}

}  // namespace tovrin::app
