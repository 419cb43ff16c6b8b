/*
 * Writes zip packages from lists of items, and turns folders into such lists and back, so that a
 * test can compare a whole install tree with one equality. zipTree joins the two sides: readTree
 * lists the files and writeZip stores them. For the equality to hold, readTree sorts by name and
 * reduces each mode to 0100755 or 0100644, so expected lists have to use the same order and modes.
 */
#include "app/tests/update/package_zip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <zip.h>
#include <algorithm>

namespace tovrin::app::testing {

bool writeZip(const QString& path, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive)
    return false;
  // libzip reads the buffers at close time, so keep them alive until then.
  std::vector<QByteArray> kept;
  kept.reserve(items.size());
  for (const ZipItem& item : items) {
    const QByteArray name = item.name.toUtf8();
    zip_int64_t index;
    if (item.name.endsWith('/')) {
      index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
    } else {
      kept.push_back(item.bytes);
      zip_source_t* source = zip_source_buffer(archive, kept.back().constData(), kept.back().size(), 0);
      // A successful add hands the source over to the archive; after a failed one it still belongs
      // to the caller and is freed here.
      index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0)
        zip_source_free(source);
    }
    // Unix modes go in the upper 16 bits of the attributes: 0100755 is 0x81ED and is stored as
    // 0x81ED0000.
    if (index < 0 || zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                      static_cast<zip_uint32_t>(item.mode) << 16) != 0) {
      zip_discard(archive);
      return false;
    }
  }
  return zip_close(archive) == 0;
}

std::vector<ZipItem> readTree(const QString& root) {
  std::vector<ZipItem> out;
  // Only files are listed, so an empty folder does not show in the result; tests that care about
  // folders ask QDir.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    const QString rel = QDir(root).relativeFilePath(it.filePath());
    if (rel.startsWith(".update/") || rel == ".update")
      continue;
    QFile file(it.filePath());
    file.open(QIODevice::ReadOnly);
    out.push_back({rel, file.readAll(), (it.fileInfo().permissions() & QFile::ExeOwner) ? 0100755u : 0100644u});
  }
  std::sort(out.begin(), out.end(), [](const ZipItem& a, const ZipItem& b) { return a.name < b.name; });
  return out;
}

bool zipTree(const QString& root, const QString& path) {
  return writeZip(path, readTree(root));
}

// Files already under `root` stay unless an item has the same path, so a test can add to a tree.
void writeTree(const QString& root, const std::vector<ZipItem>& items) {
  for (const ZipItem& item : items) {
    const QString path = root + '/' + item.name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(item.bytes);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), item.mode & 0777);
  }
}

}  // namespace tovrin::app::testing
