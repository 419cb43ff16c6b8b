/*
 * Keeps the typed name and decides on each submit whether the editor stays open, closes or sends.
 * The checks run in order and the first that fails sets the error line and stays. After a
 * ChannelSend, saving_ makes edit() and submit() do nothing until failed() unlocks them with the
 * reason.
 */
#include "app/controller/channel_edit.h"

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

void ChannelEdit::edit(const QString& text) {
  if (saving_)
    return;
  name_ = text;
  error_.reset();
}

ChannelOutcome ChannelEdit::submit(const World& world) {
  if (saving_)
    return ChannelStay{};
  const QString name = name_.trimmed();
  if (channelId_) {
    const Channel* current = nullptr;
    for (const Channel& c : world.channels)
      if (c.id == *channelId_)
        current = &c;
    if (!current) {
      error_ = channelGoneLine();
      return ChannelStay{};
    }
    // Compared exactly, so renaming "general" to "General" is not a close and goes on to the
    // checks below.
    if (current->name == name)
      return ChannelClose{};
  }
  if (name.isEmpty()) {
    error_ = channelNameEmptyLine();
    return ChannelStay{};
  }
  // Counts code points, not UTF-16 units: an emoji outside the basic plane is 1 here but 2 in
  // name.size().
  const QList<uint> points = name.toUcs4();
  if (points.size() > kChannelNameCharacters) {
    error_ = channelNameLongLine();
    return ChannelStay{};
  }
  for (uint p : points)
    if (p < 32 || (p >= 127 && p <= 159)) {
      error_ = channelNameCharsLine();
      return ChannelStay{};
    }
  const QString lower = name.toLower();
  for (const Channel& c : world.channels) {
    // A renamed channel must not clash with itself, or a change of letter case alone would be
    // refused.
    if (channelId_ && c.id == *channelId_)
      continue;
    if (c.name.toLower() == lower) {
      error_ = channelNameInUseLine(c.name);
      return ChannelStay{};
    }
  }
  saving_ = true;
  error_.reset();
  return ChannelSend{name, kind_, channelId_};
}

void ChannelEdit::failed(UserLine line) {
  saving_ = false;
  error_ = std::move(line);
}

UserLine channelErrorText(const Failure& failure) {
  Logger("channels").warning("channel not saved: " + errorDetail(failure, cleanDetail));
  return errorLine(failure, ErrorContext::channelEdit);
}

}  // namespace tovrin::app
