/*
 * Brings images from the file dialog, the clipboard and drops into the composer's pending list.
 * All three routes end in addImages, which checks each image, appends the good ones and shows at
 * most one notice. The routes are coroutines: after each wait they make sure this object and the
 * pane still exist before touching the composer. Drops are also refused while the composer is
 * editing, recording or sending, and dropHover keeps the overlay flag in step.
 */
#include "app/ui/chat/image_attach_state.h"

#include <QPointer>

#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/state/image_type.h"
#include "app/ui/chat/composer_state.h"

namespace tovrin::app {

ImageAttachState::ImageAttachState(ComposerState& composer, QObject* parent) : QObject(parent), composer_(composer) {}

// One bad image does not stop the rest, and only the first problem becomes the notice. With 9
// pending and a limit of 10, three good images add one, skip two and return the too-many line.
// During a send nothing is added and no notice is returned.
std::optional<UserLine> ImageAttachState::addImages(const QList<PickedImage>& images) {
  if (composer_.sending()) {
    return std::nullopt;
  }
  const WorldPtr world = composer_.host().world();
  const QList<QString> accepted = world ? world->uploadTypes : QList<QString>();
  std::optional<UserLine> notice;
  int added = 0;
  PendingImages& pending = composer_.pendingList();
  for (const PickedImage& image : images) {
    std::optional<UserLine> problem;
    std::optional<QString> type;
    if (image.tooLarge) {
      problem = tooLargeText();
    } else {
      type = imageType(image.bytes);
      // An empty list of upload types, as when there is no world, admits any type that imageType
      // recognises.
      if (!type || (!accepted.isEmpty() && !accepted.contains(*type))) {
        problem = wrongTypeText();
      } else if (image.bytes.size() > kMaxImageBytes) {
        problem = tooLargeText();
      }
    }
    if (problem) {
      if (!notice) {
        notice = problem;
      }
      continue;
    }
    if (pending.size() >= ComposerState::kMaxPending) {
      if (!notice) {
        notice = tooManyText();
      }
      continue;
    }
    pending.append(std::make_shared<PendingImage>(PendingImage{image.name, image.bytes, *type, std::nullopt}));
    ++added;
  }
  if (notice) {
    composer_.showNotice(*notice);
  } else if (added > 0) {
    composer_.clearNotice();
  }
  // Runs even when a notice was shown, since some images may have been added beside the rejected
  // ones.
  if (added > 0) {
    composer_.host().rebuild();
    composer_.saveDraft();
  }
  return notice;
}

QCoro::Task<> ImageAttachState::pick(const AppLocalizations& texts) {
  FileImageSource* source = composer_.deps().imageSource;
  if (!source) {
    co_return;
  }
  QPointer<ImageAttachState> self(this);
  // Read before the wait, because `texts` is a reference that may not outlive it.
  const QString label = texts.text(TextKey::imagesFilterLabel);
  std::exception_ptr error;
  QList<PickedImage> picked;
  try {
    picked = co_await source->pickImages(label);
  } catch (...) {
    error = std::current_exception();
  }
  // With the pane gone a failure can still be logged, but there is nowhere to show a notice.
  if (!self || !composer_.host().mounted()) {
    if (error) {
      Logger("chat").warning(QStringLiteral("pick failed: ") + exceptionTypeName(error));
    }
    co_return;
  }
  if (error) {
    Logger("chat").warning(QStringLiteral("pick failed: ") + exceptionTypeName(error));
    composer_.showNotice(fileOpenFailedLine());
    co_return;
  }
  addImages(picked);
}

// Anything that is not PNG, JPEG or GIF gets "webp", even unrecognised bytes; the name proves
// nothing about the type, which addImages checks for itself.
QString pastedImageName(const QByteArray& bytes) {
  const std::optional<QString> type = imageType(bytes);
  QString extension = QStringLiteral("webp");
  if (type == QStringLiteral("image/png")) {
    extension = QStringLiteral("png");
  } else if (type == QStringLiteral("image/jpeg")) {
    extension = QStringLiteral("jpg");
  } else if (type == QStringLiteral("image/gif")) {
    extension = QStringLiteral("gif");
  }
  return QStringLiteral("pasted-image.") + extension;
}

QCoro::Task<> ImageAttachState::paste() {
  FileImageSource* source = composer_.deps().imageSource;
  if (!source || composer_.editing() || composer_.sending()) {
    co_return;
  }
  QPointer<ImageAttachState> self(this);
  const std::optional<QByteArray> bytes = co_await source->pasteImage();
  if (!self || !bytes || !composer_.host().mounted()) {
    co_return;
  }
  addImages({PickedImage{pastedImageName(*bytes), *bytes, false}});
}

// The first match wins, so editing is reported ahead of recording, and recording ahead of sending.
// The overlay label returned here is also what showWithStop compares to choose its sentence.
std::optional<UserLine> ImageAttachState::dropBlocked() const {
  if (composer_.editing()) {
    return dropEditLabel();
  }
  if (composer_.recordingRuns()) {
    return dropRecordingLabel();
  }
  if (composer_.sending()) {
    return dropSendingLabel();
  }
  return std::nullopt;
}

void ImageAttachState::showWithStop(const UserLine& line) {
  // The overlay's reason as a sentence.
  if (line == dropEditLabel()) {
    composer_.showNotice(UserLine::fixed(TextKey::dropEditNoticeLine));
  } else if (line == dropRecordingLabel()) {
    composer_.showNotice(UserLine::fixed(TextKey::dropRecordingNoticeLine));
  } else {
    composer_.showNotice(UserLine::fixed(TextKey::dropSendingNoticeLine));
  }
}

QCoro::Task<> ImageAttachState::onDrop(QList<DroppedItem> items) {
  dropHover(false);
  if (composer_.host().underDialog()) {
    co_return;
  }
  if (const auto blocked = dropBlocked()) {
    showWithStop(*blocked);
    co_return;
  }
  QPointer<ImageAttachState> self(this);
  // Reckoned before the wait and only limits how much is read; addImages checks the limit again
  // against the list as it is then.
  const int room = ComposerState::kMaxPending - static_cast<int>(composer_.pending().size());
  const DropResult result = co_await readDropped(items, room);
  if (!self || !composer_.host().mounted()) {
    co_return;
  }
  // Asked a second time because an edit, recording or send may have begun while the files were
  // being read.
  if (const auto blocked = dropBlocked()) {
    showWithStop(*blocked);
    co_return;
  }
  std::optional<UserLine> notice;
  if (result.more > 0) {
    notice = tooManyText();
  } else if (result.wrongType > 0) {
    notice = wrongTypeText();
  } else if (result.unreadable > 0) {
    notice = result.images.isEmpty() ? fileOpenFailedLine() : folderOrFileLine();
  }
  // Must come before the notice below: a successful add clears the composer's notice, which would
  // wipe out one already shown. When addImages reports a problem of its own, that line stands and
  // the drop's is left out.
  if (!result.images.isEmpty() && addImages(result.images)) {
    co_return;
  }
  if (notice) {
    composer_.showNotice(*notice);
  }
}

void ImageAttachState::dropHover(bool on) {
  if (on && composer_.host().underDialog()) {
    on = false;
  }
  // Rebuilds only on a change, so repeated hover events cost nothing. Once the pane is unmounted
  // the flag stays as it was.
  if (on != dropHovering_ && composer_.host().mounted()) {
    dropHovering_ = on;
    composer_.host().rebuild();
  }
}

}  // namespace tovrin::app
