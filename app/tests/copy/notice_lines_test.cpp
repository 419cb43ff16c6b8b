/*
 * Pins down how reason codes and raw error texts become the lines a user reads. The tests pass
 * reasons to the mapping functions and compare the result either with a named line, which fixes
 * the choice, or with the rendered English or Ukrainian sentence, which fixes the wording too.
 * Reasons that no rule knows are among the inputs, so fallbacks are under test as much as known
 * cases. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "app/copy/lines.h"
#include "app/copy/notice_lines.h"
#include "app/tests/copy/line_printer.h"

namespace tovrin::app {
namespace {

TEST(NoticeLines, RecordStop) {
  const AppLocalizationsEn en;
  // An empty result means there is nothing to tell the user. An unknown reason is different:
  // "something_new" below still gets the write line, so a stop with an unexpected cause does not
  // go silent.
  EXPECT_EQ(recordStopLine(QStringLiteral("asked")), std::nullopt);
  EXPECT_EQ(recordStopLine(QStringLiteral("stream_ended")), std::nullopt);
  EXPECT_EQ(recordStopLine(QStringLiteral("folder")), recordFolderLine());
  EXPECT_EQ(recordStopLine(QStringLiteral("write")), recordWriteLine());
  EXPECT_EQ(recordStopLine(QStringLiteral("something_new")), recordWriteLine());
  EXPECT_EQ((*recordStopLine(QStringLiteral("disk_full")))(en),
            QStringLiteral("Recording stopped: the disk is full. The stream goes on."));
  EXPECT_EQ((*recordStopLine(QStringLiteral("size_limit")))(AppLocalizationsUk()),
            QString::fromUtf8("Запис зупинено: він досяг межі розміру. Трансляція триває."));
  EXPECT_EQ((*recordStopLine(QStringLiteral("too_slow")))(en),
            QStringLiteral("Recording stopped: the disk is too slow. The stream goes on."));
  // Just the start is compared, so the rest of this sentence can be reworded without touching the
  // test.
  EXPECT_TRUE((*recordStopLine(QStringLiteral("no_aac")))(en).startsWith(
      QStringLiteral("Recording stopped: Windows' AAC encoder is missing")));
}

// The prefix "failed: " is matched exactly, with its case and its space. "failed: out of memory"
// has the prefix but no known detail and gets the other-failure line, while "failed:no space" and
// "Failed: could not capture it" miss the prefix and fall through to the plain ended line, as
// "server_closed" does.
TEST(NoticeLines, LiveEnd) {
  struct Case {
    std::optional<QString> reason;
    // Matters for encoder failures: "x264" has its own line, while "nvenc" and "auto" share one. A
    // capture failure gives the same line under "x264" as under "auto".
    const char* encoder;
    std::optional<UserLine> expected;
  };
  const auto r = [](const char* text) { return std::optional<QString>(QString::fromLatin1(text)); };
  const Case cases[] = {
      {std::nullopt, "auto", std::nullopt},
      {r("stop"), "auto", std::nullopt},
      {r("source_ended"), "auto", liveSourceEndedLine()},
      {r("disconnected"), "auto", liveDisconnectedLine()},
      {r("refused"), "auto", liveRefusedLine()},
      {r("failed"), "auto", liveNoStartLine()},
      {r("lost"), "auto", liveGoneLine()},
      {r("failed: the window to stream is gone (closed)"), "auto", liveCaptureLine()},
      {r("failed: could not capture it"), "x264", liveCaptureLine()},
      {r("failed: no video encoder opened: nvenc"), "x264", liveEncoderX264Line()},
      {r("failed: the video encoder stopped"), "nvenc", liveEncoderAutoLine()},
      {r("failed: encode thread died"), "auto", liveEncoderAutoLine()},
      {r("failed: joining the stream room took too long"), "auto", liveRoomLine()},
      {r("failed: publishing the stream took too long"), "auto", liveRoomLine()},
      {r("failed: out of memory"), "auto", liveOtherLine()},
      {r("failed:no space"), "auto", liveEndedLine()},
      {r("Failed: could not capture it"), "auto", liveEndedLine()},
      {r("server_closed"), "auto", liveEndedLine()},
  };
  for (const Case& c : cases) {
    // The reason is printed on failure because a loop over a table would otherwise not tell which
    // row broke.
    EXPECT_EQ(liveEndLine(c.reason, QString::fromLatin1(c.encoder)), c.expected)
        << c.reason.value_or("<none>").toStdString();
  }
  // The start of the text decides, with its case: the same words with a small "g" in the next
  // check fall back to the no-start line.
  EXPECT_EQ(liveHelperErrorLine(QStringLiteral("Game audio did not start: no loopback")), liveGameAudioLine());
  EXPECT_EQ(liveHelperErrorLine(QStringLiteral("game audio did not start")), liveNoStartLine());
}

TEST(NoticeLines, MicrophonePushToTalkAndSound) {
  EXPECT_EQ(micLine(MicFailure::android), micAndroidLine());
  EXPECT_EQ(micLine(MicFailure::browserNone), micBrowserNoneLine());
  EXPECT_EQ(micLine(MicFailure::browserBlocked), micBrowserBlockedLine());
  EXPECT_EQ(micLine(QStringLiteral("no microphone")), micNoneLine());
  EXPECT_EQ(micLine(QStringLiteral("the microphone stopped working")), micStoppedLine());
  // "no microphone" has to match as a whole. One more word makes it an unknown text, which gets
  // the general open-failed line.
  EXPECT_EQ(micLine(QStringLiteral("no microphone here")), micOpenFailedLine());

  EXPECT_EQ(pttLine(QStringLiteral("Push to talk is only available on Windows.")), pttOnlyWindowsLine());
  EXPECT_EQ(pttLine(QStringLiteral("the hook library did not load: x")), pttMissingLine());
  EXPECT_EQ(pttLine(QStringLiteral("hook refused")), pttRefusedLine());

  const AppLocalizationsUk uk;
  EXPECT_EQ(testSoundLine(Failure::testTone(kTestToneNoPlayer)), testSoundNoPlayerLine());
  EXPECT_EQ(testSoundLine(Failure::testTone(QStringLiteral("The speaker stopped while playing.")))(uk),
            QString::fromUtf8("Динаміки зупинилися під час відтворення."));
  EXPECT_EQ(testSoundLine(Failure::testTone(QStringLiteral("No speaker to play on.")))(AppLocalizationsEn()),
            QStringLiteral("No speaker to play on."));
  EXPECT_EQ(testSoundLine(Failure::testTone(
                QStringLiteral("The chosen speaker is not connected. Plug it in or pick another.")))(uk),
            QString::fromUtf8("Вибрані динаміки не під’єднано. Під’єднай їх або вибери інші."));
  EXPECT_EQ(
      testSoundLine(Failure::testTone(QStringLiteral("The speaker did not answer. Try again, or pick another.")))(uk),
      QString::fromUtf8("Динаміки не відповідають. Спробуй ще раз або вибери інші."));
  // The beginning of a known text is not enough: "No speaker" without " to play on." counts as
  // unknown.
  EXPECT_EQ(testSoundLine(Failure::testTone(QStringLiteral("No speaker"))), testSoundFailedLine());
  // Another failure carrying the same text is not a test-tone problem.
  EXPECT_EQ(testSoundLine(Failure::voiceNote(QStringLiteral("No speaker to play on."))), testSoundFailedLine());

  // Here the kind of failure decides. A voice-note failure means the note cannot be played even
  // with an unknown text, a timeout means it did not load, and status 0 with "network" gives the
  // same line as an unreachable server.
  EXPECT_EQ(voiceNotePlayLine(Failure::voiceNote(QStringLiteral("bad"))), voiceNoteCannotPlayLine());
  EXPECT_EQ(voiceNotePlayLine(Failure::timeout()), voiceNoteLoadFailedLine());
  EXPECT_EQ(voiceNotePlayLine(Failure::api(0, QStringLiteral("network"))), noServerLine());
}

}  // namespace
}  // namespace tovrin::app
