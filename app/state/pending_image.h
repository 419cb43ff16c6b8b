#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include "app/proto/server_records.h"
#include "app/state/chat_drafts.h"

namespace tovrin::app {

/// One image waiting to be sent. Shared, not copied, between the pane, its drafts and the outbox
/// item of the message, so an upload done once is seen by every holder.
struct PendingImage {
  QString name;
  QByteArray bytes;
  QString mime;  // recognised from the bytes, never from the name
  std::optional<Attachment> uploaded;
};

using PendingImagePtr = std::shared_ptr<PendingImage>;
using PendingImages = QList<PendingImagePtr>;
using PaneDraft = ChatDraft<PendingImagePtr>;
using PaneDrafts = ChatDrafts<PendingImagePtr>;

}  // namespace tovrin::app

Q_DECLARE_METATYPE(tovrin::app::PendingImages)
