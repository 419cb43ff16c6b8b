#pragma once

#include <QPointer>
#include <QWidget>

#include "app/platform/record_folders.h"

namespace tovrin::app {

/// The desktop's folder picker: a folder dialog over `parent`'s window, opened without blocking.
/// Its answer comes when the dialog closes; none when it is cancelled or the window is gone.
IoRecordFolders::FolderPicker folderDialogPicker(QPointer<QWidget> parent);

/// Where a picture dialog opens: the user's Pictures folder, or the home folder when there is none.
QString pictureDialogFolder();

}  // namespace tovrin::app
