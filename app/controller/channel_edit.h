/*
 * Models the channel editor as a small state object whose submit() returns what the caller must do
 * next. The caller carries out a ChannelSend itself and reports a refusal through failed(), which
 * keeps the typed name for another try.
 */
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

#include "app/copy/failure.h"
#include "app/copy/user_line.h"
#include "app/proto/wire_enums.h"
#include "app/state/world.h"

namespace tovrin::app {

struct ChannelStay {};
struct ChannelClose {};
// From the two factories exactly one of kind and channelId is set: kind for a create, channelId
// for a rename.
struct ChannelSend {
  QString name;
  std::optional<ChannelKind> kind;
  std::optional<std::int64_t> channelId;
};
using ChannelOutcome = std::variant<ChannelStay, ChannelClose, ChannelSend>;

/// One create or rename of a channel while the shell's editor is open. Sends nothing itself.
class ChannelEdit {
 public:
  static ChannelEdit creating(ChannelKind kind) { return ChannelEdit(kind, std::nullopt, {}); }
  static ChannelEdit renaming(std::int64_t channelId, QString currentName) {
    return ChannelEdit(std::nullopt, channelId, std::move(currentName));
  }

  void edit(const QString& text);
  ChannelOutcome submit(const World& world);
  void failed(UserLine line);

  const std::optional<ChannelKind>& kind() const { return kind_; }
  const std::optional<std::int64_t>& channelId() const { return channelId_; }
  const QString& name() const { return name_; }
  bool saving() const { return saving_; }
  const std::optional<UserLine>& error() const { return error_; }

 private:
  ChannelEdit(std::optional<ChannelKind> kind, std::optional<std::int64_t> id, QString name)
      : kind_(kind), channelId_(id), name_(std::move(name)) {}

  std::optional<ChannelKind> kind_;
  std::optional<std::int64_t> channelId_;
  QString name_;
  // True from the submit that returned ChannelSend until failed(); no other method clears it.
  bool saving_ = false;
  // Dropped as soon as the user types again, unless a save is under way.
  std::optional<UserLine> error_;
};

/// The line for a failed create or rename; logs it on "channels".
UserLine channelErrorText(const Failure& failure);

}  // namespace tovrin::app
