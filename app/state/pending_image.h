#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "app/proto/server_records.h"

namespace tovrin::app {

/// One image waiting to be sent. Shared, never copied: an upload done once is seen by every
/// holder (the pane, the drafts, the outbox item). UI thread only.
struct PendingImage {
  QString name;
  QByteArray bytes;
  QString mime;                        // recognised from the bytes
  std::optional<Attachment> uploaded;  // set once the upload is done
};

using PendingImagePtr = std::shared_ptr<PendingImage>;

}  // namespace tovrin::app
