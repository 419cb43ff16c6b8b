#pragma once

// Adding images to the pane's pending list from the file dialog, the clipboard and drops: the
// checks (type, size, at most 10), the notices and the drop overlay's state.

#include <optional>

#include <QList>
#include <QObject>

#include <QCoro/QCoroTask>

#include "app/copy/user_line.h"
#include "app/state/read_dropped.h"

namespace tovrin::app {

class ComposerState;

class ImageAttachState : public QObject {
  Q_OBJECT
 public:
  explicit ImageAttachState(ComposerState& composer, QObject* parent = nullptr);

  std::optional<UserLine> addImages(const QList<PickedImage>& images);
  QCoro::Task<> pick(const AppLocalizations& texts);
  QCoro::Task<> paste();
  QCoro::Task<> onDrop(QList<DroppedItem> items);
  void dropHover(bool on);
  std::optional<UserLine> dropBlocked() const;
  bool dropHovering() const { return dropHovering_; }

 private:
  void showWithStop(const UserLine& line);

  ComposerState& composer_;
  bool dropHovering_ = false;
};

/// The name a pasted image gets: "pasted-image." and the extension of its type.
QString pastedImageName(const QByteArray& bytes);

}  // namespace tovrin::app
