/*
 * Chooses the starting folder for picture dialogs and builds a picker that reports the chosen
 * folder through a callback.
 */
#include "app/ui/widgets/folder_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace tovrin::app {

QString pictureDialogFolder() {
  // Not the working directory, which for a desktop start is wherever the launcher ran.
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // The empty check matters because QDir treats an empty path as the current directory, which
  // would pass exists().
  if (!pictures.isEmpty() && QDir(pictures).exists()) {
    return pictures;
  }
  return QDir::homePath();
}

IoRecordFolders::FolderPicker folderDialogPicker(QPointer<QWidget> parent) {
  return [parent](const QString& initialFolder, RecordFolders::Chosen done) {
    // The picker may run long after it was made; the QPointer turns null once the widget is
    // destroyed.
    if (!parent) {
      done(std::nullopt);
      return;
    }
    auto* dialog = new QFileDialog(parent->window(), QString(), initialFolder);
    dialog->setObjectName(QStringLiteral("record-folder-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // Accepting answers through fileSelected and cancelling through rejected; done is copied into
    // both handlers because this call returns first.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done](const QString& path) { done(path); });
    QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(std::nullopt); });
    dialog->open();
  };
}

}  // namespace tovrin::app
