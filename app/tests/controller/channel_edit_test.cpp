/*
 * Tests the channel name form as a small state machine. edit() sets the text, and submit() checks
 * it against the known channels and tells the caller to stay, close or send. After a send the form
 * is locked as saving until failed() hands it an error line and opens it again.
 */
#include "app/controller/channel_edit.h"

#include <gtest/gtest.h>

#include "app/copy/lines.h"
#include "app/tests/controller/log_lines.h"

namespace tovrin::app {
namespace {

World worldWith(std::initializer_list<std::pair<qint64, const char*>> channels) {
  World w;
  for (auto [id, name] : channels)
    w.channels.append(Channel{id, QString::fromUtf8(name), ChannelKind::text, 0});
  return w;
}

const World kWorld = worldWith({{1, "general"}, {2, "Music"}, {3, "voice"}});

TEST(ChannelEdit, CreateNameChecks) {
  struct Case {
    const char* name;
    std::optional<UserLine> error;  // none: sent
  };
  // 32 characters but 33 UTF-16 units, right at the limit: it passes only if the emoji counts as
  // one.
  const QString n32 = QString(31, 'a') + QString::fromUtf8("😀");
  // Blank names are judged after trimming. Tab, newline, U+007F and U+0085 are control characters
  // and are refused. "music" clashes with "Music" regardless of case, and the error quotes the
  // existing channel's spelling.
  const Case cases[] = {
      {"", channelNameEmptyLine()},
      {"   ", channelNameEmptyLine()},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", channelNameLongLine()},  // 33
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt},            // 32
      {"a\tb", channelNameCharsLine()},
      {"a\nb", channelNameCharsLine()},
      {"a\u007fb", channelNameCharsLine()},
      {"a\u0085b", channelNameCharsLine()},
      {"music", channelNameInUseLine("Music")},
      {"  news  ", std::nullopt},
  };
  for (const Case& c : cases) {
    // The form creates a voice channel while the known ones are text, so the name clash holds
    // across kinds.
    ChannelEdit edit = ChannelEdit::creating(ChannelKind::voice);
    edit.edit(QString::fromUtf8(c.name));
    ChannelOutcome out = edit.submit(kWorld);
    if (c.error) {
      EXPECT_TRUE(std::holds_alternative<ChannelStay>(out)) << c.name;
      EXPECT_EQ(edit.error(), c.error) << c.name;
      EXPECT_FALSE(edit.saving());
    } else {
      ASSERT_TRUE(std::holds_alternative<ChannelSend>(out)) << c.name;
      const auto& send = std::get<ChannelSend>(out);
      EXPECT_EQ(send.name, QString::fromUtf8(c.name).trimmed());
      EXPECT_EQ(send.kind, ChannelKind::voice);
      EXPECT_EQ(send.channelId, std::nullopt);
      EXPECT_TRUE(edit.saving());
    }
  }
  // An emoji outside the basic plane counts as one character.
  ChannelEdit emoji = ChannelEdit::creating(ChannelKind::text);
  emoji.edit(n32);
  EXPECT_TRUE(std::holds_alternative<ChannelSend>(emoji.submit(kWorld)));
}

TEST(ChannelEdit, RenameOutcomes) {
  // An unchanged name closes the form with no request.
  ChannelEdit same = ChannelEdit::renaming(2, "Music");
  EXPECT_TRUE(std::holds_alternative<ChannelClose>(same.submit(kWorld)));

  // A channel does not clash with its own name, so a change of case alone is sent, trimmed to
  // "music".
  ChannelEdit recase = ChannelEdit::renaming(2, "Music");
  recase.edit(" music ");
  ChannelOutcome out = recase.submit(kWorld);
  ASSERT_TRUE(std::holds_alternative<ChannelSend>(out));
  EXPECT_EQ(std::get<ChannelSend>(out).name, "music");
  EXPECT_EQ(std::get<ChannelSend>(out).channelId, 2);
  EXPECT_EQ(std::get<ChannelSend>(out).kind, std::nullopt);

  ChannelEdit taken = ChannelEdit::renaming(2, "Music");
  taken.edit("GENERAL");
  EXPECT_TRUE(std::holds_alternative<ChannelStay>(taken.submit(kWorld)));
  EXPECT_EQ(taken.error(), channelNameInUseLine("general"));

  // Id 9 is not in the world, so even a free name is refused, with the line for a channel that is
  // gone.
  ChannelEdit gone = ChannelEdit::renaming(9, "old");
  gone.edit("new");
  EXPECT_TRUE(std::holds_alternative<ChannelStay>(gone.submit(kWorld)));
  EXPECT_EQ(gone.error(), channelGoneLine());
}

TEST(ChannelEdit, LockedWhileSavingThenEditableAfterFailure) {
  testing::LogLines logs;
  ChannelEdit edit = ChannelEdit::creating(ChannelKind::text);
  edit.edit("news");
  ASSERT_TRUE(std::holds_alternative<ChannelSend>(edit.submit(kWorld)));
  // While saving, edits are ignored and a second submit sends nothing, so the name shown stays the
  // one that was sent.
  edit.edit("other");
  EXPECT_EQ(edit.name(), "news");
  EXPECT_TRUE(std::holds_alternative<ChannelStay>(edit.submit(kWorld)));

  const UserLine line = channelErrorText(Failure::api(409, "channel_name_taken"));
  EXPECT_EQ(line, channelNameTakenLine());
  // Turning the failure into a line also logs it, exactly once.
  EXPECT_EQ(logs.lines().size(), 1);
  EXPECT_TRUE(logs.lines().value(0).startsWith("channels: channel not saved: ")) << logs.lines().value(0).toStdString();
  edit.failed(line);
  EXPECT_FALSE(edit.saving());
  EXPECT_EQ(edit.error(), line);
  // The next edit after a failure takes effect and clears the error.
  edit.edit("other");
  EXPECT_EQ(edit.name(), "other");
  EXPECT_EQ(edit.error(), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app
