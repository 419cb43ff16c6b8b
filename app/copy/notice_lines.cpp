/*
 * Words the notices about recordings, live streams, microphones, push to talk, test sounds and
 * voice notes. Most functions compare a reason or an English message with known texts and end in a
 * general line when nothing matches. Those texts must therefore stay identical to what the sender
 * emits: a changed wording there raises no error, it only makes the notice less specific.
 * Voice-note failures of other kinds are passed on to errorLine.
 */
#include "app/copy/notice_lines.h"

#include "app/copy/error_lines.h"
#include "app/copy/lines.h"

namespace tovrin::app {
namespace {

// Comparing only the beginning lets a message carry further detail after the known words. The
// comparison is case-sensitive.
bool startsWithAny(const QString& text, std::initializer_list<const char*> prefixes) {
  for (const char* prefix : prefixes) {
    if (text.startsWith(QLatin1String(prefix))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<UserLine> recordStopLine(const QString& reason) {
  // An expected end, so there is nothing to tell the user.
  if (reason == QLatin1String("asked") || reason == QLatin1String("stream_ended")) {
    return std::nullopt;
  }
  if (reason == QLatin1String("folder")) {
    return recordFolderLine();
  }
  if (reason == QLatin1String("disk_full")) {
    return UserLine::fixed(TextKey::recordDiskFullLine);
  }
  if (reason == QLatin1String("size_limit")) {
    return UserLine::fixed(TextKey::recordSizeLimitLine);
  }
  if (reason == QLatin1String("too_slow")) {
    return UserLine::fixed(TextKey::recordTooSlowLine);
  }
  if (reason == QLatin1String("no_aac")) {
    return UserLine::fixed(TextKey::recordNoAacLine);
  }
  // Any other reason, an unknown or empty one included, counts as a failed write.
  return recordWriteLine();
}

std::optional<UserLine> liveEndLine(const std::optional<QString>& reason, const QString& encoder) {
  if (!reason.has_value() || *reason == QLatin1String("stop")) {
    return std::nullopt;
  }
  const QString& r = *reason;
  if (r == QLatin1String("source_ended")) {
    return liveSourceEndedLine();
  }
  if (r == QLatin1String("disconnected")) {
    return liveDisconnectedLine();
  }
  if (r == QLatin1String("refused")) {
    return liveRefusedLine();
  }
  // Matches the bare word only; "failed: " followed by a detail is taken apart further down.
  if (r == QLatin1String("failed")) {
    return liveNoStartLine();
  }
  if (r == QLatin1String("lost")) {
    return liveGoneLine();
  }
  const QLatin1String failedPrefix("failed: ");
  // A reason that is neither a known word nor a detailed failure still gets a neutral line.
  if (!r.startsWith(failedPrefix)) {
    return liveEndedLine();
  }
  // The prefix is 8 characters long, so "failed: no video encoder opened" leaves "no video encoder
  // opened", which matches the encoder group below.
  const QString detail = r.mid(failedPrefix.size());
  if (startsWithAny(detail,
                    {"that is not a window or screen this helper knows", "the test pattern is too large",
                     "the window to stream is gone", "that screen is not there any more", "could not capture it"})) {
    return liveCaptureLine();
  }
  if (startsWithAny(detail,
                    {"no video encoder opened", "no video encoder", "the video encoder stopped", "encode thread"})) {
    // The encoder in use changes the wording: "x264" has its own line, and every other name gets
    // the automatic one.
    return encoder == QLatin1String("x264") ? liveEncoderX264Line() : liveEncoderAutoLine();
  }
  if (startsWithAny(
          detail, {"could not join the stream room", "joining the stream room took too long", "not in the stream room",
                   "could not publish the stream", "publishing the stream took too long"})) {
    return liveRoomLine();
  }
  return liveOtherLine();
}

UserLine liveHelperErrorLine(const QString& message) {
  return message.startsWith(QLatin1String("Game audio did not start")) ? liveGameAudioLine() : liveNoStartLine();
}

UserLine micLine(MicFailure failure) {
  switch (failure) {
    case MicFailure::android:
      return micAndroidLine();
    case MicFailure::browserNone:
      return micBrowserNoneLine();
    case MicFailure::browserBlocked:
      break;
  }
  // Placed after the switch so that a value outside the enumerators also returns a line.
  return micBrowserBlockedLine();
}

UserLine micLine(const QString& nativeMessage) {
  if (nativeMessage == QLatin1String("no microphone")) {
    return micNoneLine();
  }
  if (nativeMessage == QLatin1String("the microphone stopped working")) {
    return micStoppedLine();
  }
  return micOpenFailedLine();
}

UserLine pttLine(const QString& message) {
  if (message == QLatin1String("Push to talk is only available on Windows.")) {
    return pttOnlyWindowsLine();
  }
  // Looks anywhere in the message, since the words may follow a varying beginning.
  if (message.contains(QLatin1String("did not load"))) {
    return pttMissingLine();
  }
  return pttRefusedLine();
}

UserLine testSoundLine(const Failure& failure) {
  // Only a testTone failure keeps a problem text in message. Other kinds are reduced to an empty
  // one, which matches no entry and ends at the general line.
  const QString problem = failure.kind == FailureKind::testTone ? failure.message : QString();
  if (problem == kTestToneNoPlayer) {
    return testSoundNoPlayerLine();
  }
  // The native library's English messages, each with its localised line.
  struct Known {
    // Must equal the library's message in full, punctuation included.
    const char* message;
    // A key instead of a UserLine keeps the table a compile-time constant; the line is made on a
    // match.
    TextKey line;
  };
  static constexpr Known kKnown[] = {
      {"The chosen speaker is not connected. Plug it in or pick another.", TextKey::testSoundNotConnectedLine},
      {"The speaker did not answer. Try again, or pick another.", TextKey::testSoundNoAnswerLine},
      {"The speaker stopped while playing.", TextKey::testSoundStoppedLine},
      {"No speaker to play on.", TextKey::testSoundNoSpeakerLine},
  };
  for (const Known& known : kKnown) {
    if (problem == QLatin1String(known.message)) {
      return UserLine::fixed(known.line);
    }
  }
  return testSoundFailedLine();
}

UserLine voiceNotePlayLine(const Failure& failure) {
  if (failure.kind == FailureKind::voiceNote) {
    return voiceNoteCannotPlayLine();
  }
  // The context still matters here: a timeout becomes voiceNoteLoadFailedLine, while an api
  // failure with status 401 becomes loggedOutLine.
  return errorLine(failure, ErrorContext::voiceNotePlay);
}

}  // namespace tovrin::app
