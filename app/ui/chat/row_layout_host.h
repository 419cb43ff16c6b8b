#pragma once

// What the chat list's row layouts are given: the list's state beyond its model, its pictures,
// and for each measure or paint the model, the font and the width.

#include <optional>

#include <QFont>
#include <QImage>
#include <QSet>
#include <QString>
#include <QUrl>

#include "app/proto/server_records.h"
#include "app/ui/chat/chat_list_model.h"
#include "app/ui/chat/message_text_layout.h"
#include "app/ui/widgets/avatar.h"

namespace tovrin::app {

class AppLocalizations;

/// What the rows ask of the list they are in: its state beyond the model, and its pictures.
class RowHost {
 public:
  virtual ~RowHost() = default;
  /// The spoilers of a message the reader uncovered.
  virtual QSet<int> revealedIn(qint64 messageId) const = 0;
  /// Asks the player once to fetch and decode a voice message in the background.
  virtual void prepareVoice(const QString& attachmentId, const QUrl& url) const = 0;
  virtual std::optional<MessageTextLayout::Selection> selectionIn(qint64 messageId) const = 0;
  /// The picture for `url` at `width`, asked for once; null until it came.
  virtual QImage fetchPicture(const QUrl& url, int width) const = 0;
  virtual bool pictureFailed(const QUrl& url, int width) const = 0;
  /// Device pixels per logical pixel of the rows: the width pictures are decoded at.
  virtual double pictureRatio() const = 0;
  virtual AvatarLook avatarLook(const QString& userName, const std::optional<Profile>& profile) const = 0;
  virtual QImage avatarPicture(const std::optional<Profile>& profile) const = 0;
};

struct RowContext {
  const AppLocalizations& texts;
  const ChatListModel& model;
  const QFont& font;
  double width;
  std::optional<qint64> hovered;
  const RowHost& host;
};

}  // namespace tovrin::app
