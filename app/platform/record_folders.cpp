#include "app/platform/record_folders.h"

#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>

#include <memory>

#include "app/diag/logger.h"

namespace tovrin::app {

namespace {

const Logger kLog("record.folder");

}  // namespace

IoRecordFolders::IoRecordFolders(VideosLookup videos, UrlOpener opener, FolderPicker picker)
    : videos_(videos ? std::move(videos)
                     : VideosLookup([] { return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation); })),
      opener_(opener ? std::move(opener) : UrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); })),
      picker_(std::move(picker)) {}

std::optional<QString> IoRecordFolders::defaultFolder() {
  // Kept for the run even when there is none: a folder made later is not picked up.
  if (!looked_) {
    looked_ = true;
    const QString videos = videos_();
    if (!videos.isEmpty()) {
      default_ = videos + QStringLiteral("/Tovrin");
    }
  }
  return default_;
}

void IoRecordFolders::open(const QString& folder, bool create) {
  if (create && !QDir().mkpath(folder)) {
    kLog.warning(QStringLiteral("recordings folder not opened: FileSystemException"));
    return;
  }
  if (!opener_(QUrl::fromLocalFile(folder))) {
    kLog.warning(QStringLiteral("recordings folder not opened: PlatformException"));
  }
}

void IoRecordFolders::pick(const QString& initialFolder, Chosen done) {
  if (!picker_) {
    done(std::nullopt);
    return;
  }
  // One answer, whatever the picker does: a picker that throws after answering is not asked again.
  auto answered = std::make_shared<bool>(false);
  auto once = [answered, done](std::optional<QString> chosen) {
    if (!*answered) {
      *answered = true;
      done(std::move(chosen));
    }
  };
  try {
    picker_(initialFolder, once);
  } catch (const std::exception&) {
    kLog.warning(QStringLiteral("folder picker failed: PlatformException"));
    once(std::nullopt);
  }
}

}  // namespace tovrin::app
